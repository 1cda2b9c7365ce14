// Starting the real desktop application without a display and driving its
// page over the DevTools protocol. Shared by the end-to-end tests and the
// start-up benchmark (bench/page_start.sh).
//
// The application runs with QT_QPA_PLATFORM=offscreen, the given HOME, TZ set,
// the web engine's sandbox off (tests run as root) and, when asked, a folder
// of fake tools first on PATH (a fake `df` for the disk figures).

import { readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

import WebSocket from 'ws';

export const ORIGIN_PAGE = 'quorsel://app/index.html';
export const START_TIMEOUT_MS = 90_000;
/** How long a page or back-end condition may take on a loaded machine; a wait ends as soon as it holds. */
export const WAIT_MS = 60_000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function until(what, fn, timeoutMs, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

export class Cdp {
  constructor(url) {
    this.ws = new WebSocket(url, { perMessageDeflate: false });
    this.nextId = 1;
    this.waiting = new Map();
    /** Uncaught exceptions of the page, once `Runtime.enable` was sent. */
    this.exceptions = [];
    this.ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.method === 'Runtime.exceptionThrown') {
        const d = msg.params.exceptionDetails;
        this.exceptions.push(d.exception?.description ?? d.text);
        return;
      }
      const w = this.waiting.get(msg.id);
      if (!w) return;
      this.waiting.delete(msg.id);
      if (msg.error) w.reject(new Error(`${msg.error.message} (${msg.error.code})`));
      else w.resolve(msg.result);
    });
    // A closed connection fails every request still waiting.
    this.ws.on('close', () => {
      for (const w of this.waiting.values()) w.reject(new Error('the DevTools connection closed'));
      this.waiting.clear();
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates `expression` in the page, awaiting a promise, and returns its value.
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }

  close() {
    this.ws.terminate();
  }
}

// One request straight over the bridge the shim uses; answers {ok, value}.
export const bridgeCall = (method, name, args) => `
  window.__quorselBridge.then((b) => new Promise((resolve) => {
    const id = 'e2e-' + Math.random();
    const onAnswer = (i, ok, json) => {
      if (i !== id) return;
      b.answered.disconnect(onAnswer);
      resolve({ ok, value: JSON.parse(json) });
    };
    b.answered.connect(onAnswer);
    b.${method}(id, ${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(args))});
  }))`;

/** The page is up: its rail is drawn and the back end's palette is applied. */
export const PAGE_READY = `!!document.querySelector('.rail button[aria-current=page]') &&
  document.documentElement.style.getPropertyValue('--bg') !== ''`;

export const pageReady = (c, timeoutMs = START_TIMEOUT_MS) =>
  until('the page to reach the back end', () => c.evaluate(PAGE_READY), timeoutMs, 50);

// The application's processes running `app` with `home` (its web engine
// helpers excluded). A restarted application is no child of the test.
export function pidsOf(app, home) {
  const exe = realpathSync(app);
  return readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === exe && readFileSync(`/proc/${pid}/environ`, 'latin1').includes(`\0HOME=${home}\0`);
      } catch {
        return false;
      }
    })
    .map(Number);
}

// Whether `pid` still runs (a zombie does not).
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// Resolves when `pid`, which the caller did not start, has ended; its exit
// status is not known.
export const ended = (pid) => until('the application to end', () => !alive(pid) && { code: null }, 3_600_000, 100);

/** Finds the page target of the application in `s` and connects to it. */
export async function attach(s, { timeoutMs = START_TIMEOUT_MS, ready = true } = {}) {
  const target = await Promise.race([
    until(
      'the page target',
      async () => {
        const res = await fetch(`http://127.0.0.1:${s.port}/json/list`, { signal: AbortSignal.timeout(2_000) });
        const list = await res.json();
        return list.find((t) => t.type === 'page' && t.url === ORIGIN_PAGE);
      },
      timeoutMs,
      20,
    ),
    s.exited.then((e) => {
      throw new Error(`the application exited early (${JSON.stringify(e)}):\n${s.output}`);
    }),
  ]);
  s.cdp = new Cdp(target.webSocketDebuggerUrl);
  await s.cdp.opened;
  await s.cdp.send('Runtime.enable');
  if (ready) await pageReady(s.cdp, timeoutMs);
  return s;
}

/** The environment the application runs in: `home`, DevTools on `port`. */
export const appEnv = (home, port, { fakes, env = {} } = {}) => ({
  ...process.env,
  HOME: home,
  XDG_RUNTIME_DIR: home,
  TZ: 'UTC',
  PATH: fakes ? `${fakes}:${process.env.PATH}` : process.env.PATH,
  QT_QPA_PLATFORM: 'offscreen',
  QTWEBENGINE_DISABLE_SANDBOX: '1',
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
  ...env,
});

/**
 * Starts `app` with `home` and connects to its page. `fakes` names a folder
 * put first on PATH; `env` adds variables.
 */
export async function startApp(app, home, { fakes, env = {}, ready = true } = {}) {
  const port = await freePort();
  const proc = spawn(app, [], { env: appEnv(home, port, { fakes, env }), stdio: ['ignore', 'pipe', 'pipe'] });
  const s = { app, home, pid: proc.pid, port, output: '', cdp: null, started: Date.now() };
  proc.stdout.on('data', (d) => (s.output += d));
  proc.stderr.on('data', (d) => (s.output += d));
  s.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return attach(s, { ready });
}

// Follows an application the caller did not start.
export const adopt = (app, home, pid, port) =>
  attach({ app, home, pid, port, output: '(output not captured)', cdp: null, exited: ended(pid) });

// Asks the application to quit as a logout would; answers how it ended.
export async function stopApp(s) {
  s.cdp?.close();
  if (!alive(s.pid)) return s.exited;
  process.kill(s.pid, 'SIGTERM');
  const timer = setTimeout(() => alive(s.pid) && process.kill(s.pid, 'SIGKILL'), 30_000);
  const how = await s.exited;
  clearTimeout(timer);
  return how;
}
