// The uninstall page: the installed applications as cards, their sizes filled
// in the background, and one-click uninstall of one application or a chosen
// set; below them, the leftovers of removed applications. The inventory is kept for the life of the window, so returning to the
// page shows it at once.

import { memo, type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { api } from '../api';
import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { EmptyState, PageHeader } from '../components/widgets';
import { errorText, flip, formatBytes, hasHidden, tildePath, visibleText } from '../lib/format';
import { type AppState, useApp } from '../state/AppProvider';
import { listen } from '../shim';
import type { AppInventorySize, InstalledApp } from '../types';
import { LeftoverSection } from './LeftoverSection';
import { useGridColumns, useVirtualRows, VirtualRows } from './useVirtualRows';

/** An application with the page's own flags: its sizes arrived; the sizing budget skipped it. */
export interface AppRecord extends InstalledApp {
  _sized?: boolean;
  _skipped?: boolean;
}

export const APP_ICON_COLORS = ['#123c37', '#1aaf7c', '#2389f7', '#ffb13b', '#14b8a6', '#f97316', '#087a59', '#64748b'];

/** The placeholder colour of an application without an icon, from its name's UTF-16 code units. */
export function appColor(name: string): string {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return APP_ICON_COLORS[h % APP_ICON_COLORS.length];
}

/** The first character of a name that draws something: the placeholder icon's letter. */
export function initialOf(name: string): string {
  return Array.from(String(name ?? '')).find((ch) => ch.trim() !== '' && !hasHidden(ch)) ?? '';
}

const pwaTags: Record<string, string> = {
  chrome: 'Chrome PWA',
  edge: 'Edge PWA',
  brave: 'Brave PWA',
  chromium: 'Chromium PWA',
  safari: 'Safari Web App',
};
const protectionLabels: Record<string, string> = { critical: '系统关键应用', official: '需官方卸载器', data: '含用户数据' };

const num = (v: unknown) => Number(v) || 0;
export const appTotal = (a: AppRecord) => num(a.app_size) + num(a.data_size) + num(a.cache_size);
const appData = (a: AppRecord) => num(a.data_size) + num(a.cache_size);

// ---- the inventory cache, kept outside the page for the life of the window

export const appInventoryCache: { list: AppRecord[] | null; sizesComplete: boolean } = { list: null, sizesComplete: false };
/** Every load takes the next generation; work of older ones changes nothing. */
let generation = 0;
/** Stops listening to "app-size" for the running sizing pass. */
let stopSizing: (() => void) | null = null;
/** The page while it is shown. */
let view: { setList(list: AppRecord[]): void; setComplete(done: boolean): void } | null = null;

/** Forgets the inventory (a fresh window). */
export function resetInventoryCache() {
  appInventoryCache.list = null;
  appInventoryCache.sizesComplete = false;
  generation++;
  stopSizing?.();
  stopSizing = null;
}

function commit(list: AppRecord[]) {
  appInventoryCache.list = list;
  view?.setList(list);
}

const withSizes = (a: AppRecord, s: AppInventorySize): AppRecord => ({
  ...a,
  app_size: num(s.app_size),
  data_size: num(s.data_size),
  cache_size: num(s.cache_size),
  _sized: true,
  _skipped: false,
});

async function sizeApps(list: AppRecord[], gen: number, toast: AppState['toast']) {
  stopSizing?.();
  stopSizing = null;
  let stop: (() => void) | null = null;
  const unsubscribe = () => {
    stop?.();
    stop = null;
  };
  try {
    stop = await listen<AppInventorySize>('app-size', (s) => {
      if (gen !== generation) {
        unsubscribe();
        return;
      }
      const cur = appInventoryCache.list;
      if (!cur || !s) return;
      commit(cur.map((a) => (a.path === s.path ? withSizes(a, s) : a)));
    });
  } catch {
    // Without the events the sizes come with the reply.
  }
  if (gen !== generation) {
    unsubscribe();
    return;
  }
  stopSizing = unsubscribe;
  try {
    const reply = await api.appsSizes(list.map((a) => a.path));
    if (gen !== generation) return;
    const sizes = new Map((Array.isArray(reply) ? reply : []).map((s) => [s.path, s]));
    const merged = (appInventoryCache.list ?? list).map((a) => {
      const s = sizes.get(a.path);
      return s ? withSizes(a, s) : { ...a, _skipped: true };
    });
    appInventoryCache.sizesComplete = true;
    commit(merged);
    view?.setComplete(true);
  } catch (e) {
    if (gen === generation) toast('warn', `应用占用统计失败：${errorText(e)}`);
  } finally {
    unsubscribe();
    if (stopSizing === unsubscribe) stopSizing = null;
  }
}

async function loadInventory(forced: boolean, setLoading: (b: boolean) => void, toast: AppState['toast']) {
  const cached = appInventoryCache.list;
  if (!forced && cached) {
    view?.setList(cached);
    view?.setComplete(appInventoryCache.sizesComplete);
    if (!appInventoryCache.sizesComplete) void sizeApps(cached, ++generation, toast);
    return;
  }
  const gen = ++generation;
  setLoading(true);
  try {
    const reply = await api.appsInventory();
    if (gen !== generation) return;
    const list: AppRecord[] = Array.isArray(reply) ? reply.map((a) => ({ ...a })) : [];
    appInventoryCache.sizesComplete = false;
    commit(list);
    view?.setComplete(false);
    setLoading(false);
    void sizeApps(list, gen, toast);
  } catch (e) {
    if (gen !== generation) return;
    toast('warn', `读取应用清单失败：${errorText(e)}`);
    setLoading(false);
  }
}

// ---- the page

interface PermissionHelp {
  name: string;
  fda: boolean;
  am: boolean;
}

function HelpBox({ help, langEn, onClose, toast }: { help: PermissionHelp; langEn: boolean; onClose: () => void; toast: AppState['toast'] }) {
  const open = (fn: () => Promise<unknown>) => () => void fn().catch((e) => toast('warn', `打开系统设置失败：${errorText(e)}`));
  return (
    <div className="perm-help" role="status">
      <span className="perm-ico">
        <Icon name="shield" size={16} />
      </span>
      <div className="perm-text">
        {langEn ? (
          <>
            {'Some data of '}
            <b>
              <ShownText text={help.name} />
            </b>
            {" couldn't be removed because macOS protects those locations. Please follow the steps below and uninstall again:"}
            <ol>
              {help.fda && (
                <li>
                  {'In '}
                  <b>{'System Settings → Privacy & Security → Full Disk Access'}</b>
                  {', click'} <b>+</b>
                  {" to add /Applications/quorsel.app and turn it on (protects the app's container data)."}
                </li>
              )}
              {help.am && (
                <li>
                  {'In '}
                  <b>App Management</b>
                  {', click '}
                  <b>+</b>
                  {
                    " to add quorsel and turn it on (the list is empty by default). A root-installed app may still ask for Touch ID / password — confirm it, don't cancel."
                  }
                </li>
              )}
              <li>
                <b>Fully quit quorsel (Cmd+Q) and relaunch it</b>
                {
                  " — macOS applies new privacy grants only after a restart. Then uninstall again (quit the target app too if it's still running)."
                }
              </li>
            </ol>
          </>
        ) : (
          <>
            {'「'}
            <ShownText text={help.name} />
            {'」的部分数据因 macOS 系统保护未能删除。请按下面步骤操作后重新卸载：'}
            <ol>
              {help.fda && (
                <li>
                  {'在「系统设置 → 隐私与安全性 → '}
                  <b>完全磁盘访问</b>
                  {'」点 '}
                  <b>+</b>
                  {' 添加 /Applications/quorsel.app 并打开开关（保护的是该应用的容器数据）。'}
                </li>
              )}
              {help.am && (
                <li>
                  {'在「系统设置 → 隐私与安全性 → '}
                  <b>App 管理（应用管理）</b>
                  {'」点 '}
                  <b>+</b>
                  {' 添加 quorsel 并打开开关（列表默认是空的）；删除 root 安装的应用本体时系统可能还会弹一次 Touch ID / 密码授权，'}
                  <b>请在弹窗里确认，不要取消</b>
                  {'。'}
                </li>
              )}
              <li>
                <b>完全退出 quorsel（Cmd+Q）并重新启动</b>
                {' —— macOS 的隐私授权要重启应用后才生效； 然后重新卸载（若该应用仍在运行，也先退出它）。'}
              </li>
            </ol>
          </>
        )}
      </div>
      <div className="perm-btns">
        {help.fda && (
          <button type="button" className="btn-primary perm-btn" onClick={open(api.openFdaSettings)}>
            <Icon name="settings" size={14} /> {langEn ? 'Full Disk Access' : '打开：完全磁盘访问'}
          </button>
        )}
        {help.am && (
          <button type="button" className="btn-primary perm-btn" onClick={open(api.openAppManagementSettings)}>
            <Icon name="settings" size={14} /> {langEn ? 'App Management' : '打开：App 管理'}
          </button>
        )}
      </div>
      <button
        type="button"
        className="perm-close"
        title={langEn ? 'Dismiss' : '关闭'}
        aria-label={langEn ? 'Dismiss' : '关闭'}
        onClick={onClose}
      >
        ×
      </button>
    </div>
  );
}

const AppCard = memo(function AppCard({
  a,
  selected,
  busy,
  iconFailed,
  sizesComplete,
  onToggle,
  onUninstall,
  onIconError,
}: {
  a: AppRecord;
  selected: boolean;
  busy: boolean;
  iconFailed: boolean;
  sizesComplete: boolean;
  onToggle: (path: string) => void;
  onUninstall: (a: AppRecord) => void;
  onIconError: (path: string) => void;
}) {
  const sized = sizesComplete || Boolean(a._sized);
  const exact = sized && !a._skipped;
  const toggle = () => a.deletable && onToggle(a.path);
  return (
    <div className={`app-card${selected ? ' sel' : ''}${a.deletable ? '' : ' protected'}`} onClick={toggle}>
      <div
        className="apl"
        role={a.deletable ? 'checkbox' : undefined}
        aria-checked={a.deletable ? selected : undefined}
        aria-label={a.deletable ? visibleText(a.name) : undefined}
        tabIndex={a.deletable ? 0 : undefined}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget || (e.key !== ' ' && e.key !== 'Enter')) return;
          e.preventDefault();
          toggle();
        }}
      >
        {a.icon && !iconFailed ? (
          <img className="ap-ico ap-ico-img" src={a.icon} alt="" draggable={false} onError={() => onIconError(a.path)} />
        ) : (
          <span className="ap-ico" style={{ background: appColor(a.name) }} aria-hidden="true">
            {initialOf(a.name)}
          </span>
        )}
        <div className="ap-text">
          <div className="ap-nm-row">
            <ShownText className="ap-nm" title={a.name} text={a.name} />
            {a.is_pwa && <span className="ap-pwa">{pwaTags[a.pwa_kind] ?? 'PWA'}</span>}
          </div>
          <div className="ap-v">
            <ShownText text={a.version ? `v${a.version}` : tildePath(a.path)} />
          </div>
        </div>
      </div>
      <div className="ap-meta">
        {exact ? <b>{formatBytes(num(a.app_size))}</b> : <span className="ap-dim">—</span>}
        {sized ? (
          a._skipped ? (
            <span className="ap-dim" title="磁盘繁忙，未在预算内完成精确统计；不影响卸载">
              繁忙跳过
            </span>
          ) : appData(a) > 0 ? (
            <span>数据 {formatBytes(appData(a))}</span>
          ) : (
            <span className="ap-none">无关联数据</span>
          )
        ) : (
          <span className="ap-dim">统计中…</span>
        )}
      </div>
      <div className="ap-foot">
        {a.deletable ? (
          <span className="ap-way">
            {a.has_official_uninstaller ? '含官方卸载器' : '永久删除'}
            {exact && appData(a) > 0 ? ` · 共 ${formatBytes(appTotal(a))}` : ''}
          </span>
        ) : (
          <span className="ap-protected" title={visibleText(a.undeletable_reason)}>
            {protectionLabels[a.protection] ?? '受保护'}
          </span>
        )}
        <button
          type="button"
          className="ap-uninstall"
          disabled={!a.deletable || busy}
          onClick={(e) => {
            e.stopPropagation();
            onUninstall(a);
          }}
        >
          {busy ? '卸载中…' : '一键卸载'}
        </button>
      </div>
    </div>
  );
});

/** Past this many applications the grid renders only the rows of cards in view. */
const MANY_APPS = 120;
const CARD_MIN = 190;
const CARD_MIN_NARROW = 150;
const CARD_GAP = 12;

function AppGrid({ list, card }: { list: AppRecord[]; card: (a: AppRecord) => ReactNode }) {
  if (list.length <= MANY_APPS) return <div className="app-grid">{list.map(card)}</div>;
  return <VirtualAppGrid list={list} card={card} />;
}

function VirtualAppGrid({ list, card }: { list: AppRecord[]; card: (a: AppRecord) => ReactNode }) {
  const boxRef = useRef<HTMLDivElement | null>(null);
  const narrow = typeof window !== 'undefined' && window.innerWidth <= 720;
  const cols = useGridColumns(boxRef, narrow ? CARD_MIN_NARROW : CARD_MIN, CARD_GAP);
  const listRef = useRef(list);
  listRef.current = list;
  const rows = useVirtualRows(Math.ceil(list.length / cols), {
    // A row of cards is 176 px high with its space below (the cards' lines
    // never wrap): a row that comes into view as estimated needs no second
    // layout while the wheel turns.
    estimate: 176,
    key: (i) => listRef.current[i * cols]?.path ?? String(i),
  });
  return (
    <div ref={boxRef}>
      <VirtualRows
        rows={rows}
        className="app-rows"
        row={(i) => (
          <div className="app-grid" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}>
            {list.slice(i * cols, i * cols + cols).map(card)}
          </div>
        )}
      />
    </div>
  );
}

export function UninstallPage() {
  const app = useApp();
  const { langEn, toast } = app;
  const [list, setList] = useState<AppRecord[] | null>(appInventoryCache.list);
  const [sizesComplete, setSizesComplete] = useState(appInventoryCache.sizesComplete);
  const [loading, setLoading] = useState(false);
  const [uninstalling, setUninstalling] = useState<ReadonlySet<string>>(() => new Set());
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [iconFailed, setIconFailed] = useState<ReadonlySet<string>>(() => new Set());
  const [help, setHelp] = useState<PermissionHelp | null>(null);
  const now = useRef(app);
  now.current = app;

  const load = useCallback((forced: boolean) => void loadInventory(forced, setLoading, now.current.toast), []);

  useEffect(() => {
    const mine = { setList, setComplete: setSizesComplete };
    view = mine;
    load(false);
    return () => {
      if (view === mine) view = null;
      // Leaving the page stops listening; a sizes reply is still merged.
      stopSizing?.();
      stopSizing = null;
    };
  }, [load]);

  const uninstallApp = async (a: AppRecord) => {
    setUninstalling((s) => new Set(s).add(a.path));
    const { toast: say, removePaths, results } = now.current;
    try {
      const r = await api.appUninstall(a.path, now.current.langEn);
      const message = String(r?.message ?? '');
      if (r?.status === 'done' && num(r.intercepted) > 0) {
        say('warn', message);
      } else if (r?.status === 'done') {
        say('success', `${message}${num(r.restorable) > 0 ? `，可还原 ${num(r.restorable)} 项` : ''}`);
        commit((appInventoryCache.list ?? []).filter((x) => x.path !== a.path));
        setSelected((s) => {
          const next = new Set(s);
          next.delete(a.path);
          return next;
        });
        const gone = results.apps
          .filter((it) => it.path === a.path || it.category === a.name || it.category.startsWith(`${a.name} `))
          .map((it) => it.path);
        removePaths('apps', gone);
      } else if (r?.status === 'delegated') {
        say('info', message);
      } else {
        say('warn', message);
      }
      if (r?.needs_full_disk_access || r?.needs_app_management) {
        setHelp({ name: a.name, fda: Boolean(r.needs_full_disk_access), am: Boolean(r.needs_app_management) });
      }
    } catch (e) {
      say('warn', `卸载失败：${errorText(e)}`);
    } finally {
      setUninstalling((s) => {
        const next = new Set(s);
        next.delete(a.path);
        return next;
      });
    }
  };
  const uninstallRef = useRef(uninstallApp);
  uninstallRef.current = uninstallApp;
  const sizesRef = useRef(sizesComplete);
  sizesRef.current = sizesComplete;

  const confirmOne = useCallback((a: AppRecord) => {
    now.current.confirm({
      title: `卸载 ${a.name}？`,
      sub: a.is_pwa
        ? '将移除该网页应用的启动图标（.app 永久删除，不可恢复）。浏览器内的应用注册会在下次打开浏览器时自动清除，不影响书签与浏览数据。'
        : '将永久删除应用本体与关联数据（不可恢复）。',
      warn: '应用数据删除后可能丢失登录状态与本地配置，请确认已备份或不再需要。',
      items: [a.path],
      confirmText: sizesRef.current && !a._skipped ? `一键卸载（释放 ${formatBytes(appTotal(a))}）` : '一键卸载',
      onConfirm: async () => {
        void uninstallRef.current(a);
        return false;
      },
    });
  }, []);
  const onToggle = useCallback((path: string) => setSelected((s) => flip(s, path)), []);
  const onIconError = useCallback((path: string) => setIconFailed((s) => new Set(s).add(path)), []);

  const names = useMemo(() => new Set((list ?? []).map((a) => a.name)), [list]);
  const chosen = (list ?? []).filter((a) => a.deletable && selected.has(a.path));
  const chosenTotal = chosen.reduce((s, a) => s + appTotal(a), 0);
  const anyRunning = uninstalling.size > 0;

  const confirmChosen = () => {
    if (chosen.length === 0) return;
    const exact = sizesComplete && !chosen.some((a) => a._skipped);
    app.confirm({
      title: `确认卸载 ${chosen.length} 个应用？`,
      sub: '将逐个卸载所选应用，永久删除本体与关联数据（不可恢复）。',
      warn: '应用数据删除后可能丢失登录状态与本地配置，请确认已备份或不再需要。',
      items: chosen.map((a) =>
        !sizesComplete
          ? `${a.name} — 占用统计中…`
          : a._skipped
            ? `${a.name} — 占用未精确统计（磁盘繁忙）`
            : `${a.name} — ${formatBytes(appTotal(a))}`,
      ),
      confirmText: exact ? `卸载 ${chosen.length} 个应用（${formatBytes(chosenTotal)}）` : `卸载 ${chosen.length} 个应用`,
      onConfirm: async () => {
        for (const a of chosen) await uninstallRef.current(a);
        return false;
      },
    });
  };

  return (
    <div className="uninstall-page">
      <PageHeader
        title="应用卸载"
        sub="每应用一键卸载：本体、关联数据与缓存一并永久删除（不可恢复）；Chrome / Edge / Arc 等浏览器安装的网页应用（PWA）同样支持"
        action={
          <button type="button" className="btn-secondary head-btn" disabled={loading} onClick={() => load(true)}>
            <Icon name="refresh" size={14} /> {loading ? '读取中…' : '刷新列表'}
          </button>
        }
      />
      {help && <HelpBox help={help} langEn={langEn} toast={toast} onClose={() => setHelp(null)} />}
      {!list || list.length === 0 ? (
        <EmptyState
          icon="uninstall"
          text={loading ? '正在读取已安装应用…' : !list ? '尚未读取应用清单' : '未发现可卸载的应用'}
          action={
            !loading && list ? (
              <button type="button" className="btn-primary" onClick={() => load(true)}>
                <Icon name="zap" size={15} /> 重新读取
              </button>
            ) : undefined
          }
        />
      ) : (
        <>
          {!sizesComplete && (
            <div className="sizing-note">
              <Icon name="refresh" size={12} /> 正在后台统计各应用占用，期间可正常浏览与卸载…
            </div>
          )}
          <AppGrid
            list={list}
            card={(a) => (
              <AppCard
                key={a.path}
                a={a}
                selected={selected.has(a.path)}
                busy={uninstalling.has(a.path)}
                iconFailed={iconFailed.has(a.path)}
                sizesComplete={sizesComplete}
                onToggle={onToggle}
                onUninstall={confirmOne}
                onIconError={onIconError}
              />
            )}
          />
        </>
      )}
      <LeftoverSection names={names} settled={list !== null && !loading} />
      {chosen.length > 0 && (
        <div className="summary-bar">
          <span className="sel">
            已选 <b>{chosen.length}</b> 个应用 · 释放 <b>{sizesComplete ? formatBytes(chosenTotal) : '…'}</b>
          </span>
          <span className="grow" />
          <button type="button" className="btn-primary danger" disabled={anyRunning} onClick={confirmChosen}>
            <Icon name="trash" size={16} /> {anyRunning ? '正在卸载…' : '卸载选中'}
          </button>
        </div>
      )}
    </div>
  );
}
