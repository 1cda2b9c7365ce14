import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { toneOf } from '../components/ConfirmModal';
import { deferred, mock, renderApp, settle } from '../test/app';
import { OptimizePage } from './OptimizePage';
import { StartupPage } from './StartupPage';

const toasts = (app: () => { toasts: { type: string; msg: string }[] }) => app().toasts.map((t) => `${t.type} ${t.msg}`);

describe('startup items', () => {
  const open = async () => {
    const view = renderApp(<StartupPage />, 'startup');
    await screen.findAllByRole('switch');
    return view;
  };

  it('lists the jobs with their scope and counts, switches named by what they do', async () => {
    await open();
    expect(document.querySelector('.page-header .sub')!.textContent).toBe('当前 3 个登录项，2 个处于启用状态；禁用只移动配置，不删除文件');
    const rows = [...document.querySelectorAll('.launch-row')].map((r) => [
      r.querySelector('.t')!.textContent,
      r.querySelector('.d')!.textContent,
      r.querySelector('.kind')!.textContent,
      r.querySelector('[role=switch]')!.getAttribute('aria-label'),
    ]);
    expect(rows).toEqual([
      ['com.example.sync', '~/Library/LaunchAgents/com.example.sync.plist', '用户', '禁用'],
      ['com.example.helper', '/Library/LaunchDaemons/com.example.helper.plist', '系统', '禁用'],
      ['com.example.updater', '/Library/LaunchAgents/com.example.updater.plist', '系统', '启用'],
    ]);
  });

  it.each([
    ['the answer', '/Users/demo/.quorsel/disabled_launchd/user/LaunchAgents/com.example.sync.plist', 'success /Users/demo/.quorsel/disabled_launchd/user/LaunchAgents/com.example.sync.plist'],
    ['its own text for an empty answer', '', 'success 已禁用开机启动'],
  ])('switches without asking and shows %s', async (_, answer, notice) => {
    mock().handle('startup_set_enabled', () => answer);
    const { app } = await open();
    fireEvent.click(screen.getAllByRole('switch', { name: '禁用' })[0]);
    await settle(20);
    expect(app().confirmReq).toBeNull();
    expect(mock().callsOf('startup_set_enabled')).toEqual([
      { label: 'com.example.sync', plist: '/Users/demo/Library/LaunchAgents/com.example.sync.plist', scope: 'user', enabled: false },
    ]);
    expect(screen.getAllByRole('switch', { name: '启用' })).toHaveLength(2);
    expect(toasts(app)).toEqual([notice]);
  });

  it('leaves a switch that failed where it was, and locks it while pending', async () => {
    const answer = deferred();
    mock().handle('startup_set_enabled', () => answer.promise);
    const { app } = await open();
    const sw = screen.getByRole('switch', { name: '启用' });
    fireEvent.click(sw);
    expect(sw).toHaveProperty('disabled', true);
    answer.reject('备份中未找到启动项: com.example.updater');
    await settle(20);
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect(sw).toHaveProperty('disabled', false);
    expect(toasts(app)).toEqual(['warn 启用失败：备份中未找到启动项: com.example.updater']);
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
    const cases: [number, string, string, string][] = [
      [0, '刷新 DNS 缓存，解决域名解析异常', '低风险维护任务，可安全执行。', '立即执行'],
      [2, '重建聚焦索引（耗时较长，期间搜索变慢）', '这是高级任务：会修改系统状态（如重建索引），期间相关功能可能短暂变慢。', '仍要执行'],
      [4, '执行系统维护任务', '低风险维护任务，可安全执行。', '立即执行'],
    ];
    for (const [i, sub, warn, confirmText] of cases) {
      run(i);
      const req = app().confirmReq!;
      expect([req.title, req.sub, req.warn, req.confirmText, req.tone]).toEqual(['系统优化', sub, warn, confirmText, undefined]);
      expect(toneOf(req)).toBe('neutral');
    }
  });

  it('runs a task in the page language and keeps the dialog running until it answers', async () => {
    const answer = deferred<string>();
    mock().handle('optimize_run', () => answer.promise);
    const { app } = await open();
    act(() => app().setLangEn(true));
    run(0);
    let done = false;
    const running = app().confirmReq!.onConfirm().then((r) => {
      done = true;
      return r;
    });
    await settle(20);
    expect(screen.getByRole('button', { name: '执行中…' })).toHaveProperty('disabled', true);
    expect(done).toBe(false);
    answer.resolve('');
    expect(await act(() => running)).toBe(false);
    expect(mock().callsOf('optimize_run')).toEqual([{ path: 'dns_cache_flush', langEn: true }]);
    expect(toasts(app)).toEqual(['success 任务已完成']);
    mock().fail('optimize_run', 'boom');
    run(1);
    await act(() => app().confirmReq!.onConfirm());
    expect(toasts(app)).toContain('warn 任务执行失败：boom');
    await waitFor(() => expect(screen.getAllByRole('button', { name: '执行' })).toHaveLength(5));
  });
});
