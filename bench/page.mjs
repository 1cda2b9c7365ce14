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

// ---- At scale, with real input events ----------------------------------
//
// A home with a full scan's results (10,000 cache items in 150 categories, one
// of them a card of 3,000), 10,000 large files, 2,000 duplicate sets and 500
// applications. Each interaction is started by a real input event (a mouse
// click, a key press, a wheel turn, sent through the DevTools protocol as the
// window system would) and timed from that event's time stamp to the second
// frame after what it brings is in the document: the first frame paints it,
// the second one starts once that frame is done. The longest task and the
// widest gap between frames are recorded from the event until a short while
// after.

const SCALE = { items: 10_000, card: 3000, large: 10_000, dup: 2000, apps: 500 };

function scaleHome(mock, scale) {
  const items = [];
  // One category of `card` items, one of a single item, the rest shared by 148.
  for (let i = 0; i < scale.items; i++) {
    const cat = i < scale.card ? 'Big category' : i === scale.card ? 'Single item' : `Category ${i % 148}`;
    items.push({
      path: `/Users/demo/Library/Caches/c${i}/data`, size_bytes: 1e6 + i, category: cat, deletable: true,
      undeletable_reason: '', recommend: 'Safe', description: cat, batch_paths: [], batch_mtimes: [],
    });
  }
  mock.state.results.all = items;
  const large = mock.sampleItems('large', scale.large * 1.25).filter((it) => it.category !== '目录');
  const dirs = mock.sampleItems('large', 200).filter((it) => it.category === '目录');
  mock.state.results.large = large.slice(0, scale.large).concat(dirs);
  mock.state.results.dup = mock.sampleItems('dup', scale.dup);
  mock.state.results.apps = mock.sampleItems('apps', scale.apps);
  const icon = mock.sampleApps(2)[1].icon;
  mock.state.apps = mock.sampleApps(scale.apps).map((a) => Object.assign(a, { icon }));
}

// The page's side of the timing: `arm(trigger, done)` starts watching for the
// first `trigger` event and answers, once `done()` holds in a frame, the time
// from that event to the next frame, with the longest task and the widest
// frame gap from the event to `settleMs` after the end.
const METER = `window.__meter = {
  arm(trigger, doneSource, settleMs) {
    const done = doneSource ? new Function('before', 'return (' + doneSource + ')(before)') : () => true;
    const before = {
      first: document.querySelector('[role=option]')?.textContent ?? null,
    };
    let t0 = null;
    let shownAt = null;
    let result = null;
    let last = null;
    let widest = 0;
    let longest = 0;
    const tasks = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (t0 !== null && e.startTime + e.duration >= t0) longest = Math.max(longest, e.duration);
    });
    tasks.observe({ type: 'longtask', buffered: false });
    const onInput = (e) => {
      if (t0 === null) t0 = e.timeStamp;
    };
    window.addEventListener(trigger, onInput, { capture: true, passive: true });
    this.end = new Promise((resolve) => {
      const tick = () => {
        const now = performance.now();
        if (t0 !== null) {
          if (last !== null) widest = Math.max(widest, now - Math.max(last, t0));
          last = now;
          if (result === null) {
            if (shownAt !== null) result = now - t0;
            else if (done(before)) shownAt = now;
          }
        }
        if (result !== null && now - t0 > result + settleMs) {
          tasks.disconnect();
          window.removeEventListener(trigger, onInput, { capture: true });
          resolve({ ms: result, longestTaskMs: longest, frameGapMs: widest });
          return;
        }
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
  },
};`;

/**
 * Times one interaction: `input()` sends the real input event(s); `done` is a
 * function source run in the page each frame (given what the palette's first
 * row read before). Answers { ms, longestTaskMs, frameGapMs }.
 */
async function interact(page, trigger, input, done = null, settleMs = 150) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = (m, name) => m.metrics.find((x) => x.name === name).value;
  await page.evaluate(({ t, d, s }) => window.__meter.arm(t, d, s), { t: trigger, d: done, s: settleMs });
  const before = await cdp.send('Performance.getMetrics');
  await input();
  const r = await page.evaluate(() => window.__meter.end);
  const after = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  // The main thread's processor time meanwhile: unlike the times above, it
  // hardly grows when other programs load the machine.
  return { ...r, cpuMs: (metric(after, 'ThreadTime') - metric(before, 'ThreadTime')) * 1000 };
}

// `--trace DIR`: each interaction at scale is also recorded as a Chromium
// trace, DIR/NAME.json (open it in the browser's performance panel or
// ui.perfetto.dev), and the functions that took the most of the main
// thread's time are printed.
const traceDir = process.argv.includes('--trace') ? process.argv[process.argv.indexOf('--trace') + 1] : null;
const TRACE_CATEGORIES = [
  'devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame',
  'blink.user_timing', 'v8.execute', 'disabled-by-default-v8.cpu_profiler', 'latencyInfo',
];

/** Self time per function (ms) from the CPU profile inside a trace, largest first. */
function selfTimes(trace) {
  const nodes = new Map();
  const self = new Map();
  for (const e of trace.traceEvents ?? []) {
    if (e.name !== 'ProfileChunk') continue;
    const p = e.args?.data?.cpuProfile ?? {};
    for (const n of p.nodes ?? []) nodes.set(n.id, n.callFrame);
    const deltas = e.args.data.timeDeltas ?? [];
    (p.samples ?? []).forEach((id, i) => {
      const f = nodes.get(id);
      const key = f ? `${f.functionName || '(anonymous)'} ${(f.url || '').split('/').pop()}:${f.lineNumber + 1}` : String(id);
      self.set(key, (self.get(key) ?? 0) + (deltas[i + 1] ?? 0) / 1000);
    });
  }
  return [...self].filter(([k]) => !k.startsWith('(idle)') && !k.startsWith('(program)')).sort((a, b) => b[1] - a[1]);
}

/**
 * Time per kind of work on the page's main thread (ms): layout, style, paint,
 * scripts..., and its tasks' processor time (which, unlike their wall time,
 * does not grow when other programs load the machine): all of them and the
 * largest one.
 */
function mainThreadWork(trace) {
  const events = trace.traceEvents ?? [];
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const kinds = new Map();
  let cpu = 0;
  let largest = 0;
  for (const e of events) {
    if (!main || e.pid !== main.pid || e.tid !== main.tid || e.ph !== 'X') continue;
    if (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') {
      cpu += (e.tdur ?? 0) / 1000;
      largest = Math.max(largest, (e.tdur ?? 0) / 1000);
    }
    if (!['Layout', 'UpdateLayoutTree', 'Paint', 'PrePaint', 'Layerize', 'FunctionCall', 'EventDispatch', 'TimerFire', 'FireAnimationFrame', 'MajorGC', 'MinorGC', 'ParseHTML', 'RunMicrotasks'].includes(e.name)) continue;
    kinds.set(e.name, (kinds.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
  }
  return [['task processor time', cpu], ['largest task processor time', largest], ...[...kinds].sort((a, b) => b[1] - a[1])];
}

async function traced(page, name, run) {
  if (!traceDir) return run();
  const { mkdirSync, readFileSync } = await import('node:fs');
  mkdirSync(traceDir, { recursive: true });
  const path = `${traceDir}/${name}.json`;
  await page.context().browser().startTracing(page, { path, categories: TRACE_CATEGORIES });
  const r = await run();
  await page.context().browser().stopTracing();
  const trace = JSON.parse(readFileSync(path, 'utf8'));
  const top = selfTimes(trace).slice(0, 12);
  const work = mainThreadWork(trace).map(([k, ms]) => `${k} ${ms.toFixed(1)}`).join(', ');
  console.log(`${name} (${path}):\n  main thread (ms, nested kinds overlap): ${work}\n${top.map(([k, ms]) => `  ${ms.toFixed(1).padStart(7)} ms  ${k}`).join('\n')}`);
  return r;
}

async function atScale(browser, url) {
  // Answers come in a task of their own, as the desktop shell's do.
  const { page, context } = await openPage(browser, url, { width: 1280, height: 820, setup: scaleHome, setupArg: SCALE, mock: { answerMs: 1 } });
  await page.evaluate(METER);
  await withAppState(page, (s) => s.startFullScan());
  await page.waitForFunction(() => document.querySelector('.reclaim-item') && !document.querySelector('.scancard'));
  await withAppState(page, (s) => s.startScan('dup'));
  await page.waitForFunction(() => !document.querySelector('.scancard'));
  const out = {};
  const measure = async (name, ...how) => {
    const r = await traced(page, name, () => interact(page, ...how));
    if (r.ms !== null) out[`${name}Ms`] = r.ms;
    out[`${name}TaskMs`] = r.longestTaskMs;
    out[`${name}GapMs`] = r.frameGapMs;
    out[`${name}CpuMs`] = r.cpuMs;
  };
  const rail = (title) => page.locator(`.rail button[aria-label="${title}"]`);

  // The palette: opened by a click, then its first keystroke.
  await measure('paletteOpen', 'click', () => page.getByRole('button', { name: '搜索', exact: true }).click(), `() => !!document.querySelector('.cmdpal [role=option]')`);
  await measure('paletteKey', 'keydown', () => page.keyboard.press('d'), `(b) => document.querySelector('[role=option]')?.textContent !== b.first`);
  await page.keyboard.press('Escape');
  await page.locator('.cmdpal').waitFor({ state: 'detached' });

  // The analysis page over 10,000 large files.
  await measure('analysisOpen', 'click', () => rail('磁盘分析').click(), `() => !!document.querySelector('.dir-row')`);

  // The duplicates page: every shown group starts chosen; its removal asks
  // the safety preview and opens the confirmation of 2,000 groups.
  await rail('重复文件').click();
  await page.locator('.summary-bar .btn-primary').waitFor();
  await measure('dupConfirm', 'click', () => page.locator('.summary-bar .btn-primary').click(), `() => !!document.querySelector('.modal-box .modal-list')`);
  await page.getByRole('button', { name: '取消' }).click();
  await page.locator('.modal-box').waitFor({ state: 'detached' });

  // The clean page: the card of 3,000 items and one more item chosen, then
  // the confirmation of 3,001 items after the safety preview.
  await rail('智能清理').click();
  await page.locator('.cat-card').first().waitFor();
  await page.getByRole('button', { name: '清空', exact: true }).click();
  for (const name of ['Big category', 'Single item']) await page.getByRole('checkbox', { name, exact: true }).click();
  await page.getByText('已选 3001 项', { exact: false }).first().waitFor();
  await measure('cleanConfirm', 'click', () => page.locator('.summary-bar .btn-primary').click(), `() => !!document.querySelector('.modal-box .modal-list')`);
  await page.getByRole('button', { name: '取消' }).click();
  await page.locator('.modal-box').waitFor({ state: 'detached' });

  // The uninstall page over 500 applications, sized: the wheel turned ten
  // times down the grid, 60 ms apart.
  await rail('应用卸载').click();
  await page.locator('.app-card').first().waitFor();
  await page.waitForFunction(() => !document.querySelector('.sizing-note'));
  const box = await page.locator('.app-rows').boundingBox();
  await page.mouse.move(box.x + box.width / 2, 400);
  await measure('appsWheel', 'wheel', async () => {
    for (let i = 0; i < 10; i++) {
      await page.mouse.wheel(0, 400);
      await new Promise((r) => setTimeout(r, 60));
    }
  }, null, 1500);
  delete out.appsWheelMs;
  await context.close();
  return out;
}

const server = await servePage();
const browser = await launchBrowser();
// `--only scale` runs the interactions at scale alone; `--only base` the rest.
const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : null;
const results = {};
try {
  for (let i = 0; i < runs; i++) {
    const parts = [];
    if (only !== 'scale') {
      parts.push(await cleanBurst(browser, server.url), await moduleAndPalette(browser, server.url), await workingPages(browser, server.url));
    }
    if (only !== 'base') parts.push(await atScale(browser, server.url));
    for (const part of parts) for (const [k, v] of Object.entries(part)) (results[k] ??= []).push(v);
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
// At scale, each interaction: time to the second frame, longest task, widest frame gap.
for (const [what, key] of [
  ['palette opened by a click', 'paletteOpen'],
  ["palette's first keystroke", 'paletteKey'],
  ['analysis page opened over 10,000 large files', 'analysisOpen'],
  ['confirmation of 2,000 duplicate groups (preview included)', 'dupConfirm'],
  ['confirmation of 3,001 clean items (preview included)', 'cleanConfirm'],
]) {
  targets.push([`at scale, ${what}: to the second frame`, `${key}Ms`, 50]);
  targets.push([`at scale, ${what}: longest task`, `${key}TaskMs`, 50]);
  targets.push([`at scale, ${what}: widest frame gap`, `${key}GapMs`, 50]);
}
targets.push(['at scale, wheel over the grid of 500 applications: longest task', 'appsWheelTaskMs', 50]);
// The main thread's processor time of each, for comparing builds on a busy machine (no limit).
for (const key of ['paletteOpen', 'paletteKey', 'analysisOpen', 'dupConfirm', 'cleanConfirm', 'appsWheel']) {
  targets.push([`at scale, ${key}: main-thread processor time`, `${key}CpuMs`, Infinity]);
}
targets.push(['at scale, wheel over the grid of 500 applications: widest frame gap', 'appsWheelGapMs', 50]);

let failed = false;
for (const [what, key, limit] of targets) {
  if (!results[key]) continue;
  const m = median(results[key]);
  const ok = m <= limit;
  failed ||= !ok;
  const bound = Number.isFinite(limit) ? `limit ${limit} ms; ` : '';
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}: median ${m.toFixed(1)} ms of ${runs} (${bound}runs ${results[key].map((v) => v.toFixed(1)).join(', ')})`);
}
process.exit(failed ? 1 : 0);
