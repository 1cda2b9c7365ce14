// End-to-end: starts the real desktop application without a display and
// drives its page over the DevTools protocol.
//
//   QUORSEL_APP=/path/to/quorsel node --test ui/e2e/app.test.mjs
//
// The application runs with QT_QPA_PLATFORM=offscreen, a temporary HOME and
// the web engine's sandbox off (tests run as root in CI).

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  appendFileSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import WebSocket from 'ws';

const APP = process.env.QUORSEL_APP;
const START_TIMEOUT_MS = 90_000;
const ORIGIN_PAGE = 'quorsel://app/index.html';

const LIGHT = { bg: '#fbfaf5', panel: '#FFFFFF', 'text-3': '#9CA3AF', 'brand-600': '#102f2d', 'danger-100': '#FBD5D5' };
const DARK = { bg: '#0e1413', panel: '#161d1b', 'text-3': '#71807a', 'brand-600': '#66c9a8', 'danger-100': '#562428' };

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function until(what, fn, timeoutMs, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

class Cdp {
  constructor(url) {
    this.ws = new WebSocket(url, { perMessageDeflate: false });
    this.nextId = 1;
    this.waiting = new Map();
    this.ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      const w = this.waiting.get(msg.id);
      if (!w) return;
      this.waiting.delete(msg.id);
      if (msg.error) w.reject(new Error(`${msg.error.message} (${msg.error.code})`));
      else w.resolve(msg.result);
    });
    // A closed connection fails every request still waiting.
    this.ws.on('close', () => {
      for (const w of this.waiting.values()) w.reject(new Error('the DevTools connection closed'));
      this.waiting.clear();
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates `expression` in the page, awaiting a promise, and returns its value.
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }

  close() {
    this.ws.terminate();
  }
}

// One request straight over the bridge the shim uses; answers {ok, value}.
const bridgeCall = (method, name, args) => `
  window.__quorselBridge.then((b) => new Promise((resolve) => {
    const id = 'e2e-' + Math.random();
    const onAnswer = (i, ok, json) => {
      if (i !== id) return;
      b.answered.disconnect(onAnswer);
      resolve({ ok, value: JSON.parse(json) });
    };
    b.answered.connect(onAnswer);
    b.${method}(id, ${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(args))});
  }))`;

let home;
let session;

const STATUS = `document.querySelector('[data-testid=status]')?.textContent ?? ''`;

// Waits until the page shows that it reached the back end.
const connected = (c) =>
  until('the page to reach the back end', async () => /^已连接 · v/.test(await c.evaluate(STATUS)), START_TIMEOUT_MS, 200);

// The application's processes running with `home` (its web engine helpers
// excluded). A restarted application is no child of this test.
function pidsOf(home) {
  const exe = realpathSync(APP);
  return readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === exe && readFileSync(`/proc/${pid}/environ`, 'latin1').includes(`\0HOME=${home}\0`);
      } catch {
        return false;
      }
    })
    .map(Number);
}

// Connects to the page of the application in `s` once the page has reached
// the back end.
async function attach(s) {
  const target = await Promise.race([
    until(
      'the page target',
      async () => {
        const res = await fetch(`http://127.0.0.1:${s.port}/json/list`, { signal: AbortSignal.timeout(2_000) });
        const list = await res.json();
        return list.find((t) => t.type === 'page' && t.url === ORIGIN_PAGE);
      },
      START_TIMEOUT_MS,
      200,
    ),
    s.exited.then((e) => {
      throw new Error(`the application exited early (${JSON.stringify(e)}):\n${s.output}`);
    }),
  ]);
  s.cdp = new Cdp(target.webSocketDebuggerUrl);
  await s.cdp.opened;
  await connected(s.cdp);
  return s;
}

// Starts the application and connects to its page.
async function start() {
  const port = await freePort();
  const proc = spawn(APP, [], {
    env: {
      ...process.env,
      HOME: home,
      XDG_RUNTIME_DIR: home,
      QT_QPA_PLATFORM: 'offscreen',
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const s = { pid: proc.pid, port, output: '', cdp: null };
  proc.stdout.on('data', (d) => (s.output += d));
  proc.stderr.on('data', (d) => (s.output += d));
  s.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return attach(s);
}

// Whether `pid` still runs (a zombie does not).
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// Resolves when `pid`, which this test did not start, has ended; its exit
// status is not known.
const ended = (pid) => until('the application to end', () => !alive(pid) && { code: null }, 3_600_000, 100);

// Follows an application this test did not start.
const adopt = (pid, port) => attach({ pid, port, output: '(output not captured)', cdp: null, exited: ended(pid) });

// Asks the application to quit as a logout would; answers how it ended.
async function stop(s) {
  s.cdp?.close();
  if (!alive(s.pid)) return s.exited;
  process.kill(s.pid, 'SIGTERM');
  const timer = setTimeout(() => alive(s.pid) && process.kill(s.pid, 'SIGKILL'), 30_000);
  const how = await s.exited;
  clearTimeout(timer);
  return how;
}

before(async () => {
  assert.ok(APP, 'QUORSEL_APP must name the application to test');
  home = mkdtempSync(join(tmpdir(), 'quorsel-e2e-'));
  session = await start();
});

after(async () => {
  if (session) await stop(session);
  // Whatever still runs with the test's home (a restarted application the
  // test could not reach) ends here too.
  for (const pid of home ? pidsOf(home) : []) await stop({ pid, exited: ended(pid) });
  if (home) rmSync(home, { recursive: true, force: true });
});

const cdp = {
  evaluate: (expression) => session.cdp.evaluate(expression),
  send: (method, params) => session.cdp.send(method, params),
};

test('the page gets the palette through its shim and shows the version', async () => {
  const status = await cdp.evaluate(STATUS);
  assert.equal(status, '已连接 · v0.4.5');
  const dark = await cdp.evaluate(`matchMedia('(prefers-color-scheme: dark)').matches`);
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
  const pending = await cdp.evaluate(bridgeCall('invoke', 'scan', { scope: 'all' }));
  assert.deepEqual(pending, { ok: false, value: 'command scan is not available in this version' });

  const version = await cdp.evaluate(bridgeCall('shell', 'version', {}));
  assert.deepEqual(version, { ok: true, value: '0.4.5' });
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
  await connected(cdp);
  const again = await cdp.evaluate(bridgeCall('invoke', 'palette', { dark: false }));
  assert.equal(again.value.bg, '#fbfaf5');
});

test('quitting writes the page storage out, so it survives a restart', async () => {
  await cdp.evaluate(`localStorage.setItem('quorsel-theme', 'dark'), true`);
  assert.equal(await cdp.evaluate(`localStorage.getItem('quorsel-theme')`), 'dark');
  const how = await stop(session);
  assert.deepEqual(how, { code: 0, signal: null }, session.output);
  session = await start();
  assert.equal(await cdp.evaluate(`localStorage.getItem('quorsel-theme')`), 'dark');
});

test('a restart through the bridge brings the application back', async () => {
  await cdp.evaluate(`localStorage.setItem('quorsel-theme', 'light'), true`);
  // The application quits at once: the answer may never come.
  cdp.evaluate(`window.__quorselBridge.then((b) => b.shell('restart-1', 'restart', '{}')), true`).catch(() => {});
  assert.deepEqual(await session.exited, { code: 0, signal: null }, session.output);
  const pid = await until('the restarted application', () => pidsOf(home)[0], START_TIMEOUT_MS, 200);
  session = await adopt(pid, session.port);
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
