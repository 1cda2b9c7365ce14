// Items whose paths lie inside one another: a data folder and the cache folder
// in it are both listed and may both be chosen, but what is inside the outer
// one is counted (and removed) with it, once.

interface Sized {
  path: string;
  size_bytes: number;
  batch_paths?: readonly string[] | null;
}

const members = (it: Sized): readonly string[] => (Array.isArray(it.batch_paths) ? it.batch_paths : []);

/** The path compared component by component: repeated and trailing "/" dropped. */
export const pathKey = (p: string) => (p.length > 1 ? p.replace(/\/{2,}/g, '/').replace(/\/$/, '') : p);

/** The first of `roots` that is `key` itself (when `self`) or a folder above it. */
function coverOf(key: string, roots: ReadonlyMap<string, string>, self: boolean): string | undefined {
  if (self && roots.has(key)) return roots.get(key);
  for (let at = key.lastIndexOf('/'); at > 0; at = key.lastIndexOf('/', at - 1)) {
    const above = roots.get(key.slice(0, at));
    if (above !== undefined) return above;
  }
  return undefined;
}

/**
 * `items` less what another of them already takes, as the clean job leaves
 * it out: a single item at or below an earlier single item's path, or
 * strictly below any single item, goes; a group loses the members at or
 * below a single item's path (its size shrinks by their share) and goes when
 * none is left. The rest keep their order; unchanged items are the same objects.
 */
export function foldNested<T extends Sized>(items: readonly T[]): T[] {
  const roots = new Map<string, string>();
  for (const it of items) {
    if (members(it).length === 0 && it.path.startsWith('/') && !roots.has(pathKey(it.path))) roots.set(pathKey(it.path), it.path);
  }
  if (roots.size === 0) return [...items];
  const seen = new Set<string>();
  const out: T[] = [];
  for (const it of items) {
    const list = members(it);
    if (list.length === 0) {
      if (it.path.startsWith('/')) {
        const key = pathKey(it.path);
        if (coverOf(key, roots, false) !== undefined || seen.has(key)) continue;
        seen.add(key);
      }
      out.push(it);
      continue;
    }
    const kept = list.filter((m) => !(m.startsWith('/') && coverOf(pathKey(m), roots, true) !== undefined));
    if (kept.length === list.length) out.push(it);
    else if (kept.length > 0) {
      out.push({ ...it, batch_paths: kept, size_bytes: Math.floor(((Number(it.size_bytes) || 0) * kept.length) / list.length) });
    }
  }
  return out;
}

/** The total size of `items`, what lies inside another of them counted once. */
export function sizeSum(items: readonly { size_bytes: number; path?: string; batch_paths?: readonly string[] | null }[]): number {
  const plain = (list: readonly { size_bytes: number }[]) => list.reduce((s, it) => s + (Number(it.size_bytes) || 0), 0);
  if (!items.every((it): it is Sized => typeof it.path === 'string')) return plain(items);
  return plain(foldNested(items));
}
