// The working pages in Chromium with the scripted shell: a clean from a full
// scan to the queued job, duplicates as groups and as a single copy, a large
// file's removal and the folder drill-down, uninstall with skipped sizes and
// the leftovers of removed applications, one failing insight card.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pageOpener, scanSettled } from './harness.mjs';

const open = pageOpener();

const goTo = (page, title) => page.locator(`.rail button[aria-label="${title}"]`).click();
const callsOf = (page, name) => page.evaluate((n) => window.__quorselMock.callsOf(n), name);

async function fullScan(page) {
  await scanSettled(page, 'full');
  await page.locator('.reclaim-item').first().waitFor();
}

/** Confirms the open dialog with the Trash switch set to `trash`, once the dialog is armed. */
async function confirmWith(page, trash) {
  const dialog = page.getByRole('dialog');
  const toggle = dialog.getByRole('checkbox');
  if ((await toggle.isChecked()) !== trash) await toggle.click();
  await dialog.locator('.modal-actions .btn-primary:not([disabled])').click();
  await dialog.waitFor({ state: 'detached' });
}

describe('the working pages with the scripted shell', () => {
  test('clean: a full scan, a safe choice with the Trash switch off, then a risky one with it on', async () => {
    const { page, errors, context } = await open();
    await fullScan(page);
    await goTo(page, '智能清理');
    await page.locator('.cat-card').first().waitFor();
    // Arriving after the full scan (which stored other lists after the cache
    // list) starts from the safe categories all the same.
    const safe = ['浏览器缓存', '系统日志', '安装包', 'Conda缓存', 'Xcode 派生数据'];
    assert.deepEqual(await page.locator('.cat-card.checked .t-name').allTextContents(), safe);
    await page.getByRole('button', { name: '清空' }).click();
    assert.equal(await page.locator('.cat-card.checked').count(), 0);

    await page.getByRole('button', { name: '仅选安全项' }).click();
    assert.deepEqual(await page.locator('.cat-card.checked .t-name').allTextContents(), safe);
    await page.locator('.summary-bar .btn-primary').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.match(await dialog.locator('.m-t').textContent(), /^确认清理/);
    assert.equal(await dialog.getByRole('checkbox').isChecked(), false);
    await confirmWith(page, false);
    const first = (await callsOf(page, 'clean_execute'))[0].items;
    assert.equal(first.length, 8);
    assert.ok(first.every((it) => it.use_trash === false && safe.includes(it.category)));
    await page.waitForFunction(() => !document.querySelector('.cleancard'));
    assert.equal(await page.locator('.cat-card', { hasText: '浏览器缓存' }).count(), 0);

    await page.getByRole('button', { name: '全选' }).click();
    assert.deepEqual(await page.locator('.cat-card.checked .t-name').allTextContents(), ['Docker']);
    assert.match(await page.locator('.summary-bar .sel-risk').textContent(), /2 项注意/);
    await page.locator('.summary-bar .btn-primary').click();
    await dialog.waitFor();
    assert.match(await dialog.locator('.warn-banner').textContent(), /Docker/);
    assert.equal(await dialog.getByRole('checkbox').isChecked(), true);
    await confirmWith(page, true);
    const second = (await callsOf(page, 'clean_execute'))[1].items;
    assert.deepEqual(
      second.map((it) => [it.category, it.use_trash]),
      [
        ['Docker', true],
        ['Docker', true],
      ],
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('duplicates: every chosen group, then one copy on its own', async () => {
    const { page, errors, context } = await open();
    await goTo(page, '重复文件');
    await page.getByRole('button', { name: '开始扫描' }).first().click();
    await page.locator('.dup-group').first().waitFor();
    assert.equal(await page.locator('.dup-group').count(), 4);

    await page.locator('.dup-open').first().click();
    await page.getByRole('button', { name: '删除这一个副本（其余保留）' }).first().click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await confirmWith(page, false);
    const [single] = await callsOf(page, 'clean_execute');
    assert.deepEqual(
      single.items.map((it) => [it.path, it.batch_paths]),
      [['/Users/demo/Downloads/copy-0-a.zip', []]],
    );
    await page.waitForFunction(() => !document.querySelector('.cleancard'));
    assert.equal(await page.locator('.dup-group').first().locator('.dup-file:not(.keep-row)').count(), 1);

    await page.locator('.summary-bar .btn-primary').click();
    await dialog.waitFor();
    await confirmWith(page, true);
    const [, groups] = await callsOf(page, 'clean_execute');
    assert.equal(groups.items.length, 4);
    assert.deepEqual(groups.items[0].batch_paths, ['/Users/demo/Desktop/copy-0-b.zip']);
    assert.ok(groups.items.every((it) => it.use_trash));
    await page.locator('.empty-state').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('analysis: a large file removed after the dialog, and a folder drilled into and back', async () => {
    const { page, errors, context } = await open();
    await fullScan(page);
    await goTo(page, '磁盘分析');
    const firstRow = page.locator('.dir-row').first();
    await firstRow.getByRole('checkbox').click();
    await page.locator('.summary-bar .btn-primary').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.m-t').textContent(), '删除选中的 1 个大文件？');
    await confirmWith(page, true);
    const [removed] = await callsOf(page, 'clean_execute');
    assert.deepEqual(
      removed.items.map((it) => [it.path, it.use_trash]),
      [['/Users/demo/Movies/big-0.mov', true]],
    );
    assert.equal(await page.locator('.dir-row .nm', { hasText: 'big-0.mov' }).count(), 0);

    await page.getByRole('tab', { name: /大目录/ }).click();
    await page.locator('.dir-open').first().click();
    await page.getByRole('button', { name: /folder-1/ }).click();
    await page.locator('.drill-crumb', { hasText: 'folder-1' }).waitFor();
    await page.locator('.drill-name', { hasText: 'folder-0' }).waitFor();
    await page.locator('.drill-crumb').first().click();
    assert.deepEqual(
      (await callsOf(page, 'analyze_directory')).map((a) => a.path),
      ['/Users/demo/Projects/big-4', '/Users/demo/Projects/big-4/folder-1'],
    );
    assert.equal(await page.locator('.drill-crumb').count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('uninstall: an application the sizing skipped is marked and its size left out', async () => {
    const { page, errors, context } = await open({
      setup: (mock) => {
        mock.state.appsSkipped = ['/Applications/Example 0.app'];
      },
    });
    await goTo(page, '应用卸载');
    const skipped = page.locator('.app-card', { hasText: 'Example 0' });
    await skipped.getByText('繁忙跳过').waitFor();
    assert.equal(await skipped.locator('.ap-meta b').count(), 0);
    const sized = page.locator('.app-card', { hasText: 'Example 3' });
    assert.equal(await sized.locator('.ap-meta b').textContent(), '77.5 MB');
    await page.getByRole('checkbox', { name: 'Example 0' }).click();
    await page.getByRole('checkbox', { name: 'Example 3' }).click();
    await page.locator('.summary-bar .btn-primary').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.deepEqual(await dialog.locator('.modal-list > div').allTextContents(), [
      'Example 0 — 占用未精确统计（磁盘繁忙）',
      'Example 3 — 89.5 MB',
    ]);
    assert.equal(await dialog.locator('.modal-actions .btn-primary:not([disabled])').textContent(), '卸载 2 个应用');
    await dialog.getByRole('button', { name: '取消' }).click();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('uninstall: leftovers of removed applications found from the palette, chosen and cleaned', async () => {
    const { page, errors, context } = await open({ height: 600 });
    await scanSettled(page, 'apps');
    await page.getByRole('button', { name: '搜索' }).click();
    const search = page.getByRole('textbox', { name: '搜索' });
    await search.fill('OldEditor.app');
    // The page scrolls again at the first step of the smooth scroll, as a list
    // above that measures its rows does: the smooth scroll stops there.
    await page.evaluate(() =>
      document.querySelector('.content').addEventListener('scroll', (e) => (e.currentTarget.scrollTop = 5), { once: true }),
    );
    await search.press('Enter');
    const section = page.locator('.leftovers');
    await section.locator('.leftover').first().waitFor();
    // The page scrolls until the whole section is in view all the same.
    await page.waitForFunction(() => {
      const r = document.querySelector('.leftovers').getBoundingClientRect();
      return document.querySelector('.content').scrollTop > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
    });
    assert.deepEqual(await section.locator('.leftover .fp').allTextContents(), [
      '~/.Trash/OldEditor.app',
      '~/Downloads/Installer.app',
      '~/Library/Application Support/OldEditor',
      '~/Library/Caches/com.oldeditor.app',
      '~/Library/Preferences/com.oldeditor.app.plist',
    ]);
    assert.equal(await section.locator('.leftover', { hasText: 'Installer.app' }).locator('.item-reason').textContent(), '无权限访问该目录');
    await section.getByRole('checkbox', { name: '~/.Trash/OldEditor.app' }).click();
    await section.getByRole('checkbox', { name: '~/Library/Caches/com.oldeditor.app' }).click();
    await section.getByRole('button', { name: /清理选中/ }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.deepEqual(await dialog.locator('.modal-list > div').allTextContents(), [
      '~/.Trash/OldEditor.app',
      '~/Library/Caches/com.oldeditor.app',
    ]);
    await confirmWith(page, true);
    const sent = (await callsOf(page, 'clean_execute'))[0].items;
    assert.deepEqual(
      sent.map((it) => [it.path, it.use_trash]),
      [
        ['/Users/demo/.Trash/OldEditor.app', true],
        ['/Users/demo/Library/Caches/com.oldeditor.app', true],
      ],
    );
    await page.waitForFunction(() => document.querySelectorAll('.leftover').length === 3 && !document.querySelector('.cleancard'));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('insights: one failing card shows its error and the others their data', async () => {
    const { page, errors, context } = await open({
      setup: (mock) => {
        mock.fail('pro_history', '历史数据库损坏');
      },
    });
    await goTo(page, 'Pro 洞察');
    await page.locator('.pro-err').waitFor();
    assert.deepEqual(await page.locator('.pro-err').allTextContents(), ['加载失败：历史数据库损坏']);
    assert.equal(await page.locator('.pro-card', { hasText: 'pro_forecast' }).locator('.pro-err').count(), 0);
    await page.getByText('按近期趋势，约 38 天后磁盘将满').waitFor();
    assert.equal(await page.locator('.pro-card', { hasText: 'pro_history' }).locator('.pro-err').count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a command the back end does not offer yet is told in a warning on each page', async () => {
    const { page, errors, context } = await open({
      setup: (mock) => {
        for (const name of ['apps_inventory', 'startups_list', 'optimize_list', 'analyze_directory']) mock.handle(name, undefined);
      },
    });
    for (const [title, warning, command] of [
      ['应用卸载', '读取应用清单失败：', 'apps_inventory'],
      ['启动项', '读取启动项失败：', 'startups_list'],
      ['系统优化', '读取维护任务失败：', 'optimize_list'],
    ]) {
      await goTo(page, title);
      await page.locator('.toast.warn .toast-msg', { hasText: `${warning}command ${command} is not available in this version` }).waitFor();
      await page.locator('.empty-state').waitFor();
    }
    await goTo(page, '概览');
    await fullScan(page);
    await goTo(page, '磁盘分析');
    await page.getByRole('tab', { name: /大目录/ }).click();
    await page.locator('.dir-open').first().click();
    await page.getByText('无法读取：command analyze_directory is not available in this version').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});
