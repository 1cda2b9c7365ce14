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
export const pathKey = (p: string) =>
  p.length > 1 && (p.endsWith('/') || p.includes('//')) ? p.replace(/\/{2,}/g, '/').replace(/\/$/, '') || '/' : p;

const SLASH = 47;

/**
 * Which of `keys` another path takes: a root (`root[i]`) taken by an earlier
 * root of the same path or by a root strictly above it; any other path taken
 * by a root that is it or lies above it. One sort, then one pass with the
 * chain of roots that are prefixes of the current path: no hashing, so a
 * list of thousands costs a few milliseconds.
 */
function takenBy(keys: readonly string[], root: readonly boolean[]): Uint8Array {
  const order = keys.map((_, i) => i);
  // By text (code units), so a folder comes before what lies in it and all
  // paths that begin alike stand together; at equal texts roots first, the
  // earlier first.
  order.sort((a, b) => (keys[a] < keys[b] ? -1 : keys[a] > keys[b] ? 1 : root[a] !== root[b] ? (root[a] ? -1 : 1) : a - b));
  const taken = new Uint8Array(keys.length);
  const chain: string[] = [];
  for (const i of order) {
    const p = keys[i];
    while (chain.length > 0 && !p.startsWith(chain[chain.length - 1])) chain.pop();
    for (const q of chain) {
      if (p.length === q.length || q === '/' || p.charCodeAt(q.length) === SLASH) {
        taken[i] = 1;
        break;
      }
    }
    if (root[i]) chain.push(p);
  }
  return taken;
}

/** Every absolute path of `items`: single items' own (roots), members'; with the item of each. */
function pathsOf(items: readonly Sized[]) {
  const keys: string[] = [];
  const root: boolean[] = [];
  const owner: number[] = [];
  let roots = 0;
  items.forEach((it, k) => {
    const list = members(it);
    if (list.length === 0) {
      if (!it.path.startsWith('/')) return;
      keys.push(pathKey(it.path));
      root.push(true);
      owner.push(k);
      roots++;
      return;
    }
    for (const m of list) {
      if (!m.startsWith('/')) continue;
      keys.push(pathKey(m));
      root.push(false);
      owner.push(k);
    }
  });
  return { keys, root, owner, roots };
}

/**
 * `items` less what another of them already takes, as the clean job leaves
 * it out: a single item at or below an earlier single item's path, or
 * strictly below any single item, goes; a group loses the members at or
 * below a single item's path (its size shrinks by their share) and goes when
 * none is left. The rest keep their order; unchanged items are the same objects.
 */
export function foldNested<T extends Sized>(items: readonly T[]): T[] {
  const { keys, root, owner, roots } = pathsOf(items);
  if (roots === 0) return [...items];
  const taken = takenBy(keys, root);
  // Per item: a single item taken whole, or its members taken.
  const gone = new Set<number>();
  const lost = new Map<number, Set<string>>();
  keys.forEach((key, i) => {
    if (!taken[i]) return;
    if (root[i]) gone.add(owner[i]);
    else {
      const set = lost.get(owner[i]) ?? new Set<string>();
      set.add(key);
      lost.set(owner[i], set);
    }
  });
  const out: T[] = [];
  items.forEach((it, k) => {
    if (gone.has(k)) return;
    const drop = lost.get(k);
    if (!drop) {
      out.push(it);
      return;
    }
    const list = members(it);
    const kept = list.filter((m) => !(m.startsWith('/') && drop.has(pathKey(m))));
    if (kept.length > 0) {
      out.push({ ...it, batch_paths: kept, size_bytes: Math.floor(((Number(it.size_bytes) || 0) * kept.length) / list.length) });
    }
  });
  return out;
}

/** The number of "/" in `key`: its depth ("/a" 1, "/a/b" 2). */
function depthOf(key: string): number {
  let n = 0;
  for (let i = key.indexOf('/'); i >= 0; i = key.indexOf('/', i + 1)) n++;
  return n;
}

/**
 * Whether `takenBy` would take anything, answered without sorting: one look-up
 * per root, and per path one per folder above it at a depth where a root lies
 * (usually none: the items of a list lie at a few depths).
 */
function anyTaken({ keys, root, roots }: ReturnType<typeof pathsOf>): boolean {
  if (roots === 0) return false;
  const seen = new Set<string>();
  const at: boolean[] = [];
  for (let i = 0; i < keys.length; i++) {
    if (!root[i]) continue;
    if (seen.has(keys[i])) return true;
    seen.add(keys[i]);
    at[depthOf(keys[i])] = true;
  }
  if (seen.has('/') && keys.length > 1) return true;
  for (let i = 0; i < keys.length; i++) {
    const k = keys[i];
    if (!root[i] && seen.has(k)) return true;
    for (let j = k.indexOf('/', 1), depth = 1; j > 0 && depth < at.length; j = k.indexOf('/', j + 1), depth++) {
      if (at[depth] && seen.has(k.slice(0, j))) return true;
    }
  }
  return false;
}

const nestedLists = new WeakMap<object, boolean>();

/** Whether anything in `list` lies inside another of its items (found once per list). */
export function hasNesting(list: readonly Sized[]): boolean {
  let known = nestedLists.get(list);
  if (known === undefined) {
    known = anyTaken(pathsOf(list));
    nestedLists.set(list, known);
  }
  return known;
}

type Summed = { size_bytes: number; path?: string; batch_paths?: readonly string[] | null };

/** The sizes of `list` added up as they stand, for a list where nothing lies inside another item. */
export const plainSize = (list: readonly { size_bytes: number }[]) => list.reduce((s, it) => s + (Number(it.size_bytes) || 0), 0);

/**
 * The total size of `items`, what lies inside another of them counted once.
 * `within`, a list that holds every path of `items`: when nothing in it lies
 * inside another of its items, nothing in `items` does either, and the sum is
 * a plain one (the common case, without sorting).
 */
export function sizeSum(items: readonly Summed[], within?: readonly Sized[]): number {
  if (within && !hasNesting(within)) return plainSize(items);
  if (!items.every((it): it is Sized => typeof it.path === 'string')) return plainSize(items);
  // Only a single item's own path can take another's: without one (a list of
  // groups, such as duplicate sets), nothing lies inside another item.
  if (!items.some((it) => members(it).length === 0 && it.path.startsWith('/'))) return plainSize(items);
  return plainSize(foldNested(items));
}
