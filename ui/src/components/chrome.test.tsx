import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import type { ConfirmRequest } from '../state/AppProvider';
import { setHomeDir } from '../lib/format';
import { deferred, mock, renderApp, scanItem, settle } from '../test/app';
import { findEntries } from './CommandPalette';
import { ARM_MS, ConfirmModal, toneOf } from './ConfirmModal';
import { cutError, parseReleaseNotes, UpdateBar } from './UpdateBar';

const request = (over: Partial<ConfirmRequest> = {}): ConfirmRequest => ({
  title: '确认清理',
  sub: '将处理 2 项',
  items: ['/Users/ann/a', '/Users/ann/b'],
  confirmText: '清理',
  onConfirm: vi.fn(async () => true),
  ...over,
});

/** Waits until the dialog's confirm button has armed. */
const armed = () => waitFor(() => expect(screen.getByRole('button', { name: '清理' })).toHaveProperty('disabled', false));

describe('rail and top bar', () => {
  it('names rail buttons by their title and marks the current page', async () => {
    renderApp();
    await settle();
    const rail = screen.getByRole('navigation');
    const names = within(rail).getAllByRole('button').map((b) => b.getAttribute('aria-label'));
    expect(names).toEqual(['概览', '磁盘分析', '智能清理', '重复文件', '应用卸载', '启动项', '系统优化', 'Pro 洞察', '设置', '检查更新']);
    expect(within(rail).getByRole('button', { name: '概览' }).getAttribute('aria-current')).toBe('page');
    fireEvent.click(within(rail).getByRole('button', { name: '设置' }));
    expect(within(rail).getByRole('button', { name: '设置' }).getAttribute('aria-current')).toBe('page');
    expect(within(rail).getByRole('button', { name: '概览' }).hasAttribute('aria-current')).toBe(false);
    expect(document.querySelector('.crumb')?.textContent).toBe('quorsel / 设置');
  });

  it.each([
    [null, 'warn', '检查更新失败：未配置更新源'],
    [{ none: true }, 'success', '已是最新版本'],
    [{ version: '0.5.0', body: '' }, 'info', '发现新版本 v0.5.0，请在右下角更新条中确认安装'],
  ])('an update check answering %j tells so', async (answer, type, text) => {
    if (answer === null) {
      mock().shellOp('update_check', () => {
        throw '未配置更新源';
      });
    } else {
      mock().shellOp('update_check', () => ('none' in answer ? null : answer));
    }
    const found = vi.fn();
    window.addEventListener('quorsel:update-available', found);
    const { app } = renderApp();
    fireEvent.click(screen.getByRole('button', { name: '检查更新' }));
    expect(screen.getByRole('button', { name: '检查中…' })).toHaveProperty('disabled', true);
    await waitFor(() => expect(app().toasts.map((t) => [t.type, t.msg])).toEqual([[type, text]]));
    window.removeEventListener('quorsel:update-available', found);
    expect(found).toHaveBeenCalledTimes(answer && 'version' in answer ? 1 : 0);
  });

  it('switches the language from the top bar, naming the current one first', async () => {
    const { app } = renderApp();
    await settle();
    const btn = screen.getByTitle('切换中文 / English');
    expect(btn.textContent).toBe('中 / EN');
    fireEvent.click(btn);
    expect(btn.textContent).toBe('EN / 中');
    expect(app().langEn).toBe(true);
  });
});

describe('confirmation dialog', () => {
  it('stays armed for 700 ms whatever is pressed, then runs once', async () => {
    vi.useFakeTimers();
    try {
      const req = request();
      const view = renderApp(<ConfirmModal />);
      act(() => view.app().confirm(req));
      const dialog = within(view.container).getByRole('dialog', { name: '确认清理' });
      const confirm = within(dialog).getByRole('button', { name: '请确认…' });
      expect(confirm.getAttribute('title')).toBe('请稍候确认，防止误触');
      for (let t = 0; t < ARM_MS - 100; t += 100) {
        fireEvent.click(confirm);
        act(() => vi.advanceTimersByTime(100));
      }
      // A press on the mask does nothing while arming.
      fireEvent.mouseDown(view.container.querySelector('.modal')!);
      expect(req.onConfirm).not.toHaveBeenCalled();
      expect(view.app().confirmReq).toBe(req);
      act(() => vi.advanceTimersByTime(100));
      const armed = within(dialog).getByRole('button', { name: '清理' });
      fireEvent.click(armed);
      fireEvent.click(armed);
      await act(async () => {
        await Promise.resolve();
      });
      expect(req.onConfirm).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('takes focus to 取消, keeps Tab inside, and gives focus back on close', async () => {
    const view = renderApp(
      <>
        <button type="button">before</button>
        <ConfirmModal />
      </>,
    );
    const before = screen.getByRole('button', { name: 'before' });
    before.focus();
    act(() => view.app().confirm(request({ confirmToggle: { label: '移入废纸篓', defaultOn: true } })));
    const dialog = screen.getByRole('dialog', { name: '确认清理' });
    expect(document.activeElement?.textContent).toBe('取消');
    const controls = within(dialog).getAllByRole('button').concat(within(dialog).getAllByRole('checkbox'));
    expect(controls.length).toBeGreaterThan(1);
    // From the last focusable control Tab comes round to the first.
    const last = within(dialog).getByRole('button', { name: '取消' });
    last.focus();
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(before);
  });

  it('closes when the action resolves false, and when a started action has no clean job', async () => {
    for (const answer of [false, true]) {
      const view = renderApp(<ConfirmModal />);
      act(() => view.app().confirm(request({ onConfirm: async () => answer })));
      await armed();
      fireEvent.click(screen.getByRole('button', { name: '清理' }));
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      view.unmount();
    }
  });

  it('stays open and not started when the action fails', async () => {
    const view = renderApp(<ConfirmModal />);
    act(() =>
      view.app().confirm(
        request({
          onConfirm: async () => {
            throw new Error('x');
          },
        }),
      ),
    );
    await armed();
    fireEvent.click(screen.getByRole('button', { name: '清理' }));
    // The action fails at once (no timer): one turn lets it settle.
    await settle(10);
    expect(screen.getByRole('button', { name: '清理' })).toHaveProperty('disabled', false);
    expect(screen.getByRole('button', { name: '取消' })).toBeTruthy();
  });

  it('follows the clean job it started and passes the Trash switch on', async () => {
    mock().stepMs = 30;
    const view = renderApp(<ConfirmModal />);
    const items = [{ path: '/Users/ann/x', category: 'c', batch_paths: [], size_bytes: 10, recommend: 'Caution' }];
    const onConfirm = vi.fn(async (toggle?: boolean) => view.app().executeClean(items, toggle));
    act(() => view.app().confirm(request({ onConfirm, confirmToggle: { label: '移入废纸篓', defaultOn: false } })));
    fireEvent.click(screen.getByRole('checkbox', { name: '移入废纸篓' }));
    await armed();
    fireEvent.click(screen.getByRole('button', { name: '清理' }));
    // Before the job's first 30 ms step: the dialog shows it running.
    await settle(5);
    expect(onConfirm).toHaveBeenCalledWith(true);
    expect(screen.getByRole('checkbox', { name: '移入废纸篓' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: /^后台清理中… \d+s$/ })).toBeTruthy();
    expect(screen.getByRole('button', { name: '关闭' })).toBeTruthy();
    expect(document.querySelector('.me-sub')?.textContent).toContain(' · 可关闭此窗口，清理会在后台继续');
    // It closes once the job ends, however long a loaded machine takes.
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull(), { timeout: 5000 });
  });

  it('opens on the lines in view, then lists 60 paths and says how many more there are', async () => {
    const view = renderApp(<ConfirmModal />);
    const items = Array.from({ length: 61 }, (_, i) => `/Users/ann/f${i}`);
    act(() => view.app().confirm(request({ items })));
    const list = document.querySelector('.modal-list')!;
    expect(list.children).toHaveLength(12);
    expect(list.textContent).not.toContain('其余');
    await waitFor(() => expect(list.children).toHaveLength(61));
    expect(list.children[0].textContent).toBe('~/f0');
    expect(list.lastElementChild?.textContent).toBe('… 其余 1 项');
  });

  it.each([
    [{ confirmText: '永久删除' }, 'danger'],
    [{ confirmText: '卸载' }, 'danger'],
    [{ confirmText: '继续' }, 'neutral'],
    [{ confirmText: '清理', tone: 'neutral' as const }, 'neutral'],
    [{ confirmText: '继续', tone: 'danger' as const }, 'danger'],
  ])('%j has the %s tone', (over, tone) => {
    expect(toneOf(over)).toBe(tone);
  });
});

describe('command palette', () => {
  const open = () => {
    fireEvent.click(screen.getByRole('button', { name: '搜索' }));
    return screen.getByRole('textbox', { name: '搜索' }) as HTMLInputElement;
  };
  const labels = () => [...document.querySelectorAll('.cmdpal-label')].map((e) => e.textContent);

  it('shows 40 entries at most, pages and settings first, then the held results', async () => {
    mock().state.results.all = mock().sampleItems('all', 100);
    const { app } = renderApp();
    await settle();
    act(() => app().startScan('all'));
    await waitFor(() => expect(app().ready.all).toBe(true));
    open();
    const shown = labels();
    expect(shown).toHaveLength(40);
    expect(shown.slice(0, 9)).toEqual(['概览', '磁盘分析', '智能清理', '重复文件', '应用卸载', '启动项', '系统优化', 'Pro 洞察', '设置']);
    expect(shown[9]).toBe('界面语言');
    expect(shown[22]).toBe('空间预测');
    expect(shown[29]).toBe('data');
    expect(document.querySelectorAll('.cmdpal-sub')[29 - 9].textContent).toBe('智能清理 · 浏览器缓存 · 4.2 GB');
  });

  it('moves with the arrows, stops at the ends, and opens with Enter unless an input method composes', async () => {
    const { app } = renderApp();
    await settle();
    const input = open();
    fireEvent.change(input, { target: { value: '  SCAN ' } });
    // "settings_scan_cache" and "settings_scan_all_disks" match on their second line.
    expect(labels()).toEqual(['扫描缓存', '扫描所有磁盘']);
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(document.querySelector('.cmdpal-item.on .cmdpal-label')?.textContent).toBe('扫描所有磁盘');
    fireEvent.keyDown(input, { key: 'Enter', isComposing: true });
    fireEvent.keyDown(input, { key: 'Enter', keyCode: 229 });
    expect(screen.queryByRole('dialog', { name: '搜索' })).not.toBeNull();
    expect(app().page).toBe('overview');
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.queryByRole('dialog', { name: '搜索' })).toBeNull();
    expect(app().page).toBe('settings');
    // Opening again starts with an empty query and the first entry.
    const again = open();
    expect(again.value).toBe('');
    expect(document.querySelector('.cmdpal-item.on .cmdpal-label')?.textContent).toBe('概览');
    fireEvent.keyDown(again, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: '搜索' })).toBeNull();
  });

  it('opens the clean page on the category of a cache result', async () => {
    const { app } = renderApp();
    await settle();
    act(() => app().startScan('all'));
    await waitFor(() => expect(app().ready.all).toBe(true));
    const input = open();
    fireEvent.change(input, { target: { value: 'docker' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(app().page).toBe('clean');
    expect(app().cleanFocus).toEqual({ category: 'Docker', nonce: 1 });
  });

  it('searches a result by its label as the home folder makes it, also after a first search', () => {
    const results = { all: [scanItem({ path: '/srv/ann', category: '缓存' })], large: [], dup: [], apps: [] };
    const labels = (q: string) => findEntries(results, q).map((e) => e.label);
    try {
      setHomeDir(null);
      expect(labels('ann')).toEqual(['ann']);
      // The same list, once the shell names /srv/ann as the home: "~".
      setHomeDir('/srv/ann');
      expect(labels('ann')).toEqual([]);
      expect(labels('~')).toEqual(['~']);
    } finally {
      setHomeDir(undefined);
    }
  });

  it('says so when nothing matches', async () => {
    renderApp();
    await settle();
    fireEvent.change(open(), { target: { value: 'zzzz' } });
    expect(screen.getByText('没有匹配项。扫描结果来自本轮真实扫描缓存，可先运行一次扫描再搜索。')).toBeTruthy();
  });
});

describe('clean progress card', () => {
  it('of an all-Trash job never shows the wording of a removal for good, not even before the settings answer', async () => {
    mock().state.config.settings_delete_strategy = 'trash';
    const settings = deferred<unknown>();
    const { app } = renderApp();
    await settle();
    mock().handle('settings_get', () => settings.promise);
    mock().handle('clean_execute', () => ({ total_paths: 2 }));
    let started!: Promise<unknown>;
    act(() => {
      started = app().executeClean([{ path: '/x', category: 'c', batch_paths: [], size_bytes: 1, recommend: 'Safe' }]);
    });
    await settle(20);
    expect(document.querySelector('.cc-foot')?.textContent ?? '').not.toContain('永久删除');
    expect(document.querySelector('.cc-deleted')?.textContent ?? '').not.toBe('已删除 0');
    await act(async () => {
      settings.resolve({ ...mock().state.config });
      await started;
    });
    expect(document.querySelector('.cc-deleted')?.textContent).toBe('已移入废纸篓 0');
    expect(document.querySelector('.cc-foot')?.textContent).toBe('文件会先移入废纸篓，误删可恢复；请勿退出应用。');
  });

  it.each([
    [true, '已移入废纸篓 1', '文件会先移入废纸篓，误删可恢复；请勿退出应用。'],
    [false, '已删除 1', '未勾选移入废纸篓的项目会被永久删除；请勿退出应用。'],
  ])('with every item to the Trash: %s', async (trash, counter, footer) => {
    mock().state.config.settings_delete_strategy = trash ? 'trash' : 'smart';
    mock().handle('clean_execute', () => ({ total_paths: 2 }));
    const { app } = renderApp();
    await settle();
    await act(async () => {
      await app().executeClean([{ path: '/x', category: 'c', batch_paths: [], size_bytes: 1, recommend: 'Safe' }]);
    });
    expect(screen.getByText('正在开始删除…')).toBeTruthy();
    expect(screen.getByText('等待删除引擎回传进度…')).toBeTruthy();
    act(() => {
      mock().emit('clean-progress', { done: 1, total: 2, pct: 50, deleted: 1, intercepted: 0, failed: 0, skipped: 3, path: '/Users/ann/x', ok: true });
      mock().emit('clean-log', { line: 'moved x', ok: true, info: false });
      mock().emit('clean-log', { line: 'note', ok: true, info: true });
    });
    await waitFor(() => expect(document.querySelector('.cleancard .cc-deleted')?.textContent).toBe(counter));
    const card = document.querySelector('.cleancard')!;
    expect(card.querySelector('.cc-foot')?.textContent).toBe(footer);
    expect(card.querySelector('.cc-sub')?.textContent).toBe('已处理 1 / 2 个路径');
    expect(card.querySelector('.cc-skipped')?.textContent).toBe('跳过 3');
    expect(card.querySelector('.cc-failed')).toBeNull();
    expect(card.querySelector('.cc-path')?.textContent).toBe('~/x');
    expect([...card.querySelectorAll('.cc-mark')].map((e) => e.textContent)).toEqual(['✓', '·']);
  });
});

describe('update bar', () => {
  it('parses release notes into bullets, text and the first address only', () => {
    expect(
      parseReleaseNotes('- 修复 A\n  * 改进 B \n\nhttps://x.test/a\n普通说明\nhttps://x.test/b\n•  C\n-no space'),
    ).toEqual({
      bullets: ['修复 A', '改进 B', 'C'],
      text: '普通说明\nhttps://x.test/b\n-no space',
      link: 'https://x.test/a',
    });
  });

  it('shows notes as text only: no image, no link element', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      mock().state.update = { version: '0.5.0', body: '- <img src=x onerror=alert(1)>\n<a href="https://evil">x</a>\nhttps://x.test/log' };
      renderApp(<UpdateBar />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(3100);
      });
      fireEvent.click(screen.getByRole('button', { name: '本次更新内容' }));
      const bar = document.querySelector('.updatebar')!;
      expect(bar.querySelector('img, a')).toBeNull();
      expect(bar.textContent).toContain('<img src=x onerror=alert(1)>');
      expect(bar.querySelector('.ub-link')?.textContent).toBe('完整更新日志：https://x.test/log');
    } finally {
      vi.useRealTimers();
    }
  });

  it('cuts a long install error to 160 characters and keeps the whole text in the notice', async () => {
    const long = 'e'.repeat(200);
    mock().shellOp('update_install', () => {
      throw long;
    });
    const { app } = renderApp(<UpdateBar />);
    act(() => {
      window.dispatchEvent(new CustomEvent('quorsel:update-available', { detail: { version: '0.5.0', body: '' } }));
    });
    fireEvent.click(screen.getByRole('button', { name: '立即更新' }));
    await waitFor(() => expect(document.querySelector('.ub-error')?.textContent).toContain(`自动更新未生效：${'e'.repeat(160)}…请到`));
    expect(app().toasts.map((t) => t.msg)).toEqual([`自动更新失败：${long}`]);
    expect(screen.getByRole('button', { name: '重试' })).toBeTruthy();
    expect(cutError('short')).toBe('short');
  });

  it('follows the download and restarts after installing', async () => {
    const done = deferred<null>();
    mock().shellOp('update_install', async (_a, m) => {
      m.emit('update-download', { event: 'Started', data: { contentLength: 200 } });
      m.emit('update-download', { event: 'Progress', data: { chunkLength: 50 } });
      return done.promise;
    });
    const { app } = renderApp(<UpdateBar />);
    act(() => {
      window.dispatchEvent(new CustomEvent('quorsel:update-available', { detail: { version: '0.5.0' } }));
    });
    fireEvent.click(screen.getByRole('button', { name: '立即更新' }));
    await waitFor(() => expect(screen.getByRole('button', { name: '下载中 25%' })).toHaveProperty('disabled', true));
    expect(screen.getByRole('button', { name: '稍后' })).toHaveProperty('disabled', true);
    done.resolve(null);
    await waitFor(() => expect(mock().calls.filter((c) => c.name === 'restart')).toHaveLength(1));
    expect(app().toasts.map((t) => t.msg)).toEqual(['更新已安装，正在重启…']);
  });
});
