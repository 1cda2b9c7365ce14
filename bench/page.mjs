#!/usr/bin/env node
// The page's speed with the scripted shell, in Debian's Chromium:
//   1. 10,000 "clean-log" and 10,000 "clean-progress" events, delivered as the
//      shell delivers them (a few per task): at most 1.5 s of main-thread
//      time, and no task over 200 ms;
//   2. a "scan-module" event with 10,000 items, from its arrival to the
//      painted overview: at most 300 ms;
//   3. one keystroke in the command palette over 10,000 results, to the
//      painted list: at most 50 ms;
//   4. the clean page over 10,000 items in 150 categories: mounted in at most
//      400 ms, a category ticked in at most 50 ms, a card of 3,000 rows
//      opened in at most 500 ms (only the rows in view are rendered);
//   5. the duplicates page over 2,000 groups mounted in at most 500 ms;
//      "全选", the size filter and a kind chip (there and back) and a group
//      opened, each painted within 100 ms, frames at most 100 ms apart while
//      a rescan runs, and no task over 50 ms;
//   6. the uninstall page over 300 applications with icons in at most 800 ms;
//   7. the analysis chart over 5,000 entries, a view switch painted in at
//      most 20 ms.
//
//   (cd ui && npm ci && npm run build) && node bench/page.mjs [--runs N]
//
// QUORSEL_PAGE_DIST names another build of the page. Prints one line per
// figure and exits 1 when a figure misses its target.

import { launchBrowser, openPage, servePage, withAppState } from '../ui/browser/harness.mjs';

const runs = Number(process.argv[process.argv.indexOf('--runs') + 1]) || 3;
const N = 10_000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function cleanBurst(browser, url) {
  const { page, context } = await openPage(browser, url, { width: 1280, height: 820 });
  await page.evaluate(() => window.__quorselMock.handle('clean_execute', () => ({ job_id: 1, total_paths: 10_000 })));
  await withAppState(page, (s) => s.executeClean([{ path: '/x', category: 'c', batch_paths: [], size_bytes: 1, recommend: 'Safe' }]));
  await page.locator('.cleancard').waitFor();
  // The events' JSON texts are made beforehand: the shell hands the page text.
  await page.evaluate((n) => {
    const events = [];
    for (let j = 0; j < n; j++) {
      events.push(['clean-log', JSON.stringify({ line: `✓ /Users/demo/Library/Caches/item-${j}`, path: `/p/${j}`, ok: true, info: false })]);
      events.push(['clean-progress', JSON.stringify({ done: j + 1, total: n, pct: ((j + 1) / n) * 100, deleted: j + 1, intercepted: 0, failed: 0, skipped: 0, path: `/p/${j}`, ok: true })]);
    }
    window.__benchEvents = events;
  }, N);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const before = await cdp.send('Performance.getMetrics');
  const longest = await page.evaluate(async () => {
    let worst = 0;
    const obs = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) worst = Math.max(worst, e.duration);
    });
    obs.observe({ type: 'longtask', buffered: false });
    const mock = window.__quorselMock;
    const events = window.__benchEvents;
    const perTask = 40;
    for (let i = 0; i < events.length; i += perTask) {
      await new Promise((r) => setTimeout(r, 0));
      for (let j = i; j < Math.min(events.length, i + perTask); j++) mock.emitJson(events[j][0], events[j][1]);
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await new Promise((r) => setTimeout(r, 100));
    obs.disconnect();
    return worst;
  });
  const after = await cdp.send('Performance.getMetrics');
  const metric = (m, name) => m.metrics.find((x) => x.name === name).value;
  const busy = metric(after, 'TaskDuration') - metric(before, 'TaskDuration');
  const shown = await page.locator('.cc-sub').textContent();
  await context.close();
  if (shown !== `已处理 ${N} / ${N} 个路径`) throw new Error(`the card shows ${shown}`);
  return { busyMs: busy * 1000, longestTaskMs: longest };
}

async function moduleAndPalette(browser, url) {
  const { page, context } = await openPage(browser, url, { width: 1280, height: 820 });
  await page.evaluate(() => window.__quorselMock.handle('scan', () => new Promise(() => {})));
  await withAppState(page, (s) => s.startFullScan());
  const moduleMs = await page.evaluate((n) => {
    const items = window.QuorselMock.sampleItems('all', n);
    const json = JSON.stringify({ scope: 'all', status: 'done', items, partial: false, partial_segments: [] });
    return new Promise((resolve) => {
      const t0 = performance.now();
      window.__quorselMock.emitJson('scan-module', json);
      const wait = () => {
        if (document.querySelector('.reclaim-item')) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        else requestAnimationFrame(wait);
      };
      wait();
    });
  }, N);
  await page.getByRole('button', { name: '搜索' }).click();
  const input = page.getByRole('textbox', { name: '搜索' });
  await input.waitFor();
  const keyMs = [];
  for (const q of ['d', 'da', 'z', 'Docker']) {
    keyMs.push(
      await page.evaluate((query) => {
        const el = document.querySelector('.cmdpal-input input');
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        return new Promise((resolve) => {
          const t0 = performance.now();
          set.call(el, query);
          el.dispatchEvent(new Event('input', { bubbles: true }));
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        });
      }, q),
    );
  }
  await context.close();
  return { moduleMs, keyMs: Math.max(...keyMs) };
}

/** Runs `action` in the page (a function source) and answers the time until `done` matches and the frame is painted. */
function timed(page, action, done) {
  return page.evaluate(
    ({ source, selector }) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        new Function(`(${source})()`)();
        const wait = () => {
          if (document.querySelector(selector)) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
          else requestAnimationFrame(wait);
        };
        wait();
      }),
    { source: action.toString(), selector: done },
  );
}

async function workingPages(browser, url) {
  const { page, context } = await openPage(browser, url, {
    width: 1280,
    height: 820,
    setup: (mock) => {
      const items = [];
      // One category of 3,000 items, then 149 sharing the other 7,000.
      for (let i = 0; i < 10_000; i++) {
        const cat = i < 3000 ? 'Big category' : `Category ${i % 149}`;
        items.push({
          path: `/Users/demo/Library/Caches/c${i}/data`, size_bytes: 1e6 + i, category: cat, deletable: true,
          undeletable_reason: '', recommend: 'Safe', description: cat, batch_paths: [], batch_mtimes: [],
        });
      }
      mock.state.results.all = items;
      mock.state.results.large = mock.sampleItems('large', 5000);
      mock.state.results.dup = mock.sampleItems('dup', 2000);
      const icon = mock.sampleApps(2)[1].icon;
      mock.state.apps = mock.sampleApps(300).map((a) => Object.assign(a, { icon }));
    },
  });
  await withAppState(page, (s) => s.startFullScan());
  await page.waitForFunction(() => document.querySelector('.reclaim-item') && !document.querySelector('.scancard'));
  await withAppState(page, (s) => s.startScan('dup'));
  await page.waitForFunction(() => !document.querySelector('.scancard'));
  const rail = (title) => `() => document.querySelector('.rail button[aria-label="${title}"]').click()`;

  const cleanMountMs = await timed(page, rail('智能清理'), '.cat-card');
  // Every category is safe, so all start ticked.
  await page.getByRole('button', { name: '清空' }).click();
  const toggleMs = await timed(page, () => document.querySelector('.cat-card:not(.checked) .chek').click(), '.cat-card.checked');
  const cardMs = await timed(page, () => document.querySelector('.cat-card').click(), '.cat-items .dup-file');
  // The card renders only the rows in view.
  const rows = await page.locator('.cat-items .dup-file').count();
  if (rows === 0 || rows > 200) throw new Error(`the opened card has ${rows} rows in the document`);
  const dupMs = await timed(page, rail('重复文件'), '.dup-group');
  const dup = await dupInteractions(page);
  const appsMs = await timed(page, rail('应用卸载'), '.app-card');
  await page.locator(`.rail button[aria-label="磁盘分析"]`).click();
  await page.locator('.donut-body').waitFor();
  const chartMs = await timed(page, () => document.querySelectorAll('.vs-tab')[1].click(), '.vs-tab:nth-child(2).active');
  await context.close();
  return { cleanMountMs, toggleMs, cardMs, dupMs, ...dup, appsMs, chartMs };
}

/** Runs `action` in the page and answers the time until the next frame after it is painted. */
function toPaint(page, action) {
  return page.evaluate(
    (source) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        new Function(`(${source})()`)();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      }),
    action.toString(),
  );
}

// The duplicates page over 2,000 groups: "全选", the size filter and a kind
// chip there and back, a group opened, and the longest task meanwhile.
async function dupInteractions(page) {
  await page.evaluate(() => {
    window.__longest = 0;
    window.__obs = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    });
    window.__obs.observe({ type: 'longtask', buffered: false });
  });
  const button = (name) => `() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '${name}').click()`;
  const size = (bytes) => `() => {
    const el = document.querySelector('.dup-min select');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, '${bytes}');
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }`;
  await toPaint(page, button('清空'));
  const selectAllMs = await toPaint(page, button('全选'));
  const sizeFilterMs = await toPaint(page, size(1048576));
  const sizeBackMs = await toPaint(page, size(0));
  const kind = `() => document.querySelectorAll('.dup-kind')[5].click()`;
  const kindMs = await toPaint(page, kind);
  const kindBackMs = await toPaint(page, `() => document.querySelectorAll('.dup-kind')[0].click()`);
  const openGroupMs = await toPaint(page, `() => document.querySelector('.dup-open').click()`);
  // A rescan over the shown groups: 60 progress events 15 ms apart, then the
  // 2,000 groups stored again; the widest gap between two frames meanwhile.
  const dupScanFrameGapMs = await page.evaluate(async () => {
    const mock = window.__quorselMock;
    const groups = mock.state.results.dup;
    mock.handle('scan', async () => {
      for (let i = 1; i <= 60; i++) {
        await new Promise((r) => setTimeout(r, 15));
        mock.emit('scan-progress', { stage: 'dup', label: `比对第 ${i} 组`, pct: i });
      }
      return groups.slice();
    });
    let last = performance.now();
    let widest = 0;
    let running = true;
    const tick = (t) => {
      widest = Math.max(widest, t - last);
      last = t;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    document.querySelector('.head-btn').click();
    await new Promise((resolve) => {
      const wait = () => (document.querySelector('.scancard') ? setTimeout(wait, 20) : resolve());
      setTimeout(wait, 100);
    });
    running = false;
    return widest;
  });
  await new Promise((r) => setTimeout(r, 100));
  const dupLongestTaskMs = await page.evaluate(() => {
    window.__obs.disconnect();
    return window.__longest;
  });
  return {
    dupSelectAllMs: selectAllMs,
    dupFilterMs: Math.max(sizeFilterMs, sizeBackMs, kindMs, kindBackMs),
    dupOpenMs: openGroupMs,
    dupScanFrameGapMs,
    dupLongestTaskMs,
  };
}

const server = await servePage();
const browser = await launchBrowser();
const results = {
  busyMs: [], longestTaskMs: [], moduleMs: [], keyMs: [], cleanMountMs: [], toggleMs: [], cardMs: [], dupMs: [],
  dupSelectAllMs: [], dupFilterMs: [], dupOpenMs: [], dupScanFrameGapMs: [], dupLongestTaskMs: [], appsMs: [], chartMs: [],
};
try {
  for (let i = 0; i < runs; i++) {
    const a = await cleanBurst(browser, server.url);
    const b = await moduleAndPalette(browser, server.url);
    const c = await workingPages(browser, server.url);
    for (const [k, v] of Object.entries({ ...a, ...b, ...c })) results[k].push(v);
  }
} finally {
  await browser.close();
  await server.close();
}

const targets = [
  ['clean events: main-thread time', 'busyMs', 1500],
  ['clean events: longest task', 'longestTaskMs', 200],
  ['10,000-item module to painted overview', 'moduleMs', 300],
  ['palette keystroke over 10,000 results', 'keyMs', 50],
  ['clean page over 10,000 items in 150 categories: mount', 'cleanMountMs', 400],
  ['clean page: a category ticked', 'toggleMs', 50],
  ['clean page: a card of 3,000 rows opened', 'cardMs', 500],
  ['duplicates page over 2,000 groups: mount', 'dupMs', 500],
  ['duplicates page over 2,000 groups: "全选" painted', 'dupSelectAllMs', 100],
  ['duplicates page over 2,000 groups: size filter or kind chip, there and back (slowest)', 'dupFilterMs', 100],
  ['duplicates page over 2,000 groups: a group opened', 'dupOpenMs', 100],
  ['duplicates page over 2,000 groups: widest gap between frames while a rescan runs', 'dupScanFrameGapMs', 100],
  ['duplicates page over 2,000 groups: longest task during those', 'dupLongestTaskMs', 50],
  ['uninstall page over 300 applications with icons: mount', 'appsMs', 800],
  ['analysis chart over 5,000 entries: view switch', 'chartMs', 20],
];
let failed = false;
for (const [what, key, limit] of targets) {
  const m = median(results[key]);
  const ok = m <= limit;
  failed ||= !ok;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}: median ${m.toFixed(1)} ms of ${runs} (limit ${limit} ms; runs ${results[key].map((v) => v.toFixed(1)).join(', ')})`);
}
process.exit(failed ? 1 : 0);
