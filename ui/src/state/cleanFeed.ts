// The clean job's live feed: its last progress and its last 300 log lines.
// Events may arrive by the thousand; they are gathered and handed to the
// components that show them once per animation frame, so a burst repaints the
// progress card and leaves the pages alone.

import { useSyncExternalStore } from 'react';

import type { CleanLog, CleanProgress } from '../types';

export const CLEAN_LOG_CAP = 300;

export interface CleanFeed {
  /** The last "clean-progress" payload, or null. */
  progress: CleanProgress | null;
  /** The last 300 "clean-log" payloads, oldest first. */
  logs: readonly CleanLog[];
  /**
   * Every item of the running job goes to the Trash. False for a job found
   * running when the page loaded: its items are not known.
   */
  allTrash: boolean;
}

type Schedule = (flush: () => void) => void;

const frame: Schedule = (flush) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => flush()) : setTimeout(flush, 16);

export function createCleanFeed(schedule: Schedule = frame) {
  let shown: CleanFeed = { progress: null, logs: [], allTrash: false };
  let next: CleanFeed = shown;
  let pendingLogs: CleanLog[] = [];
  let scheduled = false;
  const subscribers = new Set<() => void>();

  const flush = () => {
    scheduled = false;
    let logs = next.logs;
    if (pendingLogs.length) {
      logs = logs.concat(pendingLogs);
      if (logs.length > CLEAN_LOG_CAP) logs = logs.slice(logs.length - CLEAN_LOG_CAP);
      pendingLogs = [];
    }
    next = { ...next, logs };
    if (next.progress === shown.progress && next.logs === shown.logs && next.allTrash === shown.allTrash) return;
    shown = next;
    for (const s of [...subscribers]) s();
  };

  const later = () => {
    if (scheduled) return;
    scheduled = true;
    schedule(flush);
  };

  return {
    subscribe(onChange: () => void) {
      subscribers.add(onChange);
      return () => subscribers.delete(onChange);
    },
    get: (): CleanFeed => shown,
    /** A "clean-log" payload. */
    log(line: CleanLog) {
      pendingLogs.push(line);
      // A burst keeps only what can be shown.
      if (pendingLogs.length > 2 * CLEAN_LOG_CAP) pendingLogs = pendingLogs.slice(-CLEAN_LOG_CAP);
      later();
    },
    /** A "clean-progress" payload, or null to clear it. */
    progress(p: CleanProgress | null) {
      next = { ...next, progress: p };
      later();
    },
    /** A new job: no lines, no progress. */
    reset(allTrash: boolean) {
      pendingLogs = [];
      next = { progress: null, logs: [], allTrash };
      later();
    },
    /** Shows what is pending at once (tests, and the end of a job). */
    flush,
  };
}

export type CleanFeedStore = ReturnType<typeof createCleanFeed>;

export function useCleanFeedStore(store: CleanFeedStore): CleanFeed {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
