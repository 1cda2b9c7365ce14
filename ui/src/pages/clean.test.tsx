import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

import { deferred, mock, renderApp, scanItem, settle } from '../test/app';
import type { CacheChild, PreviewItemDto, ScanItem } from '../types';
import { CleanPage, ImBreakdownView } from './CleanPage';

const savedTz = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'Asia/Shanghai';
});
afterAll(() => {
  process.env.TZ = savedTz;
});

const HOME = '/Users/u';
const item = (path: string, category: string, size: number, over: Partial<ScanItem> = {}) =>
  scanItem({ path: `${HOME}/${path}`, category, size_bytes: size, ...over });

// Four buckets: user caches (safe), developer (safe), container (caution), and
// a protected chat folder.
const fixture = () => [
  item('Library/Caches/com.example.a', '应用缓存', 3000),
  item('go/pkg/mod', 'Go 模块', 2000, { recommend: 'CacheOnly' }),
  item('Library/Containers/com.docker.docker/Data/vms', 'Docker', 5000, { recommend: 'Caution' }),
  item('Library/Containers/com.tencent.xinWeChat/Data/Documents', '微信聊天数据', 9000, {
    deletable: false,
    undeletable_reason: '聊天数据只读',
  }),
];

/** Renders the clean page with `items` stored as the last scan of the cache list. */
async function cleanPage(items: ScanItem[] = fixture()) {
  mock().state.results.all = items;
  const view = renderApp(<CleanPage />, 'clean');
  await settle();
  act(() => view.app().startScan('all'));
  // The buttons wait for the scan's tail too.
  await waitFor(() => expect(view.app().scanning).toBe(false));
  return view;
}

const checked = () => [...document.querySelectorAll('.cat-card.checked .t-name')].map((e) => e.textContent);
const text = (sel: string) => document.querySelector(sel)?.textContent;
const card = (name: string) => screen.getAllByText(name, { selector: '.t-name' })[0].closest('.cat-wrap') as HTMLElement;
const toasts = (app: () => { toasts: { type: string; msg: string }[] }) => app().toasts.map((t) => `${t.type} ${t.msg}`);

describe('clean page: choosing', () => {
  it('selects the all-safe categories of every bucket; a bucket keeps only its own chosen, and the view buttons replace the selection', async () => {
    const { app } = await cleanPage();
    expect(checked()).toEqual(['应用缓存', 'Go 模块']);
    expect(text('.select-info')).toBe('全部可清理项 · 4 个分类 · 已选 2 项 · 可回收 5 KB');
    const all = () => text('.clean-sb-item .csb-size');
    expect(all()).toBe('10 KB');

    // Choosing a bucket drops the categories it hides: nothing unseen stays chosen.
    fireEvent.click(screen.getByRole('button', { name: /Developer tools/ }));
    expect(text('.select-info')).toBe('Developer tools · 1 个分类 · 已选 1 项 · 可回收 2 KB');
    expect(text('.summary-bar .sel')).toBe('已选 1 项 · 预计可释放 2 KB');
    expect(all()).toBe('10 KB');
    fireEvent.click(screen.getByRole('button', { name: /^全部/ }));
    expect(checked()).toEqual(['Go 模块']);

    fireEvent.click(screen.getByRole('button', { name: /Container caches/ }));
    fireEvent.click(screen.getByRole('button', { name: '仅选安全项' }));
    expect(text('.select-info')).toBe('Container caches · 1 个分类 · 已选 0 项 · 可回收 0 B');
    expect(document.querySelector('.summary-bar')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    expect(text('.sel-risk')).toBe(' 1 项注意，删除后可能需重新下载 / 编译 / 登录');

    // A later scan sets the default again: the shown bucket's all-safe categories ...
    fireEvent.click(screen.getByRole('button', { name: /Developer tools/ }));
    act(() => app().startScan('all'));
    await waitFor(() => expect(app().scanning).toBe(false));
    expect(checked()).toEqual(['Go 模块']);
    // ... and those of every bucket when all are shown.
    fireEvent.click(screen.getByRole('button', { name: /^全部/ }));
    act(() => app().startScan('all'));
    await waitFor(() => expect(app().scanning).toBe(false));
    expect(checked()).toEqual(['应用缓存', 'Go 模块']);
  });

  it("picks in a bucket only the categories of its kind, whatever letters their names hold", async () => {
    const goedel = 'Gödel缓存'.normalize('NFD');
    await cleanPage([
      item('Library/Application Support/Google/Chrome/Default/Cache', '浏览器缓存', 4000),
      item('Library/Caches/Hedge', 'Hedge缓存', 3000),
      item('Library/Caches/HexCode', 'HexCode缓存', 2000),
      item(`Library/Caches/${goedel.slice(0, -2)}`, goedel, 1000),
    ]);
    fireEvent.click(screen.getByRole('button', { name: /Browser data/ }));
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    expect(checked()).toEqual(['浏览器缓存']);
    fireEvent.click(screen.getByRole('button', { name: /User cache files/ }));
    fireEvent.click(screen.getByRole('button', { name: '仅选安全项' }));
    expect(checked()).toEqual(['Hedge缓存', 'HexCode缓存', goedel]);
  });

  it('shows a protected category as a disabled card that opens but cannot be chosen', async () => {
    await cleanPage();
    const c = card('微信聊天数据');
    const box = within(c).getByRole('checkbox');
    expect(box.getAttribute('aria-disabled')).toBe('true');
    expect(box.getAttribute('title')).toBe('该分类暂无可清理项');
    fireEvent.click(box);
    expect(checked()).not.toContain('微信聊天数据');
    expect(c.querySelector('.cat-card')!.className).toBe('cat-card risk-protected disabled');
    expect(c.querySelector('.sz')!.getAttribute('title')).toBe('只读占用大小：quorsel 不会删除这些数据');
    expect(c.querySelector('.sz')!.textContent).toBe('9 KB');
    expect(c.querySelector('.cat-tags')!.textContent).toBe('受保护');
    expect(c.querySelector('.cat-close')).toBeNull(); // no application named without deletable items
    // Enter on the card opens it; the guard replaces the reason line.
    fireEvent.keyDown(within(c).getByRole('button', { expanded: false }), { key: 'Enter' });
    expect(c.querySelector('.im-guard-tip')!.textContent).toBe('聊天数据只读');
    expect(c.querySelector('.item-reason')).toBeNull();
    expect(within(c).getByRole('button', { name: '打开微信' })).toBeTruthy();
  });

  it('toggles a category with Space on its tick box without opening the card', async () => {
    await cleanPage();
    const c = card('Docker');
    fireEvent.keyDown(within(c).getByRole('checkbox'), { key: ' ' });
    expect(checked()).toContain('Docker');
    expect(within(c).getByRole('checkbox').getAttribute('aria-checked')).toBe('true');
    expect(c.querySelector('.cat-items')).toBeNull();
    expect(c.querySelector('.cat-close')).toBeNull();
  });
});

describe('clean page: sub-paths', () => {
  const openChildren = async (name: string) => {
    const c = card(name);
    fireEvent.click(c.querySelector('.cat-card')!);
    fireEvent.click(within(c).getByRole('button', { name: '展开缓存路径明细' }));
    await settle();
    return c;
  };

  it('lists six sub-paths, then 20 more per click, with local times and counts', async () => {
    const kids: CacheChild[] = Array.from({ length: 30 }, (_, i) => ({
      path: `${HOME}/Library/Caches/com.example.a/k${i}`,
      size_bytes: 1000 - i,
      file_count: 12345,
      modified: 1735689600, // 2025-01-01 00:00 UTC
    }));
    mock().handle('cache_children', () => kids);
    await cleanPage();
    const c = await openChildren('应用缓存');
    const rows = () => c.querySelectorAll('.cat-child').length;
    expect(rows()).toBe(6);
    expect(c.querySelector('.child-meta')!.textContent).toBe('12,345 files · 最后修改 01/01/2025 08:00');
    fireEvent.click(within(c).getByRole('button', { name: '展开更多 · 30 个路径' }));
    expect(rows()).toBe(26);
    fireEvent.click(within(c).getByRole('button', { name: '展开更多 · 30 个路径' }));
    expect(rows()).toBe(30);
    expect(within(c).queryByRole('button', { name: /展开更多/ })).toBeNull();
    expect(c.querySelector('.cat-children')!.textContent).not.toContain('仅列出');
  });

  it('says a folder’s list holds only its largest entries when the back end cut it', async () => {
    const kids: CacheChild[] = Array.from({ length: 40 }, (_, i) => ({
      path: `${HOME}/Library/Caches/com.example.a/k${i}`,
      size_bytes: 1000 - i,
      file_count: 1,
      modified: 1735689600,
    }));
    mock().handle('cache_children', () => kids);
    await cleanPage();
    const c = await openChildren('应用缓存');
    expect(within(c).getByRole('button', { name: '展开更多 · 40 个路径' })).toBeTruthy();
    expect([...c.querySelectorAll('.child-note')].map((e) => e.textContent)).toEqual(['仅列出占用最大的 40 个子路径']);
  });

  it('keeps one loading marker for all lists: the load that started last', async () => {
    const answers = new Map<string, ReturnType<typeof deferred<CacheChild[]>>>();
    mock().handle('cache_children', (a) => {
      const d = deferred<CacheChild[]>();
      answers.set(a.path, d);
      return d.promise;
    });
    await cleanPage();
    const a = await openChildren('应用缓存');
    const g = await openChildren('Go 模块');
    const loading = (el: HTMLElement) => el.querySelector('.cat-children')?.textContent;
    expect(loading(a)).toBe('');
    expect(loading(g)).toBe('正在统计子路径（文件数 / 修改时间）…');
    answers.get(`${HOME}/Library/Caches/com.example.a`)!.resolve([]);
    await settle();
    expect(loading(a)).toBe('该目录下没有可展开的子路径');
    expect(loading(g)).toBe(''); // any load that ends clears the marker
    answers.get(`${HOME}/go/pkg/mod`)!.reject('目录不可读');
    await settle();
    expect(loading(g)).toBe('明细加载失败：目录不可读');
    // Closing and reopening asks a failed list again.
    const chev = within(g).getByRole('button', { name: '展开缓存路径明细' });
    fireEvent.click(chev);
    fireEvent.click(chev);
    expect(answers.size).toBe(2);
    await settle();
    expect(mock().callsOf('cache_children')).toHaveLength(3);
  });

  it('counts a pick apart from its item only while the item is not selected, and sends it once', async () => {
    const { app } = await cleanPage();
    const c = await openChildren('应用缓存');
    const pick = within(c).getAllByRole('checkbox', { name: /part-0$/ })[0];
    fireEvent.click(pick);
    expect(pick.getAttribute('title')).toBe('取消勾选该路径');
    // Its item is selected: the pick adds nothing.
    expect(text('.summary-bar .sel')).toBe('已选 2 项 · 预计可释放 5 KB');
    fireEvent.click(within(c).getAllByRole('checkbox')[0]); // drop the category
    // The pick alone: 480 MB of its own, counted in the summary but not in "已选 {items} 项".
    expect(text('.summary-bar .sel')).toBe('已选 2 项 · 预计可释放 480.0 MB');
    expect(text('.select-info')).toBe('全部可清理项 · 4 个分类 · 已选 1 项 · 可回收 480.0 MB');
    fireEvent.click(within(c).getAllByRole('checkbox')[0]); // the category again
    fireEvent.click(screen.getByRole('button', { name: /安全清理/ }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    const sent = mock().callsOf('clean_preview')[0].items.map((r: { path: string }) => r.path);
    expect(sent).toEqual([`${HOME}/Library/Caches/com.example.a`, `${HOME}/go/pkg/mod`]);
  });

  it('cleans only what the chosen bucket shows, picked sub-paths of other buckets included', async () => {
    const { app } = await cleanPage();
    const c = await openChildren('应用缓存');
    fireEvent.click(within(c).getAllByRole('checkbox')[0]); // drop the category, keep a pick under it
    fireEvent.click(within(c).getAllByRole('checkbox', { name: /part-0$/ })[0]);
    expect(text('.summary-bar .sel')).toBe('已选 2 项 · 预计可释放 480.0 MB');
    fireEvent.click(screen.getByRole('button', { name: /Developer tools/ }));
    expect(text('.summary-bar .sel')).toBe('已选 1 项 · 预计可释放 2 KB');
    fireEvent.click(screen.getByRole('button', { name: /安全清理/ }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    expect(mock().callsOf('clean_preview')[0].items.map((r: { path: string }) => r.path)).toEqual([`${HOME}/go/pkg/mod`]);
    expect(app().confirmReq!.items).toEqual([`${HOME}/go/pkg/mod`]);
    // Showing everything again brings back neither the category nor the pick.
    act(() => app().closeConfirm());
    fireEvent.click(screen.getByRole('button', { name: /^全部/ }));
    expect(text('.summary-bar .sel')).toBe('已选 1 项 · 预计可释放 2 KB');
  });

  it('keeps picks across rescans, even of items no longer listed, and drops them after a queued clean', async () => {
    mock().state.config.settings_confirm_advanced = false;
    const { app } = await cleanPage();
    const c = await openChildren('应用缓存');
    fireEvent.click(within(c).getAllByRole('checkbox', { name: /part-1$/ })[0]);
    fireEvent.click(screen.getByRole('button', { name: '清空' }));
    mock().state.results.all = fixture().slice(1);
    act(() => app().startScan('all'));
    await waitFor(() => expect(app().scanning).toBe(false));
    expect(checked()).toEqual(['Go 模块']);
    expect(text('.summary-bar .sel')).toBe('已选 2 项 · 预计可释放 240.0 MB');
    fireEvent.click(screen.getByRole('button', { name: /安全清理/ }));
    await waitFor(() => expect(mock().callsOf('clean_execute')).toHaveLength(1));
    await settle();
    const items = mock().callsOf('clean_execute')[0].items;
    expect(items.map((r: { path: string; batch_paths: string[]; use_trash: boolean }) => [r.path, r.batch_paths, r.use_trash])).toEqual([
      [`${HOME}/go/pkg/mod`, [], false],
      [`${HOME}/Library/Caches/com.example.a/part-1`, [], false],
    ]);
    expect(document.querySelector('.summary-bar')).toBeNull();
    expect(app().results.all.map((it) => it.category)).toEqual(['Docker', '微信聊天数据']);
    expect(toasts(app)).toContain('success 已加入清理队列（2 个路径），后台清理中；可关闭窗口，空间在完成后释放');
  });
});

describe('clean page: cleaning', () => {
  const allow = (refuse: Record<string, string>) =>
    mock().handle('clean_preview', (a) =>
      a.items.map((it: { path: string; category: string }) => ({
        path: it.path,
        category: it.category,
        allowed: !(it.path in refuse),
        reason: refuse[it.path] ?? '',
      })),
    );
  const gb = (name: string, path: string, recommend = 'Safe') => item(path, name, 1e9, { recommend });

  it('names the kept total in the confirmation, not what the gate refused', async () => {
    const { app } = await cleanPage([gb('A', 'a'), gb('B', 'b'), gb('C', 'c')]);
    allow({ [`${HOME}/b`]: '  受保护目录  ' });
    fireEvent.click(screen.getByRole('button', { name: '安全清理 3.0 GB' }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    const req = app().confirmReq!;
    expect(req.confirmText).toBe('确认清理 2.0 GB');
    expect(req.sub).toBe('永久删除 2 项（不可恢复，清理完成后释放空间）（含副本共 2 个路径，安全闸门会拦截系统关键项）。');
    expect(req.tone).toBe('neutral');
    expect(req.badge).toBe('安全项 · 可重建，不涉及系统目录');
    expect(req.items).toEqual([`${HOME}/a`, `${HOME}/c`]);
    expect(req.confirmToggle).toEqual({ label: '本次把 2 项全部移入废纸篓（更稳妥、可恢复）', defaultOn: false });
    expect(toasts(app)).toEqual(['info 1 项受安全保护、已自动排除（拦截）：受保护目录']);
  });

  it('counts a folder chosen with a folder inside it once, in every total, and names the outer one alone', async () => {
    const data = item('Library/Application Support/Foo', '应用数据', 31.5e9);
    const inner = item('Library/Application Support/Foo/Cache', '应用缓存', 31.4e9);
    const { app } = await cleanPage([data, inner, item('Library/Caches/x', '应用缓存', 1e9)]);
    expect(checked()).toEqual(['应用缓存', '应用数据']);
    expect(text('.select-info')).toBe('全部可清理项 · 2 个分类 · 已选 3 项 · 可回收 32.5 GB');
    expect(text('.summary-bar .sel')).toBe('已选 3 项 · 预计可释放 32.5 GB');
    expect(text('.clean-sb-item .csb-size')).toBe('32.5 GB');
    // Each card counts its own items: the cache folder is in the cache card.
    expect(within(card('应用缓存')).getAllByText('32.4 GB')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: '安全清理 32.5 GB' }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    const req = app().confirmReq!;
    expect(req.confirmText).toBe('确认清理 32.5 GB');
    expect(req.items).toEqual([data.path, `${HOME}/Library/Caches/x`]);
    expect(req.sub).toBe('永久删除 2 项（不可恢复，清理完成后释放空间）（含副本共 2 个路径，安全闸门会拦截系统关键项）。');
  });

  it.each([
    ['two reasons of three refusals', ['r1', 'r2', 'r1'], '所选项目受安全保护、未执行删除：r1；r2（等 3 项）'],
    ['one reason each', ['r1'], '所选项目受安全保护、未执行删除：r1'],
    ['no reason', ['', ' '], '所选项目均未通过安全检查，未执行删除'],
  ])('tells a total refusal: %s', async (_, reasons, message) => {
    const items = reasons.map((_r, i) => gb(`K${i}`, `k${i}`));
    const { app } = await cleanPage(items);
    mock().handle('clean_preview', (a): PreviewItemDto[] =>
      a.items.map((it: { path: string; category: string }, i: number) => ({ ...it, allowed: false, reason: reasons[i] })),
    );
    fireEvent.click(screen.getByRole('button', { name: /安全清理/ }));
    await waitFor(() => expect(toasts(app)).toEqual([`warn ${message}`]));
    expect(app().confirmReq).toBeNull();
    expect(mock().callsOf('clean_execute')).toHaveLength(0);
  });

  it('offers the Trash switch on for a risky choice and names its categories', async () => {
    const { app } = await cleanPage([gb('Docker', 'd', 'Caution'), gb('X', 'x', 'Advanced'), gb('S', 's')]);
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    expect(text('.sel-risk')).toBe(' 含 1 项高级、1 项注意，删除后可能需重新下载 / 编译 / 登录');
    fireEvent.click(screen.getByRole('button', { name: /安全清理/ }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    const req = app().confirmReq!;
    expect(req.tone).toBe('danger');
    expect(req.badge).toBeUndefined();
    expect(req.warn).toMatch(/^包含「注意\/高级」风险项（涉及分类：Docker、X）：/);
    expect(req.confirmToggle).toEqual({ label: '本次把全部 3 项移入废纸篓（含风险项，可恢复）', defaultOn: true });
    await act(async () => {
      await req.onConfirm(true);
    });
    expect(mock().callsOf('clean_execute')[0].items.every((it: { use_trash: boolean }) => it.use_trash)).toBe(true);
  });

  it.each([
    ['risky', 'Caution', true, '已关闭二次确认：直接执行清理（含风险项，本次整批移入废纸篓，不永久删除）'],
    ['safe', 'Safe', false, '已关闭二次确认：直接执行清理（安全项永久删除）'],
  ])('without confirmation cleans a %s choice at once', async (_, recommend, trash, notice) => {
    mock().state.config.settings_confirm_advanced = false;
    const { app } = await cleanPage([gb('A', 'a', recommend)]);
    expect(text('.warn-banner')).toContain('设置中已关闭「删除前二次确认」：点击清理将直接执行，不再弹出确认框。 系统关键目录');
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    fireEvent.click(screen.getByRole('button', { name: /安全清理/ }));
    await waitFor(() => expect(mock().callsOf('clean_execute')).toHaveLength(1));
    expect(app().confirmReq).toBeNull();
    expect(mock().callsOf('clean_execute')[0].items[0].use_trash).toBe(trash);
    expect(toasts(app)[0]).toBe(`info ${notice}`);
  });

  it('warns when a job already runs and keeps the choice', async () => {
    mock().state.config.settings_confirm_advanced = false;
    const { app } = await cleanPage([gb('A', 'a')]);
    mock().handle('clean_execute', () => ({ job_id: 1, total_paths: 0 }));
    fireEvent.click(screen.getByRole('button', { name: /安全清理/ }));
    await waitFor(() => expect(toasts(app)).toContain('warn 已有清理任务正在后台执行，请等本次完成后再试'));
    expect(app().results.all).toHaveLength(1);
    expect(checked()).toEqual(['A']);
  });
});

describe('clean page: focus requests and chat data', () => {
  it('opens, scrolls to and highlights the card after 120 ms, and opens the chat breakdown once', async () => {
    const scrolled = vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(() => {});
    const { app } = await cleanPage();
    vi.useFakeTimers({ shouldAdvanceTime: false });
    try {
      act(() => app().focusClean('微信聊天数据'));
      const c = card('微信聊天数据');
      expect(c.querySelector('.cat-items')).not.toBeNull(); // opened at once
      expect(c.className).toBe('cat-wrap');
      act(() => void vi.advanceTimersByTime(119));
      expect(scrolled).not.toHaveBeenCalled();
      act(() => void vi.advanceTimersByTime(1));
      expect(scrolled).toHaveBeenCalledWith({ behavior: 'smooth', block: 'start' });
      expect(c.className).toBe('cat-wrap cat-focus');
      act(() => void vi.advanceTimersByTime(1000));
      // A second request restarts the highlight and keeps the breakdown open.
      act(() => app().focusClean('微信聊天数据'));
      act(() => void vi.advanceTimersByTime(120 + 1899));
      expect(c.className).toBe('cat-wrap cat-focus');
      act(() => void vi.advanceTimersByTime(1));
      expect(c.className).toBe('cat-wrap');
    } finally {
      vi.useRealTimers();
      scrolled.mockRestore();
    }
    await settle();
    expect(mock().callsOf('im_breakdown')).toEqual([{ path: `${HOME}/Library/Containers/com.tencent.xinWeChat/Data/Documents` }]);
    expect(text('.im-parts-hint')).toBe('共 9.6 GB · 请在微信内清理（设置 → 通用 → 存储空间），quorsel 不直接删除');
    expect(screen.getByRole('button', { name: '收起占用' })).toBeTruthy();
  });

  it('tells failed chat actions with the application name', async () => {
    const { app } = await cleanPage();
    mock().fail('app_open', 'not installed');
    mock().fail('reveal_path', 'gone');
    fireEvent.click(card('微信聊天数据').querySelector('.cat-card')!);
    fireEvent.click(screen.getByRole('button', { name: '打开微信' }));
    fireEvent.click(screen.getByRole('button', { name: /在访达中打开/ }));
    await waitFor(() => expect(toasts(app)).toEqual(['warn 打开微信失败：not installed', 'warn 在访达中打开微信数据目录失败：gone']));
  });

  it('draws a tiny part at 2 % and every part of an empty total at 0 %', () => {
    const parts = (total: number) => ({
      app_name: 'QQ',
      storage_hint: 'h',
      total_bytes: total,
      parts: [{ key: 'db', label: 'db', size_bytes: total ? 1 : 0 }],
    });
    const { container, rerender } = renderApp(<ImBreakdownView b={parts(10e9)} />);
    const fill = () => (container.querySelector('.im-part-fill.fill-db') as HTMLElement).style.width;
    expect(fill()).toBe('2%');
    expect(container.querySelector('.im-part-pct')!.textContent).toBe('0%');
    rerender(<ImBreakdownView b={parts(0)} />);
    expect(fill()).toBe('0%');
  });
});
