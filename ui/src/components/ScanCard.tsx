import { useEffect, useState } from 'react';

import { fullScanScopes, scopeLabels } from '../lib/constants';
import { clockText, visibleText } from '../lib/format';
import { useApp } from '../state/AppProvider';
import { Icon } from './Icon';
import { ShownText } from './ShownText';

/** Whole seconds since `running` became true, refreshed every 500 ms. */
function useElapsed(running: boolean): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    if (!running) return;
    const start = Date.now();
    setSeconds(0);
    const t = setInterval(() => setSeconds(Math.floor((Date.now() - start) / 1000)), 500);
    return () => clearInterval(t);
  }, [running]);
  return seconds;
}

export function ScanCard() {
  const { scanning, scanPct, scanLabel, fullRunning, singleScope, ready, runningScopes } = useApp();
  const elapsed = useElapsed(scanning);
  const pct = Math.min(100, Math.max(0, Math.round(scanPct) || 0));
  const title = fullRunning ? '全盘体检中' : singleScope ? `正在重新扫描 · ${scopeLabels[singleScope]}` : '正在重新扫描';
  return (
    <>
      <div className={`scanprog${scanning ? ' show' : ''}`} aria-hidden="true">
        <div className="fill" style={{ width: `${pct}%` }} />
      </div>
      {scanning && (
        <div className="scancard" role="status" aria-label={visibleText(title)}>
          <div className="sc-head">
            <span className="sc-title">{title}</span>
            <span className="sc-pct">{pct}%</span>
          </div>
          <div className="sc-sub">只读扫描，不会删除任何文件 · 可继续浏览其它页面</div>
          <div className="sc-bar">
            <div className="fill" style={{ width: `${pct}%` }} />
          </div>
          <div className="sc-line">
            <ShownText className="sc-label" text={scanLabel || '正在准备…'} />
            <span className="sc-time">已用 {clockText(elapsed)}</span>
          </div>
          {fullRunning ? (
            <div className="sc-mods">
              {fullScanScopes.map((s) => {
                const state = ready[s] ? 'done' : runningScopes.includes(s) ? 'running' : 'wait';
                return (
                  <div key={s} className={`sc-mod ${state}`}>
                    <span>{scopeLabels[s]}</span>
                    <span className="sc-state">
                      {state === 'done' && (
                        <>
                          <Icon name="check" size={12} /> 完成
                        </>
                      )}
                      {state === 'running' && (
                        <>
                          <span className="sc-dot" /> 扫描中
                        </>
                      )}
                      {state === 'wait' && '等待'}
                    </span>
                  </div>
                );
              })}
            </div>
          ) : (
            <div className="sc-mods single">
              <ShownText text={scanLabel || '正在准备…'} />
            </div>
          )}
        </div>
      )}
    </>
  );
}
