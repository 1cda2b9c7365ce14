// The page's lists tell the truth, in Chromium with the scripted shell: a
// long duplicate answer renders only the groups in view and says it was cut,
// a filter decides what "全选" and the removal take, a clean that fails says
// so and leaves the failed items listed with their reason, and after a clean
// no view keeps what it removed or anything below it.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pageOpener, scanSettled } from './harness.mjs';

const open = pageOpener();

const H = '/Users/demo';
const goTo = (page, title) => page.locator(`.rail button[aria-label="${title}"]`).click();
const callsOf = (page, name) => page.evaluate((n) => window.__quorselMock.callsOf(n), name);
const toastOf = (page, type) => page.locator(`.toast.${type} .toast-msg`).first().textContent();

async function confirmWith(page, trash) {
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  const toggle = dialog.getByRole('checkbox');
  if ((await toggle.count()) > 0 && (await toggle.isChecked()) !== trash) await toggle.click();
  await dialog.locator('.modal-actions .btn-primary:not([disabled])').click();
  await dialog.waitFor({ state: 'detached' });
}

async function scanDup(page) {
  await goTo(page, '重复文件');
  await page.getByRole('button', { name: '开始扫描' }).first().click();
  await page.locator('.dup-group').first().waitFor();
  await page.waitForFunction(() => !document.querySelector('.scancard'));
}

describe('long lists and what a clean leaves', () => {
  test('duplicates: 2,500 groups render only those in view, the cut is told, a filter bounds "全选"', async () => {
    const { page, errors, context } = await open({
      setup: (mock) => {
        const groups = mock.sampleItems('dup', 2500).map((g, i) => {
          // Every tenth group is a video; the largest group heads the answer.
          if (i % 10 === 0) g.path = g.path.replace(/\.zip$/, '.mp4');
          return g;
        });
        groups[0].size_bytes = 60e9;
        mock.state.results.dup = groups;
        mock.state.unlisted = { dup: { count: 7700, bytes: 4e9 } };
      },
    });
    await scanDup(page);
    assert.equal(
      await page.locator('.dup-cut').textContent(),
      '共找到 10200 组，仅列出可释放空间最大的 2500 组',
    );
    const inDom = await page.locator('.dup-group').count();
    assert.ok(inDom > 0 && inDom < 80, `${inDom} groups in the document`);
    assert.match(await page.locator('.dup-group .nm').first().textContent(), /^original-0\.mp4$/);
    // Every group is still reachable: the last one comes into view at the end.
    await page.evaluate(() => document.querySelector('.content').scrollTo({ top: 1e9, behavior: 'instant' }));
    await page.locator('.dup-group .nm', { hasText: 'original-2499.zip' }).waitFor();
    assert.ok((await page.locator('.dup-group').count()) < 80);
    await page.evaluate(() => document.querySelector('.content').scrollTo({ top: 0, behavior: 'instant' }));

    // All 2,500 are chosen after the scan; the video filter drops the others.
    assert.match(await page.locator('.select-bar .select-info').textContent(), /^2500 个可清理重复组 · 已选 2500 组/);
    await page.getByRole('button', { name: /^Video 250$/ }).click();
    assert.match(await page.locator('.select-bar .select-info').textContent(), /^250 个可清理重复组 · 已选 250 组 · 500 个副本/);
    await page.getByRole('button', { name: '清空' }).click();
    await page.getByRole('button', { name: '全选' }).click();
    await page.getByRole('button', { name: /^All 2500$/ }).click();
    assert.match(await page.locator('.summary-bar .sel').textContent(), /^已选 250 组 · 500 个副本/);
    await page.locator('.summary-bar .btn-primary').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.m-t').textContent(), '删除选中的 250 组重复副本？');
    await confirmWith(page, true);
    const [job] = await callsOf(page, 'clean_execute');
    assert.equal(job.items.length, 250);
    assert.ok(job.items.every((it) => it.path.endsWith('.mp4')));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('uninstall: 300 applications render only the rows of cards in view, every one reachable', async () => {
    const { page, errors, context } = await open({ setup: (mock) => void (mock.state.apps = mock.sampleApps(300)) });
    await goTo(page, '应用卸载');
    await page.locator('.app-card').first().waitFor();
    const inDom = await page.locator('.app-card').count();
    assert.ok(inDom > 0 && inDom < 100, `${inDom} cards in the document`);
    await page.evaluate(() => document.querySelector('.content').scrollTo({ top: 1e9, behavior: 'instant' }));
    await page.locator('.app-card .ap-nm', { hasText: 'Example 299' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed clean: an error notice, and the item stays listed with its reason', async () => {
    // The two items of the category "系统日志" cannot be removed.
    const failing = [1, 9].map((i) => `${H}/Library/Caches/com.example.app${i}/data`);
    const { page, errors, context } = await open({
      setup: (mock, paths) => {
        mock.state.cleanOutcomes = Object.fromEntries(paths.map((p) => [p, '✗ 仍然存在 — 权限不足（文件不可更改）']));
      },
      setupArg: failing,
    });
    await scanSettled(page, 'all');
    await goTo(page, '智能清理');
    const card = page.locator('.cat-card', { hasText: '系统日志' });
    await card.waitFor();
    await page.getByRole('button', { name: '清空' }).click();
    await card.getByRole('checkbox').click();
    await page.locator('.summary-bar .btn-primary').click();
    await confirmWith(page, false);
    assert.equal(
      await toastOf(page, 'error'),
      '清理失败：没有删除任何项目，失败 2 项；未删除的项目仍在列表中，可查看原因',
    );
    assert.equal(await page.locator('.toast', { hasText: '清理完成' }).count(), 0);
    await page.waitForFunction(() => !document.querySelector('.cleancard'));
    assert.match(await card.locator('.d').textContent(), /2 项未能删除/);
    await card.click();
    assert.deepEqual(await page.locator('.cat-items .item-fail').allTextContents(), [
      '未能删除：仍然存在 — 权限不足（文件不可更改）',
      '未能删除：仍然存在 — 权限不足（文件不可更改）',
    ]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a folder removed in the folder view leaves the file view, the duplicates and the overview', async () => {
    const { page, errors, context } = await open({
      setup: (mock, home) => {
        const item = (path, size, category, extra) =>
          Object.assign(
            { path, size_bytes: size, category, deletable: true, undeletable_reason: '', recommend: 'Advanced', description: '', batch_paths: [], batch_mtimes: [] },
            extra || {},
          );
        mock.state.results.large = [
          item(`${home}/Documents`, 9e9, '目录'),
          item(`${home}/Movies`, 3e9, '目录'),
          ...Array.from({ length: 8 }, (_, i) => item(`${home}/Documents/film-${i}.mov`, 1e9 - i, '视频')),
          item(`${home}/Movies/keep.mov`, 5e8, '视频'),
        ];
        mock.state.results.dup = [
          item(`${home}/Movies/a.zip`, 4e6, '重复文件', { recommend: 'Safe', batch_paths: [`${home}/Documents/a.zip`, `${home}/Music/a.zip`], batch_mtimes: [1, 2] }),
          item(`${home}/Documents/b.zip`, 2e6, '重复文件', { recommend: 'Safe', batch_paths: [`${home}/Music/b.zip`], batch_mtimes: [1] }),
        ];
      },
      setupArg: H,
    });
    await scanSettled(page, 'full');
    await scanDup(page);
    await goTo(page, '磁盘分析');
    await page.getByRole('tab', { name: /大目录/ }).click();
    const docs = page.locator('.dir-row', { hasText: 'Documents' });
    await docs.getByRole('checkbox').click();
    await page.locator('.summary-bar .btn-primary').click();
    await confirmWith(page, true);
    await page.waitForFunction(() => !document.querySelector('.cleancard'));

    await page.getByRole('tab', { name: /大文件/ }).click();
    assert.deepEqual(await page.locator('.dir-row .nm').allTextContents(), ['keep.mov']);
    await goTo(page, '重复文件');
    await page.locator('.dup-group').first().waitFor();
    assert.deepEqual(await page.locator('.dup-group .nm').allTextContents(), ['a.zip']);
    assert.match(await page.locator('.dup-group .badge.ghost').first().textContent(), /^1 个副本可删除$/);
    await goTo(page, '概览');
    assert.deepEqual(
      await page.locator('.row-item .rn-line').allTextContents().then((l) => l.slice(1, 3)),
      ['1 个大文件', '1 组重复'],
    );
    assert.deepEqual(errors, []);
    await context.close();
  });
});
