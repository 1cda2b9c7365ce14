// What a clean job does to the lists the page holds. The rows handed to a job
// leave the lists at once (they are hidden, not dropped); when the job ends,
// what it removed, and everything below it, leaves every list for good, and
// what it failed to remove comes back with its reason and the size the job
// measured of what is left.

import type { ResultScope, ScopeMap } from '../lib/constants';
import type { CleanLog, CleanRequestItem, PathLeft, ScanItem } from '../types';

/** The reason a group shows once its last copy was removed on its own. */
export const ALL_COPIES_GONE = '该组副本已全部删除';
/** The reason a duplicate group shows once the copy it keeps was removed: its copies are no longer spare. */
export const KEPT_COPY_GONE = '保留的那一份已被删除，其余副本不再是多余的，不会删除';
/** The reason it shows when a folder holding the kept copy was removed only in part. */
export const KEPT_COPY_UNKNOWN = '保留的那一份所在目录只删除了一部分，无法确定它是否还在；请重新扫描重复文件';
/** The reason an item shows when a folder holding it was removed only in part. */
export const IN_PART_REMOVED = '所在目录只删除了一部分，无法确定此项是否还在；请重新扫描后再处理';

/** One job as the page handed it over, and what its log said per path. */
export interface Ledger {
  items: CleanRequestItem[];
  /** The last log line per path: removed (ok) or not, with its text. */
  outcomes: Map<string, { ok: boolean; line: string }>;
  /** The page's own hand-over (`removePaths` / `removeDupCopy`) is still to come. */
  handOverDue: boolean;
  /** The job's end was applied to the lists. */
  applied: boolean;
}

export const newLedger = (items: CleanRequestItem[]): Ledger => ({
  items,
  outcomes: new Map(),
  handOverDue: true,
  applied: false,
});

/** The paths a request asks the engine to remove: its members, or itself. */
export const targetsOf = (it: CleanRequestItem): string[] =>
  Array.isArray(it.batch_paths) && it.batch_paths.length > 0 ? it.batch_paths : [it.path];

/** A "clean-log" payload about one path's outcome (not an information line). */
export function recordOutcome(outcomes: Ledger['outcomes'], line: CleanLog | null | undefined) {
  if (!line || line.info || typeof line.path !== 'string' || line.path === '') return;
  outcomes.set(line.path, { ok: Boolean(line.ok), line: String(line.line ?? '') });
}

/** The reason shown for a path that was not removed: the log line without its leading mark. */
// The page puts its own "未能删除：" before the reason, so a line that starts
// with the same words loses them here rather than showing them twice.
export const failureText = (line: string) => {
  const reason = line.replace(/^[^\p{L}\p{N}/~]+/u, '').trim();
  return reason.replace(/^未能删除\s*[：:—-]?\s*/u, '').trim() || reason || line;
};

export interface JobEnd {
  /** Paths that are gone now: removed by the job, or already gone before it. */
  gone: Set<string>;
  /** Grouped requests (with members) whose every member is gone. */
  wholeDone: Set<string>;
  /** Paths the job did not remove, with the reason. */
  failures: Map<string, string>;
  removedCount: number;
  /** Targets that were already gone (no outcome line), known only with a ledger and a full report. */
  alreadyGone: number;
  /** What is left of paths the job tried and failed to remove, measured after it. */
  left: Map<string, number>;
}

/**
 * What a finished job did. `complete` is true when the job ran to its report:
 * then a target without any outcome line was already gone (the engine counts
 * it without a line), unless it lies in a path that was not removed (the job
 * left it to that path) or the job measured it. Without it, such targets are
 * taken as still there. `remaining` says what is left of the paths the job
 * failed to remove: gone, or still there with the size measured.
 */
export function jobEnd(
  ledger: Ledger | null,
  outcomes: Ledger['outcomes'],
  complete: boolean,
  remaining: readonly PathLeft[] = [],
): JobEnd {
  const gone = new Set<string>();
  const failures = new Map<string, string>();
  const left = new Map<string, number>();
  let removedCount = 0;
  for (const [path, o] of outcomes) {
    if (o.ok) {
      gone.add(path);
      removedCount++;
    } else {
      failures.set(path, failureText(o.line));
    }
  }
  for (const r of remaining) {
    if (!r || typeof r.path !== 'string') continue;
    if (r.exists) left.set(r.path, Math.max(0, Number(r.size_bytes) || 0));
    else gone.add(r.path);
  }
  const notRemoved = new Set(failures.keys());
  const removed = new Set(gone);
  let alreadyGone = 0;
  const wholeDone = new Set<string>();
  for (const it of ledger?.items ?? []) {
    let all = true;
    for (const t of targetsOf(it)) {
      if (!outcomes.has(t) && complete && !left.has(t) && !gone.has(t) && !underAny(t, notRemoved)) {
        // What lay inside a path the job removed went with it; anything else
        // without a line was gone before the job came to it.
        if (!underAny(t, removed)) alreadyGone++;
        gone.add(t);
      }
      if (!gone.has(t)) all = false;
    }
    if (all && Array.isArray(it.batch_paths) && it.batch_paths.length > 0) wholeDone.add(it.path);
  }
  for (const p of gone) failures.delete(p);
  return { gone, wholeDone, failures, removedCount, alreadyGone, left };
}

/** True when `path` is one of `roots` or lies below one of them. */
export function underAny(path: string, roots: ReadonlySet<string>): boolean {
  if (roots.size === 0 || typeof path !== 'string' || !path.startsWith('/')) return false;
  if (roots.has(path)) return true;
  for (let at = path.lastIndexOf('/'); at > 0; at = path.lastIndexOf('/', at - 1)) {
    if (roots.has(path.slice(0, at))) return true;
  }
  return false;
}

/**
 * A list without the members of `drop` (a test per member path). Answers the
 * item unchanged when no member goes; null when the item goes as a whole.
 * A duplicate group keeps its place with no copy left, marked not deletable.
 */
function withoutMembers(it: ScanItem, drop: (p: string) => boolean, dup: boolean): ScanItem | null {
  const members = Array.isArray(it.batch_paths) ? it.batch_paths : [];
  if (members.length === 0) return it;
  const keep: number[] = [];
  members.forEach((m, i) => {
    if (!drop(m)) keep.push(i);
  });
  if (keep.length === members.length) return it;
  const batch_paths = keep.map((i) => members[i]);
  const mtimes = Array.isArray(it.batch_mtimes) ? it.batch_mtimes : [];
  const batch_mtimes = keep.filter((i) => i < mtimes.length).map((i) => mtimes[i]);
  if (batch_paths.length === 0) {
    if (!dup) return null;
    return { ...it, batch_paths, batch_mtimes, size_bytes: 0, deletable: false, undeletable_reason: ALL_COPIES_GONE };
  }
  const size = Math.max(0, Math.round(((Number(it.size_bytes) || 0) * batch_paths.length) / members.length));
  return { ...it, batch_paths, batch_mtimes, size_bytes: size };
}

function mapScopes(results: ScopeMap<ScanItem[]>, each: (it: ScanItem, scope: ResultScope) => ScanItem | null) {
  let changed = false;
  const out = {} as ScopeMap<ScanItem[]>;
  for (const scope of Object.keys(results) as ResultScope[]) {
    const list = results[scope];
    const next: ScanItem[] = [];
    let same = true;
    for (const it of list) {
      const n = each(it, scope);
      if (n !== it) same = false;
      if (n) next.push(n);
    }
    out[scope] = same ? list : next;
    changed ||= !same;
  }
  return changed ? out : results;
}

/** Paths handed to the running job, per list. */
export type Hidden = Partial<Record<ResultScope, ReadonlySet<string>>>;

/** The lists as shown while rows are handed to a job: hidden items and copies left out. */
export function withoutHidden(results: ScopeMap<ScanItem[]>, hidden: Hidden): ScopeMap<ScanItem[]> {
  if (!Object.values(hidden).some((s) => s && s.size > 0)) return results;
  return mapScopes(results, (it, scope) => {
    const mine = hidden[scope];
    if (!mine || mine.size === 0) return it;
    if (mine.has(it.path)) return null;
    return scope === 'dup' ? withoutMembers(it, (m) => mine.has(m), true) : it;
  });
}

/**
 * The paths the job failed to remove that are smaller now than listed: they
 * went in part. A path listed nowhere counts as such too.
 */
function partlyRemoved(results: ScopeMap<ScanItem[]>, left: ReadonlyMap<string, number>): Set<string> {
  const listed = new Map<string, number>();
  if (left.size === 0) return new Set();
  for (const list of Object.values(results)) {
    for (const it of list) {
      const members = Array.isArray(it.batch_paths) ? it.batch_paths : [];
      if (members.length === 0) {
        if (left.has(it.path)) listed.set(it.path, Number(it.size_bytes) || 0);
        continue;
      }
      for (const m of members) if (left.has(m)) listed.set(m, (Number(it.size_bytes) || 0) / members.length);
    }
  }
  return new Set([...left].filter(([p, size]) => !listed.has(p) || size < listed.get(p)!).map(([p]) => p));
}

/** `it` with the sizes measured after a job: its own, or its measured members' shares replaced. */
function withMeasured(it: ScanItem, left: ReadonlyMap<string, number>): ScanItem {
  if (left.size === 0) return it;
  const members = Array.isArray(it.batch_paths) ? it.batch_paths : [];
  if (members.length === 0) {
    const size = left.get(it.path);
    return size === undefined || size === it.size_bytes ? it : { ...it, size_bytes: size };
  }
  const share = (Number(it.size_bytes) || 0) / members.length;
  let size = Number(it.size_bytes) || 0;
  let changed = false;
  for (const m of members) {
    const measured = left.get(m);
    if (measured === undefined) continue;
    size += measured - share;
    changed = true;
  }
  return changed ? { ...it, size_bytes: Math.max(0, Math.round(size)) } : it;
}

/**
 * The lists after a job: requests done whole leave; every item at or below a
 * gone path leaves; members at or below a gone path leave their item, whose
 * size shrinks in proportion; what the job measured after failing to remove
 * it shows its size now. A duplicate group whose kept copy went stays while
 * two or more copies are left, marked not deletable (none of them is spare
 * now), and so does one whose kept copy lies in a folder that went only in
 * part (whether that copy is still there is not known).
 */
export function afterJob(results: ScopeMap<ScanItem[]>, end: Pick<JobEnd, 'gone' | 'wholeDone'> & Partial<Pick<JobEnd, 'left'>>): ScopeMap<ScanItem[]> {
  const left = end.left ?? new Map<string, number>();
  if (end.gone.size === 0 && end.wholeDone.size === 0 && left.size === 0) return results;
  const partly = partlyRemoved(results, left);
  return mapScopes(results, (it, scope) => {
    const grouped = Array.isArray(it.batch_paths) && it.batch_paths.length > 0;
    if (grouped && end.wholeDone.has(it.path)) return null;
    if (scope !== 'dup' || !grouped) {
      if (underAny(it.path, end.gone)) return null;
      const kept = withoutMembers(it, (m) => underAny(m, end.gone), false);
      const measured = kept && withMeasured(kept, left);
      // Inside a folder that went in part, what the scan listed may be gone.
      if (measured?.deletable && !left.has(it.path) && underAny(it.path, partly)) {
        return { ...measured, deletable: false, undeletable_reason: IN_PART_REMOVED };
      }
      return measured;
    }
    const rest = withoutMembers(it, (m) => underAny(m, end.gone), true);
    if (!rest) return null;
    const keptGone = underAny(it.path, end.gone);
    // Without the kept copy, one copy left is no duplicate of anything.
    if (keptGone && rest.batch_paths.length <= 1) return null;
    // A copy is a file, never removed in part: it keeps its listed size.
    const why = keptGone ? KEPT_COPY_GONE : underAny(it.path, partly) && !left.has(it.path) ? KEPT_COPY_UNKNOWN : null;
    return why ? { ...rest, deletable: false, undeletable_reason: why } : rest;
  });
}
