#!/usr/bin/env node
// Launch to rail: starts the real application RUNS times (a fresh HOME each
// time) and measures from the start of the process until the page shows the
// rail with the current page marked and the back end's palette applied.
//
//   node bench/page_start.mjs APP [RUNS]

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { PAGE_READY, startApp, stopApp, until } from '../ui/e2e/app.mjs';

const app = process.argv[2];
const runs = Number(process.argv[3]) || 5;
if (!app) {
  console.error('usage: page_start.mjs APP [RUNS]');
  process.exit(2);
}

const times = [];
for (let i = 0; i < runs; i++) {
  const home = mkdtempSync(join(tmpdir(), 'quorsel-start-'));
  try {
    const s = await startApp(app, home, { ready: false });
    await until('the rail', () => s.cdp.evaluate(PAGE_READY), 90_000, 5);
    times.push(Date.now() - s.started);
    await stopApp(s);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}
const sorted = [...times].sort((a, b) => a - b);
const median = sorted[Math.floor(sorted.length / 2)];
console.log(`launch to rail: median ${median} ms over ${runs} runs (${times.join(', ')} ms); target 1500 ms`);
process.exit(median <= 1500 ? 0 : 1);
