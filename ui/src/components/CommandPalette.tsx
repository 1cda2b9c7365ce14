import { observeElementRect, useVirtualizer } from '@tanstack/react-virtual';
import { type KeyboardEvent, useEffect, useMemo, useRef, useState } from 'react';

import {
  insightCommands,
  type PageKey,
  pageIcons,
  pageKeys,
  pageTitles,
  type ResultScope,
  resultScopes,
  scopePageLabels,
  scopePages,
  settingsEntries,
} from '../lib/constants';
import { formatBytes, homeFolder, lastName, tildePath } from '../lib/format';
import { type IdleTime, whenIdle } from '../lib/idle';
import { isLeftoverCategory, requestLeftoverFocus } from '../pages/LeftoverSection';
import { type AppState, useApp } from '../state/AppProvider';
import type { ScanItem } from '../types';
import { Icon } from './Icon';
import { Overlay } from './Overlay';
import { ShownText } from './ShownText';
import { useDialogFocus } from './useDialogFocus';

export const PALETTE_LIMIT = 40;
// Row heights (fixed in the style sheet): a label alone, a label with a second line.
const ROW = 44;
const ROW_WITH_SUB = 54;

export interface PaletteEntry {
  key: string;
  group: string;
  label: string;
  sub?: string;
  icon: string;
  /** Lower-cased label, second line and group, for filtering. */
  haystack: string;
  open(app: AppState): void;
}

const searchText = (label: string, sub: string | undefined, group: string) => `${label}\n${sub ?? ''}\n${group}`.toLowerCase();

function entry(key: string, group: string, label: string, sub: string | undefined, icon: string, open: PaletteEntry['open']): PaletteEntry {
  return { key, group, label, sub, icon, open, haystack: searchText(label, sub, group) };
}

/** The pages, settings and insights, in order: always the first entries. */
const FIXED_ENTRIES: readonly PaletteEntry[] = [
  ...pageKeys.map((key) => entry(`page:${key}`, '页面', pageTitles[key], undefined, pageIcons[key], (a) => a.setPage(key))),
  ...settingsEntries.map(([label, key]) => entry(`set:${key}`, '设置', label, key, 'settings', (a) => a.setPage('settings'))),
  ...insightCommands.map(([cmd, label]) => entry(`pro:${cmd}`, 'Pro 洞察', label, cmd, 'spark', (a) => a.setPage('pro'))),
];

const RESULT_GROUP = '扫描结果';
const resultLabel = (it: ScanItem) => lastName(tildePath(it.path));
const resultSub = (scope: ResultScope, it: ScanItem) => `${scopePageLabels[scope]} · ${it.category} · ${formatBytes(it.size_bytes)}`;

function resultEntry(scope: ResultScope, it: ScanItem, i: number): PaletteEntry {
  const page: PageKey = scopePages[scope];
  return entry(`res:${scope}:${i}`, RESULT_GROUP, resultLabel(it), resultSub(scope, it), 'file', (a) => {
    if (scope === 'all') return a.focusClean(it.category);
    // Leftovers of removed applications have their own section on the uninstall page.
    if (scope === 'apps' && isLeftoverCategory(String(it.category ?? ''))) requestLeftoverFocus();
    a.setPage(page);
  });
}

// The search text of each held result, worked out when a query first reaches
// it (or ahead, while the palette waits for a key) and kept as long as its
// list: opening the palette builds nothing for the results, and a keystroke
// reads only as far as its 40 entries take it.
const searchTexts = new WeakMap<readonly ScanItem[], { home: string | null | undefined; texts: string[] }>();

function textsOf(list: readonly ScanItem[]): string[] {
  let known = searchTexts.get(list);
  if (!known || known.home !== homeFolder()) searchTexts.set(list, (known = { home: homeFolder(), texts: [] }));
  return known.texts;
}

function resultText(scope: ResultScope, list: readonly ScanItem[], texts: string[], i: number): string {
  return (texts[i] ??= searchText(resultLabel(list[i]), resultSub(scope, list[i]), RESULT_GROUP));
}

/** The entries a query shows: at most 40, in order (pages, settings, insights, scan results). */
export function findEntries(results: AppState['results'], query: string): PaletteEntry[] {
  const q = query.trim().toLowerCase();
  const shown: PaletteEntry[] = [];
  for (const e of FIXED_ENTRIES) {
    if (shown.length >= PALETTE_LIMIT) return shown;
    if (!q || e.haystack.includes(q)) shown.push(e);
  }
  for (const scope of resultScopes) {
    const list = results[scope];
    const texts = q ? textsOf(list) : [];
    for (let i = 0; i < list.length; i++) {
      if (shown.length >= PALETTE_LIMIT) return shown;
      if (!q || resultText(scope, list, texts, i).includes(q)) shown.push(resultEntry(scope, list[i], i));
    }
  }
  return shown;
}

/**
 * Works out the search texts of every held result while the page is idle,
 * between frames, so that a query that matches little does not have to.
 * Answers the function that stops it.
 */
function prepareTexts(results: AppState['results']): () => void {
  let cancel: (() => void) | null = null;
  let scope = 0;
  let i = 0;
  const slice = (idle: IdleTime) => {
    while (scope < resultScopes.length) {
      const key = resultScopes[scope];
      const list = results[key];
      const texts = textsOf(list);
      for (; i < list.length; i++) {
        resultText(key, list, texts, i);
        if ((i & 63) === 0 && idle.timeRemaining() < 1) {
          i++;
          cancel = whenIdle(slice);
          return;
        }
      }
      scope++;
      i = 0;
    }
    cancel = null;
  };
  cancel = whenIdle(slice);
  return () => cancel?.();
}

export function CommandPalette({ open, onClose }: { open: boolean; onClose: () => void }) {
  const app = useApp();
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const shown = useMemo(() => (open ? findEntries(app.results, query) : []), [open, app.results, query]);
  useEffect(() => (open ? prepareTexts(app.results) : undefined), [open, app.results]);
  // Only the rows in view are drawn.
  const rows = useVirtualizer({
    count: shown.length,
    getScrollElement: () => list.current,
    estimateSize: (i) => (shown[i]?.sub ? ROW_WITH_SUB : ROW),
    overscan: 4,
    // A list box that has no layout (yet, or at all) draws every row.
    observeElementRect: (instance, cb) =>
      observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : { width: rect.width, height: PALETTE_LIMIT * ROW_WITH_SUB })),
  });

  useEffect(() => {
    if (open) {
      setQuery('');
      setActive(0);
    }
  }, [open]);
  useDialogFocus(open, box, input);
  // The highlighted row stays in view as it moves and when the list changes.
  // The first row of a list at its top is in view: scrolling there would only
  // make the browser lay the new rows out once more before the frame.
  useEffect(() => {
    if (!open || active >= shown.length || (active === 0 && !rows.scrollOffset)) return;
    rows.scrollToIndex(active, { align: 'auto' });
  }, [open, active, shown, rows]);

  if (!open) return null;

  const run = (e: PaletteEntry | undefined) => {
    if (!e) return;
    onClose();
    e.open(app);
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setActive((i) => Math.min(i + 1, Math.max(0, shown.length - 1)));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setActive((i) => Math.max(i - 1, 0));
    } else if (e.key === 'Enter') {
      // An input method that is composing owns Enter: it commits the text.
      if (e.nativeEvent.isComposing || e.keyCode === 229) return;
      e.preventDefault();
      run(shown[active]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  };

  return (
    <Overlay>
      <div className="modal show cmdpal-mask" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
        <div className="cmdpal" role="dialog" aria-modal="true" aria-label="搜索" ref={box}>
          <div className="cmdpal-input">
            <Icon name="search" size={16} />
            <input
              ref={input}
              value={query}
              placeholder="搜索扫描结果 / 设置项 / Pro 洞察 / 页面…"
              aria-label="搜索"
              onChange={(e) => {
                setQuery(e.target.value);
                setActive(0);
              }}
              onKeyDown={onKey}
            />
            <kbd>Esc</kbd>
          </div>
          <div className="cmdpal-list" ref={list} role="listbox" aria-label="搜索结果">
            {shown.length === 0 ? (
              <div className="cmdpal-empty">没有匹配项。扫描结果来自本轮真实扫描缓存，可先运行一次扫描再搜索。</div>
            ) : (
              <div className="cmdpal-rows" style={{ height: rows.getTotalSize() }}>
                {rows.getVirtualItems().map((v) => {
                  const e = shown[v.index];
                  const i = v.index;
                  return (
                    <div
                      key={v.key}
                      role="option"
                      aria-selected={i === active}
                      aria-posinset={i + 1}
                      aria-setsize={shown.length}
                      className={`cmdpal-item${e.sub ? ' two' : ''}${i === active ? ' on' : ''}`}
                      style={{ top: v.start }}
                      onMouseEnter={() => setActive(i)}
                      onClick={() => run(e)}
                    >
                      <span className="cmdpal-ic">
                        <Icon name={e.icon} size={15} />
                      </span>
                      <span className="cmdpal-text">
                        <ShownText className="cmdpal-label" text={e.label} />
                        {e.sub && <ShownText className="cmdpal-sub" text={e.sub} />}
                      </span>
                      <span className="cmdpal-group">{e.group}</span>
                    </div>
                  );
                })}
              </div>
            )}
          </div>
          <div className="cmdpal-foot">↑↓ 选择 · Enter 打开/执行 · Esc 关闭 · 扫描结果来自本轮真实扫描缓存</div>
        </div>
      </div>
    </Overlay>
  );
}
