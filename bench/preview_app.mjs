#!/usr/bin/env node
// The safety preview as the page gets it from the real application: a home
// of N cache folders (3,000 by default, each with a file inside a folder),
// and "clean_preview" of all of them, timed in the page from the request's
// JSON text handed to the bridge to the answer parsed back, RUNS times.
// Every verdict must be "allowed". Target: at most 150 ms.
//
//   node bench/preview_app.mjs APP [N] [RUNS]
//
// Build the application without the sanitizers for a fair figure (see
// bench/page_start.sh).

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { bridgeCall, startApp, stopApp } from '../ui/e2e/app.mjs';

const app = process.argv[2];
const n = Number(process.argv[3]) || 3000;
const runs = Number(process.argv[4]) || 7;
if (!app) {
  console.error('usage: preview_app.mjs APP [N] [RUNS]');
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), 'quorsel-preview-'));
const items = [];
for (let i = 0; i < n; i++) {
  const dir = join(home, 'Library/Caches', `com.example.app${i}`);
  mkdirSync(join(dir, 'data'), { recursive: true });
  writeFileSync(join(dir, 'data/blob'), 'x');
  items.push({ path: dir, category: '应用缓存', batch_paths: [], size_bytes: 1e6 + i, recommend: 'CacheOnly' });
}

let s;
try {
  s = await startApp(app, home);
  const times = [];
  for (let r = 0; r < runs; r++) {
    const out = await s.cdp.evaluate(`(async () => {
      const t0 = performance.now();
      const answer = await ${bridgeCall('invoke', 'clean_preview', { items })};
      const ms = performance.now() - t0;
      const allowed = answer.ok ? answer.value.filter((a) => a.allowed).length : -1;
      return { ms, allowed, first: answer.ok ? answer.value[0] : answer.value };
    })()`);
    if (out.allowed !== n) throw new Error(`${out.allowed} of ${n} allowed: ${JSON.stringify(out.first)}`);
    times.push(out.ms);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`clean_preview of ${n} cache folders, page to page: median ${median.toFixed(1)} ms over ${runs} runs (${times.map((t) => t.toFixed(1)).join(', ')}); target 150 ms`);
  process.exitCode = median <= 150 ? 0 : 1;
} finally {
  if (s) await stopApp(s);
  rmSync(home, { recursive: true, force: true });
}
