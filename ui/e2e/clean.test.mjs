// End to end: cleans from the analysis page of the real application on a
// fixture home, checked on disk. What the gate would refuse is not offered:
// a file outside the folders the finder vouches for, the home's own
// Documents folder. A file in an immutable folder cannot go: the page says
// the clean failed and keeps the file listed. Files removed in the file view
// (one of them with a name that reverses text) leave the list and the
// overview, and nothing else on disk changes. A folder removed for good but
// for one immutable file comes back at the size left on disk, told as
// finished with failures, not as interrupted.
//
//   QUORSEL_APP=/path/to/quorsel node --test ui/e2e/

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startApp, stopApp, until, WAIT_MS } from './app.mjs';

const APP = process.env.QUORSEL_APP;
// A name that shows as "invoicevom.pdf" unless its override is written out.
const HOSTILE = 'invoice\u202Efdp.mov';
const HOSTILE_SHOWN = 'invoice\\u202Efdp.mov';
const FAKES_BIN = process.env.QUORSEL_FAKES_BIN;
const MB = 1024 * 1024;

let home;
let session;
let immutable = null;
let lockedFile = null;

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
  writeSize(join(home, 'Documents', HOSTILE), 101 * MB);
  writeSize(join(home, 'workspace', 'big.bin'), 110 * MB);
  writeSize(join(home, 'workspace', 'keep', 'lock.txt'), 4096);
  mkdirSync(join(home, '.quorsel', 'config'), { recursive: true });
  // Removal for good when the Trash switch is off; no administrator retry.
  writeFileSync(join(home, '.quorsel', 'config', 'config.json'), js({ settings_delete_strategy: 'smart', settings_keep_sudo: false }));
  const fakes = join(home, 'fake-bin');
  mkdirSync(fakes);
  if (FAKES_BIN) symlinkSync(join(FAKES_BIN, 'df'), join(fakes, 'df'));
  session = await startApp(APP, home, { fakes });
});

after(async () => {
  if (immutable) spawnSync('chattr', ['-i', immutable]);
  if (lockedFile) spawnSync('chattr', ['-i', lockedFile]);
  if (session) await stopApp(session);
  if (home) rmSync(home, { recursive: true, force: true });
});

const click = (selector) => cdp.evaluate(`document.querySelector(${js(selector)}).click(), true`);
const rowNames = () => cdp.evaluate(`[...document.querySelectorAll('.dir-row .nm')].map((e) => e.textContent)`);

/** The analysis row named `name`: its tick box's state and title, and its size. */
const row = (name) =>
  cdp.evaluate(`(() => {
    const r = [...document.querySelectorAll('.dir-row')].find((e) => e.querySelector('.nm')?.textContent === ${js(name)});
    const box = r?.querySelector('[role=checkbox]');
    return r ? { locked: box.getAttribute('aria-disabled') === 'true', title: box.title, size: r.querySelector('.sz').textContent } : null;
  })()`);
const selectInfo = () => cdp.evaluate(`document.querySelector('.select-info')?.textContent ?? null`);

/**
 * Ticks the analysis row named `name`, asks for the removal and confirms the
 * dialog once it is armed; with `trash` false, the Trash switch is turned off
 * first (removal for good).
 */
async function removeRow(name, { trash = true } = {}) {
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
  }, WAIT_MS);
  if (!trash) {
    await cdp.evaluate(`(() => {
      const box = document.querySelector('[role=dialog] .confirm-toggle input');
      if (box.checked) box.click();
      return true;
    })()`);
  }
  await until(
    'the dialog to be confirmed',
    () =>
      cdp.evaluate(`(() => {
        const b = document.querySelector('[role=dialog] .modal-actions .btn-primary:not([disabled])');
        b?.click();
        return !document.querySelector('[role=dialog]');
      })()`),
    WAIT_MS,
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

test('what is offered, a clean that fails, files removed, a folder removed in part, as the pages and the disk tell it', async (t) => {
  await click('.rail button[aria-label="磁盘分析"]');
  await until('the analysis page', () => cdp.evaluate(`!!document.querySelector('.analysis-page .head-btn')`), WAIT_MS);
  await click('.analysis-page .head-btn');
  await until(
    'the large files',
    async () => !(await cdp.evaluate(`!!document.querySelector('.scancard')`)) && (await rowNames()).length === 6,
    120_000,
    200,
  );
  assert.deepEqual((await rowNames()).sort(), ['a.mov', 'b.iso', 'big.bin', 'c.mov', 'd.mov', HOSTILE_SHOWN]);
  // ~/Movies is no folder the finder vouches for: listed, not offered, with the gate's reason.
  const movie = await row('c.mov');
  assert.equal(movie.locked, true);
  assert.match(movie.title, /^路径未通过来源准入/);
  assert.equal(await selectInfo(), '5 个可处理大文件 · 已选 0 项 · 0 B');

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

  // The folder view: ~/Documents is one of the home's own folders, which never
  // goes as a whole: it is listed without a tick box, with the gate's reason.
  await cdp.evaluate(`[...document.querySelectorAll('[role=tab]')].find((e) => /大目录/.test(e.textContent)).click(), true`);
  await until('the folder view', async () => (await rowNames()).includes('Documents'), WAIT_MS);
  const documents = await row('Documents');
  assert.equal(documents.locked, true);
  assert.match(documents.title, /^拒绝删除用户关键目录/);
  assert.equal((await row('workspace')).locked, false);
  assert.equal(await selectInfo(), '1 个可处理大目录 · 已选 0 项 · 0 B');

  // The file view: a.mov and the file with the reversing name go, and the overview follows.
  await cdp.evaluate(`[...document.querySelectorAll('[role=tab]')].find((e) => /大文件/.test(e.textContent)).click(), true`);
  await until('the file view', async () => (await rowNames()).includes('a.mov'), WAIT_MS);
  await removeRow('a.mov');
  assert.match(await notice('success', '清理完成：'), /全部移入废纸篓/);
  await until('the job to end', () => cdp.evaluate(`!document.querySelector('.cleancard')`), 60_000);
  await removeRow(HOSTILE_SHOWN);
  await until('the job to end', () => cdp.evaluate(`!document.querySelector('.cleancard')`), 60_000);
  await until('the file view without them', async () => (await rowNames()).sort().join() === 'b.iso,big.bin,c.mov,d.mov', WAIT_MS);
  assert.deepEqual(
    tree(),
    before.filter((l) => !l.startsWith('Documents/films/a.mov') && !l.startsWith(`Documents/${HOSTILE}`)),
  );
  await click('.rail button[aria-label="概览"]');
  const line = await until(
    'the overview',
    () => cdp.evaluate(`document.querySelectorAll('.row-item .rn-line')[1]?.textContent ?? null`),
    WAIT_MS,
  );
  assert.equal(line, '4 个大文件');

  // ~/workspace removed for good but for one immutable file: the job ends
  // with failures (not "interrupted"), and the folder comes back at the size
  // left on disk; the large file that was in it is no longer offered.
  lockedFile = join(home, 'workspace', 'keep', 'lock.txt');
  assert.equal(spawnSync('chattr', ['+i', lockedFile]).status, 0);
  await click('.rail button[aria-label="磁盘分析"]');
  await until('the analysis page', () => cdp.evaluate(`!!document.querySelector('.analysis-page .view-switch')`), WAIT_MS);
  await cdp.evaluate(`[...document.querySelectorAll('[role=tab]')].find((e) => /大目录/.test(e.textContent)).click(), true`);
  await until('the folder view', async () => (await rowNames()).includes('workspace'), WAIT_MS);
  await removeRow('workspace', { trash: false });
  assert.match(await notice('error', '清理失败：'), /^清理失败：没有删除任何项目，失败 1 项/);
  await until('the job to end', () => cdp.evaluate(`!document.querySelector('.cleancard')`), 60_000);
  assert.equal(await cdp.evaluate(`[...document.querySelectorAll('.toast')].some((e) => /清理中断/.test(e.textContent))`), false);
  assert.equal(existsSync(join(home, 'workspace', 'big.bin')), false);
  assert.equal(existsSync(lockedFile), true);
  const workspace = await until('the folder at its size now', async () => {
    const r = await row('workspace');
    return r && /^\d+ (B|KB)$/.test(r.size) && r;
  }, WAIT_MS);
  assert.equal(workspace.locked, false);
  await cdp.evaluate(`[...document.querySelectorAll('[role=tab]')].find((e) => /大文件/.test(e.textContent)).click(), true`);
  await until('the file view', async () => (await rowNames()).includes('big.bin'), WAIT_MS);
  const big = await row('big.bin');
  assert.equal(big.locked, true);
  assert.match(big.title, /^所在目录只删除了一部分/);
  spawnSync('chattr', ['-i', lockedFile]);
  lockedFile = null;
});
