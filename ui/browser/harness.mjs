// Shared ground of the browser tests and the page benchmark: the built page
// served on 127.0.0.1, Debian's Chromium driven by playwright-core, and the
// scripted shell (mock/shell.js) in place of the desktop one.

import { readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, '..');
/** The built page: QUORSEL_PAGE_DIST, else ui/dist. */
export const DIST = resolve(process.env.QUORSEL_PAGE_DIST || join(UI_DIR, 'dist'));
export const CHROMIUM = process.env.QUORSEL_CHROMIUM || '/usr/bin/chromium';
const MOCK_SOURCE = readFileSync(join(UI_DIR, 'mock', 'shell.js'), 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** Serves DIST on 127.0.0.1 at a free port; answers { url, close }. */
export async function servePage(dist = DIST) {
  statSync(join(dist, 'index.html'));
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export function launchBrowser() {
  // As root the browser's sandbox cannot start; nothing but the built page is loaded.
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
}

/**
 * Opens the page with the scripted shell. `setup` is a function (serialised
 * into the page) that receives the mock before the page starts, to script it.
 * `theme` sets the stored theme first; `colorScheme` the system's appearance.
 */
export async function openPage(browser, url, { width = 1280, height = 820, setup, setupArg, theme, colorScheme = 'light', mock = {} } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(MOCK_SOURCE);
  await page.addInitScript(
    ({ options, theme: t, setupSource, arg }) => {
      const m = window.QuorselMock.create(options).install();
      if (t) localStorage.setItem('quorsel-theme', t);
      if (setupSource) new Function('mock', 'arg', `(${setupSource})(mock, arg)`)(m, arg);
    },
    { options: mock, theme, setupSource: setup ? setup.toString() : null, arg: setupArg ?? null },
  );
  await page.goto(url);
  await page.waitForSelector('.rail');
  return { page, context, errors };
}

/** Elements wider than the window, or content that scrolls sideways. */
export function horizontalOverflow(page) {
  return page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const found = [];
    if (document.documentElement.scrollWidth > vw) found.push(`document ${document.documentElement.scrollWidth} > ${vw}`);
    for (const el of document.querySelectorAll('.content, .modal-box, .cmdpal, .main')) {
      if (el.scrollWidth > el.clientWidth + 1) found.push(`${el.className} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
    }
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > vw + 1 && getComputedStyle(el).position !== 'fixed') {
        found.push(`${el.tagName.toLowerCase()}.${el.className?.baseVal ?? el.className} ends at ${Math.round(r.right)} > ${vw}`);
      }
    }
    return found.slice(0, 10);
  });
}

const AXE_SOURCE = readFileSync(join(UI_DIR, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

/** axe-core's naming and labelling rules on the page as it is now. */
export async function axeNames(page) {
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, {
      runOnly: {
        type: 'rule',
        values: [
          'button-name', 'aria-command-name', 'aria-dialog-name', 'aria-input-field-name', 'aria-toggle-field-name',
          'input-button-name', 'label', 'select-name', 'link-name', 'image-alt', 'svg-img-alt', 'document-title',
          'aria-allowed-attr', 'aria-required-attr', 'aria-valid-attr-value', 'aria-roles', 'nested-interactive',
        ],
      },
    });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

/**
 * Runs `fn(state, arg)` in the page with the shared state of the page's
 * provider (found through React's own fiber of the root element), so a test
 * can start a scan or open a dialog that no page of this build opens yet. It
 * leaves the finder as `window.__quorselTestState` for waits that poll the
 * state.
 */
export function withAppState(page, fn, arg) {
  return page.evaluate(
    ({ source, a }) => {
      window.__quorselTestState = () => {
        const root = document.getElementById('root');
        const key = Object.keys(root).find((k) => k.startsWith('__reactContainer$'));
        // The container keeps the root fiber it started with; its root node
        // knows which of the two trees is the one on screen.
        const stack = [root[key].stateNode.current];
        while (stack.length) {
          const f = stack.pop();
          if (!f) continue;
          const v = f.memoizedProps?.value;
          if (v && typeof v.confirm === 'function' && typeof v.startFullScan === 'function') return v;
          stack.push(f.sibling, f.child);
        }
        throw new Error('the page state was not found');
      };
      return new Function('state', 'arg', `return (${source})(state, arg)`)(window.__quorselTestState(), a);
    },
    { source: fn.toString(), a: arg ?? null },
  );
}

/**
 * Starts a scan of `scope` ('full' for the full scan) and waits until it has
 * settled: its results stored and its tail over. The page ignores a start
 * while a scan is still settling, so whatever a test does next (another
 * start, a click on a button a scan disables) acts on a settled page. The
 * state is read afresh at each poll, so no render still pending can pass the
 * wait early.
 */
export async function scanSettled(page, scope) {
  const before = await withAppState(page, (s) => s.scanTick);
  await withAppState(page, (s, sc) => (sc === 'full' ? s.startFullScan() : s.startScan(sc)), scope);
  await page.waitForFunction((tick) => {
    const s = window.__quorselTestState();
    return s.scanTick > tick && !s.scanning && !document.querySelector('.scancard');
  }, before);
}

/**
 * Waits until no animation or transition that ends is still running in the
 * page (endless ones, a spinner, are left alone): an entrance that moves a
 * box, a fade, a bar that grows.
 */
export function animationsDone(page) {
  return page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
  );
}

/** Serves the page and starts Chromium for one test file (its before and after
 * hooks); answers the function that opens a page there. */
export function pageOpener() {
  let server;
  let browser;
  before(async () => {
    server = await servePage();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (options) => openPage(browser, server.url, options);
}
