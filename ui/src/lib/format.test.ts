import { afterEach, describe, expect, it } from 'vitest';

import {
  clockText,
  countRisk,
  formatBytes,
  groupByCategory,
  hasHidden,
  logSizeText,
  partialSegmentNames,
  setHomeDir,
  tildePath,
  visibleLines,
  visibleParts,
  visibleText,
} from './format';
import { foldNested, hasNesting, sizeSum } from './nesting';

describe('formatBytes', () => {
  it.each([
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [0, '0 B'],
    [999.4, '999 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1499, '1 KB'],
    [999_499, '999 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1.0 MB'],
    [1_050_000, '1.1 MB'],
    [999_999_999, '1000.0 MB'],
    [1e9, '1.0 GB'],
    [1.25e12, '1250.0 GB'],
  ])('%s bytes read %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('tildePath', () => {
  afterEach(() => setHomeDir(undefined));

  it.each([
    ['/Users/ann/Library/Caches', '~/Library/Caches'],
    ['/Users/ann', '~'],
    ['/Users/ann2/x', '/Users/ann2/x'],
    ['/Users/Shared/Movies/a.mov', '/Users/Shared/Movies/a.mov'],
    ['/Users/bob/x', '/Users/bob/x'],
    ['/home/ann/x', '/home/ann/x'],
    ['/tmp/x', '/tmp/x'],
  ])('with the home /Users/ann/, %s reads %s', (path, short) => {
    setHomeDir('/Users/ann/');
    expect(tildePath(path)).toBe(short);
  });

  it.each([null, '/', 'relative'])('with no usable home (%s) nothing is shortened', (home) => {
    setHomeDir(home);
    expect(tildePath('/Users/ann/x')).toBe('/Users/ann/x');
    expect(tildePath('/x')).toBe('/x');
  });

  it.each([
    ['/Users/Shared/x', '/Users/Shared/x'],
    ['/Users/Shared', '/Users/Shared'],
    ['/Users/Sharedfolk/x', '~/x'],
    ['/Users/ann', '~'],
    ['/home/ann/.cache/pip', '~/.cache/pip'],
    ['/Users/', '/Users/'],
    ['/Library/Caches', '/Library/Caches'],
    ['/var/home/ann/x', '/var/home/ann/x'],
    ['/Users/ann.b/x', '~/x'],
  ])('before the home is known, %s reads %s', (path, short) => expect(tildePath(path)).toBe(short));
});

describe('hidden characters', () => {
  it.each([
    ['invoice\u202Egpj.exe', 'invoice\\u202Egpj.exe'],
    ['a\u200Bb\uFEFF', 'a\\u200Bb\\uFEFF'],
    ['tab\there\nline\u0000', 'tab\\u0009here\\u000Aline\\u0000'],
    ['\u2066x\u2069 \u200Fy \u061C \u00AD', '\\u2066x\\u2069 \\u200Fy \\u061C \\u00AD'],
    ['tag\u{E0041}', 'tag\\u{E0041}'],
    // Joiners between plain letters hide; inside an emoji sequence they shape it.
    ['a\u200Db', 'a\\u200Db'],
    ['\u{1F469}\u200D\u{1F4BB}.txt', '\u{1F469}\u200D\u{1F4BB}.txt'],
    ['\u2764\uFE0F 照片 报告　2024.pdf', '\u2764\uFE0F 照片 报告　2024.pdf'],
    ['', ''],
  ])('%j is shown as %j', (raw, shown) => expect(visibleText(raw)).toBe(shown));

  it('splits a name into plain runs and escapes', () => {
    expect(visibleParts('invoice\u202Egpj.exe')).toEqual([
      { text: 'invoice', hidden: false },
      { text: '\\u202E', hidden: true },
      { text: 'gpj.exe', hidden: false },
    ]);
    expect(visibleParts('\u202E\u202E')).toEqual([
      { text: '\\u202E', hidden: true },
      { text: '\\u202E', hidden: true },
    ]);
    expect(visibleParts('plain')).toEqual([{ text: 'plain', hidden: false }]);
  });

  it('keeps the line breaks and tabs of a log, escaping the rest; tells whether a text holds any', () => {
    expect(visibleLines('a\tb\ninvoice\u202Egpj.exe\r\n')).toBe('a\tb\ninvoice\\u202Egpj.exe\\u000D\n');
    // Asked again and again: the shared pattern's position never carries over.
    expect(['x\u202E', 'x\u202E', 'plain', '\u{1F469}\u200D\u{1F4BB}', 'a\u200Db'].map(hasHidden)).toEqual([true, true, false, false, true]);
  });
});

describe('groups and levels', () => {
  it('groups by category, largest first, ties in order of first appearance', () => {
    const items = [
      { category: 'b', size_bytes: 5 },
      { category: 'a', size_bytes: 10 },
      { category: 'b', size_bytes: 5 },
      { category: 'c', size_bytes: 10 },
    ];
    expect(groupByCategory(items)).toEqual([
      { name: 'b', size: 10, count: 2 },
      { name: 'a', size: 10, count: 1 },
      { name: 'c', size: 10, count: 1 },
    ]);
  });

  it('counts what lies inside another item once, in sums and in groups', () => {
    const one = (path: string, size_bytes: number, category = 'c') => ({ path, size_bytes, category, batch_paths: [] as string[] });
    const data = one('/h/Library/Application Support/Foo', 31.5e9, 'data');
    const cache = one('/h/Library/Application Support/Foo/Cache', 31.4e9, 'data');
    const other = one('/h/Library/Application Support/FooBar', 1e9, 'data');
    const dsStore = { path: '~/ 下的 .DS_Store 文件 (4 个)', size_bytes: 400, category: 'ds', batch_paths: ['/h/Library/Application Support/Foo/.DS_Store', '/a/.DS_Store', '/b/.DS_Store', 'rel/.DS_Store'] };
    // Whichever comes first; a folder spelled with a trailing "/" is the same folder.
    expect(sizeSum([cache, data, other, { ...data, path: `${data.path}/` }])).toBe(32.5e9);
    expect(sizeSum([cache, other])).toBe(32.4e9);
    expect(sizeSum([data, dsStore])).toBe(31.5e9 + 300);
    // Sizes without paths are plain sums.
    expect(sizeSum([{ size_bytes: 2 }, { size_bytes: 3 }])).toBe(5);
    expect(groupByCategory([cache, data, other, dsStore])).toEqual([
      { name: 'data', size: 32.5e9, count: 3 },
      { name: 'ds', size: 400, count: 1 },
    ]);
    const folded = foldNested([cache, data, dsStore, other]);
    expect(folded.map((it) => it.path)).toEqual([data.path, dsStore.path, other.path]);
    expect(folded[1].batch_paths).toEqual(['/a/.DS_Store', '/b/.DS_Store', 'rel/.DS_Store']);
    expect(folded[2]).toBe(other);
  });

  it('takes the plain sum within a list only when nothing in it lies inside another item', () => {
    // Random lists of folders a few levels deep, some with members: the sum
    // within the list always equals the sum worked out item by item.
    let seed = 7;
    const next = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const path = () => ['', ...Array.from({ length: 1 + next(4) }, () => 'abc'[next(3)])].join('/') + (next(5) === 0 ? '/' : '');
    for (let round = 0; round < 300; round++) {
      const list = Array.from({ length: 1 + next(6) }, () => ({
        path: path(),
        size_bytes: 1 + next(100),
        batch_paths: next(4) === 0 ? [path(), path()] : ([] as string[]),
      }));
      const nested = foldNested(list).length !== list.length || foldNested(list).some((it, i) => it !== list[i]);
      expect(hasNesting(list)).toBe(nested);
      expect(sizeSum(list, list)).toBe(sizeSum(list));
    }
  });

  it('counts Safe and CacheOnly as safe, everything else as risky', () => {
    const levels = ['Safe', 'CacheOnly', 'Caution', 'Advanced', 'Protected'].map((recommend) => ({ recommend }));
    expect(countRisk(levels)).toEqual({ safeN: 2, riskN: 3 });
  });

  it('names unfinished segments once each, keeping unknown ids', () => {
    expect(partialSegmentNames(['logs', 'mystery', 'logs', 'browser_caches'])).toEqual(['日志', 'mystery', '浏览器缓存']);
    expect(partialSegmentNames(undefined)).toEqual([]);
  });
});

describe('small texts', () => {
  it.each([
    [1_048_576, '1.0 MB'],
    [1_048_575, '1024 KB'],
    [1536, '2 KB'],
    [100, '1 KB'],
    [0, '1 KB'],
  ])('a log of %s bytes is listed as %s', (n, text) => expect(logSizeText(n)).toBe(text));

  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [3599, '59:59'],
    [3600, '01:00:00'],
    [36_061, '10:01:01'],
  ])('%s seconds read %s', (s, text) => expect(clockText(s)).toBe(text));
});
