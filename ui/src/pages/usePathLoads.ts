import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { errorText } from '../lib/format';

export interface PathLoads<T> {
  /** Paths whose detail is shown. */
  open: ReadonlySet<string>;
  /** Answers by path; they stay for the whole visit. */
  data: ReadonlyMap<string, T>;
  /** The error of the last failed load, by path. */
  errors: ReadonlyMap<string, string>;
  /** The path whose load started last, until any load ends. */
  loading: string | null;
  /** Opens or closes a path's detail, loading it when nothing is stored. */
  toggle(path: string): void;
  /** Opens a path's detail (never closes it), loading it when nothing is stored. */
  show(path: string): void;
}

/**
 * Details that open under rows and are loaded once per path: one loading
 * marker for all of them, answers kept by path, a failed load asked again
 * when the detail is opened anew. The callbacks are stable.
 */
export function usePathLoads<T>(fetch: (path: string) => Promise<T>): PathLoads<T> {
  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set());
  const [data, setData] = useState<ReadonlyMap<string, T>>(() => new Map());
  const [errors, setErrors] = useState<ReadonlyMap<string, string>>(() => new Map());
  const [loading, setLoading] = useState<string | null>(null);
  const now = useRef({ open, data, loading });
  now.current = { open, data, loading };
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback((path: string) => {
    if (now.current.data.has(path) || now.current.loading === path) return;
    now.current.loading = path;
    setLoading(path);
    fetchRef.current(path).then(
      (v) => {
        if (!live.current) return;
        setData((m) => new Map(m).set(path, v));
        setErrors((m) => {
          if (!m.has(path)) return m;
          const next = new Map(m);
          next.delete(path);
          return next;
        });
      },
      (e) => live.current && setErrors((m) => new Map(m).set(path, errorText(e))),
    ).finally(() => {
      if (!live.current) return;
      now.current.loading = null;
      setLoading(null);
    });
  }, []);

  const show = useCallback(
    (path: string) => {
      if (!now.current.open.has(path)) {
        const next = new Set(now.current.open).add(path);
        now.current.open = next;
        setOpen(next);
      }
      load(path);
    },
    [load],
  );

  const toggle = useCallback(
    (path: string) => {
      if (!now.current.open.has(path)) {
        show(path);
        return;
      }
      const next = new Set(now.current.open);
      next.delete(path);
      now.current.open = next;
      setOpen(next);
    },
    [show],
  );

  return useMemo(() => ({ open, data, errors, loading, toggle, show }), [open, data, errors, loading, toggle, show]);
}
