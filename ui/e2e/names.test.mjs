// End to end: a home whose folder and file names hold a right-to-left
// override, scanned by the real application. The back end's labels, paths
// and descriptions carry the name as it is; the page shows it escaped on
// every surface it reaches (cards, rows, tooltips, the single-copy dialog,
// the startup list and its notice, the palette), and the dialog's sentence
// wraps inside the box.
//
//   QUORSEL_APP=/path/to/quorsel node --test ui/e2e/

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startApp, stopApp, until } from './app.mjs';

const APP = process.env.QUORSEL_APP;
const FAKES_BIN = process.env.QUORSEL_FAKES_BIN;
const MB = 1024 * 1024;
/** Reads "invoiceexe.pdf" when shown raw. */
const NAME = 'invoice\u202Efdp.exe';
const SHOWN = 'invoice\\u202Efdp.exe';

let home;
let session;
const js = (v) => JSON.stringify(v);
const evaluate = (expression) => session.cdp.evaluate(expression);

function writeRandom(path, bytes) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, randomBytes(bytes));
}

before(async () => {
  assert.ok(APP, 'QUORSEL_APP must name the application to test');
  home = mkdtempSync(join(tmpdir(), 'quorsel-e2e-names-'));
  // An application's cache folder (named after the application) and two equal files in a cache folder.
  writeRandom(join(home, 'Library', 'Application Support', NAME, 'Caches', 'c.bin'), 12 * MB);
  const copy = join(home, 'Library', 'Caches', 'com.example.app', NAME);
  writeRandom(copy, 2 * MB);
  mkdirSync(join(home, 'Library', 'Caches', 'com.example.app', 'older-copies-kept-by-the-updater'));
  copyFileSync(copy, join(home, 'Library', 'Caches', 'com.example.app', 'older-copies-kept-by-the-updater', `copy-of-the-quarterly-${NAME}`));
  // A launch agent whose label holds the name.
  mkdirSync(join(home, 'Library', 'LaunchAgents'), { recursive: true });
  writeFileSync(
    join(home, 'Library', 'LaunchAgents', `com.example.${NAME}.plist`),
    `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Label</key><string>com.example.${NAME}</string>
<key>ProgramArguments</key><array><string>/usr/bin/true</string></array></dict></plist>
`,
  );
  const fakes = join(home, 'fake-bin');
  mkdirSync(fakes);
  if (FAKES_BIN) symlinkSync(join(FAKES_BIN, 'df'), join(fakes, 'df'));
  session = await startApp(APP, home, { fakes });
});

after(async () => {
  if (session) await stopApp(session);
  if (home) rmSync(home, { recursive: true, force: true });
});

/** Every text and tooltip or accessible name of the page that holds a raw hidden character (line breaks aside). */
const rawHidden = () =>
  evaluate(`(() => {
    const hidden = /[\\u0000-\\u0008\\u000b-\\u001f\\u007f-\\u009f\\u200b-\\u200f\\u2028-\\u202e\\u2060-\\u206f\\ufeff]|\\udb40[\\udc00-\\udc7f]/;
    const found = [];
    const walk = (n) => {
      if (n.nodeType === 3) {
        if (hidden.test(n.textContent)) found.push('text in .' + n.parentElement.className + ': ' + JSON.stringify(n.textContent));
        return;
      }
      if (n.nodeType === 1) {
        for (const a of ['title', 'aria-label', 'alt', 'placeholder']) {
          const v = n.getAttribute(a);
          if (v && hidden.test(v)) found.push(a + ' of ' + n.tagName.toLowerCase() + '.' + n.className + ': ' + JSON.stringify(v));
        }
      }
      n.childNodes.forEach(walk);
    };
    walk(document.body);
    return found;
  })()`);

const goTo = (title) => evaluate(`document.querySelector('.rail button[aria-label=${js(title)}]').click(), true`);
const idle = () => until('the scan to end', async () => !(await evaluate(`!!document.querySelector('.scancard')`)), 180_000, 250);

test('a right-to-left override in names is shown escaped wherever the page shows the name', async () => {
  const seen = [];
  const look = async (where) => seen.push(...(await rawHidden()).map((f) => `${where}: ${f}`));

  // A full scan from the overview.
  await until('the overview', () => evaluate(`!!document.querySelector('.reclaim button')`), 30_000);
  await evaluate(`[...document.querySelectorAll('.reclaim button')].find((b) => /扫描/.test(b.textContent)).click(), true`);
  await until('the reclaim cards', () => evaluate(`document.querySelectorAll('.reclaim-item').length > 0`), 180_000, 250);
  await idle();
  assert.ok((await evaluate(`document.querySelector('.reclaim').textContent`)).includes(SHOWN));
  await look('overview');

  // The clean page: the card's title, its item, open.
  await goTo('智能清理');
  await until('the cards', () => evaluate(`document.querySelectorAll('.cat-card').length > 0`), 20_000);
  await evaluate(`document.querySelectorAll('.cat-card').forEach((c) => c.click()), true`);
  const titles = await evaluate(`[...document.querySelectorAll('.cat-card .t-name')].map((e) => e.textContent)`);
  assert.ok(titles.includes(`${SHOWN} 缓存`), `card titles ${titles}`);
  await look('clean page');

  // The duplicates page: a scan, the group open, one copy's removal asked.
  await goTo('重复文件');
  await until('the page', () => evaluate(`!!document.querySelector('.dup-page .head-btn')`), 20_000);
  await evaluate(`document.querySelector('.dup-page .head-btn').click(), true`);
  await until('the group', () => evaluate(`!!document.querySelector('.dup-open')`), 180_000, 250);
  await idle();
  await evaluate(`document.querySelector('.dup-open').click(), true`);
  await until('the copies', () => evaluate(`!!document.querySelector('.row-del')`), 20_000);
  await look('duplicates');
  await evaluate(`document.querySelector('.row-del').click(), true`);
  await until('the dialog', () => evaluate(`!!document.querySelector('[role=dialog]')`), 20_000);
  const [sub, wide, inner] = await evaluate(
    `(() => { const b = document.querySelector('.modal-box'); return [document.querySelector('.m-s').textContent, b.scrollWidth, b.clientWidth]; })()`,
  );
  assert.ok(sub.startsWith('将删除 ') && sub.includes(`/${SHOWN}；`), sub);
  assert.ok(wide <= inner, `the dialog scrolls sideways (${wide} > ${inner})`);
  await look('single-copy dialog');
  await evaluate(`[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === '取消').click(), true`);

  // The startup page: the job's label and property list, then switched off and its notice.
  await goTo('启动项');
  await until('the job', () => evaluate(`!!document.querySelector('.launch-row')`), 20_000);
  assert.equal(await evaluate(`document.querySelector('.launch-row .t').textContent`), `com.example.${SHOWN}`);
  await evaluate(`document.querySelector('.launch-row [role=switch]').click(), true`);
  const notice = await until('the notice', () => evaluate(`document.querySelector('.toast.success .toast-msg')?.textContent ?? null`), 20_000);
  assert.equal(notice, `已禁用开机启动：com.example.${SHOWN}（配置已移入备份，可随时重新启用）`);
  await look('startup page');

  // The palette over the scan results.
  await evaluate(`[...document.querySelectorAll('.topbar button, header button')].find((b) => b.textContent.includes('搜索')).click(), true`);
  await until('the palette', () => evaluate(`!!document.querySelector('.cmdpal input')`), 20_000);
  await evaluate(`(() => {
    const input = document.querySelector('.cmdpal input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'invoice');
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  })()`);
  await until('the results', () => evaluate(`document.querySelectorAll('.cmdpal-item').length > 0`), 20_000);
  await look('palette');

  assert.deepEqual(seen, []);
  assert.deepEqual(session.cdp.exceptions, []);
});
