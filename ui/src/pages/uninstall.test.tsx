import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, mock, renderApp, scanItem, settle } from '../test/app';
import type { AppInventorySize } from '../types';
import { appColor, appInventoryCache, resetInventoryCache, UninstallPage } from './UninstallPage';

// Subscribing can be held, to move to a newer load in between.
const gate = vi.hoisted(() => ({ hold: null as Promise<unknown> | null }));
vi.mock('../shim', async (original) => {
  const real = await original<typeof import('../shim')>();
  return {
    ...real,
    listen: async (...args: Parameters<typeof real.listen>) => {
      if (gate.hold) await gate.hold;
      return real.listen(...args);
    },
  };
});

beforeEach(() => {
  resetInventoryCache();
  gate.hold = null;
});

it.each([
  ['', '#123c37'],
  ['A', '#1aaf7c'],
  // UTF-16 code units: the emoji is two of them.
  ['😀', '#ffb13b'],
  ['微信', '#ffb13b'],
  // Long names wrap at 32 bits.
  ['Visual Studio Code', '#64748b'],
  ['Example 0', '#2389f7'],
])('appColor(%j) is %s', (name, colour) => {
  expect(appColor(name)).toBe(colour);
});

const APP0 = '/Applications/Example 0.app';
const APP3 = '/Applications/Example 3.app';
const card = (name: string) => screen.getByText(name, { selector: '.ap-nm' }).closest('.app-card') as HTMLElement;
const meta = (name: string) => card(name).querySelector('.ap-meta')!.textContent;
const toasts = (app: () => { toasts: { type: string; msg: string }[] }) => app().toasts.map((t) => `${t.type} ${t.msg}`);

async function sizesPage() {
  const view = renderApp(<UninstallPage />, 'uninstall');
  await waitFor(() => {
    expect(document.querySelectorAll('.app-card').length).toBeGreaterThan(0);
    expect(document.querySelector('.sizing-note')).toBeNull();
  });
  return view;
}

describe('uninstall page: sizes', () => {
  it('marks an application the budget skipped and leaves its size out of the confirmations', async () => {
    mock().state.appsSkipped = [APP0];
    const { app } = await sizesPage();
    expect(meta('Example 0')).toBe('—繁忙跳过');
    expect(meta('Example 3')).toBe('77.5 MB数据 12.0 MB');
    expect(card('Example 3').querySelector('.ap-foot')!.textContent).toBe('永久删除 · 共 89.5 MB一键卸载');
    expect(card('Example 1').querySelector('.ap-protected')!.textContent).toBe('系统关键应用');
    expect(within(card('Example 1')).getByRole('button', { name: '一键卸载' })).toHaveProperty('disabled', true);

    fireEvent.click(within(card('Example 0')).getByRole('button', { name: '一键卸载' }));
    expect(app().confirmReq!.confirmText).toBe('一键卸载');
    fireEvent.click(within(card('Example 3')).getByRole('button', { name: '一键卸载' }));
    expect(app().confirmReq!.confirmText).toBe('一键卸载（释放 89.5 MB）');

    fireEvent.keyDown(within(card('Example 0')).getByRole('checkbox', { name: 'Example 0' }), { key: ' ' });
    fireEvent.click(card('Example 3'));
    fireEvent.click(card('Example 1')); // protected: not selectable
    expect(document.querySelector('.summary-bar .sel')!.textContent).toBe('已选 2 个应用 · 释放 89.5 MB');
    fireEvent.click(screen.getByRole('button', { name: /卸载选中/ }));
    expect(app().confirmReq!.items).toEqual(['Example 0 — 占用未精确统计（磁盘繁忙）', 'Example 3 — 89.5 MB']);
    expect(app().confirmReq!.confirmText).toBe('卸载 2 个应用');
  });

  it('ignores an "app-size" event that comes after the reply', async () => {
    mock().state.appsSkipped = [APP0];
    await sizesPage();
    act(() => mock().emit('app-size', { path: APP0, app_size: 5e9, data_size: 0, cache_size: 0 }));
    await settle();
    expect(meta('Example 0')).toBe('—繁忙跳过');
  });

  it('sizes again on return only until a reply was merged, which counts even after leaving', async () => {
    const replies: ReturnType<typeof deferred<AppInventorySize[]>>[] = [];
    mock().handle('apps_sizes', () => {
      const d = deferred<AppInventorySize[]>();
      replies.push(d);
      return d.promise;
    });
    const first = renderApp(<UninstallPage />, 'uninstall');
    await waitFor(() => expect(replies).toHaveLength(1));
    expect(meta('Example 3')).toBe('—统计中…');
    act(() => mock().emit('app-size', { path: APP3, app_size: 1e6, data_size: 0, cache_size: 0 }));
    await settle();
    expect(meta('Example 3')).toBe('1.0 MB无关联数据');
    first.unmount();
    // An event after leaving changes nothing.
    act(() => mock().emit('app-size', { path: APP0, app_size: 2e6, data_size: 0, cache_size: 0 }));

    const second = renderApp(<UninstallPage />, 'uninstall');
    await waitFor(() => expect(replies).toHaveLength(2));
    expect(meta('Example 3')).toBe('1.0 MB无关联数据'); // the cached list, with the size that had arrived
    expect(meta('Example 0')).toBe('—统计中…');
    // The first pass is an older generation now: its reply is dropped.
    replies[0].resolve([{ path: APP0, app_size: 7e6, data_size: 0, cache_size: 0 }]);
    await settle();
    expect(appInventoryCache.sizesComplete).toBe(false);
    expect(meta('Example 0')).toBe('—统计中…');
    second.unmount();
    // The current pass's reply is merged although its page is gone.
    replies[1].resolve([{ path: APP0, app_size: 3e6, data_size: 0, cache_size: 0 }]);
    await settle();
    expect(appInventoryCache.sizesComplete).toBe(true);

    renderApp(<UninstallPage />, 'uninstall');
    await waitFor(() => expect(meta('Example 0')).toBe('3.0 MB无关联数据'));
    expect(replies).toHaveLength(2);
    expect(mock().callsOf('apps_inventory')).toHaveLength(1);
    expect(meta('Example 3')).toBe('—繁忙跳过');
    expect(document.querySelector('.sizing-note')).toBeNull();
  });

  it('drops a load that a newer one overtook while it was subscribing', async () => {
    const held = deferred();
    gate.hold = held.promise;
    renderApp(<UninstallPage />, 'uninstall');
    await waitFor(() => expect(document.querySelectorAll('.app-card')).toHaveLength(8));
    fireEvent.click(screen.getByRole('button', { name: /刷新列表/ }));
    await waitFor(() => expect(mock().callsOf('apps_inventory')).toHaveLength(2));
    await settle();
    gate.hold = null;
    held.resolve(undefined);
    await waitFor(() => expect(document.querySelector('.sizing-note')).toBeNull());
    expect(mock().callsOf('apps_sizes')).toHaveLength(1);
    // No listener of either pass is left behind.
    act(() => mock().emit('app-size', { path: APP3, app_size: 9e9, data_size: 0, cache_size: 0 }));
    await settle();
    expect(meta('Example 3')).toBe('77.5 MB数据 12.0 MB');
  });

  it('keeps the old list when the inventory fails, and says so', async () => {
    const { app } = await sizesPage();
    mock().fail('apps_inventory', '列表读取失败');
    fireEvent.click(screen.getByRole('button', { name: /刷新列表/ }));
    await waitFor(() => expect(toasts(app)).toEqual(['warn 读取应用清单失败：列表读取失败']));
    expect(document.querySelectorAll('.app-card')).toHaveLength(8);
  });
});

describe('uninstall page: uninstalling', () => {
  const report = (over: Record<string, unknown>) => ({
    status: 'done', message: '已卸载', deleted: 1, intercepted: 0, skipped: 0, restorable: 0, total: 1, backup_id: null,
    freed_bytes: 0, needs_full_disk_access: false, needs_app_management: false, needs_running: false, ...over,
  });

  it.each([
    ['done', {}, 'success 已卸载', false],
    ['done and restorable', { restorable: 3 }, 'success 已卸载，可还原 3 项', false],
    ['done with interceptions', { intercepted: 2, message: '部分拦截' }, 'warn 部分拦截', true],
    ['delegated', { status: 'delegated', message: '已交给官方卸载器' }, 'info 已交给官方卸载器', true],
    ['blocked', { status: 'blocked', message: '受保护' }, 'warn 受保护', true],
  ])('%s', async (_, over, notice, stays) => {
    mock().state.uninstall = () => report(over);
    mock().state.results.apps = [
      scanItem({ path: APP3, category: 'Example 3 (卸载)' }),
      scanItem({ path: '/Users/u/Library/Caches/com.example.app3', category: 'Example 3 缓存' }),
      scanItem({ path: '/Users/u/Library/Caches/other', category: 'Example 30 缓存' }),
    ];
    const { app } = await sizesPage();
    act(() => app().startScan('apps'));
    await waitFor(() => expect(app().ready.apps).toBe(true));
    fireEvent.click(card('Example 3'));
    fireEvent.click(within(card('Example 3')).getByRole('button', { name: '一键卸载' }));
    await act(async () => {
      expect(await app().confirmReq!.onConfirm()).toBe(false);
    });
    await waitFor(() => expect(toasts(app)).toEqual([notice]));
    expect(mock().callsOf('app_uninstall')).toEqual([{ appPath: APP3, langEn: false }]);
    expect(screen.queryAllByText('Example 3', { selector: '.ap-nm' })).toHaveLength(stays ? 1 : 0);
    expect(app().results.apps.map((it) => it.category)).toEqual(
      stays ? ['Example 3 (卸载)', 'Example 3 缓存', 'Example 30 缓存'] : ['Example 30 缓存'],
    );
    expect(document.querySelector('.summary-bar') !== null).toBe(stays);
  });

  it('shows the permission help in the page language, and its buttons open the settings panes', async () => {
    mock().state.uninstall = () => report({ intercepted: 1, message: 'x', needs_full_disk_access: true });
    mock().state.config.lang_en = true;
    const { app } = await sizesPage();
    await waitFor(() => expect(app().langEn).toBe(true));
    fireEvent.click(within(card('Example 0')).getByRole('button', { name: '一键卸载' }));
    await act(async () => {
      await app().confirmReq!.onConfirm();
    });
    await waitFor(() => expect(document.querySelector('.perm-text')).not.toBeNull());
    expect(document.querySelector('.perm-text')!.textContent).toBe(
      "Some data of Example 0 couldn't be removed because macOS protects those locations. Please follow the steps below and uninstall again:" +
        "In System Settings → Privacy & Security → Full Disk Access, click + to add /Applications/quorsel.app and turn it on (protects the app's container data)." +
        'Fully quit quorsel (Cmd+Q) and relaunch it — macOS applies new privacy grants only after a restart. Then uninstall again (quit the target app too if it\'s still running).',
    );
    expect(screen.queryByRole('button', { name: /App Management/ })).toBeNull();
    mock().fail('open_full_disk_access_settings', 'no pane');
    fireEvent.click(screen.getByRole('button', { name: /Full Disk Access/ }));
    await waitFor(() => expect(toasts(app)).toContain('warn 打开系统设置失败：no pane'));
    act(() => app().setLangEn(false));
    expect(document.querySelector('.perm-text')!.textContent).toMatch(/^「Example 0」的部分数据因 macOS 系统保护未能删除。/);
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(document.querySelector('.perm-help')).toBeNull();
  });

  it('uninstalls a chosen set one after the other, the dialog running until the last ends', async () => {
    const order: string[] = [];
    const first = deferred();
    mock().state.uninstall = async (a: { appPath: string }) => {
      order.push(`start ${a.appPath}`);
      if (a.appPath === APP0) await first.promise;
      order.push(`end ${a.appPath}`);
      return report({});
    };
    const { app } = await sizesPage();
    fireEvent.click(card('Example 0'));
    fireEvent.click(card('Example 3'));
    fireEvent.click(screen.getByRole('button', { name: /卸载选中/ }));
    expect(app().confirmReq!.confirmText).toBe('卸载 2 个应用（495.5 MB）');
    let settled = false;
    const run = app().confirmReq!.onConfirm().then(() => (settled = true));
    await waitFor(() => expect(screen.getByRole('button', { name: '正在卸载…' })).toHaveProperty('disabled', true));
    expect(order).toEqual([`start ${APP0}`]);
    expect(settled).toBe(false);
    first.resolve(undefined);
    await act(() => run);
    expect(order).toEqual([`start ${APP0}`, `end ${APP0}`, `start ${APP3}`, `end ${APP3}`]);
  });
});

describe('uninstall page: leftovers of removed applications', () => {
  const H = '/Users/u';
  const LEFT = [
    scanItem({ path: `${H}/Library/Application Support/OldEditor`, size_bytes: 52e6, category: 'App残留', recommend: 'Advanced' }),
    scanItem({ path: `${H}/Library/Caches/com.oldeditor.app`, size_bytes: 31e6, category: 'App残留缓存', recommend: 'CacheOnly' }),
    scanItem({ path: `${H}/.Trash/Old.app`, size_bytes: 120e6, category: '废纸篓残留-Old' }),
    scanItem({ path: `${H}/Downloads/Setup.app`, size_bytes: 88e6, category: '下载残留-Setup', recommend: 'Caution', deletable: false, undeletable_reason: '无权限访问该目录' }),
  ];
  const OWN = [
    scanItem({ path: APP3, category: 'Example 3 (卸载)' }),
    scanItem({ path: `${H}/Library/Caches/com.example.app3`, category: 'Example 3 缓存' }),
    // An installed application whose name looks like a leftover category: its items stay with it.
    scanItem({ path: `${H}/Library/Caches/com.example.tool`, category: '下载残留-Tool 缓存' }),
    scanItem({ path: `${H}/Library/Application Support/Tool`, category: '下载残留-Tool 数据' }),
  ];
  const rows = () => [...document.querySelectorAll('.leftover')].map((r) => r.textContent);
  const tick = (path: string) => screen.getByRole('checkbox', { name: path });

  async function leftoverPage(items = [...OWN, ...LEFT]) {
    mock().state.apps[5].name = '下载残留-Tool';
    mock().state.results.apps = items;
    const view = await sizesPage();
    act(() => view.app().startScan('apps'));
    await waitFor(() => expect(view.app().ready.apps).toBe(true));
    return view;
  }

  it('lists exactly what belongs to no installed application, with its reason when it cannot go', async () => {
    await leftoverPage();
    expect(rows()).toEqual([
      '高级~/Library/Application Support/OldEditorApp残留52.0 MB',
      '缓存~/Library/Caches/com.oldeditor.appApp残留缓存31.0 MB',
      '安全~/.Trash/Old.app废纸篓残留-Old120.0 MB',
      '受保护~/Downloads/Setup.app下载残留-Setup无权限访问该目录88.0 MB',
    ]);
    expect(document.querySelector('.leftovers-sum')!.textContent).toBe('4 项 · 291.0 MB');
    expect(tick('~/Downloads/Setup.app').getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(tick('~/Downloads/Setup.app'));
    expect(tick('~/Downloads/Setup.app').getAttribute('aria-checked')).toBe('false');
    expect(screen.getByRole('button', { name: /清理选中/ })).toHaveProperty('disabled', true);
  });

  it('sends exactly the chosen items the gate allows, and keeps what the job could not remove', async () => {
    const support = LEFT[0].path;
    const cache = LEFT[1].path;
    const bundle = LEFT[2].path;
    mock().handle('clean_preview', (a: { items: { path: string; category: string }[] }) =>
      a.items.map((it) => ({ ...it, allowed: it.path !== cache, reason: it.path === cache ? '位于受保护目录' : '' })),
    );
    mock().state.cleanOutcomes = { [bundle]: `✗ ${bundle} — 权限不足` };
    const { app } = await leftoverPage();
    for (const p of [support, cache, bundle]) fireEvent.click(tick(tildePathOf(p)));
    fireEvent.click(screen.getByRole('button', { name: /清理选中 203.0 MB/ }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    expect(mock().callsOf('clean_preview')[0].items.map((it: { path: string }) => it.path)).toEqual([support, cache, bundle]);
    expect(toasts(app)).toEqual(['info 1 项未通过安全检查，已自动排除']);
    expect(app().confirmReq!.items).toEqual([support, bundle]);
    expect(app().confirmReq!.confirmText).toBe('清理 172.0 MB');
    await act(async () => {
      await app().confirmReq!.onConfirm(true);
    });
    expect(mock().callsOf('clean_execute')).toHaveLength(1);
    expect(mock().callsOf('clean_execute')[0].items).toEqual([
      { path: support, category: 'App残留', batch_paths: [], size_bytes: 52e6, recommend: 'Advanced', use_trash: true },
      { path: bundle, category: '废纸篓残留-Old', batch_paths: [], size_bytes: 120e6, recommend: 'Safe', use_trash: true },
    ]);
    await waitFor(() => expect(app().cleaning).toBe(false));
    await waitFor(() =>
      expect(rows()).toEqual([
        '缓存~/Library/Caches/com.oldeditor.appApp残留缓存31.0 MB',
        `安全~/.Trash/Old.app废纸篓残留-Old120.0 MB未能删除：${bundle} — 权限不足`,
        '受保护~/Downloads/Setup.app下载残留-Setup无权限访问该目录88.0 MB',
      ]),
    );
    expect(document.querySelectorAll('.leftover [aria-checked="true"]')).toHaveLength(0);
  });

  it('stops without a job when the gate refuses every chosen item', async () => {
    mock().handle('clean_preview', (a: { items: { path: string; category: string }[] }) =>
      a.items.map((it) => ({ ...it, allowed: false, reason: '受保护' })),
    );
    const { app } = await leftoverPage();
    fireEvent.click(tick('~/.Trash/Old.app'));
    fireEvent.click(screen.getByRole('button', { name: /清理选中/ }));
    await waitFor(() => expect(toasts(app)).toEqual(['warn 所选残留均未通过安全检查，未执行删除']));
    expect(app().confirmReq).toBeNull();
    expect(mock().callsOf('clean_execute')).toHaveLength(0);
  });

  it('is brought into view when the palette opens one of its items', async () => {
    const scrolled = vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(() => {});
    try {
      mock().state.results.apps = [...OWN, ...LEFT];
      const { app } = renderApp();
      await settle();
      act(() => app().startScan('apps'));
      await waitFor(() => expect(app().ready.apps).toBe(true));
      fireEvent.click(screen.getByRole('button', { name: '搜索' }));
      const input = screen.getByRole('textbox', { name: '搜索' });
      fireEvent.change(input, { target: { value: 'old.app' } });
      fireEvent.keyDown(input, { key: 'Enter' });
      expect(app().page).toBe('uninstall');
      await waitFor(() => expect(scrolled).toHaveBeenCalled());
      expect((scrolled.mock.contexts[0] as Element).classList.contains('leftovers')).toBe(true);
    } finally {
      scrolled.mockRestore();
    }
  });
});

const tildePathOf = (p: string) => p.replace(/^\/Users\/u/, '~');
