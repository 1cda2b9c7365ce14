// The built page in Chromium with the scripted shell: loading, a full scan,
// the command palette, the theme across a reload, and screenshots of the
// overview, every working page, the settings and the dialogs at both window
// sizes, in both themes and both languages, each checked for sideways
// overflow and for unnamed controls.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { animationsDone, axeNames, horizontalOverflow, pageOpener, scanSettled, UI_DIR, withAppState } from './harness.mjs';

const SHOTS = process.env.QUORSEL_SHOTS_DIR || join(UI_DIR, 'test-results', 'shots');
const open = pageOpener();

before(() => mkdirSync(SHOTS, { recursive: true }));

describe('the page with the scripted shell', () => {
  test('loads with the rail, the title, the palette and the disk figures', async () => {
    const { page, errors, context } = await open();
    assert.equal(await page.title(), 'quorsel');
    const rail = await page.locator('.rail button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(rail, ['概览', '磁盘分析', '智能清理', '重复文件', '应用卸载', '启动项', '系统优化', 'Pro 洞察', '设置', '检查更新']);
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg') === '#fbfaf5');
    assert.equal(await page.locator('.diskcard .big').textContent(), '319.8 GB');
    assert.equal(await page.locator('.ring-center .num').textContent(), '64%');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a full scan shows its card and fills the summary', async () => {
    const { page, errors, context } = await open({ mock: { stepMs: 150 } });
    await page.locator('.card.empty .btn-primary').click();
    await page.locator('.scancard').waitFor();
    assert.equal(await page.locator('.sc-title').textContent(), '全盘体检中');
    await page.locator('.scancard').waitFor({ state: 'detached' });
    const lines = await page.locator('.row-item .rn-line').allTextContents();
    assert.deepEqual(lines, ['12 项 · 5 项可安全清理', '8 个大文件', '尚未扫描', '6 个应用']);
    assert.equal(await page.locator('.reclaim-item:not(.prot)').count(), 4);
    assert.match(await page.locator('.disk-legend').textContent(), /可清理 \d+\.\d GB/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the palette finds an entry and Enter opens it', async () => {
    const { page, errors, context } = await open();
    await page.getByRole('button', { name: '搜索' }).click();
    const input = page.getByRole('textbox', { name: '搜索' });
    await input.fill('删除方式');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    assert.equal(await page.getByRole('dialog', { name: '搜索' }).count(), 0);
    assert.equal(await page.locator('.crumb b').textContent(), '设置');
    assert.equal(await page.locator('.rail button[aria-current=page]').getAttribute('aria-label'), '设置');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the chosen theme holds across a reload', async () => {
    const { page, context } = await open();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
    await page.getByRole('button', { name: '深色' }).click();
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg') === '#0e1413');
    await page.reload();
    await page.waitForSelector('.rail');
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('quorsel-theme')), 'dark');
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg') === '#0e1413');
    assert.equal(await page.getByRole('button', { name: '浅色' }).count(), 1);
    await context.close();
  });
});

async function openAfterScan(page, title) {
  await views.overview(page);
  await page.locator(`.rail button[aria-label="${title}"]`).click();
}

// The views that the screenshots show; each leaves the page in that view.
const views = {
  overview: async (page) => {
    await scanSettled(page, 'full');
    await page.locator('.reclaim-item').first().waitFor();
  },
  settings: async (page) => {
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('switch', { name: '扫描缓存' }).waitFor();
    await page.getByText('未安排（未启用）').waitFor();
  },
  logs: async (page) => {
    await views.settings(page);
    await page.getByRole('button', { name: '查看日志' }).click();
    await page.waitForFunction(() => /完成/.test(document.querySelector('.log-view')?.textContent ?? ''));
  },
  palette: async (page) => {
    await views.overview(page);
    await page.getByRole('button', { name: '搜索' }).click();
    await page.getByRole('textbox', { name: '搜索' }).fill('缓存');
  },
  clean: async (page) => {
    await openAfterScan(page, '智能清理');
    await page.getByRole('button', { name: '全选' }).click();
    await page.locator('.cat-card').first().click();
    await page.getByRole('button', { name: '展开缓存路径明细' }).first().click();
    await page.locator('.cat-child').first().waitFor();
  },
  analysis: async (page) => {
    await openAfterScan(page, '磁盘分析');
    await page.getByRole('tab', { name: /大目录/ }).click();
    await page.locator('.dir-open').first().click();
    await page.locator('.drill-line').first().waitFor();
  },
  duplicates: async (page) => {
    await page.locator('.rail button[aria-label="重复文件"]').click();
    await page.getByRole('button', { name: '开始扫描' }).first().click();
    await page.locator('.dup-open').first().click();
    await page.locator('.summary-bar').waitFor();
  },
  uninstall: async (page) => {
    await page.locator('.rail button[aria-label="应用卸载"]').click();
    await page.getByRole('checkbox', { name: 'Example 0' }).click();
    await page.waitForFunction(() => !/统计中/.test(document.querySelector('.app-grid, .uninstall-page')?.textContent ?? ''));
  },
  startup: async (page) => {
    await page.locator('.rail button[aria-label="启动项"]').click();
    await page.getByRole('switch').first().waitFor();
  },
  maintenance: async (page) => {
    await page.locator('.rail button[aria-label="系统优化"]').click();
    await page.getByRole('button', { name: '执行' }).first().waitFor();
  },
  insights: async (page) => {
    await page.locator('.rail button[aria-label="Pro 洞察"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.pro-card').length === 6 && !/正在加载/.test(document.body.textContent));
  },
  confirm: async (page) => {
    await withAppState(page, (s) =>
      s.confirm({
        title: '确认清理所选项目',
        sub: '共 64 项 · 4.2 GB，将在后台删除',
        badge: '已通过安全检查',
        warn: '包含「注意/高级」等级项目，请确认它们不是仍在使用的数据',
        items: Array.from({ length: 64 }, (_, i) => `/Users/demo/Library/Caches/com.example.app${i}/a/very/long/path/that/wraps`),
        confirmText: '清理',
        confirmToggle: { label: '移入废纸篓（可恢复）', defaultOn: true },
        onConfirm: async () => false,
      }),
    );
    // Armed (its confirm button on) and at rest.
    await page.getByRole('dialog').locator('.modal-actions .btn-primary:not([disabled])').waitFor();
    await animationsDone(page);
  },
};

const workingPages = new Set(['clean', 'analysis', 'duplicates', 'uninstall', 'startup', 'maintenance', 'insights']);

// Two at a time: each test has its own browser context.
describe('screenshots', { concurrency: 2 }, () => {
  for (const [width, height] of [
    [1280, 820],
    [940, 640],
  ]) {
    for (const theme of ['light', 'dark']) {
      for (const langEn of [false, true]) {
        test(`${width}x${height} ${theme}${langEn ? ' English' : ''}: no overflow, every control named`, async () => {
          const { page, errors, context } = await open({
            width,
            height,
            theme,
            setup: (mock, lang) => {
              mock.state.config.lang_en = lang;
            },
            setupArg: langEn,
          });
          for (const [name, show] of Object.entries(views)) {
            // The working pages barely change with the language: shown in Chinese only.
            if (langEn && workingPages.has(name)) continue;
            if (name !== 'overview' && name !== 'settings') await page.reload().then(() => page.waitForSelector('.rail'));
            await show(page);
            await animationsDone(page);
            await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}-${theme}${langEn ? '-en' : ''}.png`) });
            assert.deepEqual(await horizontalOverflow(page), [], `${name} overflows`);
            assert.deepEqual(await axeNames(page), [], `${name} has unnamed or mislabelled controls`);
            if (name === 'settings') {
              const active = await page.getByRole('group', { name: '界面语言' }).locator('button.on').textContent();
              assert.equal(active, langEn ? 'English' : '中文');
            }
          }
          assert.deepEqual(errors.map(String), []);
          await context.close();
        });
      }
    }
  }
});
