import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { formatBytes } from '../lib/format';
import { deferred, mock, renderApp, scanItem, settle } from '../test/app';
import type { PreviewItemDto, ScanItem } from '../types';
import { AnalysisPage, chartKey, chartSlices, miniWidth } from './AnalysisPage';

const formatTotal = (items: ScanItem[]) => formatBytes(items.reduce((s, it) => s + it.size_bytes, 0));

const HOME = '/Users/u';
const file = (name: string, size: number, category = '视频') =>
  scanItem({ path: `${HOME}/Movies/${name}`, category, size_bytes: size, recommend: 'Advanced' });
const dir = (name: string, size: number) => scanItem({ path: `${HOME}/${name}`, category: '目录', size_bytes: size, recommend: 'Advanced' });

async function analysisPage(items: ScanItem[]) {
  mock().state.results.large = items;
  const view = renderApp(<AnalysisPage />, 'analysis');
  await settle();
  act(() => view.app().startScan('large'));
  await waitFor(() => expect(view.app().scanning).toBe(false));
  return view;
}

describe('the chart', () => {
  it.each([
    ['a file by its kind', file('a.mp4', 1), 'files', '视频'],
    ['a folder by its name', dir('Projects', 1), 'dirs', 'Projects'],
    ['a folder under home by its last name', dir('Library/Developer', 1), 'dirs', 'Developer'],
  ] as const)('keys %s', (_, it, view, key) => {
    expect(chartKey(it, view)).toBe(key);
  });

  it('sums entries of one key, keeps the ten largest and shares them over the whole list', () => {
    const items = [file('a', 300, '视频'), file('b', 100, '镜像'), file('c', 100, '视频')];
    for (let i = 0; i < 10; i++) items.push(file(`x${i}`, 10, `k${i}`));
    const slices = chartSlices(items, 'files');
    expect(slices).toHaveLength(10);
    expect(slices.slice(0, 2).map((s) => [s.name, s.size, s.share.toFixed(1)])).toEqual([
      ['视频', 400, '66.7'],
      ['镜像', 100, '16.7'],
    ]);
    expect(chartSlices([], 'files')).toEqual([]);
  });

  it.each([
    [50, 200, 1000, 25],
    [200, 200, 1000, 100],
    [5, 0, 5, 100], // a first entry of 0 counts as 1
    [1, 0, 0, 0],
  ])('draws a mini bar of %d after a first entry of %d (total %d) %d per cent wide', (size, first, total, width) => {
    expect(miniWidth(size, first, total)).toBe(width);
  });
});

describe('analysis page', () => {
  const GB = 1e9;

  it('switches views as tabs, each with its own list and chart', async () => {
    await analysisPage([file('a.mp4', 3 * GB), file('b.iso', GB, '镜像'), dir('Projects', 5 * GB)]);
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => t.getAttribute('aria-selected'))).toEqual(['true', 'false']);
    expect([...document.querySelectorAll('.legend-name')].map((e) => e.textContent)).toEqual(['视频', '镜像']);
    expect(document.querySelector<HTMLElement>('.dir-row .mini i')!.style.width).toBe('100%');
    fireEvent.click(tabs[1]);
    expect(screen.getAllByRole('tab').map((t) => t.getAttribute('aria-selected'))).toEqual(['false', 'true']);
    expect([...document.querySelectorAll('.legend-name')].map((e) => e.textContent)).toEqual(['Projects']);
  });

  it('counts, ticks and chooses only what the scan offered, telling the gate’s reason for the rest', async () => {
    const reason = `拒绝删除用户关键目录: ${HOME}/Documents`;
    await analysisPage([dir('Projects', 5 * GB), { ...dir('Documents', 9 * GB), deletable: false, undeletable_reason: reason }]);
    fireEvent.click(screen.getAllByRole('tab')[1]);
    expect(document.querySelector('.select-info')!.textContent).toBe('1 个可处理大目录 · 已选 0 项 · 0 B');
    const boxes = screen.getAllByRole('checkbox');
    expect(boxes.map((b) => [b.getAttribute('aria-label'), b.getAttribute('aria-disabled'), b.getAttribute('title')])).toEqual([
      ['Projects', null, '选择后可删除'],
      ['Documents', 'true', reason],
    ]);
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    expect(document.querySelector('.summary-bar .sel')!.textContent).toBe('已选 1 项 · 共 5.0 GB');
  });

  it('names the kept total in the confirmation when the gate refuses one of three files', async () => {
    const { app } = await analysisPage([file('a.mp4', GB), file('b.mp4', GB), file('c.mp4', GB)]);
    mock().handle('clean_preview', (a): PreviewItemDto[] =>
      a.items.map((it: { path: string; category: string }) => ({
        path: it.path,
        category: it.category,
        allowed: !it.path.endsWith('b.mp4'),
        reason: '受保护',
      })),
    );
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    fireEvent.click(screen.getByRole('button', { name: '删除 3.0 GB' }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    const req = app().confirmReq!;
    expect(req.title).toBe('删除选中的 2 个大文件？');
    expect(req.confirmText).toBe('删除 2.0 GB');
    expect(req.sub).toBe('默认移入废纸篓（可恢复）；取消勾选则永久删除，不可恢复（共 2.0 GB）。');
    expect(req.items).toEqual([`${HOME}/Movies/a.mp4`, `${HOME}/Movies/c.mp4`]);
    expect(app().toasts.map((t) => t.msg)).toContain('1 项未通过安全检查，已自动排除');
    await act(async () => {
      expect(await req.onConfirm(true)).toBe(true);
    });
    expect(mock().callsOf('clean_execute')[0].items.map((r: { path: string; use_trash: boolean }) => [r.path, r.use_trash])).toEqual([
      [`${HOME}/Movies/a.mp4`, true],
      [`${HOME}/Movies/c.mp4`, true],
    ]);
    expect(app().results.large.map((r) => r.path)).toEqual([`${HOME}/Movies/b.mp4`]);
  });

  it('chooses and removes only the listed rows: "全选" of 45 files ticks the 40 listed', async () => {
    const many = Array.from({ length: 45 }, (_, i) => file(`f${String(i).padStart(2, '0')}.mov`, (50 - i) * GB));
    const { app } = await analysisPage(many);
    // The rows below the first screenful come a frame later.
    await waitFor(() => expect(document.querySelectorAll('.dir-row')).toHaveLength(40));
    expect(document.querySelector('.list-cut')!.textContent).toBe('仅列出前 40 项（共 45 项）；全选与删除只针对列出的项目');
    expect(document.querySelector('.select-info')!.textContent).toBe('40 个可处理大文件 · 已选 0 项 · 0 B');
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    expect(document.querySelector('.select-info')!.textContent).toBe(`40 个可处理大文件 · 已选 40 项 · ${formatTotal(many.slice(0, 40))}`);
    fireEvent.click(screen.getByRole('button', { name: /^删除 / }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    const sent = mock().callsOf('clean_preview')[0].items.map((r: { path: string }) => r.path);
    expect(sent).toEqual(many.slice(0, 40).map((it) => it.path));
    // The chart and the tab still cover every file.
    expect(document.querySelector('.vs-tab .vs-meta')!.textContent).toBe(`45 个 · ${formatTotal(many)}`);
  });

  // The finder keeps the largest files only: every figure that stands for
  // all large files counts those it left out, or says that it covers fewer.
  it.each([
    ['a list longer than the page shows', 45, '仅列出前 40 项（共 50 项）；全选与删除只针对列出的项目'],
    ['a list the page shows whole', 3, '仅列出前 3 项（共 8 项）；全选与删除只针对列出的项目'],
  ])('tells the files the finder left out: %s', async (_, n, note) => {
    const listed = Array.from({ length: n }, (_, i) => file(`f${String(i).padStart(2, '0')}.mov`, (50 - i) * GB));
    mock().state.unlisted = { large: { count: 5, bytes: 2 * GB } };
    await analysisPage([...listed, dir('Projects', 5 * GB)]);
    const [files, dirs] = [...document.querySelectorAll('.vs-tab .vs-meta')].map((e) => e.textContent);
    expect(files).toBe(`${n + 5} 个 · ${formatBytes(listed.reduce((s, it) => s + it.size_bytes, 0) + 2 * GB)}`);
    expect(dirs).toBe('1 个 · 5.0 GB');
    // The chart shares out the listed files: its centre says so.
    expect(document.querySelector('.donut .center .n')!.textContent).toBe(formatTotal(listed));
    expect(document.querySelector('.donut .center .l')!.textContent).toBe(`最大的 ${n} 个合计`);
    await waitFor(() => expect(document.querySelector('.list-cut')?.textContent).toBe(note));
    // The folder view lists all it has.
    fireEvent.click(screen.getAllByRole('tab')[1]);
    expect(document.querySelector('.donut .center .l')!.textContent).toBe('顶层目录合计');
    expect(document.querySelector('.list-cut')).toBeNull();
  });

  it('says the chart covers all large files once a scan lists every one it found', async () => {
    mock().state.unlisted = { large: { count: 5, bytes: 2 * GB } };
    const { app } = await analysisPage([file('a.mp4', 3 * GB)]);
    expect(document.querySelector('.donut .center .l')!.textContent).toBe('最大的 1 个合计');
    mock().state.unlisted = {};
    act(() => app().startScan('large'));
    await waitFor(() => expect(app().scanning).toBe(false));
    expect(document.querySelector('.donut .center .l')!.textContent).toBe('大文件合计');
    expect(document.querySelector('.vs-tab .vs-meta')!.textContent).toBe('1 个 · 3.0 GB');
    expect(document.querySelector('.list-cut')).toBeNull();
  });

  it('shows a file with many names as one row, counted once, and removes it with all of its names', async () => {
    const names = Array.from({ length: 300 }, (_, i) => `${HOME}/Downloads/${i === 0 ? 'base' : `base-${i}`}.iso`);
    const iso = scanItem({
      path: '~/Downloads/base.iso 等 300 个名称',
      category: '磁盘镜像',
      size_bytes: 105_906_176,
      recommend: 'Advanced',
      description: '磁盘镜像文件 · 101.0M · 共 300 个名称（硬链接），删除时一并删除',
      batch_paths: names,
    });
    const { app } = await analysisPage([iso, file('a.mp4', GB)]);
    expect(document.querySelector('.vs-tab .vs-meta')!.textContent).toBe(`2 个 · ${formatBytes(GB + 105_906_176)}`);
    expect(document.querySelector('.dir-row .nm')!.textContent).toBe('base.iso 等 300 个名称');
    fireEvent.click(document.querySelector('.dir-open')!);
    const shown = [...document.querySelectorAll('.dir-names .dir-path')].map((e) => e.textContent);
    expect(shown).toEqual(names.slice(0, 10).map((n) => n.replace(HOME, '~')));
    expect(document.querySelector('.dir-names')!.textContent).toContain('…另有 290 个名称');
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    fireEvent.click(screen.getByRole('button', { name: `删除 ${formatBytes(GB + 105_906_176)}` }));
    await waitFor(() => expect(app().confirmReq).not.toBeNull());
    const req = app().confirmReq!;
    expect(req.title).toBe('删除选中的 2 个大文件？');
    expect(req.items).toEqual([...names, `${HOME}/Movies/a.mp4`]);
    await act(async () => {
      expect(await req.onConfirm(true)).toBe(true);
    });
    const sent = mock().callsOf('clean_execute')[0].items;
    expect(sent.map((r: { path: string; batch_paths: string[]; size_bytes: number }) => [r.path, r.batch_paths.length, r.size_bytes])).toEqual([
      ['~/Downloads/base.iso 等 300 个名称', 300, 105_906_176],
      [`${HOME}/Movies/a.mp4`, 0, GB],
    ]);
  });

  it('drills into a folder, drops an answer that going back overtook, and asks again later', async () => {
    await analysisPage([dir('Projects', 5 * GB)]);
    fireEvent.click(screen.getAllByRole('tab')[1]);
    const inner = deferred<ScanItem[]>();
    mock().handle('analyze_directory', (a) =>
      a.path === `${HOME}/Projects` ? [dir('Projects/app', 2 * GB), file('x.bin', GB, '其他')] : inner.promise,
    );
    fireEvent.keyDown(document.querySelector('.dir-open')!, { key: 'Enter' });
    await screen.findByRole('button', { name: /› ?app/ });
    fireEvent.click(screen.getByRole('button', { name: /› ?app/ }));
    await screen.findByText('正在统计下级占用…');
    fireEvent.click(screen.getByRole('button', { name: /^~/ }));
    expect(screen.queryByText('正在统计下级占用…')).toBeNull();
    await act(async () => inner.resolve([dir('Projects/app/late', GB)]));
    await settle();
    expect(screen.queryByText('late')).toBeNull();
    expect([...document.querySelectorAll('.drill-name')].map((e) => e.textContent)).toEqual(['app', 'x.bin']);

    fireEvent.click(screen.getByRole('button', { name: /› ?app/ }));
    await screen.findByText('late');
    expect(mock().callsOf('analyze_directory').map((a) => a.path)).toEqual([
      `${HOME}/Projects`,
      `${HOME}/Projects/app`,
      `${HOME}/Projects/app`,
    ]);
  });

  it('shows the back end’s text when it cannot list a folder', async () => {
    await analysisPage([dir('Projects', GB)]);
    fireEvent.click(screen.getAllByRole('tab')[1]);
    mock().handle('analyze_directory', undefined as never);
    fireEvent.click(document.querySelector('.dir-open')!);
    await waitFor(() => expect(document.querySelector('.drill-err')?.textContent).toBe('无法读取：command analyze_directory is not available in this version'));
  });
});
