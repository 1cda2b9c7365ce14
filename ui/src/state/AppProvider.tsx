// The state every page shares: the current page, theme and language, notices,
// scan results and progress, the clean job and the open confirmation. The
// clean job's progress and log lines live in a feed of their own
// (`useCleanFeed`), so that their bursts do not repaint the pages.

import { createContext, type ReactNode, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';

import { api } from '../api';
import { isResultScope, type PageKey, type ResultScope, resultScopes, type ScopeMap } from '../lib/constants';
import { errorText } from '../lib/format';
import { applyPalette } from '../lib/palette';
import { listen } from '../shim';
import type {
  CleanFinished,
  CleanJobStatus,
  CleanLog,
  CleanProgress,
  CleanRequestItem,
  GcStatus,
  ScanItem,
  ScanModule,
  ScanProgress,
  ScanUnlisted,
  Unlisted,
} from '../types';
import { type CleanFeed, createCleanFeed, type CleanFeedStore, useCleanFeedStore } from './cleanFeed';
import { afterJob, ALL_COPIES_GONE, type Hidden, jobEnd, type Ledger, newLedger, recordOutcome, withoutHidden } from './cleanLedger';
import { finishOutcome } from './cleanNotice';
import { makeGcWatcher } from './gcWatcher';
import { storedTheme, storeTheme, systemPrefersDark, type Theme, watchSystemTheme } from './theme';

export type ToastType = 'success' | 'info' | 'warn' | 'error';
export interface Toast {
  id: number;
  type: ToastType;
  msg: string;
}

export interface ConfirmRequest {
  title: string;
  sub: string;
  tone?: 'danger' | 'neutral';
  badge?: string;
  warn?: string;
  items: string[];
  confirmText?: string;
  confirmToggle?: { label: string; defaultOn: boolean };
  /**
   * The action. It shows its own notice on failure. Resolving `false` says
   * that nothing was started, and the dialog closes.
   */
  onConfirm: (toggle?: boolean) => Promise<unknown>;
}

export interface CleanResult {
  queued: boolean;
  total: number;
  cancelled: boolean;
}

export const TOAST_MS = 3400;
/** How long the scan guard stays up after a scan request settled. */
export const SCAN_TAIL_MS = 300;

const scopeMap = <T,>(make: () => T): ScopeMap<T> =>
  Object.fromEntries(resultScopes.map((s) => [s, make()])) as ScopeMap<T>;

export interface AppState {
  page: PageKey;
  cleanFocus: { category: string; nonce: number } | null;
  theme: Theme;
  /** The theme actually shown: the chosen one, or the system's for "system". */
  shownTheme: 'light' | 'dark';
  langEn: boolean;
  toasts: Toast[];
  scanning: boolean;
  scanPct: number;
  scanLabel: string;
  fullRunning: boolean;
  runningScopes: ResultScope[];
  singleScope: ResultScope | null;
  results: ScopeMap<ScanItem[]>;
  ready: ScopeMap<boolean>;
  partialScopes: Partial<ScopeMap<boolean>>;
  partialSegments: Partial<ScopeMap<string[]>>;
  scanTick: number;
  /** Per result scope, raised each time a result of that scope is stored or merged. */
  scopeTicks: ScopeMap<number>;
  lastScope: ResultScope | null;
  /**
   * Per scope whose finder lists only its largest findings (large files,
   * duplicate groups): what its last scan found but left out of the list
   * (absent: none, or not known). What the scan found is the list as it
   * stands plus these, so the figures follow the removals.
   */
  unlisted: Partial<ScopeMap<Unlisted>>;
  /** Paths the last clean job did not remove, with the reason (its log line). */
  cleanFailures: ReadonlyMap<string, string>;
  cleaning: boolean;
  gcRunning: boolean;
  cleanNonce: number;
  sessionTrashBytes: number;

  setPage(key: PageKey): void;
  focusClean(category: string): void;
  setTheme(theme: Theme): void;
  toggleTheme(): void;
  setLangEn(flag: boolean): void;
  toast(type: ToastType, text: string): void;
  startScan(scope: string, onDone?: (items: ScanItem[]) => void): void;
  startFullScan(): void;
  rescanPartial(): void;
  removePaths(scope: ResultScope, paths: Iterable<string>): void;
  removeDupCopy(groupPath: string, copyPath: string): void;
  confirm(request: ConfirmRequest): void;
  closeConfirm(): void;
  executeClean(items: CleanRequestItem[], trashToggle?: boolean): Promise<CleanResult>;
  /** The clean job's live feed (read it with `useCleanFeed`). */
  cleanFeed: CleanFeedStore;
}

const AppContext = createContext<AppState | null>(null);
// The open confirmation lives apart from the rest of the state: opening or
// closing it redraws the dialog alone, not every page part that reads the state.
const ConfirmContext = createContext<ConfirmRequest | null>(null);

export function useApp(): AppState {
  const v = useContext(AppContext);
  if (!v) throw new Error('useApp must be used within AppProvider');
  return v;
}

/** The confirmation asked for with `confirm`, until it is closed; null when none. */
export function useConfirmRequest(): ConfirmRequest | null {
  return useContext(ConfirmContext);
}

/** The clean job's progress and last log lines, refreshed once per frame. */
export function useCleanFeed(): CleanFeed {
  return useCleanFeedStore(useApp().cleanFeed);
}

/** Listens to a back-end event while the calling component is mounted. */
export function useBackendEvent<T>(name: string, handler: (payload: T) => void) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    listen<T>(name, (p) => ref.current(p))
      .then((un) => (live ? (stop = un) : un()))
      .catch(() => {});
    return () => {
      live = false;
      stop?.();
    };
  }, [name]);
}

/** A "scan-unlisted" payload as counts the page can add up; absent when nothing was left out. */
function unlistedOf(u: ScanUnlisted): Unlisted | undefined {
  const count = Math.max(0, Number(u?.count) || 0);
  return count > 0 ? { count, bytes: Math.max(0, Number(u?.bytes) || 0) } : undefined;
}

function clampPct(pct: unknown, max: number): number | null {
  const n = Number(pct);
  if (!Number.isFinite(n)) return null;
  return Math.min(max, Math.max(2, n));
}

export function AppProvider({ children, initialPage = 'overview' }: { children: ReactNode; initialPage?: PageKey }) {
  const [page, setPage] = useState<PageKey>(initialPage);
  const [cleanFocus, setCleanFocus] = useState<AppState['cleanFocus']>(null);
  const [theme, setTheme] = useState<Theme>(storedTheme);
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  const [langEn, setLangEnState] = useState(false);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [scanning, setScanning] = useState(false);
  const [scanPct, setScanPct] = useState(0);
  const [scanLabel, setScanLabel] = useState('正在准备…');
  const [fullRunning, setFullRunning] = useState(false);
  const [runningScopes, setRunningScopes] = useState<ResultScope[]>([]);
  const [singleScope, setSingleScope] = useState<ResultScope | null>(null);
  // The lists as stored; `results` leaves out the rows handed to a running clean job.
  const [stored, setResults] = useState<ScopeMap<ScanItem[]>>(() => scopeMap(() => []));
  const [hidden, setHidden] = useState<Hidden>({});
  const results = useMemo(() => withoutHidden(stored, hidden), [stored, hidden]);
  const [cleanFailures, setCleanFailures] = useState<ReadonlyMap<string, string>>(() => new Map());
  const [scopeTicks, setScopeTicks] = useState<ScopeMap<number>>(() => scopeMap(() => 0));
  const [unlisted, setUnlisted] = useState<Partial<ScopeMap<Unlisted>>>({});
  const [ready, setReady] = useState<ScopeMap<boolean>>(() => scopeMap(() => false));
  const [partialScopes, setPartialScopes] = useState<Partial<ScopeMap<boolean>>>({});
  const [partialSegments, setPartialSegments] = useState<Partial<ScopeMap<string[]>>>({});
  const [scanTick, setScanTick] = useState(0);
  const [lastScope, setLastScope] = useState<ResultScope | null>(null);
  const [confirmReq, setConfirmReq] = useState<ConfirmRequest | null>(null);
  const [cleaning, setCleaning] = useState(false);
  const [gcRunning, setGcRunning] = useState(false);
  const [cleanNonce, setCleanNonce] = useState(0);
  const [sessionTrashBytes, setSessionTrashBytes] = useState(0);

  const [cleanFeed] = useState(() => createCleanFeed());
  // Read and set synchronously: the guards of the scan flows and the clean job.
  const scanningRef = useRef(false);
  const fullRef = useRef(false);
  const inFlightRef = useRef(false);
  const langRef = useRef(false);
  langRef.current = langEn;
  const toastId = useRef(0);
  const focusId = useRef(0);
  const resultsRef = useRef(stored);
  resultsRef.current = stored;
  // The job the page handed over last, and what its log said per path.
  const ledgerRef = useRef<Ledger | null>(null);
  const outcomesRef = useRef<Ledger['outcomes']>(new Map());
  const partialSegmentsRef = useRef(partialSegments);
  partialSegmentsRef.current = partialSegments;
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const mounted = useRef(true);

  const after = useCallback((ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
  }, []);

  useEffect(() => {
    mounted.current = true;
    const pending = timers.current;
    return () => {
      mounted.current = false;
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  const toast = useCallback(
    (type: ToastType, msg: string) => {
      const id = ++toastId.current;
      setToasts((ts) => [...ts, { id, type, msg }]);
      after(TOAST_MS, () => setToasts((ts) => ts.filter((t) => t.id !== id)));
    },
    [after],
  );

  // ---- theme and language
  const shownTheme: 'light' | 'dark' = theme === 'system' ? (systemDark ? 'dark' : 'light') : theme;
  useEffect(() => watchSystemTheme(setSystemDark), []);
  useEffect(() => {
    document.documentElement.setAttribute('data-theme', shownTheme);
    storeTheme(theme);
    void applyPalette(shownTheme === 'dark');
  }, [theme, shownTheme]);
  const toggleTheme = useCallback(() => setTheme((t) => (t === 'dark' ? 'light' : 'dark')), []);

  const setLangEn = useCallback((flag: boolean) => {
    setLangEnState(flag);
    api.settingsSet({ lang_en: flag }).catch(() => {});
  }, []);

  // ---- scans
  const storeScope = useCallback((scope: ResultScope, items: ScanItem[], partial = false, segments: string[] = []) => {
    setResults((r) => ({ ...r, [scope]: items }));
    setReady((r) => ({ ...r, [scope]: true }));
    setPartialScopes((p) => ({ ...p, [scope]: partial }));
    setPartialSegments((p) => ({ ...p, [scope]: segments }));
    setLastScope(scope);
    setScanTick((t) => t + 1);
    setScopeTicks((t) => ({ ...t, [scope]: t[scope] + 1 }));
  }, []);

  const onProgress = useCallback((p: ScanProgress) => {
    const pct = clampPct(p?.pct, fullRef.current ? 100 : 99);
    if (pct !== null) setScanPct((cur) => Math.max(cur, pct));
    setScanLabel(p?.label || p?.stage || '');
  }, []);

  const settle = useCallback(() => {
    after(SCAN_TAIL_MS, () => {
      scanningRef.current = false;
      fullRef.current = false;
      setScanning(false);
      setSingleScope(null);
      setFullRunning(false);
      setRunningScopes([]);
    });
  }, [after]);

  const begin = useCallback((full: boolean, single: ResultScope | null, pct: number, label: string) => {
    scanningRef.current = true;
    fullRef.current = full;
    setScanning(true);
    setFullRunning(full);
    setSingleScope(single);
    setScanPct(pct);
    setScanLabel(label);
  }, []);

  const startScan = useCallback(
    (scope: string, onDone?: (items: ScanItem[]) => void) => {
      if (scanningRef.current) return;
      begin(false, isResultScope(scope) ? scope : null, 0, '正在准备…');
      // What the finder left out belongs to the list this scan answers.
      let cut: Unlisted | undefined;
      const onUnlisted = (u: ScanUnlisted) => {
        if (u?.scope === scope) cut = unlistedOf(u);
      };
      api
        .scan(scope, onProgress, undefined, undefined, onUnlisted)
        .then((items) => {
          const list = Array.isArray(items) ? items : [];
          setScanPct(100);
          if (isResultScope(scope)) {
            setUnlisted((u) => ({ ...u, [scope]: cut }));
            storeScope(scope, list);
          }
          onDone?.(list);
        })
        .catch((e) => toast('warn', `扫描失败：${errorText(e)}`))
        .finally(settle);
    },
    [begin, onProgress, settle, storeScope, toast],
  );

  const startFullScan = useCallback(() => {
    if (scanningRef.current) return;
    setResults(scopeMap(() => []));
    setUnlisted({});
    setReady(scopeMap(() => false));
    setPartialScopes({});
    setPartialSegments({});
    setLastScope(null);
    setRunningScopes([]);
    begin(true, null, 2, '开始全盘体检');
    const onModule = (m: ScanModule) => {
      if (!m || !isResultScope(m.scope)) return;
      const scope = m.scope;
      if (m.status === 'start') {
        setRunningScopes((rs) => (rs.includes(scope) ? rs : [...rs, scope]));
        return;
      }
      storeScope(scope, Array.isArray(m.items) ? m.items : [], Boolean(m.partial), m.partial_segments ?? []);
      setRunningScopes((rs) => rs.filter((s) => s !== scope));
    };
    // Sent before its scope's items, which the lists were emptied for.
    const onUnlisted = (u: ScanUnlisted) => {
      if (u && isResultScope(u.scope)) setUnlisted((x) => ({ ...x, [u.scope]: unlistedOf(u) }));
    };
    api
      .scan('full', onProgress, onModule, undefined, onUnlisted)
      .then(() => setScanPct(100))
      .catch((e) => toast('warn', `全量体检失败：${errorText(e)}`))
      .finally(settle);
  }, [begin, onProgress, settle, storeScope, toast]);

  const rescanPartial = useCallback(() => {
    if (scanningRef.current) return;
    const asked = partialSegmentsRef.current.all ?? [];
    if (asked.length === 0) {
      startFullScan();
      return;
    }
    begin(false, null, 5, '正在补扫未完成的段…');
    const started = performance.now();
    let reported: { partial: boolean; segments: string[] } | null = null;
    const onModule = (m: ScanModule) => {
      if (!m || m.status === 'start') return;
      reported = { partial: Boolean(m.partial), segments: m.partial_segments ?? [] };
      setPartialScopes((p) => ({ ...p, all: reported!.partial }));
      setPartialSegments((p) => ({ ...p, all: reported!.segments }));
    };
    api
      .scan('app_cache', onProgress, onModule, asked)
      .then((items) => {
        setScanPct(100);
        const merged = new Map(resultsRef.current.all.map((it) => [it.path, it]));
        for (const it of Array.isArray(items) ? items : []) merged.set(it.path, it);
        const all = [...merged.values()].sort((a, b) => b.size_bytes - a.size_bytes);
        setResults((r) => ({ ...r, all }));
        setScanTick((t) => t + 1);
        setScopeTicks((t) => ({ ...t, all: t.all + 1 }));
        const seconds = ((performance.now() - started) / 1000).toFixed(1);
        const r = reported as { partial: boolean; segments: string[] } | null;
        if (r?.partial) {
          toast('warn', `补扫后仍有 ${r.segments.length} 段未完成（${seconds} 秒），可稍后重试`);
        } else {
          setPartialScopes((p) => ({ ...p, all: false }));
          setPartialSegments((p) => ({ ...p, all: [] }));
          toast('success', `已补齐 ${asked.length} 个未完成的段（${seconds} 秒）`);
        }
      })
      .catch((e) => toast('warn', `补扫失败：${errorText(e)}`))
      .finally(settle);
  }, [begin, onProgress, settle, startFullScan, toast]);

  // A page's hand-over of the rows it gave to the job it just started: they
  // leave the lists at once and come back if the job fails to remove them.
  // When the job has already ended (its events came before its answer), the
  // lists already say what it did.
  const handOverRows = (scope: ResultScope, paths: string[]): boolean => {
    const ledger = ledgerRef.current;
    if (!ledger || !ledger.handOverDue) return false;
    const asked = new Set(ledger.items.flatMap((it) => [it.path, ...(it.batch_paths ?? [])]));
    if (!paths.every((p) => asked.has(p))) return false;
    ledger.handOverDue = false;
    if (!ledger.applied) setHidden((h) => ({ ...h, [scope]: new Set([...(h[scope] ?? []), ...paths]) }));
    return true;
  };
  const handOverRef = useRef(handOverRows);
  handOverRef.current = handOverRows;

  const removePaths = useCallback((scope: ResultScope, paths: Iterable<string>) => {
    const list = [...paths];
    if (handOverRef.current(scope, list)) return;
    const gone = new Set(list);
    setResults((r) => ({ ...r, [scope]: r[scope].filter((it) => !gone.has(it.path)) }));
  }, []);

  const removeDupCopy = useCallback((groupPath: string, copyPath: string) => {
    if (handOverRef.current('dup', [copyPath])) return;
    setResults((r) => ({
      ...r,
      dup: r.dup.map((g) => {
        if (g.path !== groupPath) return g;
        const at = (g.batch_paths ?? []).indexOf(copyPath);
        if (at < 0) return g;
        const before = g.batch_paths.length;
        const batch_paths = g.batch_paths.filter((_, i) => i !== at);
        const batch_mtimes = (g.batch_mtimes ?? []).filter((_, i) => i !== at);
        if (batch_paths.length === 0) {
          return { ...g, batch_paths, batch_mtimes, size_bytes: 0, deletable: false, undeletable_reason: ALL_COPIES_GONE };
        }
        const size = Math.max(0, Math.round(g.size_bytes - g.size_bytes / before));
        return { ...g, batch_paths, batch_mtimes, size_bytes: size };
      }),
    }));
  }, []);

  // ---- the clean job
  const executeClean = useCallback(
    async (items: CleanRequestItem[], trashToggle = false): Promise<CleanResult> => {
      if (inFlightRef.current) return { queued: false, total: 0, cancelled: true };
      inFlightRef.current = true;
      const ledger = newLedger(items);
      ledgerRef.current = ledger;
      outcomesRef.current = ledger.outcomes;
      setCleanFailures(new Map());
      // A settings file that cannot be read gives the safer reading: the Trash.
      let strategy = 'trash';
      try {
        const cfg = await api.settingsGet();
        strategy = cfg?.settings_delete_strategy === 'trash' ? 'trash' : 'smart';
      } catch {
        // kept as "trash"
      }
      const useTrash = strategy === 'trash' || Boolean(trashToggle);
      // The card shows from here on, its words already those of this job's route.
      cleanFeed.reset(useTrash);
      cleanFeed.flush();
      setCleaning(true);
      let total: number;
      try {
        const ack = await api.cleanExecute(
          items.map((it) => ({ ...it, use_trash: useTrash })),
          langRef.current,
        );
        total = Math.max(0, Number(ack?.total_paths) || 0);
      } catch (e) {
        inFlightRef.current = false;
        ledgerRef.current = null;
        setCleaning(false);
        cleanFeed.progress(null);
        throw e;
      }
      if (total === 0) {
        inFlightRef.current = false;
        ledgerRef.current = null;
        setCleaning(false);
      }
      return { queued: total > 0, total, cancelled: total === 0 };
    },
    [cleanFeed],
  );

  useBackendEvent<CleanLog>('clean-log', (line) => {
    recordOutcome(outcomesRef.current, line);
    cleanFeed.log(line);
  });
  useBackendEvent<CleanProgress>('clean-progress', (p) => cleanFeed.progress(p));
  useBackendEvent<CleanFinished>('clean-finished', (f) => {
    inFlightRef.current = false;
    setCleaning(false);
    cleanFeed.progress(null);
    // What the job removed leaves every list, with everything below it; what
    // it did not remove comes back with its reason.
    const ledger = ledgerRef.current;
    // A job that ran to its end carries its report, also beside an error
    // about paths left for want of rights.
    const complete = Boolean(f?.report) && !f?.report?.cancelled;
    const end = jobEnd(ledger, outcomesRef.current, complete, Array.isArray(f?.remaining) ? f.remaining : []);
    outcomesRef.current = new Map();
    if (ledger) ledger.applied = true;
    setResults((r) => afterJob(r, end));
    setHidden({});
    setCleanFailures(end.failures);
    const out = finishOutcome(
      f,
      ledger ? { notRemoved: end.failures.size, alreadyGone: end.alreadyGone, removed: end.removedCount } : null,
    );
    if (out.removed) setCleanNonce((n) => n + 1);
    if (out.trashed > 0) setSessionTrashBytes((b) => b + out.trashed);
    if (out.notice) toast(out.notice.type, out.notice.text);
  });

  const [gcWatcher] = useState(() =>
    makeGcWatcher(
      (running) => mounted.current && setGcRunning(running),
      () => mounted.current && setCleanNonce((n) => n + 1),
    ),
  );
  useBackendEvent<GcStatus>('cleanup-recovered', gcWatcher);

  useEffect(() => {
    let live = true;
    api.gcStatus().then((s) => live && gcWatcher(s), () => {});
    api.cleanStatus().then(
      (s: CleanJobStatus) => {
        if (!live || !s?.running) return;
        inFlightRef.current = true;
        setCleaning(true);
        if (!cleanFeed.get().progress) {
          const done = Number(s.done) || 0;
          const total = Number(s.total) || 0;
          cleanFeed.progress({
            done,
            total,
            pct: total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0,
            deleted: 0,
            intercepted: 0,
            failed: 0,
            skipped: 0,
            path: s.path ?? '',
            ok: true,
          });
        }
      },
      () => {},
    );
    api.settingsGet().then(
      (cfg) => live && setLangEnState(Boolean(cfg?.lang_en)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [cleanFeed, gcWatcher]);

  const focusClean = useCallback((category: string) => {
    const nonce = ++focusId.current;
    setCleanFocus({ category, nonce });
    setPage('clean');
  }, []);
  const confirm = useCallback((req: ConfirmRequest) => setConfirmReq(req), []);
  const closeConfirm = useCallback(() => setConfirmReq(null), []);

  const value = useMemo<AppState>(
    () => ({
      page,
      cleanFocus,
      theme,
      shownTheme,
      langEn,
      toasts,
      scanning,
      scanPct,
      scanLabel,
      fullRunning,
      runningScopes,
      singleScope,
      results,
      ready,
      partialScopes,
      partialSegments,
      scanTick,
      scopeTicks,
      lastScope,
      unlisted,
      cleanFailures,
      cleaning,
      gcRunning,
      cleanNonce,
      sessionTrashBytes,
      setPage,
      focusClean,
      setTheme,
      toggleTheme,
      setLangEn,
      toast,
      startScan,
      startFullScan,
      rescanPartial,
      removePaths,
      removeDupCopy,
      confirm,
      closeConfirm,
      executeClean,
      cleanFeed,
    }),
    [
      page, cleanFocus, theme, shownTheme, langEn, toasts, scanning, scanPct, scanLabel, fullRunning, runningScopes,
      singleScope, results, ready, partialScopes, partialSegments, scanTick, scopeTicks, lastScope, unlisted, cleanFailures,
      cleaning,
      gcRunning, cleanNonce, sessionTrashBytes, focusClean, toggleTheme, setLangEn, toast, startScan, startFullScan,
      rescanPartial, removePaths, removeDupCopy, confirm, closeConfirm, executeClean, cleanFeed,
    ],
  );

  return (
    <AppContext.Provider value={value}>
      <ConfirmContext.Provider value={confirmReq}>{children}</ConfirmContext.Provider>
    </AppContext.Provider>
  );
}
