// A read-only browser inside an opened folder row of the analysis page: a
// folder's children with their sizes, and a trail back to the root.

import { useEffect, useRef, useState } from 'react';

import { api } from '../api';
import { ShownText } from '../components/ShownText';
import { errorText, formatBytes, lastName, tildePath, visibleText } from '../lib/format';
import type { ScanItem } from '../types';

export function FolderDrillDown({ rootPath }: { rootPath: string }) {
  const [trail, setTrail] = useState<string[]>([rootPath]);
  const [cache, setCache] = useState<ReadonlyMap<string, ScanItem[]>>(() => new Map());
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  // Folders whose request is in flight: never asked twice at the same time.
  const asked = useRef(new Set<string>());
  const shown = trail[trail.length - 1];
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // The error belongs to the folder shown.
  useEffect(() => setError(''), [shown]);

  useEffect(() => {
    if (cache.has(shown)) {
      setLoading(false);
      return;
    }
    if (asked.current.has(shown)) {
      setLoading(true);
      return;
    }
    const folder = shown;
    asked.current.add(folder);
    setLoading(true);
    setError('');
    api.analyzeDirectory(folder).then(
      (list) => {
        asked.current.delete(folder);
        if (!live.current || shownRef.current !== folder) return;
        setCache((m) => new Map(m).set(folder, Array.isArray(list) ? list : []));
        setLoading(false);
      },
      (e) => {
        asked.current.delete(folder);
        if (!live.current || shownRef.current !== folder) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
  }, [shown, cache]);

  const children = cache.get(shown);
  return (
    <div className="drill">
      <div className="drill-trail">
        {trail.map((p, i) => {
          const short = tildePath(p);
          return (
            <button
              type="button"
              key={`${i}:${p}`}
              className="drill-crumb"
              title={visibleText(short)}
              onClick={() => setTrail(trail.slice(0, i + 1))}
            >
              {i === 0 ? '~' : <ShownText text={lastName(short)} />}
              {i < trail.length - 1 ? ' ›' : ''}
            </button>
          );
        })}
      </div>
      <div className="drill-note">下级占用为只读分析，删除请回到顶层列表</div>
      {loading && <div className="drill-state">正在统计下级占用…</div>}
      {error && (
        <div className="drill-state drill-err">
          无法读取：
          <ShownText text={error} />
        </div>
      )}
      {!loading && children && children.length === 0 && <div className="drill-state">该目录没有可展示的子项</div>}
      {children?.map((c, i) => {
        const short = tildePath(c.path);
        const name = <ShownText text={lastName(short)} />;
        const title = visibleText(short);
        const folder = c.category === '目录';
        return folder ? (
          <button type="button" key={`${i}:${c.path}`} className="drill-line dir" title={title} onClick={() => setTrail([...trail, c.path])}>
            <span className="drill-mark">›</span>
            <span className="drill-name">{name}</span>
            <span className="sz">{formatBytes(c.size_bytes)}</span>
          </button>
        ) : (
          <div key={`${i}:${c.path}`} className="drill-line" title={title}>
            <span className="drill-mark">·</span>
            <span className="drill-name">{name}</span>
            <span className="sz">{formatBytes(c.size_bytes)}</span>
          </div>
        );
      })}
    </div>
  );
}
