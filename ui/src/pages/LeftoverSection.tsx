// The uninstall page's second section: what the applications scan found that
// belongs to no installed application (data, caches and preferences of removed
// applications, bundles left in the Trash or in Downloads), chosen and cleaned
// through the safety preview and the clean job like the clean page's items.

import { useEffect, useMemo, useRef, useState } from 'react';

import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { RecommendBadge, TickBox } from '../components/widgets';
import { countRisk, flip, formatBytes, tildePath, visibleText } from '../lib/format';
import { bringIntoView } from '../lib/scroll';
import { useApp } from '../state/AppProvider';
import { useDeleteStrategy } from '../state/useDeleteStrategy';
import type { ScanItem } from '../types';
import { itemFailure } from './CleanPage';
import { handOver, keptAfterPreview, requestOf, sizeSum } from './cleanFlow';

const LEFTOVER_CATEGORIES = new Set(['App残留', 'App残留缓存', 'App残留配置']);
const BUNDLE_PREFIXES = ['废纸篓残留-', '下载残留-'];
/** The categories the scan gives an application's own items, after its name. */
const APP_SUFFIXES = [' (卸载)', ' 数据', ' 缓存', ''];

/** Whether the scan wrote `category` for a leftover or a stray bundle. */
export function isLeftoverCategory(category: string): boolean {
  return LEFTOVER_CATEGORIES.has(category) || BUNDLE_PREFIXES.some((p) => category.startsWith(p));
}

/** Whether `category` is that of one of the applications named in `names`. */
function ownedBy(category: string, names: ReadonlySet<string>): boolean {
  return APP_SUFFIXES.some((s) => category.endsWith(s) && names.has(category.slice(0, category.length - s.length)));
}

/** The items of the applications scan that belong to none of the applications named in `names`. */
export function leftoverItems(items: readonly ScanItem[], names: ReadonlySet<string>): ScanItem[] {
  return items.filter((it) => {
    const category = String(it.category ?? '');
    return isLeftoverCategory(category) && !ownedBy(category, names);
  });
}

// A request to bring the section into view, from outside the page (the palette).
let focusPending = false;
let onFocusRequest: (() => void) | null = null;

/** Scrolls the section into view, now or when the page next shows it. */
export function requestLeftoverFocus() {
  if (onFocusRequest) onFocusRequest();
  else focusPending = true;
}

/** `names`: the installed applications listed above; `settled`: that list has loaded. */
export function LeftoverSection({ names, settled }: { names: ReadonlySet<string>; settled: boolean }) {
  const app = useApp();
  const { results, ready, runningScopes, toast } = app;
  const strategy = useDeleteStrategy();
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [busy, setBusy] = useState(false);
  const box = useRef<HTMLElement>(null);

  // A request waits until the inventory above has loaded, so that the section stays where it was brought.
  useEffect(() => {
    if (!settled) return;
    const show = () => box.current && bringIntoView(box.current);
    onFocusRequest = show;
    if (focusPending) {
      focusPending = false;
      show();
    }
    return () => {
      if (onFocusRequest === show) onFocusRequest = null;
    };
  }, [settled]);

  const items = useMemo(() => leftoverItems(results.apps, names), [results.apps, names]);
  const chosen = items.filter((it) => it.deletable && selected.has(it.path));
  const total = sizeSum(items);
  const scanning = runningScopes.includes('apps');

  const clean = async () => {
    if (chosen.length === 0) return;
    setBusy(true);
    const kept = await keptAfterPreview(chosen.map(requestOf), toast, { none: '所选残留均未通过安全检查，未执行删除', unit: '项' });
    setBusy(false);
    if (!kept) return;
    const paths = kept.flatMap((r) => [r.path, ...r.batch_paths]);
    const risky = countRisk(kept).riskN > 0;
    app.confirm({
      title: `清理选中的 ${kept.length} 项残留？`,
      sub:
        strategy === 'trash'
          ? '全部移入废纸篓（可恢复，清空后才释放空间）。'
          : risky
            ? '默认移入废纸篓（可恢复）；取消勾选则永久删除，不可恢复。'
            : '永久删除，不可恢复。',
      warn: '这些是已卸载应用留下的数据、缓存与安装包；操作会先经过安全闸门，受保护的项目会被拦截。',
      tone: risky ? 'danger' : 'neutral',
      items: paths,
      confirmText: `清理 ${formatBytes(sizeSum(kept))}`,
      confirmToggle:
        strategy === 'trash'
          ? undefined
          : { label: `本次把 ${kept.length} 项移入废纸篓（更稳妥、可恢复）`, defaultOn: risky },
      onConfirm: (toggle) =>
        handOver(app, kept, Boolean(toggle), {
          queued: (n) => `已加入清理队列（${n} 个路径），后台清理中；空间在完成后释放`,
          failPrefix: '清理失败：',
          setBusy,
          onQueued: () => {
            app.removePaths('apps', kept.map((r) => r.path));
            setSelected(new Set());
          },
        }),
    });
  };

  return (
    <section className="leftovers" ref={box} aria-label="已卸载应用的残留">
      <div className="leftovers-head">
        <h3>已卸载应用的残留</h3>
        {items.length > 0 && (
          <span className="leftovers-sum">
            {items.length} 项 · {formatBytes(total)}
          </span>
        )}
        <span className="grow" />
        {items.length > 0 && (
          <button type="button" className="btn-primary danger" disabled={chosen.length === 0 || busy} onClick={clean}>
            <Icon name="trash" size={14} />{' '}
            {busy ? '正在清理…' : chosen.length > 0 ? `清理选中 ${formatBytes(sizeSum(chosen))}` : '清理选中'}
          </button>
        )}
      </div>
      {items.length === 0 ? (
        <div className="leftovers-note">
          {scanning ? (
            '正在扫描…'
          ) : ready.apps ? (
            '未发现已卸载应用的残留'
          ) : (
            <>
              扫描后在此列出已卸载应用留下的数据、缓存，以及废纸篓与下载文件夹中的安装包{' '}
              <button type="button" className="btn-secondary" onClick={() => app.startScan('apps')}>
                扫描残留
              </button>
            </>
          )}
        </div>
      ) : (
        <div className="leftover-list cat-items">
          {items.map((it) => {
            const failed = itemFailure(it, app.cleanFailures);
            return (
              <div key={`${it.path}\u0000${it.category}`} className={`dup-file leftover${it.deletable ? '' : ' faded'}`}>
                <TickBox
                  checked={it.deletable && selected.has(it.path)}
                  disabled={!it.deletable}
                  onToggle={() => setSelected((s) => flip(s, it.path))}
                  label={tildePath(it.path)}
                />
                <RecommendBadge r={it.deletable ? String(it.recommend) : 'Protected'} />
                <span className="fp" title={visibleText(it.path)}>
                  <ShownText text={tildePath(it.path)} middle />
                </span>
                <ShownText className="leftover-cat" text={it.category} />
                {!it.deletable && <ShownText className="item-reason" text={it.undeletable_reason || '受保护'} />}
                <span className="sz">{formatBytes(it.size_bytes)}</span>
                {failed && (
                  <span className="item-fail">
                    未能删除：
                    <ShownText text={failed} />
                  </span>
                )}
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
