// The duplicates page: groups of identical files, filtered by file kind and
// minimum size; whole groups or single copies go to the clean job after the
// safety preview. The kept copy of a group is never offered for removal.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { activateKeys, EmptyState, PageHeader, TickBox } from '../components/widgets';
import { countRisk, flip, formatBytes, isSafeLevel, localStamp, tildePath, visibleText } from '../lib/format';
import { useApp } from '../state/AppProvider';
import { failureText, KEPT_COPY_GONE, KEPT_COPY_UNKNOWN } from '../state/cleanLedger';
import { useDeleteStrategy } from '../state/useDeleteStrategy';
import type { CleanRequestItem, ScanItem } from '../types';
import { handOver, keptAfterPreview, previewOrWarn, requestOf, sizeSum } from './cleanFlow';
import { useVirtualRows, VirtualRows } from './useVirtualRows';

export const DUP_FILE_KINDS = [
  ['all', 'All'],
  ['video', 'Video'],
  ['audio', 'Audio'],
  ['images', 'Images'],
  ['documents', 'Documents'],
  ['archives', 'Archives'],
  ['ai', 'AI models'],
  ['other', 'Other'],
] as const;
export type DupKind = (typeof DUP_FILE_KINDS)[number][0];

const words = (s: string) => new Set(s.split(' '));
const KIND_EXTENSIONS: readonly [DupKind, Set<string>][] = [
  ['video', words('mp4 mov mkv avi webm flv wmv m4v mts m2ts')],
  ['audio', words('mp3 wav flac aac m4a ogg opus wma aiff')],
  ['images', words('jpg jpeg png gif webp heic heif tiff bmp svg raw avif')],
  ['documents', words('pdf doc docx xls xlsx ppt pptx txt md csv json html htm epub rtf pages key numbers')],
  ['archives', words('zip rar 7z tar gz bz2 xz tgz dmg iso zst cab')],
];
const AI_EXTENSIONS = words('onnx gguf safetensors pt pth caffemodel tflite pb h5 torch bin');
const AI_PATH = /(huggingface|torchhub|\.cache\/models|models--|deepset|mlc-llm)/i;

/** The file kind of a group, from its kept copy's name and path. */
export function fileKindOf(path: string): Exclude<DupKind, 'all'> {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1) : '';
  for (const [kind, set] of KIND_EXTENSIONS) if (set.has(ext)) return kind as Exclude<DupKind, 'all'>;
  return AI_EXTENSIONS.has(ext) || AI_PATH.test(path) ? 'ai' : 'other';
}

/** Minimum-size steps: thresholds in binary multiples, labels in decimal units. */
export const DUP_SIZE_STEPS = [
  ['all', '全部大小', 0],
  ['200k', '≥ 200 KB', 204800],
  ['1m', '≥ 1 MB', 1048576],
  ['10m', '≥ 10 MB', 10485760],
  ['100m', '≥ 100 MB', 104857600],
] as const;

/** A copy's modification time: "—" when unknown. */
export const formatDupTime = (t: number | undefined | null) => (t ? localStamp(Number(t)) : '—');

/** One copy's share of a group's size: the group's size holds its copies to remove. */
export const copySize = (g: ScanItem) => (Number(g.size_bytes) || 0) / Math.max(1, (g.batch_paths ?? []).length);

const KEEP_NOTE = '只会删除下列「副本」文件，每组标记为「保留」的那一份不会动。';

/** What the group's removal does: the copies it deletes (the kept one never goes). */
export function copiesBadge(g: ScanItem): string {
  const n = (g.batch_paths ?? []).length;
  if (n === 0) return '无副本';
  return g.deletable ? `${n} 个副本可删除` : `${n} 个副本`;
}

/** The kept copy's tag and note: kept, or, after a clean, removed or not known. */
function keptState(g: ScanItem): { tag: string; note: string; cls: string } {
  if (!g.deletable && g.undeletable_reason === KEPT_COPY_GONE) return { tag: '已删除', note: '保留的一份已被删除', cls: ' gone' };
  if (!g.deletable && g.undeletable_reason === KEPT_COPY_UNKNOWN) return { tag: '状态未知', note: '所在目录已部分删除', cls: ' gone' };
  return { tag: '保留', note: '保留 · 不删除', cls: '' };
}

/** The groups a kind and a minimum size show, in list order. */
export function shownGroups(groups: readonly ScanItem[], kinds: readonly string[], kind: DupKind, minSize: number): ScanItem[] {
  return groups.filter((g, i) => (kind === 'all' || kinds[i] === kind) && (Number(g.size_bytes) || 0) >= minSize);
}

/** The selection less what `shown` does not hold. */
function keepShown(selected: ReadonlySet<string>, shown: readonly ScanItem[]): ReadonlySet<string> {
  const paths = new Set(shown.map((g) => g.path));
  const next = new Set([...selected].filter((p) => paths.has(p)));
  return next.size === selected.size ? selected : next;
}

const NO_FAILURES: ReadonlyMap<string, string> = new Map();

const DupGroup = memo(function DupGroup({
  g,
  selected,
  open,
  failures,
  onSelect,
  onOpen,
  onRemoveCopy,
}: {
  g: ScanItem;
  selected: boolean;
  open: boolean;
  /** Copies the last clean did not remove, with the reason; only this group's. */
  failures: ReadonlyMap<string, string>;
  onSelect: (path: string) => void;
  onOpen: (path: string) => void;
  onRemoveCopy: (g: ScanItem, copy: string) => void;
}) {
  const copies = g.batch_paths ?? [];
  const name = g.path.slice(g.path.lastIndexOf('/') + 1) || g.path;
  const toggle = () => onOpen(g.path);
  const kept = keptState(g);
  return (
    <div className={`dup-group${g.deletable ? '' : ' disabled'}`}>
      <div className={`dup-head${open ? ' open' : ''}`} onClick={toggle}>
        {g.deletable ? (
          <TickBox
            checked={selected}
            label={name}
            title="选择后可删除多余副本（每组保留 1 份）"
            onToggle={() => onSelect(g.path)}
          />
        ) : (
          <TickBox
            checked={false}
            disabled
            label={name}
            title={g.undeletable_reason || '受保护，不可删除'}
            onToggle={() => {}}
          />
        )}
        <div className="dup-open" role="button" tabIndex={0} aria-expanded={open} onKeyDown={activateKeys(toggle)}>
          <span className="chev">
            <Icon name="chev" size={14} />
          </span>
          <span className="nm" title={visibleText(g.path)}>
            <ShownText text={name} />
          </span>
          <span className="badge ghost">{copiesBadge(g)}</span>
          {failures.size > 0 && <span className="badge danger dup-failed">{failures.size} 个副本未能删除</span>}
          <span className="dup-size">{formatBytes(g.size_bytes)}</span>
        </div>
      </div>
      {open && (
        <div className="dup-body">
          <div className="dup-file keep-row">
            <span className="fp" title={visibleText(g.path)}>
              <ShownText text={tildePath(g.path)} middle />
            </span>
            <span className={`keep${kept.cls}`}>{kept.tag}</span>
            <span className="dup-file-mtime">{kept.note}</span>
            <span className="sz">{formatBytes(copySize(g))}</span>
          </div>
          {copies.map((c, i) => (
            <div className="dup-file" key={`${i}:${c}`}>
              <span className="fp" title={visibleText(c)}>
                <ShownText text={tildePath(c)} middle />
              </span>
              <span className="dup-file-mtime">{formatDupTime(g.batch_mtimes?.[i])}</span>
              <span className="sz">副本 · 删除</span>
              <button
                type="button"
                className="row-del"
                title="删除这一个副本（其余保留）"
                aria-label="删除这一个副本（其余保留）"
                onClick={() => onRemoveCopy(g, c)}
              >
                <Icon name="trash" size={14} />
              </button>
              {failures.has(c) && (
                <div className="item-fail">
                  未能删除：
                  <ShownText text={failures.get(c)!} />
                </div>
              )}
            </div>
          ))}
          {!g.deletable && (
            <div className="dup-reason">
              <ShownText text={g.undeletable_reason || '受系统保护，该组不可删除'} />
            </div>
          )}
        </div>
      )}
    </div>
  );
});

export function DuplicatesPage() {
  const app = useApp();
  const { results, ready, scanning, scopeTicks, unlisted, cleanFailures, startScan, toast } = app;
  const groups = results.dup;
  const strategy = useDeleteStrategy();
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [busy, setBusy] = useState(false);
  const [kind, setKind] = useState<DupKind>('all');
  const [minSize, setMinSize] = useState(0);

  const kinds = useMemo(() => groups.map((g) => fileKindOf(g.path)), [groups]);
  const counts = useMemo(() => {
    const c = new Map<string, number>([['all', groups.length]]);
    for (const k of kinds) c.set(k, (c.get(k) ?? 0) + 1);
    return c;
  }, [groups, kinds]);
  const visible = useMemo(() => shownGroups(groups, kinds, kind, minSize), [groups, kinds, kind, minSize]);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;

  // Every stored duplicate result (and every visit with one) starts from all
  // shown groups that can be removed; the removal of groups changes nothing.
  useEffect(() => {
    if (visibleRef.current.length === 0) return;
    setSelected(new Set(visibleRef.current.filter((g) => g.deletable).map((g) => g.path)));
  }, [scopeTicks.dup]);

  // Only what is shown can be chosen: a filter that hides a group drops it
  // from the selection, and the bars, the dialog and the removal take shown,
  // selected, deletable groups only.
  const filterTo = (nextKind: DupKind, nextMin: number) => {
    setKind(nextKind);
    setMinSize(nextMin);
    setSelected((s) => keepShown(s, shownGroups(groups, kinds, nextKind, nextMin)));
  };
  const deletable = useMemo(() => visible.filter((g) => g.deletable), [visible]);
  const allDeletable = useMemo(() => groups.filter((g) => g.deletable), [groups]);
  const chosen = useMemo(() => deletable.filter((g) => selected.has(g.path)), [deletable, selected]);
  const chosenSize = useMemo(() => sizeSum(chosen), [chosen]);
  const chosenCopies = useMemo(() => chosen.reduce((n, g) => n + (g.batch_paths ?? []).length, 0), [chosen]);
  // What the scan found is what is listed now plus what its cut left out:
  // the headline counts both, as the overview does.
  const unlistedGroups = unlisted.dup?.count ?? 0;
  const found = groups.length + unlistedGroups;
  const cut = unlistedGroups > 0 ? found : 0;
  const reclaimable = useMemo(() => sizeSum(allDeletable) + (unlisted.dup?.bytes ?? 0), [allDeletable, unlisted.dup]);

  // The failures of the last clean, per group: only the groups that have one.
  const failuresOf = useMemo(() => {
    const out = new Map<string, Map<string, string>>();
    if (cleanFailures.size === 0) return out;
    for (const g of groups) {
      for (const c of g.batch_paths ?? []) {
        const why = cleanFailures.get(c);
        if (why === undefined) continue;
        if (!out.has(g.path)) out.set(g.path, new Map());
        out.get(g.path)!.set(c, failureText(why));
      }
    }
    return out;
  }, [groups, cleanFailures]);

  // A closed group's row is 60 px high with its space below: a row that comes
  // into view as estimated needs no second layout.
  const rows = useVirtualRows(visible.length, { estimate: 60, key: (i) => visibleRef.current[i]?.path ?? String(i) });

  const onSelect = useCallback((path: string) => setSelected((s) => flip(s, path)), []);
  const onOpen = useCallback((path: string) => setExpanded((s) => flip(s, path)), []);

  const removeChosen = async () => {
    const requests = chosen.map(requestOf);
    setBusy(true);
    const kept = await keptAfterPreview(requests, toast, { none: '所选重复组均未通过安全检查，未执行删除', unit: '组' });
    setBusy(false);
    if (!kept) return;
    const copies = kept.flatMap((r) => r.batch_paths);
    const size = formatBytes(sizeSum(kept));
    const risky = countRisk(kept).riskN > 0;
    app.confirm({
      title: `删除选中的 ${kept.length} 组重复副本？`,
      sub:
        `将删除 ${copies.length} 个重复副本、回收约 ${size}；每组保留 1 份最新 / 项目内文件。` +
        (strategy === 'trash'
          ? '全部移入废纸篓（可恢复，清空后才释放空间）。'
          : risky
            ? '默认移入废纸篓（可恢复）；取消勾选则永久删除，不可恢复。'
            : '永久删除，不可恢复。'),
      warn: risky
        ? `${KEEP_NOTE}其中有「注意/高级」项：取消勾选会永久删除，删掉无法找回。请确认保留的是你需要的版本后再继续。`
        : `${KEEP_NOTE}请确认保留的是你需要的版本后再继续。`,
      items: copies,
      confirmText: `删除副本 ${size}`,
      confirmToggle:
        strategy === 'trash'
          ? undefined
          : risky
            ? { label: `本次把全部 ${kept.length} 组副本移入废纸篓（含风险项，可恢复）`, defaultOn: true }
            : { label: '本次把重复副本移入废纸篓（更稳妥、清空后才释放空间）', defaultOn: false },
      onConfirm: (toggle) =>
        handOver(app, kept, Boolean(toggle), {
          queued: (n) => `已加入清理队列（${n} 个路径），后台清理中；空间在完成后释放`,
          failPrefix: '去重失败：',
          setBusy,
          onQueued: () => {
            app.removePaths('dup', kept.map((r) => r.path));
            setSelected(new Set());
          },
        }),
    });
  };

  const removeCopy = async (g: ScanItem, copy: string) => {
    if (busy) return;
    const one = Math.round(copySize(g));
    const request: CleanRequestItem = { path: copy, category: g.category, batch_paths: [], size_bytes: one, recommend: String(g.recommend) };
    const split = await previewOrWarn([request], toast);
    if (!split) return;
    if (split.kept.length === 0) {
      toast('warn', '该副本未通过安全检查，未删除');
      return;
    }
    const safe = isSafeLevel(g.recommend);
    app.confirm({
      title: '删除这一个重复副本？',
      sub:
        `将删除 ${copy}；该组其余副本与保留版本不受影响。` +
        (strategy === 'trash' || !safe ? '移入废纸篓（可恢复，清空后才释放空间）。' : '永久删除，不可恢复。'),
      items: [copy],
      confirmText: `删除副本 ${formatBytes(one)}`,
      confirmToggle:
        strategy !== 'trash' && safe ? { label: '本次也移入废纸篓（更稳妥、清空后才释放空间）', defaultOn: false } : undefined,
      onConfirm: (toggle) =>
        handOver(app, [request], Boolean(toggle) || !safe, {
          queued: () => '已加入清理队列（1 个副本），后台删除中',
          failPrefix: '删除副本失败：',
          setBusy,
          onQueued: () => app.removeDupCopy(g.path, copy),
        }),
    });
  };
  const removeCopyRef = useRef(removeCopy);
  removeCopyRef.current = removeCopy;
  const onRemoveCopy = useCallback((g: ScanItem, c: string) => void removeCopyRef.current(g, c), []);

  const header = (
    <PageHeader
      title="重复文件"
      sub="相同内容的文件只保留 1 份（最新 / 项目内优先）；副本按删除方式清理，可在设置中选择永久删除或移入废纸篓"
      action={
        <button type="button" className="btn-secondary head-btn" onClick={() => startScan('dup')}>
          <Icon name="refresh" size={14} /> {ready.dup ? '重新扫描' : '开始扫描'}
        </button>
      }
    />
  );

  if (groups.length === 0) {
    return (
      <div className="dup-page">
        {header}
        <EmptyState
          icon="dup"
          text={
            ready.dup
              ? '没有发现重复文件'
              : scanning
                ? '正在查找重复文件（逐文件比对，文件较多时可能需要几分钟）…'
                : '重复文件需逐文件内容比对，计算较重、耗时较长，建议在需要时单独扫描（只读扫描）'
          }
          action={
            !ready.dup && !scanning ? (
              <button type="button" className="btn-primary" onClick={() => startScan('dup')}>
                <Icon name="zap" size={15} /> 开始扫描
              </button>
            ) : undefined
          }
        />
      </div>
    );
  }

  return (
    <div className="dup-page">
      {header}
      <div className="dup-stats">
        <span>
          Found <b>{found}</b> duplicate groups · can reclaim up to <b>{formatBytes(reclaimable)}</b>
        </span>
        {cut > 0 && (
          <span className="dup-cut" role="note">
            共找到 <b>{cut}</b> 组，仅列出可释放空间最大的 <b>{groups.length}</b> 组
          </span>
        )}
        <label className="dup-min">
          最小大小
          <select value={minSize} onChange={(e) => filterTo(kind, Number(e.target.value))}>
            {DUP_SIZE_STEPS.map(([key, label, bytes]) => (
              <option key={key} value={bytes}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div className="dup-kinds" role="group" aria-label="文件类型">
        {DUP_FILE_KINDS.map(([key, label]) => (
          <button
            type="button"
            key={key}
            className={`dup-kind${kind === key ? ' on' : ''}`}
            aria-pressed={kind === key}
            onClick={() => filterTo(key, minSize)}
          >
            {label} <span className="dup-kind-n">{counts.get(key) ?? 0}</span>
          </button>
        ))}
      </div>
      {deletable.length > 0 && (
        <div className="select-bar">
          <span className="select-info">
            {deletable.length} 个可清理重复组 · 已选 {chosen.length} 组 · {chosenCopies} 个副本 · 可回收 {formatBytes(chosenSize)}
          </span>
          <button
            type="button"
            className="btn-secondary select-btn"
            title="勾选当前筛选下全部可清理重复组（每组仍保留 1 份）"
            disabled={busy}
            onClick={() => setSelected(new Set(deletable.map((g) => g.path)))}
          >
            全选
          </button>
          <button
            type="button"
            className="btn-secondary select-btn"
            disabled={busy || chosen.length === 0}
            onClick={() => setSelected(new Set())}
          >
            清空
          </button>
        </div>
      )}
      <VirtualRows
        rows={rows}
        className="dup-list"
        row={(i) => {
          const g = visible[i];
          return (
            <DupGroup
              g={g}
              selected={selected.has(g.path)}
              open={expanded.has(g.path)}
              failures={failuresOf.get(g.path) ?? NO_FAILURES}
              onSelect={onSelect}
              onOpen={onOpen}
              onRemoveCopy={onRemoveCopy}
            />
          );
        }}
      />
      {chosen.length > 0 && (
        <div className="summary-bar">
          <span className="sel">
            已选 <b>{chosen.length}</b> 组 · <b>{chosenCopies}</b> 个副本 · 可回收 <b>{formatBytes(chosenSize)}</b>
          </span>
          <span className="sel-risk">
            <Icon name="warning" size={14} />{' '}
            {strategy === 'trash'
              ? '每组保留 1 份最新 / 项目内文件，仅删除多余副本；副本将移入废纸篓（可恢复，清空后才释放空间）'
              : '每组保留 1 份最新 / 项目内文件，仅删除多余副本；默认永久删除以释放空间，确认时可改为移入废纸篓'}
          </span>
          <span className="grow" />
          <button type="button" className="btn-primary danger" disabled={busy} onClick={() => void removeChosen()}>
            <Icon name="trash" size={16} /> {busy ? '正在删除…' : `删除副本 ${formatBytes(chosenSize)}`}
          </button>
        </div>
      )}
    </div>
  );
}
