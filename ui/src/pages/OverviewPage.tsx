// The start page: the start-up disk's use, the reclaimable space of the cache
// list by category, what is protected, the safety promises and a summary of
// the four result scopes.

import { useEffect, useMemo, useRef, useState } from 'react';

import { api } from '../api';
import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { activateKeys as activate } from '../components/widgets';
import type { PageKey, ResultScope } from '../lib/constants';
import { errorText, formatBytes, groupByCategory, isSafeLevel, partialSegmentNames, visibleText } from '../lib/format';
import { sizeSum } from '../lib/nesting';
import { type AppState, useApp } from '../state/AppProvider';
import type { DiskInfoDto, ScanItem } from '../types';

/** Focus and visibility refreshes come at most this often. */
export const FOCUS_REFRESH_MS = 2000;

const RING_R = 58;
const RING_C = 2 * Math.PI * RING_R;

interface OverviewCard {
  scope: ResultScope;
  page: PageKey;
  label: string;
  icon: string;
  bg: string;
  fg: string;
  tip: string;
  readyText: (n: number) => string;
}

export const overviewCards: readonly OverviewCard[] = [
  {
    scope: 'all',
    page: 'clean',
    label: '缓存与应用数据',
    icon: 'clean',
    bg: 'var(--brand-50)',
    fg: 'var(--brand)',
    tip: '开发者/浏览器缓存、应用缓存与应用数据等垃圾；右侧为默认可安全回收的空间',
    readyText: () => '',
  },
  {
    scope: 'large',
    page: 'analysis',
    label: '磁盘大文件',
    icon: 'analysis',
    bg: 'var(--cache-50)',
    fg: 'var(--cache)',
    tip: '单个 ≥100MB 的超大文件（视频 / 镜像 / 压缩包 / AI 模型等）总大小；进磁盘分析可切换看大目录占用',
    readyText: (n) => `${n} 个大文件`,
  },
  {
    scope: 'dup',
    page: 'dup',
    label: '重复文件',
    icon: 'dup',
    bg: 'var(--safe-50)',
    fg: 'var(--safe)',
    tip: '内容完全相同的文件分组，每组保留一份、删除多余副本；右侧为可释放空间',
    readyText: (n) => `${n} 组重复`,
  },
  {
    scope: 'apps',
    page: 'uninstall',
    label: '已安装应用',
    icon: 'uninstall',
    bg: 'var(--caution-50)',
    fg: 'var(--caution)',
    tip: '本机已安装的应用及其残留；右侧为占用空间，卸载优先走官方卸载器',
    readyText: (n) => `${n} 个应用`,
  },
];

export const reclaimIcons: Record<string, string> = {
  浏览器缓存: 'folder',
  系统日志: 'doc',
  安装包: 'file',
  Docker: 'container',
  Conda缓存: 'cpu',
};

export const safetyPoints: readonly [string, string, string][] = [
  ['危险路径拦截', '系统关键目录永不被删', 'var(--safe)'],
  ['废纸篓优先', '误删可从废纸篓恢复', 'var(--cache)'],
  ['M-2 恢复清单', '每次删除记录可回溯', 'var(--brand)'],
  ['官方卸载器', '应用卸载优先走原生流程', 'var(--caution)'],
];

/**
 * The installed applications among the items of the applications scan: one
 * "{name} (卸载)" item per ordinary application, or one locked record for a
 * protected one. Their data and caches, the bundles left in the Trash or in
 * Downloads and the leftovers of removed applications are not applications.
 */
export function installedAppCount(items: readonly ScanItem[]): number {
  let n = 0;
  for (const it of items) {
    const category = String(it.category ?? '');
    if (category.endsWith(' (卸载)') || (!it.deletable && String(it.undeletable_reason ?? '').startsWith('protection_'))) n++;
  }
  return n;
}

/** What the overview derives from the cache list. */
export function cacheSummary(items: readonly ScanItem[]) {
  const deletable = items.filter((it) => it.deletable);
  return {
    reclaim: groupByCategory(deletable, items).slice(0, 4),
    protectedGroups: groupByCategory(items.filter((it) => !it.deletable), items).slice(0, 4),
    // A safe item inside another counts once.
    safeBytes: sizeSum(deletable.filter((it) => isSafeLevel(it.recommend)), items),
    safeCount: items.filter((it) => it.recommend === 'Safe').length,
  };
}

function useDiskInfo(cleanNonce: number, toast: AppState['toast']) {
  const [disk, setDisk] = useState<DiskInfoDto | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    api.diskInfo().then(
      (d) => live.current && setDisk(d),
      (e) => live.current && toast('warn', `读取磁盘信息失败：${errorText(e)}`),
    );
  }, [cleanNonce, toast]);

  useEffect(() => {
    let last = 0;
    const refresh = () => {
      const now = Date.now();
      if (last !== 0 && now - last < FOCUS_REFRESH_MS) return;
      last = now;
      api.diskInfo().then(
        (d) => live.current && setDisk(d),
        () => {},
      );
    };
    window.addEventListener('focus', refresh);
    document.addEventListener('visibilitychange', refresh);
    return () => {
      window.removeEventListener('focus', refresh);
      document.removeEventListener('visibilitychange', refresh);
    };
  }, []);
  return disk;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function OverviewPage() {
  const app = useApp();
  const {
    results, unlisted, ready, partialScopes, partialSegments, scanning, fullRunning, runningScopes, singleScope,
    cleanNonce, sessionTrashBytes, cleaning, gcRunning, setPage, focusClean, startFullScan, toast,
  } = app;
  const disk = useDiskInfo(cleanNonce, toast);
  const summary = useMemo(() => cacheSummary(results.all), [results.all]);
  const appCount = useMemo(() => installedAppCount(results.apps), [results.apps]);
  // The figures of the other rows, once per list: the large files alone (not
  // the top folders), with what the finders found beyond their lists.
  const figures = useMemo(
    () => ({
      large: sizeSum(results.large.filter((it) => it.category !== '目录'), results.large) + (unlisted.large?.bytes ?? 0),
      dup: sizeSum(results.dup, results.dup) + (unlisted.dup?.bytes ?? 0),
      apps: sizeSum(results.apps, results.apps),
    }),
    [results.large, results.dup, results.apps, unlisted],
  );

  const used = num(disk?.used_bytes);
  const free = num(disk?.free_bytes);
  const usage = Math.min(100, Math.max(0, num(disk?.usage_pct)));
  const partialNames = partialSegmentNames(partialSegments.all);

  const revealTrash = () => api.revealTrash().catch((e) => toast('warn', `打开废纸篓失败：${errorText(e)}`));

  const tile = (g: { name: string; size: number; count: number }, prot: boolean) => {
    const open = () => focusClean(g.name);
    return (
      <div
        key={g.name}
        role="button"
        tabIndex={0}
        className={`reclaim-item${prot ? ' prot' : ''}`}
        title={visibleText(prot ? `查看「${g.name}」的占用与处理方式` : `查看「${g.name}」的占用明细`)}
        onClick={open}
        onKeyDown={activate(open)}
      >
        <div className="rt">
          {prot ? <Icon name="lock" size={14} /> : <Icon name={reclaimIcons[g.name] ?? 'folder'} size={15} />}
          <ShownText className="rn" text={g.name} />
          <span className="reclaim-go">
            <Icon name="chev" size={14} />
          </span>
        </div>
        <div className="rs">{formatBytes(g.size)}</div>
        <div className="rv">
          <span className="badge ghost">{g.count} 项</span>
          <span className="reclaim-detail-hint">{prot ? '受保护 · 点击查看' : '点击查看占用明细'}</span>
        </div>
      </div>
    );
  };

  const row = (c: OverviewCard) => {
    const list = c.scope === 'large' ? results.large.filter((it) => it.category !== '目录') : results[c.scope];
    const isReady = ready[c.scope];
    const running = fullRunning ? runningScopes.includes(c.scope) : scanning && singleScope === c.scope;
    const waiting = fullRunning && !isReady && !running;
    const line = isReady
      ? c.scope === 'all'
        ? `${results.all.length} 项 · ${summary.safeCount} 项可安全清理`
        : c.readyText(c.scope === 'apps' ? appCount : list.length + (unlisted[c.scope]?.count ?? 0))
      : running
        ? '正在扫描…'
        : waiting
          ? '等待扫描'
          : '尚未扫描';
    const figure = c.scope === 'all' ? summary.safeBytes : figures[c.scope];
    const open = () => setPage(c.page);
    return (
      <div
        key={c.scope}
        role="button"
        tabIndex={0}
        className="row-item link"
        title={visibleText(c.tip)}
        onClick={open}
        onKeyDown={activate(open)}
      >
        <span className="ic" style={{ background: c.bg, color: c.fg }}>
          <Icon name={c.icon} size={15} />
        </span>
        <span className="grow">
          <span className="rn-label">{c.label}</span>
          <span className="rn-line">{line}</span>
        </span>
        {isReady ? (
          <span className={`rn-fig${c.scope === 'all' ? ' brand' : ''}`}>{formatBytes(figure)}</span>
        ) : (
          <span className="rn-fig dim">—</span>
        )}
        <span className="chev">
          <Icon name="chev" size={14} />
        </span>
      </div>
    );
  };

  return (
    <div className="overview">
      <div className="hero">
        <div className="hero-left">
          <div className="card diskcard">
            <div className="ring">
              <svg width="150" height="150" viewBox="0 0 150 150" aria-hidden="true">
                <defs>
                  <linearGradient id="diskGrad" x1="0" y1="0" x2="1" y2="1">
                    <stop className="g0" offset="0%" />
                    <stop className="g1" offset="100%" />
                  </linearGradient>
                </defs>
                <circle className="ring-track" cx="75" cy="75" r={RING_R} fill="none" strokeWidth="13" />
                <circle
                  className="ring-arc"
                  cx="75"
                  cy="75"
                  r={RING_R}
                  fill="none"
                  stroke="url(#diskGrad)"
                  strokeWidth="13"
                  strokeLinecap="round"
                  strokeDasharray={RING_C}
                  strokeDashoffset={RING_C * (1 - usage / 100)}
                  transform="rotate(-90 75 75)"
                />
              </svg>
              <div className="ring-center">
                <div className="num">{Math.round(usage)}%</div>
                <div className="lab">磁盘已用</div>
              </div>
            </div>
            <div className="disk-info">
              <div className="disk-line">
                启动磁盘 · Macintosh HD
                {cleaning ? (
                  <span className="disk-state">清理中，完成后更新</span>
                ) : gcRunning ? (
                  <span className="disk-state">收尾中…</span>
                ) : null}
                {!cleaning && sessionTrashBytes > 0 && (
                  <button type="button" className="trash-icon" aria-label="在访达中打开废纸篓" title="在访达中打开废纸篓" onClick={revealTrash}>
                    <Icon name="trash" size={13} />
                  </button>
                )}
              </div>
              <div className="big">{formatBytes(used)}</div>
              <div className="bar">
                <div className="fill" style={{ width: `${usage}%` }} />
              </div>
              <div className="disk-legend">
                <span>
                  <i className="dot" style={{ background: 'var(--brand)' }} />
                  已用 {formatBytes(used)}
                </span>
                <span>
                  <i className="dot" style={{ background: 'var(--line-2)' }} />
                  可用 {formatBytes(free)}
                </span>
                <span>
                  <i className="dot" style={{ background: 'var(--safe)' }} />
                  可清理 {ready.all ? formatBytes(summary.safeBytes) : '—'}
                </span>
              </div>
            </div>
          </div>

          <section className="reclaim">
            <div className="section-head">
              <div>
                <h3>可回收空间（按类别）</h3>
                {ready.all && partialScopes.all && (
                  <div className="partial-note">
                    ⚠{' '}
                    <ShownText
                      text={
                        partialNames.length
                          ? `本轮未扫完：${partialNames.join('、')}，可回收体积可能偏小。`
                          : '本轮有部分目录未扫完，可回收体积可能偏小。'
                      }
                    />
                    <button type="button" className="link-btn" onClick={() => setPage('clean')}>
                      去补齐
                    </button>
                  </div>
                )}
              </div>
              <button type="button" className="btn-secondary compact" onClick={startFullScan}>
                <Icon name="refresh" size={13} /> {ready.all ? '重新扫描' : '开始扫描'}
              </button>
            </div>
            {summary.reclaim.length === 0 ? (
              <div className="card empty">
                {scanning ? (
                  '正在全盘体检…可切换到其它页面，缓存模块完成后这里会自动呈现'
                ) : ready.all ? (
                  '暂未发现可清理项'
                ) : (
                  <>
                    <div>尚未扫描，点击开始一次全盘体检（只读扫描，不会删除任何文件）</div>
                    <button type="button" className="btn-primary" onClick={startFullScan}>
                      <Icon name="zap" size={14} /> 开始扫描
                    </button>
                  </>
                )}
              </div>
            ) : (
              <div className="reclaim-grid">{summary.reclaim.map((g) => tile(g, false))}</div>
            )}
            {ready.all && summary.protectedGroups.length > 0 && (
              <div className="protected-usage">
                <div className="pu-head">
                  <Icon name="lock" size={14} />
                  <div>
                    <div className="pu-title">受保护 · 占用分析（只读）</div>
                    <div className="pu-sub">这些数据 quorsel 不会删除、也不计入可清理，点击查看占用与自行处理方式</div>
                  </div>
                </div>
                <div className="reclaim-grid">{summary.protectedGroups.map((g) => tile(g, true))}</div>
              </div>
            )}
          </section>
        </div>

        <div className="hero-right">
          <div className="card status-card">
            <h3>安全保护</h3>
            {safetyPoints.map(([title, line, dot]) => (
              <div key={title} className="status-item">
                <i className="dot" style={{ background: dot }} />
                <div className="grow">
                  <b>{title}</b>
                  <div className="status-line">{line}</div>
                </div>
                <span className="status-shield">
                  <Icon name="shield" size={15} />
                </span>
              </div>
            ))}
          </div>
          <div className="card recent">
            <div className="recent-head">
              <h3>本次扫描摘要</h3>
              {Object.values(ready).some(Boolean) && <span className="recent-hint">点击查看明细</span>}
            </div>
            {overviewCards.map(row)}
          </div>
        </div>
      </div>
    </div>
  );
}
