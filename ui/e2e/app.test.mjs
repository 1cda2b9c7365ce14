// End-to-end: starts the real desktop application without a display and
// drives its page over the DevTools protocol.
//
//   QUORSEL_APP=/path/to/quorsel node --test ui/e2e/
//
// Commands the back end does not answer yet (disk figures, scans, settings
// writes, logs, the startup and maintenance lists) are left to
// the page's browser tests with the scripted shell; here the pages that ask
// them must tell the back end's text.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  adopt,
  alive,
  appEnv,
  bridgeCall,
  ended,
  freePort,
  ORIGIN_PAGE,
  pageReady,
  pidsOf,
  START_TIMEOUT_MS,
  startApp,
  stopApp,
  until,
  WAIT_MS,
} from './app.mjs';

const APP = process.env.QUORSEL_APP;
const FAKES_BIN = process.env.QUORSEL_FAKES_BIN;

const LIGHT = { bg: '#fbfaf5', panel: '#FFFFFF', 'text-3': '#9CA3AF', 'brand-600': '#102f2d', 'danger-100': '#FBD5D5' };
const DARK = { bg: '#0e1413', panel: '#161d1b', 'text-3': '#71807a', 'brand-600': '#66c9a8', 'danger-100': '#562428' };

let home;
let fakes;
let session;
// Uncaught exceptions of every page session so far.
const exceptions = [];

// Only the fake df comes first on PATH: the disk figures are the fixture's.
function fakeTools() {
  const dir = join(home, 'fake-bin');
  mkdirSync(dir);
  if (FAKES_BIN) symlinkSync(join(FAKES_BIN, 'df'), join(dir, 'df'));
  return dir;
}

const start = () => startApp(APP, home, { fakes });

async function stop(s) {
  exceptions.push(...(s.cdp?.exceptions ?? []));
  return stopApp(s);
}

before(async () => {
  assert.ok(APP, 'QUORSEL_APP must name the application to test');
  home = mkdtempSync(join(tmpdir(), 'quorsel-e2e-'));
  fakes = fakeTools();
  // Stored settings the page must show.
  mkdirSync(join(home, '.quorsel', 'config'), { recursive: true });
  writeFileSync(
    join(home, '.quorsel', 'config', 'config.json'),
    JSON.stringify({ lang_en: true, settings_delete_strategy: 'trash', settings_scan_cache: false }),
  );
  // An installed application in the home's Applications folder.
  const bundle = join(home, 'Applications', 'Demo Notes.app', 'Contents');
  mkdirSync(join(bundle, 'MacOS'), { recursive: true });
  writeFileSync(
    join(bundle, 'Info.plist'),
    `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.demonotes</string>
<key>CFBundleName</key><string>Demo Notes</string>
<key>CFBundleShortVersionString</key><string>2.1.0</string>
</dict></plist>
`,
  );
  writeFileSync(join(bundle, 'MacOS', 'demo'), Buffer.alloc(12_000, 1));
  session = await start();
});

after(async () => {
  if (session) await stop(session);
  // Whatever still runs with the test's home (a restarted application the
  // test could not reach) ends here too.
  for (const pid of home ? pidsOf(APP, home) : []) await stopApp({ pid, exited: ended(pid) });
  if (home) rmSync(home, { recursive: true, force: true });
});

const cdp = {
  evaluate: (expression) => session.cdp.evaluate(expression),
  send: (method, params) => session.cdp.send(method, params),
};

const click = (selector) => cdp.evaluate(`document.querySelector(${JSON.stringify(selector)}).click(), true`);
const text = (selector) => cdp.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);

test('the page gets the palette through its shim', async () => {
  const dark = await cdp.evaluate(`document.documentElement.dataset.theme === 'dark'`);
  const expected = dark ? DARK : LIGHT;
  const applied = await cdp.evaluate(`(() => {
    const s = document.documentElement.style;
    return Object.fromEntries(${JSON.stringify(Object.keys(expected))}.map((k) => [k, s.getPropertyValue('--' + k)]));
  })()`);
  assert.deepEqual(applied, expected);
  const count = await cdp.evaluate(
    `Array.from(document.documentElement.style).filter((p) => p.startsWith('--')).length`,
  );
  assert.equal(count, 22);
});

test('the rail, the title and the overview', async () => {
  assert.equal(await cdp.evaluate('document.title'), 'quorsel');
  assert.deepEqual(await cdp.evaluate(`[...document.querySelectorAll('.rail button')].map((b) => b.getAttribute('aria-label'))`), [
    '概览', '磁盘分析', '智能清理', '重复文件', '应用卸载', '启动项', '系统优化', 'Pro 洞察', '设置', '检查更新',
  ]);
  assert.equal(await text('.rail button[aria-current=page]') !== null, true);
  assert.equal(await cdp.evaluate(`document.querySelector('.rail button[aria-current=page]').getAttribute('aria-label')`), '概览');
  assert.equal(await text('.crumb'), 'quorsel / 概览');
  assert.deepEqual(await cdp.evaluate(`[...document.querySelectorAll('.row-item .rn-label')].map((e) => e.textContent)`), [
    '缓存与应用数据', '磁盘大文件', '重复文件', '已安装应用',
  ]);
  assert.equal(await text('.status-card h3'), '安全保护');
});

test('the settings page shows the stored settings, the language and the version', async () => {
  // The language flag comes from the settings file.
  await until('the stored language', async () => (await text('.topbar .lang-btn')) === 'EN / 中', WAIT_MS);
  await click('.rail button[aria-label="设置"]');
  await until('the settings', () => cdp.evaluate(`!!document.querySelector('[role=switch][aria-label="扫描缓存"]')`), WAIT_MS);
  const state = await cdp.evaluate(`(() => {
    const sw = (n) => document.querySelector('[role=switch][aria-label="' + n + '"]').getAttribute('aria-checked');
    const seg = (n) => document.querySelector('[role=group][aria-label="' + n + '"] button.on')?.textContent ?? null;
    return { lang: seg('界面语言'), strategy: seg('删除方式'), scanCache: sw('扫描缓存'), keepSudo: sw('需要管理员权限时请求授权'),
             interval: seg('清理间隔') };
  })()`);
  assert.deepEqual(state, { lang: 'English', strategy: '一律进废纸篓', scanCache: 'false', keepSudo: 'true', interval: '7 天' });
  await until('the version', async () => (await text('.version-badge')) === 'v0.4.5', WAIT_MS);
  // The schedule status as the back end answers it, with the schedule off.
  const rows = await until(
    'the schedule status',
    () => cdp.evaluate(`[...document.querySelectorAll('.auto-status-rows > div')].map((r) => r.textContent)`).then((r) => r.length && r),
    WAIT_MS,
  );
  assert.deepEqual(rows, ['已启用否', '下次运行未安排（未启用）', '上次运行尚无记录', 'dry_runtrue']);
  await click('.rail button[aria-label="概览"]');
});

test('every working page opens', async () => {
  const pages = [
    ['磁盘分析', null],
    ['智能清理', null],
    ['重复文件', null],
    ['应用卸载', null],
    ['启动项', null],
    ['系统优化', null],
    ['Pro 洞察', null],
  ];
  for (const [title, warning] of pages) {
    await click(`.rail button[aria-label="${title}"]`);
    await until(`the page ${title}`, async () => (await text('.page-header h2')) === title, WAIT_MS);
    if (warning) {
      await until(
        `the warning of ${title}`,
        () => cdp.evaluate(`[...document.querySelectorAll('.toast.warn .toast-msg')].some((t) => t.textContent === ${JSON.stringify(warning)})`),
        WAIT_MS,
      );
    }
  }
  // The insight cards ask the back end's own commands: every card ends loading.
  await until(
    'the insight cards',
    () => cdp.evaluate(`document.querySelectorAll('.pro-card').length === 6 && !/正在加载/.test(document.querySelector('.pro-grid').textContent)`),
    START_TIMEOUT_MS,
  );
  assert.deepEqual(await cdp.evaluate(`[...document.querySelectorAll('.pro-err')].map((e) => e.textContent)`), []);

  // The fixture's application, listed and sized by the back end.
  await click('.rail button[aria-label="应用卸载"]');
  const card = await until(
    'the fixture application',
    () =>
      cdp.evaluate(`(() => {
        const c = [...document.querySelectorAll('.app-card')].find((e) => e.querySelector('.ap-nm')?.textContent === 'Demo Notes');
        const meta = c?.querySelector('.ap-meta')?.textContent ?? '';
        return c && !/统计中/.test(meta) && { version: c.querySelector('.ap-v').textContent, size: c.querySelector('.ap-meta b')?.textContent };
      })()`),
    WAIT_MS,
  );
  assert.equal(card.version, 'v2.1.0');
  assert.match(card.size, /^\d+(\.\d)? KB$/);
  await click('.rail button[aria-label="概览"]');
});

test('the bridge answers commands, refuses bad arguments and unknown names', async () => {
  const dark = await cdp.evaluate(bridgeCall('invoke', 'palette', { dark: true }));
  assert.equal(dark.ok, true);
  assert.equal(Object.keys(dark.value)[0], 'bg');
  assert.equal(Object.keys(dark.value).length, 22);
  assert.equal(dark.value.bg, '#0e1413');

  const bad = await cdp.evaluate(bridgeCall('invoke', 'palette', { dark: 'yes' }));
  assert.deepEqual(bad, {
    ok: false,
    value: 'invalid argument `dark` of command `palette`: expected a boolean, found a string',
  });
  const unknown = await cdp.evaluate(bridgeCall('invoke', 'Scan', { scope: 'all' }));
  assert.deepEqual(unknown, { ok: false, value: 'command Scan not found' });
  // A scan of the fixture home answers its items through the bridge.
  const scan = await cdp.evaluate(bridgeCall('invoke', 'scan', { scope: 'all' }));
  assert.equal(scan.ok, true, JSON.stringify(scan));
  assert.ok(Array.isArray(scan.value));
  assert.ok(scan.value.every((item) => typeof item.path === 'string' && typeof item.size_bytes === 'number'));

  const version = await cdp.evaluate(bridgeCall('shell', 'version', {}));
  assert.deepEqual(version, { ok: true, value: '0.4.5' });
  // The folder the page writes as "~" is the home the application runs with.
  const homeAnswer = await cdp.evaluate(bridgeCall('shell', 'home', {}));
  assert.deepEqual(homeAnswer, { ok: true, value: home });
  const check = await cdp.evaluate(bridgeCall('shell', 'update_check', {}));
  assert.equal(check.ok, false);
  assert.match(check.value, /未配置更新源/);
});

test('the window opens at 1280 x 820 and the page cannot change that', async () => {
  assert.deepEqual(await cdp.evaluate(`[innerWidth, innerHeight]`), [1280, 820]);
  await cdp.evaluate(`window.resizeTo(400, 300), window.moveTo(10, 10), true`);
  await sleep(300);
  assert.deepEqual(await cdp.evaluate(`[innerWidth, innerHeight]`), [1280, 820]);
});

test('only stored files are served; unknown keys are not found', async () => {
  const loads = (src) => `new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = ${JSON.stringify(src)};
    s.onload = () => resolve('loaded');
    s.onerror = () => resolve('failed');
    document.head.appendChild(s);
  })`;
  assert.equal(await cdp.evaluate(loads('/assets/missing-00000000.js')), 'failed');
  const own = await cdp.evaluate(`document.querySelector('script[type=module]').getAttribute('src')`);
  assert.match(own, /^\/assets\/index-.*\.js$/);
  const csp = await cdp.evaluate(`document.querySelector('meta[http-equiv=Content-Security-Policy]').content`);
  assert.match(csp, /default-src 'none'/);
  assert.match(csp, /script-src 'self'/);
});

test('navigation away from the application and new windows are refused', async () => {
  assert.equal(await cdp.evaluate(`window.open('quorsel://app/index.html') === null`), true);
  // From the page itself, and from outside the page (as typed into an address bar).
  const away = ['file:///etc/hostname', 'about:blank', 'quorsel://elsewhere/index.html'];
  for (const url of away) {
    await cdp.evaluate(`location.href = ${JSON.stringify(url)}, true`);
    await sleep(300);
    assert.equal(await cdp.evaluate('location.href'), ORIGIN_PAGE, `page to ${url}`);
  }
  for (const url of away) {
    await cdp.send('Page.navigate', { url }).catch(() => {});
    await sleep(300);
    assert.equal(await cdp.evaluate('location.href'), ORIGIN_PAGE, `outside to ${url}`);
  }
  // The page is (back) on the app's origin and talking to the back end.
  await pageReady(session.cdp);
  const again = await cdp.evaluate(bridgeCall('invoke', 'palette', { dark: false }));
  assert.equal(again.value.bg, '#fbfaf5');
});

test('the theme chosen on the page holds across a restart', async () => {
  await click('.topbar .btn:nth-of-type(2)');
  await until('the dark theme', () => cdp.evaluate(`document.documentElement.dataset.theme === 'dark'`), WAIT_MS);
  assert.equal(await cdp.evaluate(`localStorage.getItem('quorsel-theme')`), 'dark');
  const how = await stop(session);
  assert.deepEqual(how, { code: 0, signal: null }, session.output);
  session = await start();
  assert.equal(await cdp.evaluate(`document.documentElement.dataset.theme`), 'dark');
  await until('the dark palette', () => cdp.evaluate(`document.documentElement.style.getPropertyValue('--bg') === '#0e1413'`), WAIT_MS);
  assert.equal(await cdp.evaluate(`document.querySelector('.topbar .btn:nth-of-type(2)').textContent`), '浅色');
});

test('a restart through the bridge brings the application back', async () => {
  await cdp.evaluate(`localStorage.setItem('quorsel-theme', 'light'), true`);
  // The application quits at once: the answer may never come.
  cdp.evaluate(`window.__quorselBridge.then((b) => b.shell('restart-1', 'restart', '{}')), true`).catch(() => {});
  assert.deepEqual(await session.exited, { code: 0, signal: null }, session.output);
  const pid = await until('the restarted application', () => pidsOf(APP, home)[0], START_TIMEOUT_MS, 200);
  exceptions.push(...(session.cdp?.exceptions ?? []));
  session = await adopt(APP, home, pid, session.port);
  assert.equal(await cdp.evaluate(`localStorage.getItem('quorsel-theme')`), 'light');
});

test('a leftover of an interrupted clean is finished at the next start', async () => {
  await stop(session);
  // A file staged for deletion by a process that has ended since, as a crash
  // in the middle of a clean leaves it.
  const dead = spawnSync('true').pid;
  const work = join(home, 'work');
  mkdirSync(work, { recursive: true });
  const staged = join(work, `.quorsel_stage_${dead}_abc_1`);
  writeFileSync(staged, 'x'.repeat(4096));
  const st = lstatSync(staged, { bigint: true });
  mkdirSync(join(home, '.quorsel'), { recursive: true });
  appendFileSync(
    join(home, '.quorsel', 'staging.journal'),
    `{"v":1,"ts":1,"pid":${dead},"path":${JSON.stringify(staged)},"dev":${st.dev},"ino":${st.ino}}\n`,
  );
  session = await start();
  const status = await until(
    'the recovery to finish',
    async () => {
      const r = await cdp.evaluate(bridgeCall('invoke', 'gc_status', {}));
      return r.ok && !r.value.running && r.value;
    },
    START_TIMEOUT_MS,
    200,
  );
  assert.deepEqual(Object.keys(status), ['running', 'cleaned', 'failed', 'bytes', 'took_ms']);
  assert.equal(status.cleaned, 1);
  assert.equal(status.failed, 0);
  assert.equal(existsSync(staged), false);
});

test('a second start with the same home hands over to the running application and ends', async () => {
  const second = spawn(APP, ['--from-second-start'], {
    env: appEnv(home, await freePort(), { fakes }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  second.stdout.on('data', (d) => (output += d));
  second.stderr.on('data', (d) => (output += d));
  const how = await new Promise((resolve) => second.once('exit', (code, signal) => resolve({ code, signal })));
  assert.deepEqual(how, { code: 0, signal: null }, output);
  // The first one runs on, was told, and its page still answers.
  assert.ok(alive(session.pid));
  assert.deepEqual(pidsOf(APP, home), [session.pid]);
  const log = await until(
    'the hand-over in the log',
    async () => {
      const r = await cdp.evaluate(bridgeCall('invoke', 'logs_read', {}));
      return r.ok && r.value.includes('另一次启动交来参数 --from-second-start') && r.value;
    },
    WAIT_MS,
  );
  assert.ok(log.includes('已有实例在运行，已交给它并退出'), log.slice(-2000));
});

test('the page threw no uncaught exception', async () => {
  await sleep(200);
  assert.deepEqual([...exceptions, ...(session?.cdp?.exceptions ?? [])], []);
});
