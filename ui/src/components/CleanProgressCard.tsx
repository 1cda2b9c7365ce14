import { useEffect, useRef } from 'react';

import { tildePath, visibleText } from '../lib/format';
import { useApp, useCleanFeed } from '../state/AppProvider';
import { ShownText } from './ShownText';

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The floating card of a running clean job. */
export function CleanProgressCard() {
  const { cleaning } = useApp();
  const { progress, logs, allTrash } = useCleanFeed();
  const box = useRef<HTMLDivElement>(null);
  const last = logs.slice(-8);

  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [logs]);

  if (!cleaning) return null;
  const total = n(progress?.total);
  const pct = Math.round(n(progress?.pct));
  const deleted = n(progress?.deleted);
  const path = progress?.path ?? '';
  return (
    <div className="cleancard" role="status" aria-label="后台清理中，可继续使用…">
      <div className="cc-head">
        <span className="cc-spin" aria-hidden="true" />
        <div className="cc-titles">
          <div className="cc-title">后台清理中，可继续使用…</div>
          <div className="cc-sub">{total > 0 ? `已处理 ${n(progress?.done)} / ${total} 个路径` : '正在开始删除…'}</div>
        </div>
        <span className="cc-pct">{pct}%</span>
      </div>
      <div className="cc-track">
        <div className="fill" style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
      </div>
      <div className="cc-counts">
        <span className="cc-deleted">{allTrash ? `已移入废纸篓 ${deleted}` : `已删除 ${deleted}`}</span>
        <span className="cc-intercepted">已安全拦截 {n(progress?.intercepted)}</span>
        {n(progress?.failed) > 0 && <span className="cc-failed">删除失败 {n(progress?.failed)}</span>}
        {n(progress?.skipped) > 0 && <span className="cc-skipped">跳过 {n(progress?.skipped)}</span>}
      </div>
      {path && (
        <div className="cc-path" title={visibleText(path)}>
          <ShownText text={tildePath(path)} middle />
        </div>
      )}
      <div className="cc-log" ref={box}>
        {last.length === 0 ? (
          <div className="cc-wait">等待删除引擎回传进度…</div>
        ) : (
          last.map((l, i) => (
            <div key={logs.length - last.length + i} className="cc-line">
              <span className="cc-mark">{l.info ? '·' : l.ok ? '✓' : '!'}</span> <ShownText text={l.line} />
            </div>
          ))
        )}
      </div>
      <div className="cc-foot">
        {allTrash ? '文件会先移入废纸篓，误删可恢复；请勿退出应用。' : '未勾选移入废纸篓的项目会被永久删除；请勿退出应用。'}
      </div>
    </div>
  );
}
