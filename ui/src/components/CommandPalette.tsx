import { observeElementRect, useVirtualizer } from '@tanstack/react-virtual';
import { type KeyboardEvent, useEffect, useMemo, useRef, useState } from 'react';

import {
  insightCommands,
  type PageKey,
  pageIcons,
  pageKeys,
  pageTitles,
  resultScopes,
  scopePageLabels,
  scopePages,
  settingsEntries,
} from '../lib/constants';
import { formatBytes, tildePath } from '../lib/format';
import { type AppState, useApp } from '../state/AppProvider';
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

function entry(key: string, group: string, label: string, sub: string | undefined, icon: string, open: PaletteEntry['open']): PaletteEntry {
  return { key, group, label, sub, icon, open, haystack: `${label}\n${sub ?? ''}\n${group}`.toLowerCase() };
}

/** Every entry the palette can find, in order: pages, settings, insights, scan results. */
export function buildEntries(results: AppState['results']): PaletteEntry[] {
  const list: PaletteEntry[] = [];
  for (const key of pageKeys) list.push(entry(`page:${key}`, '页面', pageTitles[key], undefined, pageIcons[key], (a) => a.setPage(key)));
  for (const [label, key] of settingsEntries) list.push(entry(`set:${key}`, '设置', label, key, 'settings', (a) => a.setPage('settings')));
  for (const [cmd, label] of insightCommands) list.push(entry(`pro:${cmd}`, 'Pro 洞察', label, cmd, 'spark', (a) => a.setPage('pro')));
  for (const scope of resultScopes) {
    const page: PageKey = scopePages[scope];
    results[scope].forEach((it, i) => {
      const short = tildePath(it.path);
      const label = short.split('/').pop() || short;
      const sub = `${scopePageLabels[scope]} · ${it.category} · ${formatBytes(it.size_bytes)}`;
      list.push(
        entry(`res:${scope}:${i}`, '扫描结果', label, sub, 'file', (a) =>
          scope === 'all' ? a.focusClean(it.category) : a.setPage(page),
        ),
      );
    });
  }
  return list;
}

/** The entries a query shows: at most 40, in order. */
export function filterEntries(all: readonly PaletteEntry[], query: string): PaletteEntry[] {
  const q = query.trim().toLowerCase();
  const shown: PaletteEntry[] = [];
  for (const e of all) {
    if (shown.length >= PALETTE_LIMIT) break;
    if (!q || e.haystack.includes(q)) shown.push(e);
  }
  return shown;
}

export function CommandPalette({ open, onClose }: { open: boolean; onClose: () => void }) {
  const app = useApp();
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);

  // The entries are indexed once per opening and set of results; a keystroke only filters them.
  const all = useMemo(() => (open ? buildEntries(app.results) : []), [open, app.results]);
  const shown = useMemo(() => filterEntries(all, query), [all, query]);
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
  useEffect(() => {
    if (open && active < shown.length) rows.scrollToIndex(active, { align: 'auto' });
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
