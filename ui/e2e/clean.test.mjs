// End to end: cleans from the analysis page of the real application on a
// fixture home, checked on disk. A file in an immutable folder cannot go: the
// page says the clean failed and keeps the file listed. The home's own
// Documents folder is refused whole in the folder view; a file below it then
// goes to the Trash, leaves the file view and the overview, and nothing else
// on disk changes.
//
//   QUORSEL_APP=/path/to/quorsel node --test ui/e2e/

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startApp, stopApp, until } from './app.mjs';

const APP = process.env.QUORSEL_APP;
const FAKES_BIN = process.env.QUORSEL_FAKES_BIN;
const MB = 1024 * 1024;

let home;
let session;
let immutable = null;

const cdp = { evaluate: (expression) => session.cdp.evaluate(expression) };
const js = (v) => JSON.stringify(v);

/** Every entry below the home's own folders (not the application's state), with its type, size and inode. */
function tree() {
  const r = spawnSync('find', ['Documents', 'Movies', 'Music', '-printf', '%p %y %s %i\n'], { cwd: home, encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean).sort();
}

function writeSize(path, bytes) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, Buffer.alloc(bytes, 7));
}

before(async () => {
  assert.ok(APP, 'QUORSEL_APP must name the application to test');
  home = mkdtempSync(join(tmpdir(), 'quorsel-e2e-clean-'));
  // Large files are counted by what they take on disk: real bytes, no holes.
  writeSize(join(home, 'Documents', 'films', 'a.mov'), 110 * MB);
  writeSize(join(home, 'Documents', 'b.iso'), 105 * MB);
  writeSize(join(home, 'Documents', 'locked', 'd.mov'), 108 * MB);
  writeSize(join(home, 'Movies', 'c.mov'), 120 * MB);
  writeSize(join(home, 'Music', 'song.mp3'), 4096);
  mkdirSync(join(home, '.quorsel', 'config'), { recursive: true });
  writeFileSync(join(home, '.quorsel', 'config', 'config.json'), js({ settings_delete_strategy: 'trash' }));
  const fakes = join(home, 'fake-bin');
  mkdirSync(fakes);
  if (FAKES_BIN) symlinkSync(join(FAKES_BIN, 'df'), join(fakes, 'df'));
  session = await startApp(APP, home, { fakes });
});

after(async () => {
  if (immutable) spawnSync('chattr', ['-i', immutable]);
  if (session) await stopApp(session);
  if (home) rmSync(home, { recursive: true, force: true });
});

const click = (selector) => cdp.evaluate(`document.querySelector(${js(selector)}).click(), true`);
const rowNames = () => cdp.evaluate(`[...document.querySelectorAll('.dir-row .nm')].map((e) => e.textContent)`);

/** Ticks the analysis row named `name`, asks for the removal and confirms the dialog once it is armed. */
async function removeRow(name) {
  await cdp.evaluate(`(() => {
    const row = [...document.querySelectorAll('.dir-row')].find((r) => r.querySelector('.nm')?.textContent === ${js(name)});
    row.querySelector('[role=checkbox]').click();
    return true;
  })()`);
  await click('.summary-bar .btn-primary');
  await until('the dialog', async () => {
    const [dialog, warned] = await cdp.evaluate(
      `[!!document.querySelector('[role=dialog]'), [...document.querySelectorAll('.toast.warn .toast-msg')].map((e) => e.textContent)]`,
    );
    if (warned.length) throw new Error(`the page warned: ${warned.join(' | ')}`);
    return dialog;
  }, 20_000);
  await until(
    'the dialog to be confirmed',
    () =>
      cdp.evaluate(`(() => {
        const b = document.querySelector('[role=dialog] .modal-actions .btn-primary:not([disabled])');
        b?.click();
        return !document.querySelector('[role=dialog]');
      })()`),
    20_000,
    200,
  );
}

/** The first notice of `type` whose text starts with `start`. */
const notice = (type, start) =>
  until(
    `a ${type} notice "${start}…"`,
    () =>
      cdp.evaluate(
        `[...document.querySelectorAll('.toast.${type} .toast-msg')].map((e) => e.textContent).find((t) => t.startsWith(${js(start)})) ?? null`,
      ),
    60_000,
  );

test('a clean that fails, a home folder refused whole, then a file removed, as the pages and the disk tell it', async (t) => {
  await click('.rail button[aria-label="磁盘分析"]');
  await until('the analysis page', () => cdp.evaluate(`!!document.querySelector('.analysis-page .head-btn')`), 20_000);
  await click('.analysis-page .head-btn');
  await until(
    'the large files',
    async () => !(await cdp.evaluate(`!!document.querySelector('.scancard')`)) && (await rowNames()).length === 4,
    120_000,
    200,
  );
  assert.deepEqual((await rowNames()).sort(), ['a.mov', 'b.iso', 'c.mov', 'd.mov']);

  // d.mov lies in a folder that nothing may change.
  immutable = join(home, 'Documents', 'locked');
  if (spawnSync('chattr', ['+i', immutable]).status !== 0) {
    immutable = null;
    t.skip('chattr +i is refused here (not root, or a file system without the flag)');
    return;
  }
  const before = tree();
  await removeRow('d.mov');
  assert.match(await notice('error', '清理失败：'), /^清理失败：没有删除任何项目，失败 1 项/);
  await until('the job to end', () => cdp.evaluate(`!document.querySelector('.cleancard')`), 60_000);
  assert.equal(await cdp.evaluate(`[...document.querySelectorAll('.toast')].some((e) => /清理完成/.test(e.textContent))`), false);
  assert.ok((await rowNames()).includes('d.mov'), 'the file that could not go stays listed');
  assert.deepEqual(tree(), before);
  spawnSync('chattr', ['-i', immutable]);
  immutable = null;

  // The folder view: ~/Documents is one of the home's own folders and is
  // never removed whole; the preview refuses it and nothing changes.
  await cdp.evaluate(`[...document.querySelectorAll('[role=tab]')].find((e) => /大目录/.test(e.textContent)).click(), true`);
  await until('the folder view', async () => (await rowNames()).includes('Documents'), 20_000);
  await assert.rejects(removeRow('Documents'), /所选项目均未通过安全检查，未执行删除/);
  assert.deepEqual(tree(), before);

  // What lies inside it goes as before: a.mov to the Trash, nothing else.
  await cdp.evaluate(`[...document.querySelectorAll('[role=tab]')].find((e) => /大文件/.test(e.textContent)).click(), true`);
  await until('the file view', async () => (await rowNames()).includes('a.mov'), 20_000);
  await removeRow('a.mov');
  assert.match(await notice('success', '清理完成：'), /全部移入废纸篓/);
  await until('the job to end', () => cdp.evaluate(`!document.querySelector('.cleancard')`), 60_000);
  assert.deepEqual(
    tree(),
    before.filter((l) => !l.startsWith('Documents/films/a.mov')),
  );
  await click('.rail button[aria-label="概览"]');
  const line = await until(
    'the overview',
    () => cdp.evaluate(`document.querySelectorAll('.row-item .rn-line')[1]?.textContent ?? null`),
    20_000,
  );
  assert.equal(line, '3 个大文件');
});
