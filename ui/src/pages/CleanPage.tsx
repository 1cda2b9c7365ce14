// The clean page: the cache list as one card per category, filtered by a
// sidebar of buckets; whole categories or single sub-paths are chosen and
// removed through the safety preview, an optional confirmation and the
// background clean job. Chat data is only shown, with a read-only breakdown.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { api } from '../api';
import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { activateKeys, EmptyState, PageHeader, RecommendBadge, TickBox } from '../components/widgets';
import { DELETE_STRATEGY_CHANGED } from '../lib/constants';
import { countRisk, errorText, flip, formatBytes, isSafeLevel, localStamp, partialSegmentNames, tildePath, visibleText } from '../lib/format';
import { foldNested, plainSize } from '../lib/nesting';
import { bringIntoView } from '../lib/scroll';
import { useApp } from '../state/AppProvider';
import { failureText } from '../state/cleanLedger';
import { useDeleteStrategy } from '../state/useDeleteStrategy';
import type { CacheChild, CleanRequestItem, ImBreakdown, ScanItem } from '../types';
import { handOver, previewOrWarn, refusalReasons, requestOf, sizeSum } from './cleanFlow';
import {
  appToClose,
  bucketOf,
  type BucketKey,
  type CategoryGroup,
  categoryIcon,
  categoryRisk,
  chatDataOf,
  cleanBuckets,
  groupCategories,
  isAllSafeCategory,
  partShare,
} from './cleanModel';
import { type PathLoads, usePathLoads } from './usePathLoads';
import { useVirtualRows, VirtualRows } from './useVirtualRows';

/** Delay before a focus request scrolls to its card; the highlight's length. */
export const FOCUS_DELAY_MS = 120;
export const HIGHLIGHT_MS = 1900;
const CHILD_LIMIT = 6;
const CHILD_STEP = 20;
/** The most entries of a cache folder the back end lists: its largest. */
export const CHILDREN_LISTED = 40;

/** A sub-path picked on its own: its item's category and advice, its own size. */
export interface Pick {
  itemPath: string;
  category: string;
  recommend: string;
  size: number;
}

const riskBadge: Record<string, string> = { protected: 'Protected', advanced: 'Advanced', caution: 'Caution', safe: 'Safe' };

/** The counts line of a card. */
function countsText(g: CategoryGroup): string {
  const parts = [`${g.deletableCount} 项可清理`];
  if (g.advancedCount > 0) parts.push(`${g.advancedCount} 项高级`);
  if (g.cautionCount > 0) parts.push(`${g.cautionCount} 项注意`);
  if (g.protectedCount > 0) parts.push(`${g.protectedCount} 项受保护`);
  return parts.join(' · ');
}

const itemRisk = (it: ScanItem) =>
  !it.deletable ? 'protected' : it.recommend === 'Advanced' ? 'advanced' : it.recommend === 'Caution' ? 'caution' : 'safe';

export function ImBreakdownView({ b }: { b: ImBreakdown }) {
  const total = Number(b.total_bytes) || 0;
  return (
    <div className="im-parts">
      <div className="im-parts-hint">
        共 <b>{formatBytes(total)}</b> · 请在
        <ShownText text={b.app_name} />
        内清理（
        <ShownText text={b.storage_hint} />
        ），quorsel 不直接删除
      </div>
      {(b.parts ?? []).map((p, i) => {
        const size = Number(p.size_bytes) || 0;
        const share = partShare(size, total);
        return (
          <div className="im-part" key={`${p.key}-${i}`}>
            <ShownText className="im-part-label" text={p.label} />
            <span className="im-part-track">
              <span className={`im-part-fill fill-${p.key}`} style={{ width: `${size > 0 ? Math.max(2, share) : share}%` }} />
            </span>
            <span className="im-part-size">{formatBytes(size)}</span>
            <span className="im-part-pct">{share}%</span>
          </div>
        );
      })}
    </div>
  );
}

/** What an open card needs beyond its group. */
interface OpenDetail {
  children: PathLoads<CacheChild[]>;
  limits: ReadonlyMap<string, number>;
  picks: ReadonlyMap<string, Pick>;
  chats: PathLoads<ImBreakdown>;
  /** Paths the last clean did not remove, with the reason. */
  failures: ReadonlyMap<string, string>;
}

/** Why the last clean left an item (or one of its members), or null. */
export function itemFailure(it: ScanItem, failures: ReadonlyMap<string, string>): string | null {
  if (failures.size === 0) return null;
  for (const p of [it.path, ...(it.batch_paths ?? [])]) {
    const why = failures.get(p);
    if (why !== undefined) return failureText(why);
  }
  return null;
}

interface CardActions {
  toggleSelect(name: string): void;
  toggleOpen(name: string): void;
  register(name: string, el: HTMLElement | null): void;
  togglePick(child: CacheChild, item: ScanItem): void;
  showMore(itemPath: string): void;
  openApp(bundleId: string, name: string): void;
  reveal(path: string, name: string): void;
}

function ChildList({ item, detail, actions }: { item: ScanItem; detail: OpenDetail; actions: CardActions }) {
  const { children } = detail;
  const list = children.data.get(item.path);
  const error = children.errors.get(item.path);
  const limit = detail.limits.get(item.path) ?? CHILD_LIMIT;
  let body;
  if (children.loading === item.path) body = <div className="child-note">正在统计子路径（文件数 / 修改时间）…</div>;
  else if (error !== undefined) {
    body = (
      <div className="child-note">
        明细加载失败：
        <ShownText text={error} />
      </div>
    );
  }
  else if (!list) body = null;
  else if (list.length === 0) body = <div className="child-note">该目录下没有可展开的子路径</div>;
  else {
    body = (
      <>
        {list.slice(0, limit).map((c) => {
          const picked = detail.picks.has(c.path);
          const modified = Number(c.modified) || 0;
          return (
            <div key={c.path} className={`cat-child${picked ? ' checked' : ''}`}>
              <TickBox
                className="cat-child-chek"
                checked={picked}
                showIcon={picked}
                iconSize={11}
                label={c.path}
                title={picked ? '取消勾选该路径' : '勾选该路径（独立于整组）'}
                onToggle={() => actions.togglePick(c, item)}
              />
              <span className="fp" title={visibleText(c.path)}>
                <ShownText text={tildePath(c.path)} middle />
              </span>
              <span className="child-meta">
                {(Number(c.file_count) || 0).toLocaleString()} files · 最后修改 {modified > 0 ? localStamp(modified) : '—'}
              </span>
              <span className="sz">{formatBytes(c.size_bytes)}</span>
            </div>
          );
        })}
        {list.length > limit && (
          <button type="button" className="btn-secondary child-more" onClick={() => actions.showMore(item.path)}>
            展开更多 · {list.length} 个路径
          </button>
        )}
        {list.length >= CHILDREN_LISTED && <div className="child-note">仅列出占用最大的 {CHILDREN_LISTED} 个子路径</div>}
      </>
    );
  }
  return <div className="cat-children">{body}</div>;
}

function ChatGuard({ item, chat, detail, actions }: { item: ScanItem; chat: { bundleId: string; name: string }; detail: OpenDetail; actions: CardActions }) {
  const { chats } = detail;
  const open = chats.open.has(item.path);
  const error = chats.errors.get(item.path);
  const b = chats.data.get(item.path);
  return (
    <div className="im-guard">
      <div className="im-guard-bar">
        <span className="im-guard-ico">
          <Icon name="shield" size={14} />
        </span>
        <ShownText className="im-guard-tip" text={item.undeletable_reason} />
        <button type="button" className="btn-secondary im-btn" aria-expanded={open} onClick={() => chats.toggle(item.path)}>
          {open ? '收起占用' : '查看占用构成'}
        </button>
        <button type="button" className="btn-primary im-btn" onClick={() => actions.openApp(chat.bundleId, chat.name)}>
          打开{chat.name}
        </button>
        <button
          type="button"
          className="btn-secondary im-btn"
          title="在访达中打开该数据目录，由你自行决定如何处理"
          onClick={() => actions.reveal(item.path, chat.name)}
        >
          <Icon name="folder" size={14} /> 在访达中打开
        </button>
      </div>
      {open && (
        <div className="im-breakdown">
          {chats.loading === item.path ? (
            '正在后台只读统计占用，期间可正常操作；数据较多时请稍候…'
          ) : error !== undefined ? (
            <>
              分析失败：
              <ShownText text={error} />
            </>
          ) : b ? (
            <ImBreakdownView b={b} />
          ) : null}
        </div>
      )}
    </div>
  );
}

function ItemRow({ item, detail, actions }: { item: ScanItem; detail: OpenDetail; actions: CardActions }) {
  const chat = item.deletable ? null : chatDataOf(item.path);
  const childOpen = item.deletable && detail.children.open.has(item.path);
  const failed = itemFailure(item, detail.failures);
  return (
    <>
      <div className={`dup-file risk-${itemRisk(item)}${item.deletable ? '' : ' faded'}`}>
        <RecommendBadge r={item.deletable ? String(item.recommend) : 'Protected'} />
        {item.deletable ? (
          <button
            type="button"
            className={`chev-cat${childOpen ? ' open' : ''}`}
            title="展开缓存路径明细"
            aria-label="展开缓存路径明细"
            aria-expanded={childOpen}
            onClick={() => detail.children.toggle(item.path)}
          >
            <Icon name="chev" size={13} />
          </button>
        ) : (
          <span className="chev-cat inert">
            <Icon name="chev" size={13} />
          </span>
        )}
        <span className="fp" title={visibleText(item.path)}>
          <ShownText text={tildePath(item.path)} middle />
        </span>
        {item.description && <ShownText className="item-desc" title={item.description} text={item.description} />}
        {!item.deletable && !chat && <ShownText className="item-reason" text={item.undeletable_reason || '受保护'} />}
        <span className="sz">{formatBytes(item.size_bytes)}</span>
        {failed !== null && (
          <span className="item-fail">
            未能删除：
            <ShownText text={failed} />
          </span>
        )}
      </div>
      {childOpen && <ChildList item={item} detail={detail} actions={actions} />}
      {chat && <ChatGuard item={item} chat={chat} detail={detail} actions={actions} />}
    </>
  );
}

/** Past this many items, an open card renders only the rows in view. */
const MANY_ITEMS = 100;

function ManyItems({ items, detail, actions }: { items: ScanItem[]; detail: OpenDetail; actions: CardActions }) {
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const rows = useVirtualRows(items.length, { estimate: 37, key: (i) => `${i}:${itemsRef.current[i]?.path}` });
  return (
    <VirtualRows rows={rows} className="cat-rows" row={(i) => <ItemRow item={items[i]} detail={detail} actions={actions} />} />
  );
}

const CategoryCard = memo(function CategoryCard({
  group,
  checked,
  open,
  focused,
  failed,
  detail,
  actions,
}: {
  group: CategoryGroup;
  checked: boolean;
  open: boolean;
  focused: boolean;
  /** How many of its items the last clean did not remove. */
  failed: number;
  detail: OpenDetail | null;
  actions: CardActions;
}) {
  const name = group.name;
  const risk = categoryRisk(group);
  const removable = group.deletableCount > 0;
  const app = removable ? appToClose(name) : null;
  const register = useCallback((el: HTMLElement | null) => actions.register(name, el), [actions, name]);
  const toggleOpen = () => actions.toggleOpen(name);
  return (
    <div ref={register} className={`cat-wrap${focused ? ' cat-focus' : ''}`}>
      <div
        className={`cat-card risk-${risk}${checked ? ' checked' : ''}${removable ? '' : ' disabled'}`}
        onClick={toggleOpen}
      >
        <TickBox
          checked={checked}
          disabled={!removable}
          label={name}
          title={removable ? '选择 / 取消该分类' : '该分类暂无可清理项'}
          onToggle={() => actions.toggleSelect(name)}
        />
        <div className="cat-open" role="button" tabIndex={0} aria-expanded={open} onKeyDown={activateKeys(toggleOpen)}>
          <span className="ico">
            <Icon name={categoryIcon(name)} size={20} />
          </span>
          <div className="meta">
            <div className="t">
              <ShownText className="t-name" title={name} text={name} />
              <span className="cat-tags">
                <RecommendBadge r={riskBadge[risk]} />
              </span>
            </div>
            <div className="d">
              {countsText(group)}
              {failed > 0 && <span className="cat-failed"> · {failed} 项未能删除（展开查看原因）</span>}
              {app && <span className="cat-close">· 清理前请关闭：{app}</span>}
            </div>
          </div>
          <div
            className={`sz${removable ? '' : ' sz-readonly'}`}
            title={removable ? undefined : '只读占用大小：quorsel 不会删除这些数据'}
          >
            {formatBytes(removable ? group.size : group.protectedSize)}
          </div>
          <span className={`chev-rt${open ? ' open' : ''}`} title={open ? '收起' : '展开明细'}>
            <Icon name="chev" size={16} />
          </span>
        </div>
      </div>
      {open && detail && (
        <div className="card cat-items">
          {group.items.length > MANY_ITEMS ? (
            <ManyItems items={group.items} detail={detail} actions={actions} />
          ) : (
            group.items.map((it, i) => <ItemRow key={`${i}:${it.path}`} item={it} detail={detail} actions={actions} />)
          )}
        </div>
      )}
    </div>
  );
});

export function CleanPage() {
  const app = useApp();
  const {
    results, ready, partialScopes, partialSegments, scanning, fullRunning, scopeTicks, cleanFocus, cleanFailures,
    startScan, startFullScan, rescanPartial, toast,
  } = app;
  const items = results.all;
  const strategy = useDeleteStrategy();

  const [filter, setFilter] = useState<'all' | BucketKey>('all');
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [openCards, setOpenCards] = useState<ReadonlySet<string>>(() => new Set());
  const [focused, setFocused] = useState<string | null>(null);
  const [confirmFirst, setConfirmFirst] = useState(true);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [limits, setLimits] = useState<ReadonlyMap<string, number>>(() => new Map());
  const [picks, setPicks] = useState<ReadonlyMap<string, Pick>>(() => new Map());
  const children = usePathLoads<CacheChild[]>(useCallback((p: string) => api.cacheChildren(p).then((l) => (Array.isArray(l) ? l : [])), []));
  const chats = usePathLoads<ImBreakdown>(api.imBreakdown);

  const groups = useMemo(() => groupCategories(items), [items]);
  const groupsRef = useRef(groups);
  groupsRef.current = groups;

  // ---- settings: confirmation before cleaning
  useEffect(() => {
    let live = true;
    const read = () =>
      api.settingsGet().then(
        (cfg) => live && setConfirmFirst(cfg?.settings_confirm_advanced !== false),
        () => {},
      );
    read();
    window.addEventListener('focus', read);
    window.addEventListener(DELETE_STRATEGY_CHANGED, read);
    return () => {
      live = false;
      window.removeEventListener('focus', read);
      window.removeEventListener(DELETE_STRATEGY_CHANGED, read);
    };
  }, []);

  // ---- the default selection: on every visit with a cache list, and after
  // every result stored for it, whatever was stored after it and wherever
  // the user was meanwhile; the removal of items changes nothing. It takes
  // the all-safe categories the chosen bucket shows.
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const filterRef = useRef(filter);
  filterRef.current = filter;
  useEffect(() => {
    setBannerDismissed(false);
    if (itemsRef.current.length === 0) return;
    const f = filterRef.current;
    const safe = groupCategories(itemsRef.current).filter((g) => isAllSafeCategory(g) && (f === 'all' || bucketOf(g.items[0]) === f));
    setSelected(new Set(safe.map((g) => g.name)));
  }, [scopeTicks.all]);

  // ---- focus requests from the overview and the palette
  const cardEls = useRef(new Map<string, HTMLElement>());
  const highlightTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (highlightTimer.current) clearTimeout(highlightTimer.current);
    },
    [],
  );
  const focusNonce = cleanFocus?.nonce;
  useEffect(() => {
    if (!cleanFocus) return;
    const g = groupsRef.current.find((x) => x.name === cleanFocus.category);
    if (!g) return;
    setOpenCards((s) => (s.has(g.name) ? s : new Set(s).add(g.name)));
    const chatItem = g.items.find((it) => !it.deletable && chatDataOf(it.path));
    const t = setTimeout(() => {
      const card = cardEls.current.get(g.name);
      if (card) bringIntoView(card);
      setFocused(g.name);
      if (highlightTimer.current) clearTimeout(highlightTimer.current);
      highlightTimer.current = setTimeout(() => setFocused(null), HIGHLIGHT_MS);
      if (chatItem) chats.show(chatItem.path);
    }, FOCUS_DELAY_MS);
    return () => clearTimeout(t);
    // A request is carried out once per nonce.
  }, [focusNonce]);

  // ---- derived figures
  const bucketOfGroup = useMemo(() => new Map(groups.map((g) => [g.name, bucketOf(g.items[0])])), [groups]);
  // A bucket's sizes count an item inside another of the bucket once, as the
  // whole list's does.
  const bucketFigures = useMemo(() => {
    const figs = new Map<BucketKey, { size: number; protectedSize: number; deletableCount: number; protectedCount: number }>();
    const lists = new Map<BucketKey, { deletable: ScanItem[]; locked: ScanItem[] }>();
    for (const g of groups) {
      const key = bucketOfGroup.get(g.name)!;
      const f = figs.get(key) ?? { size: 0, protectedSize: 0, deletableCount: 0, protectedCount: 0 };
      const l = lists.get(key) ?? { deletable: [], locked: [] };
      for (const it of g.items) (it.deletable ? l.deletable : l.locked).push(it);
      f.deletableCount += g.deletableCount;
      f.protectedCount += g.protectedCount;
      figs.set(key, f);
      lists.set(key, l);
    }
    for (const [key, l] of lists) {
      const f = figs.get(key)!;
      f.size = sizeSum(l.deletable, items);
      f.protectedSize = sizeSum(l.locked, items);
    }
    return figs;
  }, [groups, bucketOfGroup, items]);
  const allSize = useMemo(() => sizeSum(items.filter((it) => it.deletable), items), [items]);
  const shownGroups = useMemo(
    () => (filter === 'all' ? groups : groups.filter((g) => bucketOfGroup.get(g.name) === filter)),
    [groups, bucketOfGroup, filter],
  );
  // Only what the chosen bucket shows is chosen: a category of another bucket
  // (or a sub-path picked under one) is neither counted nor cleaned, and
  // choosing a bucket drops it from the choice.
  const shownIn = useCallback(
    (f: 'all' | BucketKey, category: string, itemPath: string) =>
      f === 'all' || (bucketOfGroup.get(category) ?? bucketOf({ category, path: itemPath })) === f,
    [bucketOfGroup],
  );
  const filterTo = (next: 'all' | BucketKey) => {
    setFilter(next);
    if (next === 'all') return;
    setSelected((s) => {
      const kept = [...s].filter((name) => shownIn(next, name, ''));
      return kept.length === s.size ? s : new Set(kept);
    });
    setPicks((m) => {
      const kept = [...m].filter(([, p]) => shownIn(next, p.category, p.itemPath));
      return kept.length === m.size ? m : new Map(kept);
    });
  };
  const selectedItems = useMemo(
    () => items.filter((it) => it.deletable && selected.has(it.category) && shownIn(filter, it.category, it.path)),
    [items, selected, filter, shownIn],
  );
  // A pick whose own item is selected is already in the choice.
  const subRequests = useMemo(() => {
    const chosen = new Set(selectedItems.map((it) => it.path));
    const out: CleanRequestItem[] = [];
    for (const [path, p] of picks) {
      if (chosen.has(p.itemPath) || !shownIn(filter, p.category, p.itemPath)) continue;
      out.push({ path, category: p.category, batch_paths: [], size_bytes: p.size, recommend: p.recommend });
    }
    return out;
  }, [picks, selectedItems, filter, shownIn]);
  const choice = useMemo(() => [...selectedItems.map(requestOf), ...subRequests], [selectedItems, subRequests]);
  // What lies inside another chosen item is counted with it, once.
  // Picked sub-paths are not in the list: with them the choice is looked at itself.
  const total = useMemo(() => sizeSum(choice, subRequests.length === 0 ? items : undefined), [choice, subRequests, items]);
  const advancedN = choice.filter((r) => r.recommend === 'Advanced').length;
  const cautionN = choice.filter((r) => r.recommend === 'Caution').length;

  // ---- actions (stable, so closed cards do not repaint)
  const actions = useMemo<CardActions>(
    () => ({
      toggleSelect: (name) => setSelected((s) => flip(s, name)),
      toggleOpen: (name) => setOpenCards((s) => flip(s, name)),
      register: (name, el) => {
        if (el) cardEls.current.set(name, el);
        else cardEls.current.delete(name);
      },
      togglePick: (child, item) =>
        setPicks((m) => {
          const next = new Map(m);
          if (!next.delete(child.path)) {
            next.set(child.path, {
              itemPath: item.path,
              category: item.category,
              recommend: String(item.recommend),
              size: Number(child.size_bytes) || 0,
            });
          }
          return next;
        }),
      showMore: (itemPath) => setLimits((m) => new Map(m).set(itemPath, (m.get(itemPath) ?? CHILD_LIMIT) + CHILD_STEP)),
      openApp: (bundleId, name) => void api.appOpen(bundleId).catch((e) => toast('warn', `打开${name}失败：${errorText(e)}`)),
      reveal: (path, name) =>
        void api.revealPath(path).catch((e) => toast('warn', `在访达中打开${name}数据目录失败：${errorText(e)}`)),
    }),
    [toast],
  );
  const detail = useMemo<OpenDetail>(
    () => ({ children, limits, picks, chats, failures: cleanFailures }),
    [children, limits, picks, chats, cleanFailures],
  );
  const failedByCategory = useMemo(() => {
    const out = new Map<string, number>();
    if (cleanFailures.size === 0) return out;
    for (const it of items) {
      if (itemFailure(it, cleanFailures) !== null) out.set(it.category, (out.get(it.category) ?? 0) + 1);
    }
    return out;
  }, [items, cleanFailures]);

  // ---- the clean
  const clean = async () => {
    const requests = choice;
    setBusy(true);
    // The settings are read again while the gate judges: whether to confirm
    // first is known as soon as the verdicts are.
    const confirming = api.settingsGet().then(
      (cfg) => cfg?.settings_confirm_advanced !== false,
      // a failed read counts as confirming first
      () => true,
    );
    const split = await previewOrWarn(requests, toast);
    if (!split) {
      setBusy(false);
      return;
    }
    const { kept, refused } = split;
    if (kept.length === 0) {
      setBusy(false);
      const reasons = refusalReasons(refused).slice(0, 2);
      if (reasons.length) {
        toast(
          'warn',
          `所选项目受安全保护、未执行删除：${reasons.join('；')}${refused.length > reasons.length ? `（等 ${refused.length} 项）` : ''}`,
        );
      } else {
        toast('warn', '所选项目均未通过安全检查，未执行删除');
      }
      return;
    }
    if (refused.length > 0) {
      const reason = refusalReasons(refused)[0];
      toast(
        'info',
        reason ? `${refused.length} 项受安全保护、已自动排除（拦截）：${reason}` : `${refused.length} 项未通过安全检查，已自动排除`,
      );
    }
    const confirmIt = await confirming;
    setBusy(false);

    // The job leaves out what another kept item takes (and says what became
    // of it): the dialog names what it acts on.
    const acted = foldNested(kept);
    const k = acted.length;
    const { safeN } = countRisk(acted);
    // A risky item inside a safe one goes with it: the choice is risky all the same.
    const risky = countRisk(kept).riskN > 0;
    const paths = acted.flatMap((r) => [r.path, ...r.batch_paths]);
    // `acted` holds nothing inside another of its items.
    const keptTotal = plainSize(acted);
    const line =
      (strategy === 'trash'
        ? `全部 ${k} 项将移入废纸篓（可恢复，清空废纸篓后才释放空间）`
        : risky
          ? `默认把 ${k} 项整批移入废纸篓（可恢复）；取消下方勾选则整批永久删除，不可恢复`
          : `永久删除 ${k} 项（不可恢复，清理完成后释放空间）`) +
      `（含副本共 ${paths.length} 个路径，安全闸门会拦截系统关键项）。`;
    const run = (trash: boolean) =>
      handOver(app, kept, trash, {
        queued: (n) => `已加入清理队列（${n} 个路径），后台清理中；可关闭窗口，空间在完成后释放`,
        failPrefix: '清理失败：',
        setBusy,
        onQueued: () => {
          app.removePaths('all', kept.map((r) => r.path));
          setSelected(new Set());
          setPicks(new Map());
        },
      });

    if (confirmIt) {
      const riskCategories = [...new Set(selectedItems.filter((it) => !isSafeLevel(it.recommend)).map((it) => it.category))];
      app.confirm({
        title: '确认清理选中项目？',
        sub: line,
        tone: risky ? 'danger' : 'neutral',
        badge: risky ? undefined : '安全项 · 可重建，不涉及系统目录',
        warn: risky
          ? `包含「注意/高级」风险项（涉及分类：${riskCategories.join('、')}）：勾选时整批移入废纸篓，可恢复；取消勾选将永久删除，删掉无法找回。请确认你了解这些文件的用途，删除后可能需要重新下载、重新编译或重新登录。`
          : '所选均为安全/缓存项；操作会先经过 quorsel-core 安全闸门，系统关键目录会被拦截。',
        items: paths,
        confirmText: `确认清理 ${formatBytes(keptTotal)}`,
        confirmToggle:
          strategy === 'trash'
            ? undefined
            : risky
              ? { label: `本次把全部 ${k} 项移入废纸篓（含风险项，可恢复）`, defaultOn: true }
              : { label: `本次把 ${safeN} 项全部移入废纸篓（更稳妥、可恢复）`, defaultOn: false },
        onConfirm: (toggle) => run(Boolean(toggle)),
      });
    } else {
      toast(
        'info',
        risky
          ? '已关闭二次确认：直接执行清理（含风险项，本次整批移入废纸篓，不永久删除）'
          : '已关闭二次确认：直接执行清理（安全项永久删除）',
      );
      run(risky).catch(() => {});
    }
  };

  // ---- rendering
  const partialNames = partialSegmentNames(partialSegments.all);
  const segmentsAsked = (partialSegments.all ?? []).length > 0;
  const showPartial = Boolean(partialScopes.all) && !bannerDismissed;
  const viewLabel = filter === 'all' ? '全部可清理项' : cleanBuckets.find((b) => b[0] === filter)![1];
  const removableShown = shownGroups.filter((g) => g.deletableCount > 0);
  const chosenCount = selectedItems.length + subRequests.length;
  const advancedText = advancedN > 0 ? `含 ${advancedN} 项高级` : '';

  const emptyText = ready.all
    ? '暂未发现可清理项'
    : scanning
      ? fullRunning
        ? '正在全盘体检，缓存与应用数据模块完成后自动呈现…'
        : '正在重新扫描可清理项…'
      : null;

  return (
    <div className="clean-page">
      <PageHeader
        title="智能清理"
        sub="选择要清理的分类；删除都会先过安全闸门（系统关键目录拦截），出口按确认框勾选执行"
        action={
          <button
            type="button"
            className="btn-secondary head-btn"
            onClick={() => (ready.all ? startScan('all') : startFullScan())}
          >
            <Icon name="refresh" size={14} /> {ready.all ? '重新扫描' : '开始扫描'}
          </button>
        }
      />
      {showPartial && (
        <div className="warn-banner info page-banner" role="status">
          <Icon name="warning" size={16} />
          <ShownText
            className="grow"
            text={
              partialNames.length
                ? `本轮未扫完：${partialNames.join('、')}。这些分类的体积可能偏小，已完成的部分照常可清理。`
                : '本轮有部分目录未扫完（磁盘繁忙或目录不可达）；下面列出的体积可能偏小，已完成的部分照常可清理。'
            }
          />
          <button
            type="button"
            className="btn-secondary banner-btn"
            onClick={() => {
              setBannerDismissed(true);
              rescanPartial();
            }}
          >
            {segmentsAsked ? '重扫这几段' : '重扫'}
          </button>
          <button type="button" className="banner-close" aria-label="关闭未扫完提示" onClick={() => setBannerDismissed(true)}>
            ×
          </button>
        </div>
      )}
      {!confirmFirst && (
        <div className="warn-banner info page-banner" role="status">
          <Icon name="warning" size={16} />
          <span className="grow">
            {
              '设置中已关闭「删除前二次确认」：点击清理将直接执行，不再弹出确认框。 系统关键目录仍由安全闸门拦截；含风险项时按保守缺省整批移入废纸篓，不会永久删除。'
            }
          </span>
        </div>
      )}
      {groups.length === 0 ? (
        <EmptyState
          icon="clean"
          text={emptyText ?? '尚未扫描，点击下方按钮开始一次全盘体检（只读扫描，不会删除文件）'}
          action={
            emptyText === null ? (
              <button type="button" className="btn-primary" onClick={startFullScan}>
                <Icon name="zap" size={15} /> 开始扫描
              </button>
            ) : undefined
          }
        />
      ) : (
        <div className="clean-layout">
          <nav className="clean-sb" aria-label="清理分类">
            <button
              type="button"
              className={`clean-sb-item${filter === 'all' ? ' on' : ''}`}
              aria-pressed={filter === 'all'}
              onClick={() => filterTo('all')}
            >
              <span className="csb-ico">
                <Icon name="folder" size={15} />
              </span>
              <span className="csb-name">全部</span>
              <span className="csb-size">{formatBytes(allSize)}</span>
              <span className="csb-meta">{groups.length} 项</span>
            </button>
            {cleanBuckets.map(([key, label, icon]) => {
              const f = bucketFigures.get(key);
              if (!f) return null;
              const size = formatBytes(f.deletableCount > 0 ? f.size : f.protectedSize);
              return (
                <button
                  type="button"
                  key={key}
                  className={`clean-sb-item${filter === key ? ' on' : ''}`}
                  aria-pressed={filter === key}
                  title={visibleText(`${f.deletableCount} 项可清理 · ${f.protectedCount} 项受保护`)}
                  onClick={() => filterTo(key)}
                >
                  <span className="csb-ico">
                    <Icon name={icon} size={15} />
                  </span>
                  <span className="csb-name">{label}</span>
                  <span className="csb-size">{size}</span>
                  <span className="csb-meta">
                    {size} · {f.deletableCount + f.protectedCount} items
                  </span>
                </button>
              );
            })}
          </nav>
          <div className="clean-main">
            <div className="select-bar">
              <span className="select-info">
                {viewLabel} · {shownGroups.length} 个分类 · 已选 {selectedItems.length} 项 · 可回收 {formatBytes(total)}
              </span>
              <button
                type="button"
                className="btn-secondary select-btn"
                title="勾选当前视图所有可清理分类，包括注意/高级风险项"
                disabled={scanning}
                onClick={() => setSelected(new Set(removableShown.map((g) => g.name)))}
              >
                全选
              </button>
              <button
                type="button"
                className="btn-secondary select-btn"
                title="只勾选整组均为安全/缓存的分类"
                disabled={scanning}
                onClick={() => setSelected(new Set(removableShown.filter(isAllSafeCategory).map((g) => g.name)))}
              >
                仅选安全项
              </button>
              <button type="button" className="btn-secondary select-btn" disabled={scanning} onClick={() => setSelected(new Set())}>
                清空
              </button>
            </div>
            <div className="cat-list">
              {shownGroups.map((g) => {
                const open = openCards.has(g.name);
                return (
                  <CategoryCard
                    key={g.name}
                    group={g}
                    checked={selected.has(g.name)}
                    open={open}
                    focused={focused === g.name}
                    failed={failedByCategory.get(g.name) ?? 0}
                    detail={open ? detail : null}
                    actions={actions}
                  />
                );
              })}
            </div>
          </div>
        </div>
      )}
      {chosenCount > 0 && (
        <div className="summary-bar">
          <span className="sel">
            已选 <b>{chosenCount}</b> 项 · 预计可释放 <b>{formatBytes(total)}</b>
          </span>
          {(advancedN > 0 || cautionN > 0) && (
            <span className="sel-risk">
              <Icon name="shield" size={14} /> {advancedText}
              {advancedN > 0 && cautionN > 0 ? '、' : ''}
              {cautionN > 0 ? `${cautionN} 项注意` : ''}，删除后可能需重新下载 / 编译 / 登录
            </span>
          )}
          <span className="grow" />
          <button type="button" className="btn-primary danger" disabled={busy || scanning} onClick={() => void clean()}>
            <Icon name="trash" size={16} /> {busy ? '正在清理…' : `安全清理 ${formatBytes(total)}`}
          </button>
        </div>
      )}
    </div>
  );
}
