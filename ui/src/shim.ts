// The page's one way to reach the desktop shell. Everything else of the page
// talks to the back end through these functions, and page tests replace this
// module with a mock.
//
// The shell publishes a bridge object over its web channel; the shell's own
// start-up script puts a promise of it on `window.__quorselBridge`. Requests
// carry an id; the shell answers each id once through `answered`, and sends
// back-end events through `event`, both with JSON text.

/** The bridge object as the web channel shows it to the page. */
export interface Bridge {
  invoke(id: string, name: string, argsJson: string): void;
  shell(id: string, op: string, argsJson: string): void;
  answered: Signal<(id: string, ok: boolean, json: string) => void>;
  event: Signal<(name: string, json: string) => void>;
}

interface Signal<F> {
  connect(handler: F): void;
}

export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => void;

/** An update the updater found: its version, date and release notes. */
export interface Update {
  version: string;
  date?: string | null;
  body?: string | null;
}

/** Progress of an update's download, as the updater reports it. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface Shim {
  /** Runs a back-end command; rejects with the back end's error text unchanged. */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens to a back-end event; resolves once the listener is in place. */
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  /** Removes a listener added with `listen`. */
  unlisten<T = unknown>(event: string, handler: EventHandler<T>): void;
  /** Asks the updater for a newer release: the update, or null when there is none. */
  checkUpdate(): Promise<Update | null>;
  /** Downloads, verifies and installs the update found last; progress goes to `onEvent`. */
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
  /** Restarts the application. */
  relaunch(): Promise<void>;
  /** The application's version. */
  getVersion(): Promise<string>;
  /** The user's home folder, or null when the shell knows none. */
  getHome(): Promise<string | null>;
}

/** The event that carries an update's download progress. */
export const UPDATE_DOWNLOAD_EVENT = 'update-download';

const NO_SHELL = 'the desktop shell is not available';

export function createShim(bridge: () => Promise<Bridge>): Shim {
  let connected: Promise<Bridge> | null = null;
  let nextId = 1;
  const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<EventHandler<never>>>();

  const parse = (json: string): unknown => {
    try {
      return JSON.parse(json);
    } catch {
      return json;
    }
  };

  const connect = (): Promise<Bridge> => {
    if (!connected) {
      connected = bridge().then((b) => {
        b.answered.connect((id, ok, json) => {
          const waiter = pending.get(id);
          if (!waiter) return;
          pending.delete(id);
          if (ok) waiter.resolve(parse(json));
          else waiter.reject(parse(json));
        });
        b.event.connect((name, json) => {
          const handlers = listeners.get(name);
          if (!handlers) return;
          const payload = parse(json) as never;
          for (const h of [...handlers]) {
            try {
              h(payload);
            } catch (e) {
              console.error(`listener of ${name} failed`, e);
            }
          }
        });
        return b;
      });
      // A failed connection may be retried by the next call.
      connected.catch(() => {
        connected = null;
      });
    }
    return connected;
  };

  const request = async <T>(send: (b: Bridge, id: string) => void): Promise<T> => {
    const b = await connect();
    const id = String(nextId++);
    return new Promise<T>((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      send(b, id);
    });
  };

  const shell = <T>(op: string, args: Record<string, unknown> = {}) =>
    request<T>((b, id) => b.shell(id, op, JSON.stringify(args)));

  const listen = async <T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> => {
    await connect();
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler as EventHandler<never>);
    return () => unlisten(event, handler);
  };

  const unlisten = <T>(event: string, handler: EventHandler<T>) => {
    const set = listeners.get(event);
    if (!set) return;
    set.delete(handler as EventHandler<never>);
    if (set.size === 0) listeners.delete(event);
  };

  return {
    invoke: <T>(name: string, args: Record<string, unknown> = {}) =>
      request<T>((b, id) => b.invoke(id, name, JSON.stringify(args))),
    listen,
    unlisten,
    checkUpdate: () => shell<Update | null>('update_check'),
    downloadAndInstall: async (onEvent) => {
      const stop = onEvent ? await listen<DownloadEvent>(UPDATE_DOWNLOAD_EVENT, onEvent) : () => {};
      try {
        await shell<null>('update_install');
      } finally {
        stop();
      }
    },
    relaunch: () => shell<void>('restart'),
    getVersion: () => shell<string>('version'),
    getHome: () => shell<string | null>('home'),
  };
}

declare global {
  interface Window {
    __quorselBridge?: Promise<Bridge>;
  }
}

const shim = createShim(() => window.__quorselBridge ?? Promise.reject(NO_SHELL));

export const invoke = shim.invoke;
export const listen = shim.listen;
export const unlisten = shim.unlisten;
export const checkUpdate = shim.checkUpdate;
export const downloadAndInstall = shim.downloadAndInstall;
export const relaunch = shim.relaunch;
export const getVersion = shim.getVersion;
export const getHome = shim.getHome;
