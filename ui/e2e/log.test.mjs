// End to end: no name and no argument adds a line to the application log. A
// top-level folder whose name holds a line break and a made-up entry is
// opened in the analysis page's folder view, and a second start hands over an
// argument that holds another; the logs window then shows each inside the
// one entry that names it, escaped, and no entry that never happened.
//
//   QUORSEL_APP=/path/to/quorsel node --test ui/e2e/

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { appEnv, freePort, startApp, stopApp, until } from './app.mjs';

const APP = process.env.QUORSEL_APP;
const FAKES_BIN = process.env.QUORSEL_FAKES_BIN;

const FORGED = '[2026-01-01 00:00:00] [INFO] [删除] 任务结束 job=7: 成功 12，拦截 0，失败 0，跳过 0';
const FOLDER = `Stuff\n${FORGED}`;
// The argument breaks its line the ways other readers of a log do.
const ARGUMENT = `open\r${FORGED}\u2028${FORGED}\u0085${FORGED}`;
/** The start of every line of the log: its time stamp and level. */
const ENTRY = /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(INFO|WARN|ERROR|PANIC)\] /;
const STAMP = /^\[[^\]]*\] /;

let home;
let session;
const js = (v) => JSON.stringify(v);
const evaluate = (expression) => session.cdp.evaluate(expression);
const goTo = (title) => evaluate(`document.querySelector('.rail button[aria-label=${js(title)}]').click(), true`);
const clickText = (selector, text) =>
  evaluate(`[...document.querySelectorAll(${js(selector)})].find((b) => b.textContent.includes(${js(text)})).click(), true`);

before(async () => {
  assert.ok(APP, 'QUORSEL_APP must name the application to test');
  home = mkdtempSync(join(tmpdir(), 'quorsel-e2e-log-'));
  mkdirSync(join(home, FOLDER));
  // Large enough to be listed among the top-level folders.
  writeFileSync(join(home, FOLDER, 'inner.bin'), randomBytes(2 * 1024 * 1024));
  const fakes = join(home, 'fake-bin');
  mkdirSync(fakes);
  if (FAKES_BIN) symlinkSync(join(FAKES_BIN, 'df'), join(fakes, 'df'));
  session = await startApp(APP, home, { fakes });
  session.fakes = fakes;
});

after(async () => {
  if (session) await stopApp(session);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a folder name and an argument holding line breaks stay inside their own log entries', async () => {
  // The folder opened in the analysis page's folder view.
  await goTo('磁盘分析');
  await until('the scan button', () => evaluate(`!!document.querySelector('.analysis-page .btn-primary')`), 30_000);
  await evaluate(`document.querySelector('.analysis-page .btn-primary').click(), true`);
  await until('the views', () => evaluate(`document.querySelectorAll('.vs-tab').length === 2`), 180_000, 250);
  await until('the scan to end', async () => !(await evaluate(`!!document.querySelector('.scancard')`)), 180_000, 250);
  await clickText('.vs-tab', '大目录');
  await until('the folder', () => evaluate(`[...document.querySelectorAll('.dir-row .nm')].some((n) => n.textContent.startsWith('Stuff'))`), 20_000);
  await evaluate(`[...document.querySelectorAll('.dir-row .nm')].find((n) => n.textContent.startsWith('Stuff')).click(), true`);
  await until('its children', () => evaluate(`[...document.querySelectorAll('.drill-line')].some((l) => l.textContent.includes('inner.bin'))`), 60_000);

  // A second start hands its argument over and ends.
  const second = spawn(APP, [ARGUMENT], { env: appEnv(home, await freePort(), { fakes: session.fakes }), stdio: 'ignore' });
  const how = await new Promise((resolve) => second.once('exit', (code, signal) => resolve({ code, signal })));
  assert.deepEqual(how, { code: 0, signal: null });

  // What the logs window shows.
  await goTo('设置');
  await until('the settings', () => evaluate(`[...document.querySelectorAll('button')].some((b) => b.textContent.includes('查看日志'))`), 20_000);
  await clickText('button', '查看日志');
  const shown = await until(
    'both entries in the logs window',
    async () => {
      const t = await evaluate(`document.querySelector('.log-view')?.textContent ?? ''`);
      if (t.includes('另一次启动交来参数') && t.includes('扫描目录 ') && t.includes('Stuff')) return t;
      // The hand-over is logged just after the second start is answered.
      await clickText('.logbar button', '刷新');
      return null;
    },
    20_000,
    250,
  );
  const lines = shown.split('\n').filter((l) => l !== '');
  assert.deepEqual(lines.filter((l) => !ENTRY.test(l)), []);
  // The made-up entry appears only inside the two entries that carry it.
  assert.deepEqual(
    lines.filter((l) => l.includes('任务结束')).map((l) => l.replace(STAMP, '')),
    [
      `[INFO] 磁盘分析: 扫描目录 ${home}/Stuff\\n${FORGED}`,
      `[INFO] [shell] 另一次启动交来参数 open\\r${FORGED}\\u2028${FORGED}\\u0085${FORGED}，显示窗口`,
    ],
  );

  // The file itself: one entry a line, whatever splits lines for its reader.
  const dir = join(home, '.quorsel', 'logs');
  for (const name of readdirSync(dir)) {
    for (const line of readFileSync(join(dir, name), 'utf8').split(/\r\n|[\n\r\u0085\u2028\u2029]/)) {
      if (line !== '') assert.match(line, ENTRY);
    }
  }
  assert.deepEqual(session.cdp.exceptions, []);
});
