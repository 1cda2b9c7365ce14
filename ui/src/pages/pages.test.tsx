import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { deferred, mock, renderApp, scanItem, settle } from '../test/app';
import type { ScanItem } from '../types';
import { cacheSummary, OverviewPage } from './OverviewPage';
import { SettingsPage } from './SettingsPage';

const item = (over: Partial<ScanItem>) => scanItem({ category: 'c', ...over });

const text = (sel: string) => document.querySelector(sel)?.textContent;

describe('overview', () => {
  it('reads 0 before the disk answers, then the figures', async () => {
    const answer = deferred();
    mock().handle('disk_info', () => answer.promise);
    renderApp(<OverviewPage />);
    await settle();
    expect(text('.ring-center .num')).toBe('0%');
    expect(text('.diskcard .big')).toBe('0 B');
    expect(text('.disk-legend')).toContain('已用 0 B');
    expect(text('.disk-legend')).toContain('可用 0 B');
    expect(text('.disk-legend')).toContain('可清理 —');
    answer.resolve({ total_bytes: 500e9, free_bytes: 100e9, used_bytes: 400e9, usage_pct: 79.6 });
    await settle();
    expect(text('.ring-center .num')).toBe('80%');
    expect(text('.diskcard .big')).toBe('400.0 GB');
  });

  it('refreshes on focus at most every 2 s, silently, and after every clean that removed files', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, now: 100_000 });
    try {
      const { app } = renderApp(<OverviewPage />);
      await settle();
      const asked = () => mock().callsOf('disk_info').length;
      expect(asked()).toBe(1);
      act(() => void window.dispatchEvent(new Event('focus')));
      expect(asked()).toBe(1); // the shim sends on its next turn
      await settle();
      expect(asked()).toBe(2);
      vi.setSystemTime(101_500);
      act(() => void document.dispatchEvent(new Event('visibilitychange')));
      await settle();
      expect(asked()).toBe(2);
      vi.setSystemTime(102_100);
      mock().fail('disk_info', 'df failed');
      act(() => void window.dispatchEvent(new Event('focus')));
      await settle();
      expect(asked()).toBe(3);
      expect(app().toasts).toEqual([]);
      act(() => mock().emit('clean-finished', { report: { deleted: 1, deleted_bytes: 1, cancelled: false } }));
      await settle();
      expect(asked()).toBe(4);
      expect(app().toasts.map((t) => t.msg)).toContain('读取磁盘信息失败：df failed');
    } finally {
      vi.useRealTimers();
    }
  });

  it('counts Safe items only, while safe bytes take deletable CacheOnly items too', () => {
    const s = cacheSummary([
      item({ path: '/a', recommend: 'CacheOnly', size_bytes: 5000 }),
      item({ path: '/b', recommend: 'CacheOnly', size_bytes: 7000, category: 'd' }),
      item({ path: '/c', recommend: 'Safe', deletable: false, size_bytes: 3000, category: 'p' }),
    ]);
    expect(s.safeBytes).toBe(12000);
    expect(s.safeCount).toBe(1);
    expect(s.reclaim.map((g) => g.name)).toEqual(['d', 'c']);
    expect(s.protectedGroups.map((g) => g.name)).toEqual(['p']);
    // A cache folder inside a data folder, both offered: the space counts once.
    const nested = cacheSummary([
      item({ path: '/h/data', recommend: 'Safe', size_bytes: 31.5e9, category: '应用数据' }),
      item({ path: '/h/data/Caches', recommend: 'Safe', size_bytes: 31.4e9, category: '应用缓存' }),
    ]);
    expect(nested.safeBytes).toBe(31.5e9);
  });

  it('counts installed applications only, while the figure takes what the scan found for them and their leftovers', async () => {
    const a = (category: string, size: number, over: Partial<ScanItem> = {}) => item({ path: `/${category}`, category, size_bytes: size, ...over });
    mock().state.results.apps = [
      a('Foo (卸载)', 1e9),
      a('Foo 数据', 1e8, { recommend: 'Advanced' }),
      a('Foo 缓存', 1e7, { recommend: 'CacheOnly' }),
      a('Safari', 5e8, { deletable: false, undeletable_reason: 'protection_critical' }),
      a('Guard', 2e8, { deletable: false, undeletable_reason: 'protection_official_uninstaller:官方' }),
      // Refused by the gate, still an application.
      a('Bar (卸载)', 3e8, { deletable: false, undeletable_reason: '受保护路径' }),
      a('废纸篓残留-Old', 4e8),
      a('下载残留-New', 5e7),
      a('App残留', 6e7, { recommend: 'Advanced' }),
      a('App残留缓存', 7e7, { recommend: 'CacheOnly' }),
      a('App残留配置', 1e3, { deletable: false, undeletable_reason: '无法访问' }),
    ];
    const { app } = renderApp(<OverviewPage />);
    await settle();
    await act(async () => {
      await new Promise<void>((done) => app().startScan('apps', () => done()));
    });
    const row = screen.getByTitle(/^本机已安装的应用及其残留/);
    expect(row.querySelector('.rn-line')?.textContent).toBe('4 个应用');
    expect(row.querySelector('.rn-fig')?.textContent).toBe('2.7 GB');
  });

  it('fills the summary as a full scan stores its modules, and opens pages from it', async () => {
    const items = [
      item({ path: '/a', recommend: 'CacheOnly', size_bytes: 5000, category: '浏览器缓存' }),
      ...['b', 'c', 'd', 'e'].map((p, i) => item({ path: `/${p}`, category: `cat${i}`, size_bytes: 1000 - i })),
      item({ path: '/w', deletable: false, category: '微信' }),
    ];
    mock().state.results.all = items;
    mock().state.results.large = [
      item({ path: '/big.mov', category: '视频', size_bytes: 2e9 }),
      item({ path: '/folder', category: '目录', size_bytes: 9e9 }),
    ];
    const gate = deferred();
    mock().handle('scan', async () => {
      mock().emit('scan-module', { scope: 'all', status: 'start' });
      await gate.promise;
      for (const scope of ['all', 'large', 'apps'] as const) {
        mock().emit('scan-module', { scope, status: 'done', items: mock().state.results[scope] });
      }
      return [];
    });
    const { app } = renderApp(<OverviewPage />);
    await settle();
    const rows = () => [...document.querySelectorAll('.row-item')].map((r) => r.querySelector('.rn-line')?.textContent);
    expect(rows()).toEqual(['尚未扫描', '尚未扫描', '尚未扫描', '尚未扫描']);
    fireEvent.click(document.querySelector('.card.empty .btn-primary')!);
    await settle();
    expect(rows()).toEqual(['正在扫描…', '等待扫描', '等待扫描', '等待扫描']);
    expect(text('.card.empty')).toBe('正在全盘体检…可切换到其它页面，缓存模块完成后这里会自动呈现');
    gate.resolve(undefined);
    await waitFor(() => expect(app().scanning).toBe(false));
    expect(rows()).toEqual(['6 项 · 5 项可安全清理', '1 个大文件', '尚未扫描', '6 个应用']);
    const figs = [...document.querySelectorAll('.rn-fig')].map((e) => e.textContent);
    expect(figs).toEqual(['9 KB', '2.0 GB', '—', expect.stringMatching(/GB$/)]);
    // Four largest reclaimable groups, the fifth is left to the clean page.
    expect([...document.querySelectorAll('.reclaim-item:not(.prot) .rn')].map((e) => e.textContent)).toEqual([
      '浏览器缓存', 'cat0', 'cat1', 'cat2',
    ]);
    expect([...document.querySelectorAll('.reclaim-item.prot .rn')].map((e) => e.textContent)).toEqual(['微信']);
    const tile = screen.getByTitle('查看「cat1」的占用明细');
    fireEvent.keyDown(tile, { key: ' ' });
    expect(app().page).toBe('clean');
    expect(app().cleanFocus?.category).toBe('cat1');
    act(() => app().setPage('overview'));
    fireEvent.keyDown(screen.getByTitle(/^单个 ≥100MB/), { key: 'Enter' });
    expect(app().page).toBe('analysis');
  });

  it('counts and sums what the finders found beyond their lists, and no more once a scan lists all', async () => {
    mock().state.results.large = [
      item({ path: '/big.mov', category: '视频', size_bytes: 2e9 }),
      item({ path: '/folder', category: '目录', size_bytes: 9e9 }),
    ];
    mock().state.results.dup = [item({ path: '/keep.zip', category: '重复文件', size_bytes: 1e9, batch_paths: ['/copy.zip'] })];
    mock().state.unlisted = { large: { count: 50, bytes: 5e9 }, dup: { count: 3, bytes: 5e8 } };
    const { app } = renderApp(<OverviewPage />);
    await settle();
    act(() => app().startFullScan());
    await waitFor(() => expect(app().scanning).toBe(false));
    act(() => app().startScan('dup'));
    await waitFor(() => expect(app().scanning).toBe(false));
    const rows = () => [...document.querySelectorAll('.row-item')].map((r) => [r.querySelector('.rn-line')?.textContent, r.querySelector('.rn-fig')?.textContent]);
    expect(rows().slice(1, 3)).toEqual([
      ['51 个大文件', '7.0 GB'],
      ['4 组重复', '1.5 GB'],
    ]);
    mock().state.unlisted = {};
    act(() => app().startScan('large'));
    await waitFor(() => expect(app().scanning).toBe(false));
    expect(rows()[1]).toEqual(['1 个大文件', '2.0 GB']);
    expect(rows()[2]).toEqual(['4 组重复', '1.5 GB']);
  });

  it('tells what a partial scan left out and leads to the clean page without scanning', async () => {
    mock().handle('scan', async () => {
      mock().emit('scan-module', {
        scope: 'all', status: 'done', items: [item({})], partial: true, partial_segments: ['logs', 'im_containers', 'logs'],
      });
      return [];
    });
    const { app } = renderApp(<OverviewPage />);
    await settle();
    act(() => app().startFullScan());
    await waitFor(() => expect(app().scanning).toBe(false));
    expect(text('.partial-note')).toBe('⚠ 本轮未扫完：日志、微信/QQ 等聊天数据，可回收体积可能偏小。去补齐');
    fireEvent.click(screen.getByRole('button', { name: '去补齐' }));
    expect(app().page).toBe('clean');
    expect(mock().callsOf('scan')).toHaveLength(1);
  });

  it('shows the Trash button only after a clean that used the Trash has ended', async () => {
    mock().state.config.settings_delete_strategy = 'trash';
    mock().stepMs = 20;
    const { app } = renderApp(<OverviewPage />);
    await settle();
    expect(screen.queryByRole('button', { name: '在访达中打开废纸篓' })).toBeNull();
    await act(async () => {
      await app().executeClean([{ path: '/x', category: 'c', batch_paths: [], size_bytes: 5, recommend: 'Safe' }]);
    });
    expect(text('.disk-state')).toBe('清理中，完成后更新');
    expect(screen.queryByRole('button', { name: '在访达中打开废纸篓' })).toBeNull();
    await waitFor(() => expect(app().cleaning).toBe(false));
    mock().fail('reveal_trash', 'no finder');
    fireEvent.click(screen.getByRole('button', { name: '在访达中打开废纸篓' }));
    await settle();
    expect(app().toasts.map((t) => t.msg)).toContain('打开废纸篓失败：no finder');
  });
});

describe('settings', () => {
  const open = async () => {
    const view = renderApp(<SettingsPage />, 'settings');
    await screen.findByRole('switch', { name: '扫描缓存' });
    return view;
  };
  const sw = (name: string) => screen.getByRole('switch', { name });

  it('shows each stored preference, highlighting smart for any other strategy', async () => {
    Object.assign(mock().state.config, { settings_delete_strategy: 'weird', settings_scan_cache: false, schedule_interval_days: 14 });
    await open();
    expect(sw('扫描缓存').getAttribute('aria-checked')).toBe('false');
    expect(sw('需要管理员权限时请求授权').getAttribute('aria-checked')).toBe('true');
    const strategy = screen.getByRole('group', { name: '删除方式' });
    expect(within(strategy).getByRole('button', { name: '智能分层' }).getAttribute('aria-pressed')).toBe('true');
    const interval = screen.getByRole('group', { name: '清理间隔' });
    const buttons = within(interval).getAllByRole('button');
    expect(buttons.map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true]);
    expect(within(interval).getByRole('button', { name: '14 天' }).className).toBe('on');
    expect(await screen.findByText('v0.4.5')).toBeTruthy();
    expect(screen.getByText('未安排（未启用）')).toBeTruthy();
  });

  it('keeps two quick saves in order, even when the first answer is slower', async () => {
    const first = deferred();
    const order: string[] = [];
    mock().handle('settings_set', async (a) => {
      const key = Object.keys(a.patch)[0];
      order.push(`start ${key}`);
      if (key === 'settings_scan_cache') await first.promise;
      order.push(`end ${key}`);
      Object.assign(mock().state.config, a.patch);
      return null;
    });
    const changed = vi.fn();
    window.addEventListener('quorsel-delete-strategy-changed', changed);
    await open();
    fireEvent.click(sw('扫描缓存'));
    fireEvent.click(within(screen.getByRole('group', { name: '删除方式' })).getByRole('button', { name: '一律进废纸篓' }));
    expect(sw('扫描缓存').getAttribute('aria-checked')).toBe('false'); // shown at once
    await settle(20);
    expect(order).toEqual(['start settings_scan_cache']);
    first.resolve(undefined);
    await waitFor(() =>
      expect(order).toEqual(['start settings_scan_cache', 'end settings_scan_cache', 'start settings_delete_strategy', 'end settings_delete_strategy']),
    );
    await waitFor(() => expect(changed).toHaveBeenCalledTimes(2));
    window.removeEventListener('quorsel-delete-strategy-changed', changed);
    // Neither touched the schedule: its status was read once, at mount.
    expect(mock().callsOf('pro_automation_status')).toHaveLength(1);
  });

  it('reads the schedule status again after schedule saves only', async () => {
    await open();
    await settle();
    fireEvent.click(sw('启用定时清理'));
    await waitFor(() => expect(mock().callsOf('pro_automation_status')).toHaveLength(2));
    expect(await screen.findByText('2026-01-09T03:00:00+00:00')).toBeTruthy();
    fireEvent.click(within(screen.getByRole('group', { name: '清理间隔' })).getByRole('button', { name: '30 天' }));
    await waitFor(() => expect(mock().callsOf('pro_automation_status')).toHaveLength(3));
    expect(mock().state.config.schedule_interval_days).toBe(30);
    fireEvent.click(sw('显示受保护项目'));
    await settle(20);
    expect(mock().callsOf('pro_automation_status')).toHaveLength(3);
  });

  it('puts the login switch back on failure, but keeps a failed preference shown', async () => {
    mock().fail('launch_at_login_set', 'launchctl failed');
    mock().fail('settings_set', 'disk full');
    const { app } = await open();
    await settle();
    fireEvent.click(sw('登录时启动'));
    expect(sw('登录时启动').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(sw('扫描缓存'));
    await waitFor(() => expect(app().toasts.map((t) => t.msg)).toEqual(['设置登录启动失败：launchctl failed', '保存设置失败：disk full']));
    expect(sw('登录时启动').getAttribute('aria-checked')).toBe('false');
    expect(sw('登录时启动')).toHaveProperty('disabled', false);
    expect(sw('扫描缓存').getAttribute('aria-checked')).toBe('false');
  });

  it('saves the status item setting and switches the item', async () => {
    const { app } = await open();
    fireEvent.click(sw('在菜单栏显示'));
    await waitFor(() => expect(app().toasts.map((t) => t.msg)).toEqual(['已隐藏菜单栏图标']));
    expect(mock().callsOf('settings_set')).toEqual([{ patch: { settings_menubar_icon: false } }]);
    expect(mock().callsOf('menu_bar_set')).toEqual([{ show: false }]);
  });

  it('waits on a failed settings read with its notice', async () => {
    mock().fail('settings_get', 'bad json');
    const { app } = renderApp(<SettingsPage />, 'settings');
    await waitFor(() => expect(app().toasts.map((t) => t.msg)).toEqual(['读取设置失败：bad json']));
    expect(screen.getByText('正在加载设置…')).toBeTruthy();
  });
});

describe('logs window', () => {
  const openLogs = async () => {
    renderApp(<SettingsPage />, 'settings');
    fireEvent.click(await screen.findByRole('button', { name: '查看日志' }));
    return screen.findByRole('dialog', { name: '日志与诊断' });
  };

  it('lists the files with their sizes and shows the newest', async () => {
    mock().state.logs = [
      { name: 'quorsel_2026-01-02.log', text: 'x'.repeat(1_048_575) },
      { name: 'quorsel_2026-01-01.log', text: 'y'.repeat(100) },
      { name: 'quorsel_2025-12-31.log', text: '' },
    ];
    const dialog = await openLogs();
    await waitFor(() => expect(text('.log-view')?.length).toBe(1_048_575));
    const options = [...dialog.querySelectorAll('option')].map((o) => o.textContent);
    expect(options).toEqual(['quorsel_2026-01-02.log · 1024 KB', 'quorsel_2026-01-01.log · 1 KB', 'quorsel_2025-12-31.log · 1 KB']);
    fireEvent.change(within(dialog).getByRole('combobox'), { target: { value: 'quorsel_2025-12-31.log' } });
    await waitFor(() => expect(text('.log-view')).toBe('（日志为空）'));
    expect(mock().callsOf('logs_read').at(-1)).toEqual({ name: 'quorsel_2025-12-31.log' });
    fireEvent.click(within(dialog).getByRole('button', { name: '关闭' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('closes with Esc and gives the focus back to its button', async () => {
    renderApp(<SettingsPage />, 'settings');
    const button = await screen.findByRole('button', { name: '查看日志' });
    button.focus();
    fireEvent.click(button);
    await screen.findByRole('dialog', { name: '日志与诊断' });
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it('with no files reads the default log into a disabled list', async () => {
    mock().state.logs = [];
    mock().handle('logs_read', () => 'default text');
    const dialog = await openLogs();
    await waitFor(() => expect(text('.log-view')).toBe('default text'));
    expect(mock().callsOf('logs_read')).toEqual([{ name: null }]);
    const select = within(dialog).getByRole('combobox') as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    expect(select.textContent).toBe('暂无日志文件');
  });

  it('shows read failures in place and list failures as a notice', async () => {
    mock().fail('logs_read', '没有可查看的日志文件');
    await openLogs();
    await waitFor(() => expect(text('.log-view')).toBe('读取日志失败：没有可查看的日志文件'));
  });

  it('tells a failed list in a notice and drops an answer that comes after closing', async () => {
    mock().fail('logs_list', 'no folder');
    const { app } = renderApp(<SettingsPage />, 'settings');
    fireEvent.click(await screen.findByRole('button', { name: '查看日志' }));
    await waitFor(() => expect(app().toasts.map((t) => t.msg)).toEqual(['读取日志列表失败：no folder']));

    const late = deferred<unknown>();
    mock().handle('logs_list', () => late.promise);
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    fireEvent.click(screen.getByRole('button', { name: '查看日志' }));
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    late.resolve([{ name: 'quorsel_2026-01-01.log', size_bytes: 10 }]);
    await settle(20);
    expect(mock().callsOf('logs_read')).toEqual([]);
  });
});
