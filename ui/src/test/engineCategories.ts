// The category texts that the back end's cache scanners give their items,
// read from the scanners' own sources, so that the clean page's tests cover
// every one of them and learn of each new one.
//
// A category is made in one of a few ways: passed to a function that makes
// an item (CALL_SINKS), written as a field of a table row (ROW_SINKS), or
// assigned to an item's `category`. Each such expression is read as a text
// ("{}" where the scanner puts a name it found at run time); an expression
// that cannot be read that way must be one of FORWARDED, which only pass on
// a text read at its own source. Anything else fails loudly, so a new way of
// naming a category is noticed here rather than missed.

import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export interface EngineCategory {
  /** The category; "{}" stands for a name found at run time. */
  category: string;
  /** The item's path where the source states it ("{}" as above), else null. */
  path: string | null;
  /** Where it is made: file:line. */
  at: string;
}

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
/** The home folder in the paths that the sources give below it. */
export const HOME = '/Users/a';

const SOURCES = ['core/scanners', 'core/safety/container_tools.cpp'];

// Functions that make an item: the index of the category among the
// arguments, and of the path when the call gives one.
const CALL_SINKS: Record<string, { category: number; path?: number }> = {
  make_item: { category: 2, path: 0 },
  shown_only: { category: 2, path: 0 },
  group_item: { category: 3, path: 0 },
  push_named_cache_item: { category: 3, path: 2 },
  scan_containers: { category: 1 },
};

// Table rows: the field of the category and of the folder, with whether the
// folder lies below the home ("rel"), is written with "~/" for the home
// ("tilde") or is a list of those ("tildes").
type PathField = { index: number; form: 'rel' | 'tilde' | 'tildes' | 'as-is' };
const ROW_SINKS: Record<string, { category: number; path?: PathField }> = {
  FixedFolder: { category: 1, path: { index: 0, form: 'rel' } },
  History: { category: 1, path: { index: 0, form: 'rel' } },
  ToolCacheRow: { category: 0, path: { index: 1, form: 'tilde' } },
  BuildArtifactRule: { category: 1 },
  ToolchainRule: { category: 0, path: { index: 3, form: 'tildes' } },
  ToolRoot: { category: 1, path: { index: 0, form: 'rel' } },
  PendingFolder: { category: 1, path: { index: 0, form: 'as-is' } },
  Section: { category: 0 },
};

// Expressions that pass on a category read at its own source: a sink's own
// parameter, a field of one of the rows above.
const FORWARDED = new Set([
  'category',
  'f.category',
  'rule.category',
  'row.name',
  'rule.display_name',
  'root.label',
  'h.label',
  'p.category',
  'section.category',
]);
// Expressions that are a name found at run time.
const FOUND_NAMES = new Set(['c.name']);

/** The index just past the quoted text that starts at `k`; `k` when none does. */
function pastQuoted(src: string, k: number): number {
  const quote = src[k];
  if (quote !== '"' && quote !== "'") return k;
  // A digit separator (10'485'760) starts nothing.
  if (quote === "'" && /[0-9A-Fa-f]/.test(src[k - 1] ?? '') && /[0-9A-Fa-f]/.test(src[k + 1] ?? '')) return k;
  let j = k + 1;
  while (j < src.length && src[j] !== quote) j += src[j] === '\\' ? 2 : 1;
  return j + 1;
}

/** `src` with its comments blanked out (line breaks kept), strings untouched. */
function withoutComments(src: string): string {
  let out = '';
  let k = 0;
  while (k < src.length) {
    const past = pastQuoted(src, k);
    if (past !== k) {
      out += src.slice(k, past);
      k = past;
      continue;
    }
    const stop = src.startsWith('//', k)
      ? src.indexOf('\n', k)
      : src.startsWith('/*', k)
        ? src.indexOf('*/', k + 2) + 2
        : k;
    const end = stop < k ? src.length : stop;
    if (end === k) out += src[k++];
    else {
      out += src.slice(k, end).replace(/[^\n]/g, ' ');
      k = end;
    }
  }
  return out;
}

const CLOSING: Record<string, string> = { '(': ')', '{': '}', '[': ']' };
const isClosing = (c: string) => c === ')' || c === '}' || c === ']';

/** The index of the bracket that closes the one at `open`. */
function closingOf(src: string, open: number): number {
  const stack: string[] = [];
  for (let k = open; k < src.length; k++) {
    const past = pastQuoted(src, k);
    if (past !== k) k = past - 1;
    else if (CLOSING[src[k]]) stack.push(CLOSING[src[k]]);
    else if (isClosing(src[k])) {
      if (stack.pop() !== src[k]) throw new Error(`unbalanced "${src[k]}" at ${k}`);
      if (stack.length === 0) return k;
    }
  }
  throw new Error(`no closing bracket for ${open}`);
}

/** The indexes of `text` outside quotes and brackets. */
function topLevelIndexes(text: string): number[] {
  const out: number[] = [];
  let depth = 0;
  for (let k = 0; k < text.length; k++) {
    const past = pastQuoted(text, k);
    if (past !== k) k = past - 1;
    else if (CLOSING[text[k]]) depth++;
    else if (isClosing(text[k])) depth--;
    else if (depth === 0) out.push(k);
  }
  return out;
}

/** `text` split at `sep` outside brackets and quotes, each part trimmed (an empty last part dropped). */
function splitTopLevel(text: string, sep = ','): string[] {
  const parts: string[] = [];
  let from = 0;
  for (const k of topLevelIndexes(text)) {
    if (text[k] !== sep) continue;
    parts.push(text.slice(from, k).trim());
    from = k + 1;
  }
  const last = text.slice(from).trim();
  if (last !== '') parts.push(last);
  return parts;
}

/** The two branches of a conditional expression outside brackets, or null. */
function splitTernary(e: string): [string, string] | null {
  const top = topLevelIndexes(e);
  const question = top.find((k) => e[k] === '?');
  if (question === undefined) return null;
  const colon = top.find((k) => k > question && e[k] === ':' && e[k + 1] !== ':' && e[k - 1] !== ':');
  return colon === undefined ? null : [e.slice(question + 1, colon), e.slice(colon + 1)];
}

const STRINGS = /^(?:"(?:[^"\\]|\\.)*"\s*)+$/;

/** The text of adjacent C++ string literals. */
function literalText(expr: string): string {
  let out = '';
  for (const m of expr.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
    out += m[1].replace(/\\(.)/g, (_, e: string) => ({ n: '\n', t: '\t' })[e] ?? e);
  }
  return out;
}

/** A format string with every replacement field as "{}". */
const formatFields = (text: string) => text.replace(/\{[^{}]*\}/g, '{}');

type Read = { texts: string[]; forwarded: boolean };

/** What `expr` gives as a text in `src`, or why it cannot be read. */
function readText(expr: string, src: string, seen = new Set<string>()): Read {
  let e = expr.trim();
  for (;;) {
    const m = /^(?:std::string|std::string_view|std::move)\s*\(([\s\S]*)\)$/.exec(e);
    if (!m || closingOf(e, e.indexOf('(')) !== e.length - 1) break;
    e = m[1].trim();
  }
  if (STRINGS.test(e)) return { texts: [literalText(e)], forwarded: false };
  if (/^\w+$/.test(e) && !seen.has(e)) {
    const defined = new RegExp(
      `(?:constexpr|const)\\s+(?:std::string_view|std::string|auto)\\s+${e}\\s*(?:=\\s*([^;]*);|\\{([^;]*)\\};)`,
    ).exec(src);
    if (defined) return readText(defined[1] ?? defined[2], src, new Set([...seen, e]));
  }
  if (FORWARDED.has(e)) return { texts: [], forwarded: true };
  if (FOUND_NAMES.has(e)) return { texts: ['{}'], forwarded: false };
  const format = /^fmt::format\s*\(/.exec(e);
  if (format && closingOf(e, format[0].length - 1) === e.length - 1) {
    const first = splitTopLevel(e.slice(format[0].length, -1))[0];
    if (STRINGS.test(first)) return { texts: [formatFields(literalText(first))], forwarded: false };
    throw new Error(`a format without a literal: ${e}`);
  }
  const ternary = splitTernary(e);
  if (ternary) {
    const [a, b] = [readText(ternary[0], src, seen), readText(ternary[1], src, seen)];
    return { texts: [...a.texts, ...b.texts], forwarded: a.forwarded || b.forwarded };
  }
  const sum = splitTopLevel(e, '+');
  if (sum.length > 1) {
    const text = sum.map((part) => (STRINGS.test(part) ? literalText(part) : '{}')).join('');
    return { texts: [text], forwarded: false };
  }
  throw new Error(`a category this reader does not know: ${e}`);
}

/** The path an argument or field gives, when it is a text; else null. */
function readPath(expr: string | undefined, form: PathField['form'], src: string): string[] | null {
  if (expr === undefined) return null;
  if (form === 'tildes') {
    const list = expr.trim();
    if (!list.startsWith('{')) return null;
    return splitTopLevel(list.slice(1, -1)).flatMap((p) => readPath(p, 'tilde', src) ?? []);
  }
  let read: Read;
  try {
    read = readText(expr, src);
  } catch {
    return null;
  }
  if (read.forwarded || read.texts.length !== 1) return null;
  const text = read.texts[0];
  if (form === 'rel') return [`${HOME}/${text}`];
  if (form === 'tilde' && text.startsWith('~/')) return [`${HOME}/${text.slice(2)}`];
  // A path that is only a name found at run time says nothing.
  return text.startsWith('{}') ? null : [text];
}

function sourceFiles(): string[] {
  const files: string[] = [];
  const visit = (rel: string) => {
    const full = join(ROOT, rel);
    if (rel.endsWith('.cpp')) {
      files.push(full);
      return;
    }
    for (const entry of readdirSync(full, { withFileTypes: true })) {
      if (entry.isDirectory()) visit(join(rel, entry.name));
      else if (entry.name.endsWith('.cpp')) files.push(join(full, entry.name));
    }
  };
  for (const rel of SOURCES) visit(rel);
  return files.sort();
}

/** Every category that the cache scanners make, with where and at which path. */
export function engineCategories(): EngineCategory[] {
  const found: EngineCategory[] = [];
  for (const file of sourceFiles()) {
    const src = withoutComments(readFileSync(file, 'utf8'));
    const name = relative(ROOT, file);
    const lineOf = (index: number) => `${name}:${src.slice(0, index).split('\n').length}`;
    const add = (categoryExpr: string, paths: string[] | null, index: number) => {
      let read: Read;
      try {
        read = readText(categoryExpr, src);
      } catch (e) {
        throw new Error(`${lineOf(index)}: ${(e as Error).message}`);
      }
      for (const category of read.texts) {
        for (const path of paths ?? [null]) {
          if (!found.some((f) => f.category === category && f.path === path)) found.push({ category, path, at: lineOf(index) });
        }
      }
    };

    // Calls of the functions that make an item (not their declarations).
    for (const m of src.matchAll(new RegExp(`\\b(${Object.keys(CALL_SINKS).join('|')})\\s*\\(`, 'g'))) {
      const before = src.slice(0, m.index).trimEnd();
      if (/[\w>&*]$/.test(before) && !/\breturn$/.test(before)) continue;
      const open = m.index + m[0].length - 1;
      const args = splitTopLevel(src.slice(open + 1, closingOf(src, open)));
      const sink = CALL_SINKS[m[1]];
      // Too few arguments: another function of that name (a segment's own scan_containers).
      if (args.length <= sink.category) continue;
      const path = sink.path === undefined ? null : readPath(args[sink.path], 'as-is', src);
      add(args[sink.category], path, m.index);
    }

    // Table rows: arrays of rows, single rows, temporaries and rows pushed
    // into a vector of them; `using` names a row type anew.
    const rowTypes = new Map(Object.keys(ROW_SINKS).map((t) => [t, t]));
    for (const m of src.matchAll(/\busing\s+(\w+)\s*=\s*(\w+)\s*;/g)) {
      if (rowTypes.has(m[2])) rowTypes.set(m[1], m[2]);
    }
    const types = [...rowTypes.keys()].join('|');
    const rows: { type: string; open: number }[] = [];
    for (const m of src.matchAll(new RegExp(`std::array<\\s*(${types})\\s*,\\s*\\d+\\s*>\\s*\\w+\\s*=\\s*\\{`, 'g'))) {
      const outer = m.index + m[0].length - 1;
      const inner = src.indexOf('{', outer + 1);
      const end = closingOf(src, inner);
      for (let k = inner + 1; k < end; k++) {
        const past = pastQuoted(src, k);
        if (past !== k) k = past - 1;
        else if (src[k] === '{') {
          rows.push({ type: rowTypes.get(m[1])!, open: k });
          k = closingOf(src, k);
        }
      }
    }
    for (const m of src.matchAll(new RegExp(`(?<!struct\\s)\\b(${types})\\b\\s*(?:\\w+\\s*)?(?:=\\s*)?\\{`, 'g'))) {
      rows.push({ type: rowTypes.get(m[1])!, open: m.index + m[0].length - 1 });
    }
    for (const v of src.matchAll(new RegExp(`std::vector<\\s*(${types})\\s*>\\s*(\\w+)`, 'g'))) {
      for (const m of src.matchAll(new RegExp(`\\b${v[2]}\\s*\\.\\s*(?:push_back|emplace_back)\\s*\\(\\s*\\{`, 'g'))) {
        rows.push({ type: rowTypes.get(v[1])!, open: m.index + m[0].length - 1 });
      }
    }
    for (const row of rows) {
      const fields = splitTopLevel(src.slice(row.open + 1, closingOf(src, row.open)));
      const sink = ROW_SINKS[row.type];
      const path = sink.path ? readPath(fields[sink.path.index], sink.path.form, src) : null;
      add(fields[sink.category], path, row.open);
    }

    // Assignments to an item's category.
    for (const m of src.matchAll(/\.category\s*=(?!=)/g)) {
      const from = m.index + m[0].length;
      add(src.slice(from, src.indexOf(';', from)), null, m.index);
    }
  }
  return found;
}
