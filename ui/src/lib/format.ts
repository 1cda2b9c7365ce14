// Small shared functions: sizes, short paths, advice levels and groups.

import { segmentLabels } from './constants';
import { sizeSum } from './nesting';

/** Decimal sizes: "0 B", "999 B", "1 KB", "1.0 MB", "1.5 GB". */
export function formatBytes(n: number): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '0 B';
  if (n >= 1e9) return `${(Math.round(n / 1e8) / 10).toFixed(1)} GB`;
  if (n >= 1e6) return `${(Math.round(n / 1e5) / 10).toFixed(1)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} KB`;
  return `${Math.round(n)} B`;
}

// The user's home folder as the shell reports it: undefined until it is
// known, null when there is none to shorten.
let homeDir: string | null | undefined;

/** Sets the folder that `tildePath` writes as "~" (null: shorten nothing; undefined: not known). */
export function setHomeDir(dir: string | null | undefined) {
  if (dir === undefined) homeDir = undefined;
  else if (typeof dir !== 'string' || !dir.startsWith('/')) homeDir = null;
  else homeDir = dir.replace(/\/+$/, '') || null;
}

/** The folder `tildePath` shortens now (see `setHomeDir`). */
export const homeFolder = (): string | null | undefined => homeDir;

/**
 * A path below the home folder written as "~/...". Until the shell has said
 * which folder that is, "/Users/NAME/..." and "/home/NAME/..." stand for it,
 * but never the shared folder "/Users/Shared".
 */
export function tildePath(path: string): string {
  if (typeof path !== 'string') return '';
  if (homeDir === null) return path;
  if (homeDir !== undefined) {
    if (path === homeDir) return '~';
    return path.startsWith(`${homeDir}/`) ? `~${path.slice(homeDir.length)}` : path;
  }
  const m = /^\/(?:Users|home)\/(?!Shared(?:\/|$))[^/]+(?=\/|$)/.exec(path);
  return m ? `~${path.slice(m[0].length)}` : path;
}

export const isSafeLevel = (level: unknown): boolean => level === 'Safe' || level === 'CacheOnly';

export function countRisk(items: readonly { recommend: unknown }[]): { safeN: number; riskN: number } {
  let safeN = 0;
  for (const it of items) if (isSafeLevel(it.recommend)) safeN++;
  return { safeN, riskN: items.length - safeN };
}

export interface CategoryGroup {
  name: string;
  size: number;
  count: number;
}

/**
 * One group per category, largest first; equal sizes keep their first
 * appearance. An item inside another of its group counts once (`sizeSum`).
 */
export function groupByCategory<T extends { category: string; size_bytes: number; path?: string }>(
  items: readonly T[],
  within?: Parameters<typeof sizeSum>[1],
): CategoryGroup[] {
  const lists = new Map<string, T[]>();
  for (const it of items) {
    const list = lists.get(it.category);
    if (list) list.push(it);
    else lists.set(it.category, [it]);
  }
  const groups = [...lists].map(([name, list]) => ({ name, size: sizeSum(list, within), count: list.length }));
  // Array.prototype.sort is stable.
  return groups.sort((a, b) => b.size - a.size);
}

/** Display names of unfinished segments, without repeats, in first order. */
export function partialSegmentNames(ids: readonly string[] | null | undefined): string[] {
  const names: string[] = [];
  for (const id of ids ?? []) {
    const name = segmentLabels[id] ?? id;
    if (!names.includes(name)) names.push(name);
  }
  return names;
}

/** A log file's size as the logs window lists it: "1.5 MB", "1024 KB", "1 KB". */
export function logSizeText(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

/** An error as text: the back end rejects with its text; anything else is described. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

/** Seconds as "MM:SS", or "HH:MM:SS" from one hour on. */
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const two = (v: number) => String(v).padStart(2, '0');
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${two(h)}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

/** Unix seconds as local time "MM/DD/YYYY HH:MM". */
export function localStamp(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  const two = (v: number) => String(v).padStart(2, '0');
  return `${two(d.getMonth() + 1)}/${two(d.getDate())}/${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The last component of a path, or the whole path when that is empty. */
export function lastName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1) || path;
}

/** A copy of the set with `key` added, or removed when it was there. */
export function flip<T>(set: ReadonlySet<T>, key: T): Set<T> {
  const next = new Set(set);
  if (!next.delete(key)) next.add(key);
  return next;
}

// Characters that draw nothing or reorder what follows: C0 and C1 controls,
// the bidirectional marks, embeddings, overrides and isolates, zero-width
// characters, invisible operators, fillers and the tag characters. A name
// that holds them can look like another name ("invoice\u202Egpj.exe" reads as
// "invoiceexe.jpg"), so they are shown as their escapes. The two joiners shape
// emoji sequences and several scripts: they count as hidden only where a
// plain ASCII character or the end of the text stands on both sides.
const HIDDEN = new RegExp(
  [
    '[\\u0000-\\u001f\\u007f-\\u009f\\u00ad\\u034f\\u061c\\u115f\\u1160\\u17b4\\u17b5\\u180e\\u200b\\u200e\\u200f\\u2028-\\u202e\\u2060-\\u206f\\u3164\\ufeff\\uffa0\\ufff9-\\ufffb]',
    '\\udb40[\\udc00-\\udc7f]',
    '(?<![^\\u0000-\\u007f])[\\u200c\\u200d](?![^\\u0000-\\u007f])',
  ].join('|'),
  'g',
);

/** A hidden character as its escape: "\u202E", "\u{E0041}". */
export function escapeOf(ch: string): string {
  const cp = ch.codePointAt(0) ?? 0;
  const hex = cp.toString(16).toUpperCase();
  return cp > 0xffff ? `\\u{${hex}}` : `\\u${hex.padStart(4, '0')}`;
}

/** The text in runs: plain runs, and hidden characters each as its escape. */
export function visibleParts(text: string): { text: string; hidden: boolean }[] {
  const parts: { text: string; hidden: boolean }[] = [];
  const s = String(text ?? '');
  let at = 0;
  for (const m of s.matchAll(HIDDEN)) {
    const i = m.index ?? 0;
    if (i > at) parts.push({ text: s.slice(at, i), hidden: false });
    parts.push({ text: escapeOf(m[0]), hidden: true });
    at = i + m[0].length;
  }
  if (at < s.length || parts.length === 0) parts.push({ text: s.slice(at), hidden: false });
  return parts;
}

/** The text with every hidden character written as its escape (for tooltips and plain text). */
export function visibleText(text: string): string {
  return String(text ?? '').replace(HIDDEN, escapeOf);
}

/** Like `visibleText`, but line breaks and tabs stay as they are (a log's text). */
export function visibleLines(text: string): string {
  return String(text ?? '').replace(HIDDEN, (ch) => (ch === '\n' || ch === '\t' ? ch : escapeOf(ch)));
}

/** Whether the text holds a hidden or reordering character. */
export function hasHidden(text: string): boolean {
  HIDDEN.lastIndex = 0;
  return HIDDEN.test(String(text ?? ''));
}
