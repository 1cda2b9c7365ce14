import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { mock, renderApp, scanItem, settle } from '../test/app';
import type { ScanItem } from '../types';
import { DuplicatesPage, fileKindOf, formatDupTime } from './DuplicatesPage';
import { OverviewPage } from './OverviewPage';

const savedTz = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'America/New_York';
});
afterAll(() => {
  process.env.TZ = savedTz;
});

describe('fileKindOf', () => {
  it.each([
    ['/a/clip.MOV', 'video'],
    ['/a/song.flac', 'audio'],
    ['/a/photo.HEIC', 'images'],
    ['/a/data.json', 'documents'],
    ['/a/huggingface/config.json', 'documents'],
    ['/a/disk.dmg', 'archives'],
    ['/a/model.safetensors', 'ai'],
    ['/a/weights.bin', 'ai'],
    ['/Users/a/.cache/huggingface/hub/models--x/blobs/3f2a9c', 'ai'],
    ['/Users/a/.cache/models/abc', 'ai'],
    ['/a/README', 'other'],
    ['/a/archive.tar.gz', 'archives'],
    ['/a/notes.', 'other'],
    ['/a.d/readme', 'other'],
  ])('%s is %s', (path, kind) => {
    expect(fileKindOf(path)).toBe(kind);
  });
});

it('writes copy times in local time, a dash when unknown', () => {
  // 2025-03-07 14:05 UTC is 09:05 in New York (EST).
  expect(formatDupTime(1741356300)).toBe('03/07/2025 09:05');
  expect(formatDupTime(0)).toBe('—');
  expect(formatDupTime(undefined)).toBe('—');
});

const group = (name: string, size: number, copies: number, over: Partial<ScanItem> = {}) =>
  scanItem({
    path: `/Users/u/keep/${name}`,
    category: '重复文件',
    size_bytes: size,
    batch_paths: Array.from({ length: copies }, (_, i) => `/Users/u/copy${i}/${name}`),
    batch_mtimes: Array.from({ length: copies }, (_, i) => (i === 0 ? 0 : 1741356300)),
    ...over,
  });

async function dupPage(groups: ScanItem[]) {
  mock().state.results.dup = groups;
  const view = renderApp(<DuplicatesPage />, 'dup');
  await settle();
  act(() => view.app().startScan('dup'));
  await waitFor(() => expect(view.app().scanning).toBe(false));
  return view;
}

const text = (sel: string) => document.querySelector(sel)?.textContent;
const names = () => [...document.querySelectorAll('.dup-group .nm')].map((e) => e.textContent);

describe('duplicates page', () => {
  const groups = () => [
    group('movie.mp4', 300e6, 2), // 150 MB a copy
    group('small.mp4', 200e3, 1), // under 200 KiB: 200,000 < 204,800
    group('data.json', 2e6, 1),
    group('locked.zip', 5e6, 1, { deletable: false, undeletable_reason: '位于受保护目录' }),
  ];

  it('counts chips over every group, filters by kind and size, and drops what a filter hides from the choice', async () => {
    await dupPage(groups());
    const chips = [...document.querySelectorAll('.dup-kind')].map((c) => c.textContent);
    expect(chips).toEqual(['All 4', 'Video 2', 'Audio 0', 'Images 0', 'Documents 1', 'Archives 1', 'AI models 0', 'Other 0']);
    expect(text('.dup-stats span')).toBe('Found 4 duplicate groups · can reclaim up to 302.2 MB');
    // Every deletable group is chosen after the scan.
    expect(text('.select-bar .select-info')).toBe('3 个可清理重复组 · 已选 3 组 · 4 个副本 · 可回收 302.2 MB');

    fireEvent.change(screen.getByRole('combobox', { name: '最小大小' }), { target: { value: '204800' } });
    expect(names()).toEqual(['movie.mp4', 'data.json', 'locked.zip']);
    expect(text('.summary-bar .sel')).toBe('已选 2 组 · 3 个副本 · 可回收 302.0 MB');
    fireEvent.click(screen.getByRole('button', { name: 'Video 2' }));
    expect(names()).toEqual(['movie.mp4']);
    // Chips still count every group of their kind.
    expect(text('.dup-kind.on')).toBe('Video 2');
    expect(text('.summary-bar .sel')).toBe('已选 1 组 · 2 个副本 · 可回收 300.0 MB');
    // Showing everything again brings nothing back into the choice; "全选" takes what is shown.
    fireEvent.click(screen.getByRole('button', { name: 'All 4' }));
    expect(text('.summary-bar .sel')).toBe('已选 1 组 · 2 个副本 · 可回收 300.0 MB');
    fireEvent.click(screen.getByRole('button', { name: 'Documents 1' }));
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    expect(text('.select-bar .select-info')).toBe('1 个可清理重复组 · 已选 1 组 · 1 个副本 · 可回收 2.0 MB');
  });

  it('says when the finder listed only the largest groups it found, and follows what a job leaves', async () => {
    mock().state.unlisted = { dup: { count: 10196, bytes: 9e9 } };
    const { app } = await dupPage(groups());
    expect(text('.dup-cut')).toBe('共找到 10200 组，仅列出可释放空间最大的 4 组');
    fireEvent.click(screen.getByRole('button', { name: 'Documents 1' }));
    fireEvent.click(screen.getByRole('button', { name: /删除副本/ }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    await act(async () => {
      await app().confirmReq!.onConfirm(false);
    });
    await waitFor(() => expect(app().cleaning).toBe(false));
    expect(text('.dup-cut')).toBe('共找到 10199 组，仅列出可释放空间最大的 3 组');
    // Every group the finder found is listed: no note.
    mock().state.unlisted = {};
    act(() => document.querySelector<HTMLButtonElement>('.head-btn')!.click());
    await waitFor(() => expect(document.querySelector('.dup-cut')).toBeNull());
  });

  it('gives every headline the count and the size of all sets found, the listed ones and those beyond the list', async () => {
    // 2,000 sets listed at 209,900 bytes to reclaim each, one more beyond the list.
    mock().state.results.dup = Array.from({ length: 2000 }, (_, i) => group(`f${i}.bin`, 209_900, 1));
    mock().state.unlisted = { dup: { count: 1, bytes: 200_000 } };
    const view = renderApp(
      <>
        <DuplicatesPage />
        <OverviewPage />
      </>,
      'dup',
    );
    await settle();
    act(() => view.app().startScan('dup'));
    await waitFor(() => expect(view.app().scanning).toBe(false));
    expect(text('.dup-stats span')).toBe('Found 2001 duplicate groups · can reclaim up to 420.0 MB');
    expect(text('.dup-cut')).toBe('共找到 2001 组，仅列出可释放空间最大的 2000 组');
    const row = screen.getByTitle(/^内容完全相同的文件分组/);
    expect(row.querySelector('.rn-line')?.textContent).toBe('2001 组重复');
    expect(row.querySelector('.rn-fig')?.textContent).toBe('420.0 MB');
  });

  it("says in the badge how many copies the group's removal deletes, and what became of a kept copy", async () => {
    const { app } = await dupPage([group('a.zip', 3e6, 3), group('b.zip', 2e6, 2, { deletable: false, undeletable_reason: 'x' })]);
    expect([...document.querySelectorAll('.dup-head .badge')].map((e) => e.textContent)).toEqual(['3 个副本可删除', '2 个副本']);
    // A clean elsewhere removed the folder holding a.zip's kept copy.
    mock().handle('clean_execute', () => {
      mock().emit('clean-log', { line: '✓ 已删除', path: '/Users/u/keep', ok: true });
      mock().emit('clean-finished', { report: { deleted: 1, intercepted: 0, failed: 0, skipped: 0, need_password: 0, cancelled: false } });
      return { total_paths: 1 };
    });
    await act(async () => {
      await app().executeClean([{ path: '/Users/u/keep', category: '缓存', batch_paths: [], size_bytes: 1, recommend: 'Safe' }]);
    });
    fireEvent.click(document.querySelectorAll('.dup-open')[0]);
    expect(text('.keep-row')).toBe('~/keep/a.zip已删除保留的一份已被删除1.0 MB');
    expect(text('.dup-reason')).toBe('保留的那一份已被删除，其余副本不再是多余的，不会删除');
    expect(within(document.querySelector('.dup-head') as HTMLElement).getByRole('checkbox').getAttribute('aria-disabled')).toBe('true');
    expect([...document.querySelectorAll('.dup-head .badge')].map((e) => e.textContent)).toEqual(['3 个副本', '2 个副本']);
  });

  it('sends only the shown, chosen, deletable groups and hides them while the job runs', async () => {
    const { app } = await dupPage(groups());
    mock().stepMs = 30;
    fireEvent.click(screen.getByRole('button', { name: 'Documents 1' }));
    fireEvent.click(screen.getByRole('button', { name: /删除副本/ }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    const req = app().confirmReq!;
    expect(mock().callsOf('clean_preview')[0].items.map((r: ScanItem) => r.path)).toEqual(['/Users/u/keep/data.json']);
    expect(req.title).toBe('删除选中的 1 组重复副本？');
    expect(req.sub).toBe('将删除 1 个重复副本、回收约 2.0 MB；每组保留 1 份最新 / 项目内文件。永久删除，不可恢复。');
    expect(req.items).toEqual(['/Users/u/copy0/data.json']);
    expect(req.confirmToggle).toEqual({ label: '本次把重复副本移入废纸篓（更稳妥、清空后才释放空间）', defaultOn: false });
    await act(async () => {
      expect(await req.onConfirm(false)).toBe(true);
    });
    const rest = ['/Users/u/keep/movie.mp4', '/Users/u/keep/small.mp4', '/Users/u/keep/locked.zip'];
    expect(app().results.dup.map((g) => g.path)).toEqual(rest);
    expect(app().toasts.map((t) => t.msg)).toContain('已加入清理队列（1 个路径），后台清理中；空间在完成后释放');
    await waitFor(() => expect(app().cleaning).toBe(false));
    expect(app().results.dup.map((g) => g.path)).toEqual(rest);
  });

  it.each([
    ['⚠️ 仍然存在 — 权限不足', '未能删除：仍然存在 — 权限不足'],
    ['⚠️ 未能删除：/Users/u/copy1/movie.mp4 — 权限不足', '未能删除：/Users/u/copy1/movie.mp4 — 权限不足'],
  ])('brings a group back with the copies the job could not remove, and their reasons (%s)', async (line, shown) => {
    const { app } = await dupPage([group('movie.mp4', 300e6, 2)]);
    mock().state.cleanOutcomes = { '/Users/u/copy1/movie.mp4': line };
    fireEvent.click(screen.getByRole('button', { name: /删除副本/ }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    await act(async () => {
      await app().confirmReq!.onConfirm(false);
    });
    await waitFor(() => expect(app().cleaning).toBe(false));
    expect(app().results.dup).toMatchObject([{ batch_paths: ['/Users/u/copy1/movie.mp4'], size_bytes: 150e6, deletable: true }]);
    expect(text('.dup-failed')).toBe('1 个副本未能删除');
    fireEvent.click(document.querySelector('.dup-open')!);
    expect(text('.item-fail')).toBe(shown);
    expect(app().toasts.map((t) => [t.type, t.msg])).toContainEqual([
      'warn',
      '部分完成：共处理 150.0 MB · 已释放 150.0 MB（用时 1s），失败 1 项；未删除的项目仍在列表中，可查看原因',
    ]);
  });

  it('sends a single copy with its own path, its share of the size and no batch', async () => {
    const { app } = await dupPage([group('movie.mp4', 300e6, 3)]);
    fireEvent.click(document.querySelector('.dup-open')!);
    expect(text('.keep-row')).toBe('~/keep/movie.mp4保留保留 · 不删除100.0 MB');
    const rows = [...document.querySelectorAll('.dup-file:not(.keep-row) .dup-file-mtime')].map((e) => e.textContent);
    expect(rows).toEqual(['—', '03/07/2025 09:05', '03/07/2025 09:05']);
    fireEvent.click(screen.getAllByRole('button', { name: '删除这一个副本（其余保留）' })[1]);
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    expect(mock().callsOf('clean_preview')[0].items).toEqual([
      { path: '/Users/u/copy1/movie.mp4', category: '重复文件', batch_paths: [], size_bytes: 100e6, recommend: 'Safe' },
    ]);
    const req = app().confirmReq!;
    expect(req.sub).toBe('将删除 /Users/u/copy1/movie.mp4；该组其余副本与保留版本不受影响。永久删除，不可恢复。');
    expect(req.confirmText).toBe('删除副本 100.0 MB');
    await act(async () => {
      await req.onConfirm(false);
    });
    expect(mock().callsOf('clean_execute')[0].items).toEqual([
      { path: '/Users/u/copy1/movie.mp4', category: '重复文件', batch_paths: [], size_bytes: 100e6, recommend: 'Safe', use_trash: false },
    ]);
    expect(app().results.dup[0]).toMatchObject({ size_bytes: 200e6, batch_paths: ['/Users/u/copy0/movie.mp4', '/Users/u/copy2/movie.mp4'] });
    expect(app().toasts.map((t) => t.msg)).toContain('已加入清理队列（1 个副本），后台删除中');
  });

  it('under the Trash strategy offers no switch and promises the Trash', async () => {
    mock().state.config.settings_delete_strategy = 'trash';
    const { app } = await dupPage([group('a.zip', 2e6, 1, { recommend: 'Caution' })]);
    await settle();
    expect(text('.summary-bar .sel-risk')).toBe(
      ' 每组保留 1 份最新 / 项目内文件，仅删除多余副本；副本将移入废纸篓（可恢复，清空后才释放空间）',
    );
    fireEvent.click(screen.getByRole('button', { name: /删除副本/ }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    expect(app().confirmReq!.confirmToggle).toBeUndefined();
    expect(app().confirmReq!.sub).toMatch(/全部移入废纸篓（可恢复，清空后才释放空间）。$/);
    expect(app().confirmReq!.warn).toMatch(/其中有「注意\/高级」项/);
  });

  it('refuses a copy the gate refuses, and a second removal while a job runs', async () => {
    const { app } = await dupPage([group('a.zip', 2e6, 2)]);
    fireEvent.click(document.querySelector('.dup-open')!);
    mock().handle('clean_preview', (a) => a.items.map((it: ScanItem) => ({ ...it, allowed: false, reason: 'x' })));
    fireEvent.click(screen.getAllByRole('button', { name: '删除这一个副本（其余保留）' })[0]);
    await settle(20);
    expect(app().confirmReq).toBeNull();
    mock().handle('clean_preview', (a) => a.items.map((it: ScanItem) => ({ ...it, allowed: true, reason: '' })));
    mock().handle('clean_execute', () => ({ job_id: 1, total_paths: 0 }));
    fireEvent.click(screen.getAllByRole('button', { name: '删除这一个副本（其余保留）' })[0]);
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    await act(async () => {
      expect(await app().confirmReq!.onConfirm(false)).toBe(false);
    });
    expect(app().results.dup[0].batch_paths).toHaveLength(2);
    expect(app().toasts.map((t) => t.msg)).toEqual(['该副本未通过安全检查，未删除', '已有清理任务正在后台执行，请等本次完成后再试']);
  });

  it('keeps a group emptied copy by copy, locked, with its reason', async () => {
    const { app } = await dupPage([group('a.zip', 2e6, 1)]);
    act(() => app().removeDupCopy('/Users/u/keep/a.zip', '/Users/u/copy0/a.zip'));
    const head = document.querySelector('.dup-head')!;
    expect(within(head as HTMLElement).getByRole('checkbox').getAttribute('title')).toBe('该组副本已全部删除');
    expect(head.textContent).toBe('a.zip无副本0 B');
    fireEvent.keyDown(document.querySelector('.dup-open')!, { key: 'Enter' });
    expect(text('.keep-row .sz')).toBe('0 B');
    expect(text('.dup-reason')).toBe('该组副本已全部删除');
    expect(document.querySelector('.summary-bar')).toBeNull();
  });
});
