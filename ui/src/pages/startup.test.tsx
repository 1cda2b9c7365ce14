import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { toneOf } from '../components/ConfirmModal';
import { deferred, mock, renderApp } from '../test/app';
import { OptimizePage } from './OptimizePage';
import { StartupPage } from './StartupPage';

const toasts = (app: () => { toasts: { type: string; msg: string }[] }) => app().toasts.map((t) => `${t.type} ${t.msg}`);

describe('startup items', () => {
  const open = async () => {
    const view = renderApp(<StartupPage />, 'startup');
    await screen.findAllByRole('switch');
    return view;
  };

  it('lists the jobs with their scope and counts, switches named by what they do to which job', async () => {
    await open();
    expect(document.querySelector('.page-header .sub')!.textContent).toBe('当前 3 个登录项，2 个处于启用状态；禁用只移动配置，不删除文件');
    const rows = [...document.querySelectorAll('.launch-row')].map((r) => [
      r.querySelector('.t')!.textContent,
      r.querySelector('.d')!.textContent,
      r.querySelector('.kind')!.textContent,
      r.querySelector('[role=switch]')!.getAttribute('aria-label'),
    ]);
    expect(rows).toEqual([
      ['com.example.sync', '~/Library/LaunchAgents/com.example.sync.plist', '用户', '禁用 com.example.sync'],
      ['com.example.helper', '/Library/LaunchDaemons/com.example.helper.plist', '系统', '禁用 com.example.helper'],
      ['com.example.updater', '/Library/LaunchAgents/com.example.updater.plist', '系统', '启用 com.example.updater'],
    ]);
  });

  it.each([
    [
      'what happened to which job for a path',
      '/Users/demo/.quorsel/disabled_launchd/user/LaunchAgents/com.example.sync.plist',
      'success 已禁用开机启动：com.example.sync（配置已移入备份，可随时重新启用）',
    ],
    ['the same for an empty answer', '', 'success 已禁用开机启动：com.example.sync（配置已移入备份，可随时重新启用）'],
    ['the back end\'s words when it answers no path', '已移动', 'success 已禁用开机启动：com.example.sync（已移动）'],
  ])('switches without asking and shows %s', async (_, answer, notice) => {
    mock().handle('startup_set_enabled', () => answer);
    const { app } = await open();
    fireEvent.click(screen.getByRole('switch', { name: '禁用 com.example.sync' }));
    await waitFor(() => expect(toasts(app)).toEqual([notice]));
    expect(app().confirmReq).toBeNull();
    expect(mock().callsOf('startup_set_enabled')).toEqual([
      { label: 'com.example.sync', plist: '/Users/demo/Library/LaunchAgents/com.example.sync.plist', scope: 'user', enabled: false },
    ]);
    expect(screen.getAllByRole('switch', { name: /^启用 / })).toHaveLength(2);
    expect(toasts(app)).toEqual([notice]);
    // The row follows the list to where the answer says it went.
    const path = answer.startsWith('/') ? answer : '/Users/demo/Library/LaunchAgents/com.example.sync.plist';
    expect(screen.getByRole('switch', { name: '启用 com.example.sync' }).closest('.launch-row')!.querySelector('.d')!.getAttribute('title')).toBe(path);
  });

  it('switches a job back on from its row, and a fresh listing still shows it', async () => {
    const { app } = await open();
    fireEvent.click(screen.getByRole('switch', { name: '禁用 com.example.sync' }));
    await screen.findByRole('switch', { name: '启用 com.example.sync' });
    fireEvent.click(screen.getByRole('switch', { name: '启用 com.example.sync' }));
    await screen.findByRole('switch', { name: '禁用 com.example.sync' });
    const backup = '/Users/demo/.quorsel/disabled_launchd/user/LaunchAgents/com.example.sync.plist';
    expect(mock().callsOf('startup_set_enabled').map((c) => [c.plist, c.enabled])).toEqual([
      ['/Users/demo/Library/LaunchAgents/com.example.sync.plist', false],
      [backup, true],
    ]);
    expect(toasts(app)).toEqual([
      'success 已禁用开机启动：com.example.sync（配置已移入备份，可随时重新启用）',
      'success 已设为开机启动：com.example.sync（配置已放回原位置）',
    ]);
    // Off again, then the header's refresh: the job is listed, off, at its backup.
    fireEvent.click(screen.getByRole('switch', { name: '禁用 com.example.sync' }));
    await screen.findByRole('switch', { name: '启用 com.example.sync' });
    fireEvent.click(screen.getByRole('button', { name: /刷新/ }));
    await waitFor(() =>
      expect(document.querySelector('.page-header .sub')!.textContent).toBe('当前 3 个登录项，1 个处于启用状态；禁用只移动配置，不删除文件'),
    );
    expect(screen.getByRole('switch', { name: '启用 com.example.sync' }).closest('.launch-row')!.querySelector('.d')!.textContent).toBe(
      '~/.quorsel/disabled_launchd/user/LaunchAgents/com.example.sync.plist',
    );
  });

  it('leaves a switch that failed where it was, and locks it while pending', async () => {
    const answer = deferred();
    mock().handle('startup_set_enabled', () => answer.promise);
    const { app } = await open();
    const sw = screen.getByRole('switch', { name: '启用 com.example.updater' });
    fireEvent.click(sw);
    expect(sw).toHaveProperty('disabled', true);
    answer.reject('备份中未找到启动项: com.example.updater');
    await waitFor(() => expect(toasts(app)).toEqual(['warn 启用失败：备份中未找到启动项: com.example.updater']));
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect(sw).toHaveProperty('disabled', false);
  });
});

describe('maintenance', () => {
  const open = async () => {
    const view = renderApp(<OptimizePage />, 'optimize');
    await screen.findAllByRole('button', { name: '执行' });
    return view;
  };
  const run = (i: number) => fireEvent.click(screen.getAllByRole('button', { name: '执行' })[i]);

  it('confirms in the normal style with wording by advice, and styles only Safe tasks quietly', async () => {
    const { app } = await open();
    const buttons = screen.getAllByRole('button', { name: '执行' }).map((b) => b.className);
    expect(buttons).toEqual([
      'btn-secondary opt-btn',
      'btn-secondary opt-btn',
      'btn-primary danger opt-btn',
      'btn-primary danger opt-btn',
      'btn-primary danger opt-btn',
    ]);
    // Every row shows the maintenance icon, whatever the task id.
    expect(new Set([...document.querySelectorAll('.opt-row .ic svg')].map((s) => s.getAttribute('data-icon')))).toEqual(new Set(['optimize']));
    // Each row and each confirmation names its own task; no raw task id is shown.
    expect([...document.querySelectorAll('.opt-row .t')].map((t) => t.firstChild!.textContent!.trim())).toEqual([
      '刷新 DNS 缓存',
      '重建 QuickLook 缓存',
      '重建 Spotlight 索引',
      '校验启动盘',
      '释放非活跃内存',
    ]);
    const cases: [number, string, string, string, string][] = [
      [0, '刷新 DNS 缓存', '刷新 DNS 缓存，解决域名解析异常', '低风险维护任务，可安全执行。', '立即执行'],
      [2, '重建 Spotlight 索引', '重建聚焦索引（耗时较长，期间搜索变慢）', '这是高级任务：会修改系统状态（如重建索引），期间相关功能可能短暂变慢。', '仍要执行'],
      [4, '释放非活跃内存', '执行系统维护任务', '低风险维护任务，可安全执行。', '立即执行'],
    ];
    for (const [i, title, sub, warn, confirmText] of cases) {
      run(i);
      const req = app().confirmReq!;
      expect([req.title, req.sub, req.warn, req.confirmText, req.tone, req.items]).toEqual([title, sub, warn, confirmText, undefined, []]);
      expect(toneOf(req)).toBe('neutral');
    }
    // A task the page has no name for keeps its category as title.
    (mock().state.tasks[0] as { path: string }).path = 'future_task';
    cleanup();
    await open();
    expect(document.querySelector('.opt-row .t')!.firstChild!.textContent!.trim()).toBe('系统优化');
  });

  it('runs a task in the page language and keeps the dialog running until it answers', async () => {
    const answer = deferred<{ message: string; ok: boolean }>();
    mock().handle('optimize_run', () => answer.promise);
    const { app } = await open();
    act(() => app().setLangEn(true));
    run(0);
    let done = false;
    const running = app().confirmReq!.onConfirm().then((r) => {
      done = true;
      return r;
    });
    await waitFor(() => expect(screen.getByRole('button', { name: '执行中…' })).toHaveProperty('disabled', true));
    expect(done).toBe(false);
    answer.resolve({ message: '', ok: true });
    expect(await act(() => running)).toBe(false);
    expect(mock().callsOf('optimize_run')).toEqual([{ path: 'dns_cache_flush', langEn: true }]);
    expect(toasts(app)).toEqual(['success 任务已完成']);
    mock().fail('optimize_run', 'boom');
    run(1);
    await act(() => app().confirmReq!.onConfirm());
    expect(toasts(app)).toContain('warn 任务执行失败：boom');
    await waitFor(() => expect(screen.getAllByRole('button', { name: '执行' })).toHaveLength(5));
  });

  it.each([
    ['a failure', { message: 'Finder 重启失败', ok: false }, 'warn Finder 重启失败'],
    ['a need for rights', { message: '⚠️ DNS 缓存刷新需要管理员权限。请在终端执行：sudo dscacheutil -flushcache', ok: false }, 'warn ⚠️ DNS 缓存刷新需要管理员权限。请在终端执行：sudo dscacheutil -flushcache'],
    ['a success', { message: 'Finder 已重启', ok: true }, 'success Finder 已重启'],
  ])('shows %s the way it went', async (_, answer, notice) => {
    mock().handle('optimize_run', () => answer);
    const { app } = await open();
    run(0);
    await act(() => app().confirmReq!.onConfirm());
    expect(toasts(app)).toEqual([notice]);
  });
});
