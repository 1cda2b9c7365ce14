// Long lists render only the rows in view (and a few around them). The page's
// scrolling element is the layout's `.content`; a list sits somewhere inside
// it, below the page's head, so the rows are placed from the list's own top.
// Rows may change height (a duplicate group opens); each row is measured.

import { measureElement, observeElementRect, useVirtualizer } from '@tanstack/react-virtual';
import { type ReactNode, type RefObject, useLayoutEffect, useRef, useState } from 'react';

const fallbackHeight = () => (typeof window !== 'undefined' && window.innerHeight > 0 ? window.innerHeight : 800);

export function useVirtualRows(count: number, opts: { estimate: number; key: (index: number) => string; overscan?: number }) {
  const listRef = useRef<HTMLDivElement | null>(null);
  const [scrollEl, setScrollEl] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const measure = () => {
    const list = listRef.current;
    if (!list) return;
    const el = list.closest<HTMLElement>('.content') ?? (document.scrollingElement as HTMLElement | null);
    if (!el) return;
    setScrollEl(el);
    setMargin(Math.max(0, Math.round(list.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop)));
  };
  const measureRef = useRef(measure);
  measureRef.current = measure;
  // After every render: what is above the list (banners, filters) may have moved it.
  useLayoutEffect(measure);
  // And whenever the page changes size without this list rendering (a card
  // above it opens).
  useLayoutEffect(() => {
    const page = listRef.current?.closest('.content')?.firstElementChild;
    if (!page || typeof ResizeObserver !== 'function') return undefined;
    const ro = new ResizeObserver(() => measureRef.current());
    ro.observe(page);
    return () => ro.disconnect();
  }, []);
  const v = useVirtualizer<HTMLElement, HTMLDivElement>({
    count,
    getScrollElement: () => scrollEl,
    estimateSize: () => opts.estimate,
    overscan: opts.overscan ?? 6,
    scrollMargin: margin,
    getItemKey: opts.key,
    // Where nothing is laid out (a page test), the window's height and the
    // estimate stand in for the sizes.
    observeElementRect: (instance, cb) =>
      observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : { width: rect.width, height: fallbackHeight() })),
    measureElement: (el, entry, instance) => measureElement(el, entry, instance) || opts.estimate,
  });
  return { listRef, v };
}

/** The list's box and its rows in view; `row(index)` draws one row. */
export function VirtualRows({
  rows,
  className,
  row,
}: {
  rows: ReturnType<typeof useVirtualRows>;
  className: string;
  row: (index: number) => ReactNode;
}) {
  const { listRef, v } = rows;
  const top = v.options.scrollMargin;
  return (
    <div ref={listRef} className={`vlist ${className}`} style={{ height: v.getTotalSize() }}>
      {v.getVirtualItems().map((r) => (
        <div
          key={r.key}
          data-index={r.index}
          ref={v.measureElement}
          className="vrow"
          style={{ transform: `translateY(${r.start - top}px)` }}
        >
          {row(r.index)}
        </div>
      ))}
    </div>
  );
}

/**
 * How many columns a grid of `repeat(auto-fill, minmax(min, 1fr))` with
 * `gap` shows in the element's width; `fallback` where nothing is laid out.
 */
export function useGridColumns(ref: RefObject<HTMLElement | null>, min: number, gap: number, fallback = 4): number {
  const [cols, setCols] = useState(fallback);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const measure = () => {
      const w = el.getBoundingClientRect().width;
      setCols(w > 0 ? Math.max(1, Math.floor((w + gap) / (min + gap))) : fallback);
    };
    measure();
    if (typeof ResizeObserver !== 'function') return undefined;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref, min, gap, fallback]);
  return cols;
}
