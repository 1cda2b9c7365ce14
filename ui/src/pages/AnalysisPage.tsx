// The analysis page: the large files and the home folder's top-level folders
// of the scope large, as a donut and a list; ticked entries go to the clean
// job after the safety preview and a confirmation. Folder rows open a
// read-only drill-down.

import { memo, useCallback, useEffect, useMemo, useState } from 'react';

import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { activateKeys, EmptyState, PageHeader, RecommendBadge, TickBox } from '../components/widgets';
import { countRisk, flip, formatBytes, homeFolder, lastName, tildePath, visibleText } from '../lib/format';
import { useFirstFrameShown, whenIdle } from '../lib/idle';
import { useApp } from '../state/AppProvider';
import { useDeleteStrategy } from '../state/useDeleteStrategy';
import type { ScanItem, Unlisted } from '../types';
import { handOver, keptAfterPreview, requestOf, sizeSum } from './cleanFlow';
import { FolderDrillDown } from './FolderDrillDown';

export const chartColors = ['#2389f7', '#1aaf7c', '#ffb13b', '#14b8a6', '#087a59', '#f97316', '#9dcbb0', '#13a36c', '#c9e6d1', '#64748B'];
export const LIST_LIMIT = 40;
/**
 * The rows of the window's first screenful: the list starts about 300 px down
 * the window and a row is 38 px high.
 */
const firstRows = () =>
  Math.min(LIST_LIMIT, Math.max(4, Math.ceil(((typeof window !== 'undefined' ? window.innerHeight : 0) - 300) / 38)));
const DONUT_R = 80;
const DONUT_C = 2 * Math.PI * DONUT_R;
const DIR = '目录';
/** The names of a file an open row lists; the rest are counted. */
const NAMES_SHOWN = 10;

export type View = 'files' | 'dirs';

export interface Slice {
  name: string;
  size: number;
  share: number;
  color: string;
}

/** The chart's key of an entry: its kind in the file view, its folder name in the folder view. */
export function chartKey(it: ScanItem, view: View): string {
  if (view === 'files') return it.category;
  const short = tildePath(it.path);
  return short.slice(short.lastIndexOf('/') + 1) || it.category;
}

/** The ten largest keys of the shown list with their shares of its total. */
export function chartSlices(shown: readonly ScanItem[], view: View): Slice[] {
  const sums = new Map<string, number>();
  let total = 0;
  for (const it of shown) {
    const size = Number(it.size_bytes) || 0;
    const key = chartKey(it, view);
    sums.set(key, (sums.get(key) ?? 0) + size);
    total += size;
  }
  return [...sums]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 10)
    .map(([name, size], i) => ({ name, size, share: total > 0 ? (size / total) * 100 : 0, color: chartColors[i % chartColors.length] }));
}

/** A mini bar's width in per cent: the entry's size over the first entry's (0 counting as 1). */
export function miniWidth(size: number, firstSize: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, (size / (firstSize > 0 ? firstSize : 1)) * 100);
}

interface ViewData {
  items: ScanItem[];
  total: number;
  slices: Slice[];
}

function viewData(items: ScanItem[], view: View): ViewData {
  return { items, total: sizeSum(items), slices: chartSlices(items, view) };
}

export interface AnalysisViews {
  files: ViewData;
  dirs: ViewData;
}

// Both views of a list of the scope large, worked out once per list (and
// home folder, which the folder view's names depend on) and kept as long as
// the list: the page is mounted afresh on every visit, and at 10,000 files
// working them out is most of what opening it costs.
const viewsOfLists = new WeakMap<readonly ScanItem[], { home: string | null | undefined; views: AnalysisViews }>();

export function analysisViews(large: readonly ScanItem[]): AnalysisViews {
  const known = viewsOfLists.get(large);
  if (known && known.home === homeFolder()) return known.views;
  const views = {
    files: viewData(large.filter((it) => it.category !== DIR), 'files'),
    dirs: viewData(large.filter((it) => it.category === DIR), 'dirs'),
  };
  viewsOfLists.set(large, { home: homeFolder(), views });
  return views;
}

/** Works out both views of the scope large's list while the page is idle, ahead of a visit. */
export function usePreparedAnalysis(large: readonly ScanItem[]) {
  useEffect(() => (large.length > 0 ? whenIdle(() => analysisViews(large)) : undefined), [large]);
}

const Donut = memo(function Donut({ slices, total, label }: { slices: Slice[]; total: number; label: string }) {
  let before = 0;
  return (
    <div className="donut-body">
      <div className="donut">
        <svg width="210" height="210" viewBox="0 0 200 200" aria-hidden="true">
          <circle cx="100" cy="100" r={DONUT_R} fill="none" stroke="var(--line)" strokeWidth="22" />
          {slices.map((s, i) => {
            const f = s.share / 100;
            const offset = -before * DONUT_C;
            before += f;
            return (
              <circle
                key={i}
                cx="100"
                cy="100"
                r={DONUT_R}
                fill="none"
                stroke={s.color}
                strokeWidth="22"
                strokeDasharray={`${f * DONUT_C} ${DONUT_C - f * DONUT_C}`}
                strokeDashoffset={offset}
                transform="rotate(-90 100 100)"
              />
            );
          })}
        </svg>
        <div className="center">
          <div className="n">{formatBytes(total)}</div>
          <div className="l">{label}</div>
        </div>
      </div>
      <div className="legend-col">
        {slices.map((s, i) => (
          <div className="legend-row" key={i}>
            <i className="sw" style={{ background: s.color }} />
            <span className="legend-name" title={visibleText(s.name)}>
              <ShownText text={s.name} />
            </span>
            <b>{formatBytes(s.size)}</b>
            <span className="pct">{s.share.toFixed(1)}%</span>
          </div>
        ))}
      </div>
    </div>
  );
});

/** What the chart's centre sums: all large files, or only the largest when the finder left some out. */
export function donutLabel(view: View, listed: number, beyond: Unlisted | undefined): string {
  if (view === 'dirs') return '顶层目录合计';
  return (beyond?.count ?? 0) > 0 ? `最大的 ${listed} 个合计` : '大文件合计';
}

export function AnalysisPage() {
  const app = useApp();
  const { results, unlisted, ready, scanning, runningScopes, startScan, startFullScan, toast } = app;
  const strategy = useDeleteStrategy();
  const [view, setView] = useState<View>('files');
  const [opened, setOpened] = useState<ReadonlySet<string>>(() => new Set());
  const [ticked, setTicked] = useState<ReadonlySet<string>>(() => new Set());
  const [busy, setBusy] = useState(false);
  // The first frame draws the rows a window shows; the rest follow a frame later.
  const allRows = useFirstFrameShown();

  const large = results.large;
  // Both views are worked out once per list, so a switch only shows the other one.
  const { files, dirs } = useMemo(() => analysisViews(large), [large]);
  const { items: shown, total: shownTotal, slices } = view === 'files' ? files : dirs;
  // The finder lists the largest files only: the files it found beyond them
  // count in every figure that stands for all large files.
  const beyond = view === 'files' ? unlisted.large : undefined;
  const whole = shown.length + (beyond?.count ?? 0);
  // Only the listed rows can be chosen: "全选" and the removal take the first
  // rows the list shows, never the entries beyond them.
  const listed = useMemo(() => shown.slice(0, LIST_LIMIT), [shown]);
  const deletableShown = useMemo(() => listed.filter((it) => it.deletable), [listed]);
  const picked = deletableShown.filter((it) => ticked.has(it.path));
  const pickedSize = sizeSum(picked);
  const refreshing = runningScopes.includes('large');
  const noun = view === 'files' ? '大文件' : '大目录';
  const onTick = useCallback((path: string) => setTicked((s) => flip(s, path)), []);

  const remove = async () => {
    const requests = picked.map(requestOf);
    setBusy(true);
    const kept = await keptAfterPreview(requests, toast, { none: '所选项目均未通过安全检查，未执行删除', unit: '项' });
    setBusy(false);
    if (!kept) return;
    const risky = countRisk(kept).riskN > 0;
    // The sizes named are those of what is kept, not of what the gate refused.
    const size = formatBytes(sizeSum(kept));
    const nounNow = noun;
    const viewNow = view;
    app.confirm({
      title: `删除选中的 ${kept.length} 个${nounNow}？`,
      sub:
        (strategy === 'trash'
          ? '全部移入废纸篓（可恢复，清空后才释放空间）'
          : risky
            ? '默认移入废纸篓（可恢复）；取消勾选则永久删除，不可恢复'
            : '永久删除，不可恢复') + `（共 ${size}）。`,
      warn:
        (viewNow === 'files'
          ? '这些是你的个人超大文件（视频 / 磁盘镜像 / 压缩包 / AI 模型等），删除后可能需要重新下载。'
          : '这些是占用较大的文件夹，可能包含项目代码、虚拟机镜像、开发环境或数据集；删除后可能需要重新下载、重新构建或重新登录。') +
        (risky ? '其中含「注意/高级」项：取消勾选即永久删除，删掉无法找回。' : '') +
        '请确认你了解每一项的用途后再继续。',
      // A file with several names goes with all of them: each is listed.
      items: kept.flatMap((r) => (r.batch_paths.length > 0 ? r.batch_paths : [r.path])),
      confirmText: `删除 ${size}`,
      confirmToggle:
        strategy === 'trash'
          ? undefined
          : risky
            ? { label: `本次把全部 ${kept.length} 项移入废纸篓（含风险项，可恢复）`, defaultOn: true }
            : { label: '本次把这些安全项移入废纸篓（更稳妥、可恢复）', defaultOn: false },
      onConfirm: (toggle) =>
        handOver(app, kept, Boolean(toggle), {
          queued: (n) => `已加入清理队列（${n} 个路径），后台清理中；空间在完成后释放`,
          failPrefix: '删除失败：',
          setBusy,
          onQueued: () => {
            app.removePaths('large', kept.map((r) => r.path));
            setTicked(new Set());
          },
        }),
    });
  };

  const header = (
    <PageHeader
      title="磁盘分析"
      sub="大文件（单个 ≥100MB）与主目录顶层文件夹占用；勾选后按删除方式清理（风险项进废纸篓）"
      action={
        <button type="button" className="btn-secondary head-btn" onClick={() => (ready.large ? startScan('large') : startFullScan())}>
          <Icon name="refresh" size={14} /> {ready.large ? '重新扫描' : '开始扫描'}
        </button>
      }
    />
  );

  if (large.length === 0) {
    const text = ready.large
      ? '暂未发现大文件'
      : refreshing
        ? '正在分析磁盘占用，大文件结果即将呈现（缓存等其它模块会在后台继续，不影响此处操作）…'
        : scanning
          ? '正在全盘体检，磁盘大文件模块完成后即可在此操作…'
          : null;
    return (
      <div className="analysis-page">
        {header}
        <EmptyState
          icon="analysis"
          text={text ?? '尚未扫描，点击下方按钮开始一次全盘体检（只读扫描）'}
          action={
            text === null ? (
              <button type="button" className="btn-primary" onClick={startFullScan}>
                <Icon name="zap" size={15} /> 开始扫描
              </button>
            ) : undefined
          }
        />
      </div>
    );
  }

  const tab = (key: View, icon: string, label: string, data: ViewData, tip: string, cut?: Unlisted) => (
    <button
      type="button"
      role="tab"
      aria-selected={view === key}
      className={`vs-tab${view === key ? ' active' : ''}`}
      title={visibleText(tip)}
      onClick={() => {
        setView(key);
        setOpened(new Set());
      }}
    >
      <Icon name={icon} size={15} /> {label}
      <span className="vs-meta">
        {data.items.length + (cut?.count ?? 0)} 个 · {formatBytes(data.total + (cut?.bytes ?? 0))}
      </span>
    </button>
  );
  const firstSize = Number(shown[0]?.size_bytes) || 0;

  return (
    <div className="analysis-page">
      {header}
      <div className="view-switch" role="tablist" aria-label="磁盘分析视图">
        {tab('files', 'file', '大文件', files, '递归找到的单个超大文件（视频 / 镜像 / 压缩包 / AI 模型等）', unlisted.large)}
        {tab('dirs', 'folder', '大目录', dirs, '主目录各顶层文件夹占用；展开可逐级下钻查看子目录')}
      </div>
      {deletableShown.length > 0 && (
        <div className="select-bar">
          <span className="select-info">
            {deletableShown.length} 个可处理{noun} · 已选 {picked.length} 项 · {formatBytes(pickedSize)}
          </span>
          <button
            type="button"
            className="btn-secondary select-btn"
            title={visibleText(`均为高级风险项，全选${noun}后请逐项确认用途`)}
            disabled={busy || refreshing}
            onClick={() => setTicked(new Set(deletableShown.map((it) => it.path)))}
          >
            全选
          </button>
          <button
            type="button"
            className="btn-secondary select-btn"
            disabled={busy || refreshing || picked.length === 0}
            onClick={() => setTicked(new Set())}
          >
            清空
          </button>
        </div>
      )}
      <div className="analysis-grid">
        <div className="card donut-wrap">
          <h3>空间占比</h3>
          <Donut slices={slices} total={shownTotal} label={donutLabel(view, shown.length, beyond)} />
        </div>
        <div className="card">
          <h3>{view === 'files' ? '占用最大的大文件' : '主目录顶层占用（展开可查看下级）'}</h3>
          <div className="dirtree" role="tabpanel" aria-label={noun}>
            {shown.length === 0 ? (
              <div className="view-empty">
                <Icon name="analysis" size={26} />
                <div className="muted">{view === 'files' ? '未发现单个 ≥100MB 的大文件' : '未发现可展示的顶层目录'}</div>
                {view === 'files' && dirs.items.length > 0 && (
                  <button type="button" className="btn-secondary" onClick={() => setView('dirs')}>
                    切换到「大目录」查看文件夹占用
                  </button>
                )}
              </div>
            ) : (
              (allRows ? listed : listed.slice(0, firstRows())).map((it, i) => (
                // Rows are kept by place: a switch of view changes their data, not the rows.
                <DirRow
                  key={i}
                  it={it}
                  index={i}
                  view={view}
                  open={opened.has(it.path)}
                  ticked={ticked.has(it.path)}
                  width={miniWidth(Number(it.size_bytes) || 0, firstSize, shownTotal)}
                  onTick={onTick}
                  onOpen={setOpened}
                />
              ))
            )}
          </div>
          {whole > listed.length && (
            <div className="list-cut">
              仅列出前 {listed.length} 项（共 {whole} 项）；全选与删除只针对列出的项目
            </div>
          )}
        </div>
      </div>
      {picked.length > 0 && (
        <div className="summary-bar">
          <span className="sel">
            已选 <b>{picked.length}</b> 项 · 共 <b>{formatBytes(pickedSize)}</b>
          </span>
          <span className="sel-risk">
            <Icon name="warning" size={14} />{' '}
            {view === 'files'
              ? '均为你的个人超大文件，删除后可能需重新下载'
              : '均为高级风险项，可能是项目 / 虚拟机 / 开发环境，删除后可能需重新下载或构建'}
          </span>
          <span className="grow" />
          <button
            type="button"
            className="btn-primary danger"
            disabled={busy || refreshing}
            title="缓存等其它模块仍在后台扫描不影响此处；仅在大文件模块刷新时暂禁"
            onClick={() => void remove()}
          >
            <Icon name="trash" size={16} /> {busy ? '正在删除…' : `删除 ${formatBytes(pickedSize)}`}
          </button>
        </div>
      )}
    </div>
  );
}

const DirRow = memo(function DirRow({
  it,
  index,
  view,
  open,
  ticked,
  width,
  onTick,
  onOpen,
}: {
  it: ScanItem;
  index: number;
  view: View;
  open: boolean;
  ticked: boolean;
  width: number;
  onTick: (path: string) => void;
  onOpen: (fn: (s: ReadonlySet<string>) => ReadonlySet<string>) => void;
}) {
  const short = tildePath(it.path);
  // A file with several names (hard links): one row, listed as "~/first 等 N 个名称", its names as members.
  const names = Array.isArray(it.batch_paths) ? it.batch_paths : [];
  const toggle = () => onOpen((s) => flip(s, it.path));
  return (
    <>
      <div className={`dir-row${open ? ' open' : ''}${ticked ? ' checked' : ''}${it.deletable ? '' : ' disabled'}`} onClick={toggle}>
        {it.deletable ? (
          <TickBox checked={ticked} label={lastName(short)} title="选择后可删除" onToggle={() => onTick(it.path)} />
        ) : (
          <TickBox
            checked={false}
            disabled
            label={lastName(short)}
            title={it.undeletable_reason || '受保护，不可删除'}
            onToggle={() => {}}
          />
        )}
        <div className="dir-open" role="button" tabIndex={0} aria-expanded={open} onKeyDown={activateKeys(toggle)}>
          <span className="chev-click">
            <Icon name="chev" size={14} />
          </span>
          <span className="nm" title={visibleText(it.path)}>
            <ShownText text={lastName(short)} />
          </span>
          {view === 'files' && <ShownText className="badge ghost ftype" text={it.category} />}
          <RecommendBadge r={String(it.recommend)} />
          <span className="mini">
            <i style={{ width: `${width}%`, background: chartColors[index % chartColors.length] }} />
          </span>
          <span className="sz">{formatBytes(it.size_bytes)}</span>
        </div>
      </div>
      {open && (
        <div className="dir-children">
          {view === 'dirs' && it.category === DIR ? (
            <FolderDrillDown key={it.path} rootPath={it.path} />
          ) : (
            <>
              <div className="dir-path">
                <ShownText text={short} />
              </div>
              {it.description && (
                <div className="dir-desc">
                  <ShownText text={it.description} />
                </div>
              )}
              {names.length > 0 && (
                <div className="dir-names">
                  同一个文件的 {names.length} 个名称（硬链接，只占一份空间；删除时全部删除）：
                  {names.slice(0, NAMES_SHOWN).map((n, k) => (
                    <div className="dir-path" key={k}>
                      <ShownText text={tildePath(n)} />
                    </div>
                  ))}
                  {names.length > NAMES_SHOWN && <div>…另有 {names.length - NAMES_SHOWN} 个名称</div>}
                </div>
              )}
            </>
          )}
          {!it.deletable && (
            <div className="dir-reason">
              <ShownText text={it.undeletable_reason || '受系统保护，不可删除'} />
            </div>
          )}
        </div>
      )}
    </>
  );
});
