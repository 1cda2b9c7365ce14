// Overlays over every page in Chromium with the scripted shell: the palette
// and the confirmation dialog take every pointer hit outside their box, keep
// the keyboard inside, and nothing of the page reaches above them; notices
// leave the page header's action free. Names with bidirectional controls are
// shown as they are, long paths are cut in the middle.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { animationsDone, horizontalOverflow, pageOpener, scanSettled, withAppState } from './harness.mjs';

const open = pageOpener();

const pages = ['概览', '磁盘分析', '智能清理', '重复文件', '应用卸载', '启动项', '系统优化', 'Pro 洞察', '设置'];

/** A page with every result scope filled, the duplicates included. */
async function filledPage(options = {}) {
  const opened = await open(options);
  const { page } = opened;
  await scanSettled(page, 'full');
  await page.locator('.reclaim-item').first().waitFor();
  await scanSettled(page, 'dup');
  return opened;
}

/**
 * What a grid of points over the whole window hits: for each point, whether
 * it lies inside `box` and whether the element hit is inside `box`, is the
 * mask, or belongs to something else (named by its class).
 */
function hitGrid(page, boxSelector, maskSelector) {
  return page.evaluate(
    ({ boxSel, maskSel }) => {
      const box = document.querySelector(boxSel);
      const mask = document.querySelector(maskSel);
      const r = box.getBoundingClientRect();
      const wrong = [];
      const w = window.innerWidth;
      const h = window.innerHeight;
      for (let x = 4; x < w; x += 37) {
        for (let y = 4; y < h; y += 29) {
          const el = document.elementFromPoint(x, y);
          const inside = x > r.left + 1 && x < r.right - 1 && y > r.top + 1 && y < r.bottom - 1;
          const ok = inside ? box.contains(el) : el === mask;
          if (!ok) wrong.push(`(${x},${y}) ${inside ? 'inside' : 'outside'} hits ${el?.tagName.toLowerCase()}.${el?.className?.baseVal ?? el?.className}`);
        }
      }
      return wrong.slice(0, 8);
    },
    { boxSel: boxSelector, maskSel: maskSelector },
  );
}

/**
 * The runs of the name inside `locator` (plain text and escapes) start one
 * after the other in reading order, left to right and line by line: nothing
 * reordered.
 */
async function assertInOrder(locator, runs) {
  const starts = await locator.evaluate((el) => {
    const out = [];
    const bdi = el.matches('bdi') ? el : el.querySelector('bdi');
    for (const node of bdi.childNodes) {
      const r = document.createRange();
      r.selectNodeContents(node);
      const first = r.getClientRects()[0];
      out.push([Math.round(first.top + first.height / 2), Math.round(first.left)]);
    }
    return out;
  });
  assert.equal(starts.length, runs, `runs start at ${JSON.stringify(starts)}`);
  // By their middles: an escape is drawn smaller than the text around it.
  const after = ([m0, l0], [m1, l1]) => m1 > m0 + 6 || (Math.abs(m1 - m0) <= 6 && l1 > l0);
  assert.ok(starts.every((p, i) => i === 0 || after(starts[i - 1], p)), `runs start at ${JSON.stringify(starts)}`);
}

const scanItem = (over) => ({
  path: '/Users/demo/x', size_bytes: 2e8, category: '其它', selected: false, deletable: true, undeletable_reason: '',
  recommend: 'Safe', description: '', batch_paths: [], batch_mtimes: [], ...over,
});

describe('overlays above every page', () => {
  test('the palette is modal on every page: hits outside go to its mask, a press there closes it and reaches nothing', async () => {
    const { page, errors, context } = await filledPage();
    for (const title of pages) {
      await page.locator(`.rail button[aria-label="${title}"]`).click();
      await page.waitForFunction((t) => document.querySelector('.crumb b')?.textContent === t, title);
      // Open one duplicate group, so its rows are painted in layers of their own.
      if (title === '重复文件') await page.locator('.dup-head').first().click();
      await page.getByRole('button', { name: '搜索' }).click();
      await page.locator('.cmdpal').waitFor();
      await animationsDone(page); // the entrance animation moves the box
      assert.deepEqual(await hitGrid(page, '.cmdpal', '.cmdpal-mask'), [], `on ${title}`);

      // Tab never leaves the palette.
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        assert.ok(await page.evaluate(() => document.querySelector('.cmdpal').contains(document.activeElement)), `Tab left the palette on ${title}`);
      }

      // A press on the rail's settings button, under the mask, only closes the palette.
      const target = await page.locator('.rail button[aria-label="设置"]').boundingBox();
      await page.mouse.click(target.x + target.width / 2, target.y + target.height / 2);
      await page.locator('.cmdpal').waitFor({ state: 'detached' });
      assert.equal(await page.locator('.crumb b').textContent(), title, `the press reached the page on ${title}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the confirmation dialog, toasts and the progress card lie above every page', async () => {
    const { page, errors, context } = await filledPage({ width: 940, height: 640 });
    for (const title of pages) {
      await page.locator(`.rail button[aria-label="${title}"]`).click();
      await page.waitForFunction((t) => document.querySelector('.crumb b')?.textContent === t, title);
      // An opener that went away (a button disabled while it worked) leaves the focus on the body.
      await page.evaluate(() => document.activeElement?.blur());
      await withAppState(page, (s) =>
        s.confirm({ title: '确认？', sub: '', items: ['/Users/demo/a'], confirmText: '确认', onConfirm: async () => false }),
      );
      await page.locator('.modal-box').waitFor();
      await animationsDone(page);
      assert.deepEqual(await hitGrid(page, '.modal-box', '.modal.show'), [], `dialog on ${title}`);
      await page.keyboard.press('Escape');
      await page.locator('.modal-box').waitFor({ state: 'detached' });
      // After Esc the focus goes to something the user can act on, not the body.
      await page
        .waitForFunction(() => document.activeElement && document.activeElement !== document.body)
        .catch(() => assert.fail(`focus lost on ${title}`));
    }
    // Overlays hang off the document's own host, outside the page's root.
    await withAppState(page, (s) => s.toast('info', '提示'));
    await page.locator('.toast').waitFor();
    assert.equal(await page.evaluate(() => document.querySelector('.toasts').closest('#root')), null);
    const hit = await page.evaluate(() => {
      const r = document.querySelector('.toast').getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('.toast') !== null;
    });
    assert.ok(hit, 'a toast is covered');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a name with a right-to-left override is shown as it is, in order, in the list, the palette and the dialog', async () => {
    const { page, errors, context } = await open({
      setup: (mock) => {
        mock.state.results.large = [
          {
            path: '/Users/demo/Downloads/invoice\u202Egpj.exe', size_bytes: 2e8, category: '其它', selected: false, deletable: true,
            undeletable_reason: '', recommend: 'Advanced', description: '', batch_paths: [], batch_mtimes: [],
          },
        ];
      },
    });
    await scanSettled(page, 'large');
    await page.locator('.rail button[aria-label="磁盘分析"]').click();
    const name = page.locator('.dir-row .nm');
    await name.waitFor();
    assert.equal(await name.textContent(), 'invoice\\u202Egpj.exe');
    await assertInOrder(name, 3);
    assert.equal(await page.locator('.dir-row .nm .ctl-char').textContent(), '\\u202E');

    await page.getByRole('button', { name: '搜索' }).click();
    await page.getByRole('textbox', { name: '搜索' }).fill('invoice');
    assert.equal(await page.locator('.cmdpal-item .cmdpal-label').first().textContent(), 'invoice\\u202Egpj.exe');
    await page.keyboard.press('Escape');

    await page.locator('.dir-row .chek').click();
    await page.locator('.summary-bar .btn-primary').click();
    await page.getByRole('dialog').waitFor();
    assert.equal(await page.locator('.modal-list').textContent(), '~/Downloads/invoice\\u202Egpj.exe');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a hostile name in a card title and in the single-copy dialog: escaped, in order, the sentence wrapped, nothing scrolls sideways', async () => {
    const hostile = 'invoice\u202Efdp.exe';
    const copy = `/Users/demo/Downloads/quarterly-reports-final-versions-archived-copies-of-everything-${hostile}`;
    const { page, errors, context } = await open({
      width: 940,
      height: 640,
      setup: (mock, a) => {
        const item = new Function(`return ${a.item}`)();
        mock.state.results.all = [item({ path: `/Users/demo/Library/Caches/${a.hostile}`, category: `系统缓存-${a.hostile}` })];
        mock.state.results.dup = [item({ path: '/Users/demo/Documents/keep.pdf', category: '重复文件', size_bytes: 2e6, batch_paths: [a.copy], batch_mtimes: [0] })];
      },
      setupArg: { hostile, copy, item: scanItem.toString() },
    });
    await scanSettled(page, 'all');
    await page.locator('.rail button[aria-label="智能清理"]').click();
    const title = page.locator('.cat-card .t-name');
    await title.waitFor();
    assert.equal(await title.textContent(), '系统缓存-invoice\\u202Efdp.exe');
    await assertInOrder(title, 3);

    await scanSettled(page, 'dup');
    await page.locator('.rail button[aria-label="重复文件"]').click();
    await page.locator('.dup-head').first().click();
    await page.getByRole('button', { name: '删除这一个副本（其余保留）' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const sub = dialog.locator('.m-s');
    assert.match(await sub.textContent(), /^将删除 \/Users\/demo\/Downloads\/quarterly-.*invoice\\u202Efdp\.exe；该组其余副本与保留版本不受影响。/);
    await assertInOrder(sub, 3);
    // The sentence wraps inside the box: several lines, and the box never scrolls sideways.
    const box = await dialog.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
    assert.ok(box.scroll <= box.client, `the dialog scrolls sideways (${box.scroll} > ${box.client})`);
    const lines = await sub.evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight || '18')));
    assert.ok(lines >= 2, `the sentence takes ${lines} line(s)`);
    assert.deepEqual(await horizontalOverflow(page), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the palette's field shows its focus ring", async () => {
    const { page, errors, context } = await open();
    await page.getByRole('button', { name: '搜索' }).click();
    const field = page.getByRole('textbox', { name: '搜索' });
    await field.waitFor();
    assert.ok(await field.evaluate((el) => el === document.activeElement));
    const ring = await page.locator('.cmdpal-input').evaluate((el) => getComputedStyle(el).boxShadow);
    // The focus colour of the light theme, drawn all round the field's row.
    assert.match(ring, /rgb\(35, 137, 247\) 0px 0px 0px 2px inset/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('1280 px: the bucket labels wrap whole; the summary bar comes to rest below the last row of every page that has one', async () => {
    const { page, errors, context } = await filledPage({
      width: 1280,
      height: 820,
      setup: (mock) => {
        mock.state.results.large = mock.sampleItems('large', 30);
        mock.state.results.dup = mock.sampleItems('dup', 20);
      },
    });
    await page.locator('.rail button[aria-label="智能清理"]').click();
    await page.locator('.clean-sb-item').first().waitFor();
    const cut = await page.locator('.csb-name').evaluateAll((els) => els.filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.textContent));
    assert.deepEqual(cut, []);
    const twoLines = await page.locator('.clean-sb-item', { hasText: 'Application caches' }).locator('.csb-name').evaluate((el) => el.getClientRects().length > 0 && el.getBoundingClientRect().height > parseFloat(getComputedStyle(el).lineHeight) * 1.5);
    assert.ok(twoLines, '"Application caches" keeps to one line, cut');

    for (const [title, rows, choose] of [
      ['智能清理', '.cat-wrap', null],
      ['磁盘分析', '.dir-row', '全选'],
      ['重复文件', '.dup-group', null],
    ]) {
      await page.locator(`.rail button[aria-label="${title}"]`).click();
      await page.locator(rows).first().waitFor();
      if (choose) await page.getByRole('button', { name: choose }).click();
      await page.locator('.summary-bar').waitFor();
      const [last, bar, scrolled] = await page.evaluate((sel) => {
        const c = document.querySelector('.content');
        c.style.scrollBehavior = 'auto';
        c.scrollTop = c.scrollHeight;
        const all = document.querySelectorAll(sel);
        return [all[all.length - 1].getBoundingClientRect().bottom, document.querySelector('.summary-bar').getBoundingClientRect().top, c.scrollTop > 0];
      }, rows);
      assert.ok(scrolled, `${title} does not scroll: nothing to show`);
      assert.ok(last <= bar, `on ${title} the summary bar (top ${bar}) covers the last row (bottom ${last})`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a long copy path is cut in the middle: the folders give way, the file name stays whole', async () => {
    const { page, errors, context } = await open({
      width: 940,
      height: 640,
      setup: (mock) => {
        const deep = '/Users/demo/Documents/projects/2024/quarterly-reports/final-versions/archived-copies/more/levels/';
        mock.state.results.dup = [
          {
            path: `${deep}keep.pdf`, size_bytes: 6e6, category: '重复文件', selected: false, deletable: true, undeletable_reason: '',
            recommend: 'Safe', description: '', batch_paths: [`${deep}copy-of-the-summary.pdf`], batch_mtimes: [1700000000],
          },
        ];
      },
    });
    await scanSettled(page, 'dup');
    await page.locator('.rail button[aria-label="重复文件"]').click();
    await page.locator('.dup-head').first().click();
    const cut = await page.locator('.dup-file:not(.keep-row) .fp .mid-cut').evaluate((el) => {
      const [head, tail] = el.children;
      return { text: el.textContent, headCut: head.scrollWidth > head.clientWidth, tailWhole: tail.scrollWidth <= tail.clientWidth, tail: tail.textContent };
    });
    assert.equal(cut.text, '~/Documents/projects/2024/quarterly-reports/final-versions/archived-copies/more/levels/copy-of-the-summary.pdf');
    assert.deepEqual([cut.headCut, cut.tailWhole, cut.tail], [true, true, 'copy-of-the-summary.pdf']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the palette over 10,000 results draws only the rows in view and keeps the highlighted one in view', async () => {
    const { page, errors, context } = await open({
      setup: (mock) => {
        mock.state.results.all = mock.sampleItems('all', 10_000);
      },
    });
    await scanSettled(page, 'all');
    await page.getByRole('button', { name: '搜索' }).click();
    const input = page.getByRole('textbox', { name: '搜索' });
    await input.fill('data');
    const drawn = await page.locator('.cmdpal-item').count();
    assert.ok(drawn > 3 && drawn < 40, `${drawn} rows drawn`);
    assert.equal(await page.locator('.cmdpal-item').first().getAttribute('aria-setsize'), '40');
    for (let i = 0; i < 45; i++) await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('.cmdpal-item.on').getAttribute('aria-posinset'), '40');
    // The list scrolls to it within a frame or two.
    await page.waitForFunction(() => {
      const row = document.querySelector('.cmdpal-item.on')?.getBoundingClientRect();
      const box = document.querySelector('.cmdpal-list').getBoundingClientRect();
      return row && row.top >= box.top - 1 && row.bottom <= box.bottom + 1;
    });
    // A new query starts again at the top.
    await input.fill('Docker');
    assert.equal(await page.locator('.cmdpal-item.on').getAttribute('aria-posinset'), '1');
    assert.ok(await page.locator('.cmdpal-item.on').isVisible());
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.crumb b').textContent(), '智能清理');
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const [width, height] of [
    [1280, 820],
    [700, 640],
  ]) {
    test(`${width} px: notices start below each page's header action; the overview's cards fill their column`, async () => {
      const { page, errors, context } = await filledPage({ width, height });
      const heroWidth = await page.locator('.hero').evaluate((el) => el.getBoundingClientRect().width);
      for (const card of await page.locator('.hero .card').all()) {
        const w = await card.evaluate((el) => el.getBoundingClientRect().width);
        if (width <= 720) assert.ok(Math.abs(w - heroWidth) <= 1, `a card of ${w} px in a column of ${heroWidth} px`);
      }
      for (const title of pages) {
        await page.locator(`.rail button[aria-label="${title}"]`).click();
        await page.waitForFunction((t) => document.querySelector('.crumb b')?.textContent === t, title);
        const action = page.locator('.page-header-action');
        if ((await action.count()) === 0) continue;
        await withAppState(page, (s) => {
          s.toast('warn', '一条较长的提示，用来占满通知的宽度与两行高度，看它是否盖住页面标题右侧的按钮');
          s.toast('info', '第二条');
        });
        await page.locator('.toast').nth(1).waitFor();
        const [a, stack] = await Promise.all([action.boundingBox(), page.locator('.toasts').boundingBox()]);
        const overlaps = a.x < stack.x + stack.width && stack.x < a.x + a.width && a.y < stack.y + stack.height && stack.y < a.y + a.height;
        assert.ok(!overlaps, `on ${title} the notices (${JSON.stringify(stack)}) cover the header action (${JSON.stringify(a)})`);
        await page.waitForFunction(() => !document.querySelector('.toast'));
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
