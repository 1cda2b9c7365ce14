import { act, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { applyPalette } from '../lib/palette';
import { deferred, mock, renderApp, scanItem, settle } from '../test/app';
import type { ScanItem } from '../types';
import { CLEAN_LOG_CAP, createCleanFeed } from './cleanFeed';
import { IN_PART_REMOVED, jobEnd, KEPT_COPY_UNKNOWN, newLedger } from './cleanLedger';
import { finishOutcome } from './cleanNotice';
import { makeGcWatcher } from './gcWatcher';

const item = (path: string, size: number, extra: Partial<ScanItem> = {}) => scanItem({ path, size_bytes: size, ...extra });

const toasts = (app: () => { toasts: { type: string; msg: string }[] }) => app().toasts.map((t) => [t.type, t.msg]);

/** Waits until the scan request has settled and its tail has passed (however loaded the machine). */
const scanDone = (app: () => { scanning: boolean }) => waitFor(() => expect(app().scanning).toBe(false));

describe('scan flows', () => {
  it('ignores a second start while a scan runs, and any start during the 300 ms tail', async () => {
    const answer = deferred<ScanItem[]>();
    mock().handle('scan', () => answer.promise);
    const { app } = renderApp(null);
    await settle();
    act(() => app().startScan('large'));
    act(() => app().startScan('dup'));
    act(() => app().startFullScan());
    await settle();
    expect(mock().callsOf('scan')).toEqual([{ scope: 'large' }]);
    expect(app().singleScope).toBe('large');

    answer.resolve([item('/a', 1)]);
    await waitFor(() => expect(app().results.large.map((i) => i.path)).toEqual(['/a']));
    expect(app().scanPct).toBe(100);
    expect(app().scanning).toBe(true); // the tail
    act(() => app().startFullScan());
    await scanDone(app);
    expect(app().scanning).toBe(false);
    expect(app().singleScope).toBeNull();
    expect(mock().callsOf('scan')).toHaveLength(1);
  });

  it('clamps progress to 2..99 for a single scan and never lets it fall', async () => {
    const answer = deferred<ScanItem[]>();
    mock().handle('scan', () => answer.promise);
    const { app } = renderApp(null);
    await settle();
    act(() => app().startScan('all'));
    await settle();
    const pcts: number[] = [];
    for (const [pct, label, stage] of [
      [0, '', 'start'],
      [40, '扫描缓存', 'x'],
      [30, '回退', 'x'],
      [150, '', 'finishing'],
      ['nope', 'label only', 'x'],
    ] as const) {
      act(() => mock().emit('scan-progress', { pct, label, stage }));
      await settle();
      pcts.push(app().scanPct);
    }
    expect(pcts).toEqual([2, 40, 40, 99, 99]);
    expect(app().scanLabel).toBe('label only');
    act(() => mock().emit('scan-progress', { pct: 50, label: '', stage: 'stage text' }));
    await settle();
    expect(app().scanLabel).toBe('stage text');
    answer.resolve([]);
    await scanDone(app);
    // Listeners are gone with the request.
    act(() => mock().emit('scan-progress', { pct: 5, label: 'late', stage: '' }));
    expect(app().scanLabel).toBe('stage text');
  });

  it('lets a full scan reach 100 and keeps the modules that finished when one fails', async () => {
    const answer = deferred();
    mock().handle('scan', () => answer.promise);
    const { app } = renderApp(null);
    await settle();
    act(() => app().startFullScan());
    await settle();
    expect(app().scanPct).toBe(2);
    expect(app().scanLabel).toBe('开始全盘体检');
    for (const scope of ['all', 'large', 'apps', 'all']) act(() => mock().emit('scan-module', { scope, status: 'start' }));
    act(() => mock().emit('scan-progress', { pct: 100, label: 'x', stage: '' }));
    await settle();
    expect(app().runningScopes).toEqual(['all', 'large', 'apps']);
    expect(app().scanPct).toBe(100);
    act(() =>
      mock().emit('scan-module', { scope: 'all', status: 'done', items: [item('/c', 3)], partial: true, partial_segments: ['logs'] }),
    );
    act(() => mock().emit('scan-module', { scope: 'apps', status: 'done', items: [item('/Applications/A.app', 9)] }));
    await settle();
    expect(app().runningScopes).toEqual(['large']);
    answer.reject('大文件扫描超时');
    await scanDone(app);
    expect(app().ready).toEqual({ all: true, large: false, dup: false, apps: true });
    expect(app().partialScopes.all).toBe(true);
    expect(app().partialSegments.all).toEqual(['logs']);
    expect(app().partialSegments.apps).toEqual([]);
    expect(app().runningScopes).toEqual([]);
    expect(app().fullRunning).toBe(false);
    expect(toasts(app)).toContainEqual(['warn', '全量体检失败：大文件扫描超时']);
  });

  it('empties every list, duplicates included, when a full scan starts', async () => {
    const { app } = renderApp(null);
    await settle();
    act(() => app().startScan('dup'));
    await scanDone(app);
    expect(app().results.dup).toHaveLength(4);
    mock().handle('scan', () => new Promise(() => {}));
    act(() => app().startFullScan());
    await settle();
    expect(app().results.dup).toEqual([]);
    expect(app().ready.dup).toBe(false);
  });

  it('rescans unfinished segments, merges by path, sorts, and tells what is left', async () => {
    const { app } = renderApp(null);
    await settle();
    // A full scan whose cache module left two segments unfinished.
    mock().handle('scan', async (a) => {
      if (a.scope === 'full') {
        mock().emit('scan-module', {
          scope: 'all', status: 'done', items: [item('/a', 10), item('/b', 5)], partial: true,
          partial_segments: ['logs', 'browser_caches'],
        });
        return [];
      }
      mock().emit('scan-module', { scope: 'all', status: 'done', items: [], partial: true, partial_segments: ['logs'] });
      return [item('/b', 50, { description: 'new' }), item('/c', 7)];
    });
    act(() => app().startFullScan());
    await scanDone(app);
    act(() => app().rescanPartial());
    await scanDone(app);
    expect(mock().callsOf('scan')[1]).toEqual({ scope: 'app_cache', onlySegments: ['logs', 'browser_caches'] });
    expect(app().results.all.map((i) => [i.path, i.size_bytes])).toEqual([['/b', 50], ['/a', 10], ['/c', 7]]);
    expect(app().partialSegments.all).toEqual(['logs']);
    const warn = toasts(app).find(([, m]) => m.startsWith('补扫后仍有'));
    expect(warn?.[1]).toMatch(/^补扫后仍有 1 段未完成（\d+\.\d 秒），可稍后重试$/);

    // The second rescan finishes everything.
    mock().handle('scan', async () => {
      mock().emit('scan-module', { scope: 'all', status: 'done', items: [], partial: false });
      return [];
    });
    act(() => app().rescanPartial());
    await scanDone(app);
    expect(app().partialScopes.all).toBe(false);
    expect(app().partialSegments.all).toEqual([]);
    expect(toasts(app).find(([, m]) => m.startsWith('已补齐'))?.[1]).toMatch(/^已补齐 1 个未完成的段（\d+\.\d 秒）$/);
  });

  it('runs a full scan when a rescan finds no unfinished segment', async () => {
    const { app } = renderApp(null);
    await settle();
    act(() => app().rescanPartial());
    await settle();
    expect(mock().callsOf('scan')).toEqual([{ scope: 'full' }]);
  });

  it('reports a failed single scan behind its prefix', async () => {
    mock().fail('scan', '扫描任务异常: panic');
    const { app } = renderApp(null);
    await settle();
    act(() => app().startScan('all'));
    await scanDone(app);
    expect(toasts(app)).toEqual([['warn', '扫描失败：扫描任务异常: panic']]);
    expect(app().ready.all).toBe(false);
  });

  it('drops one duplicate copy and keeps a group without copies as not deletable', async () => {
    mock().state.results.dup = [item('/keep', 300, { batch_paths: ['/c1', '/c2', '/c3'], batch_mtimes: [1, 2, 3] })];
    const { app } = renderApp(null);
    await settle();
    act(() => app().startScan('dup'));
    await scanDone(app);
    act(() => app().removeDupCopy('/keep', '/c2'));
    expect(app().results.dup[0]).toMatchObject({ batch_paths: ['/c1', '/c3'], batch_mtimes: [1, 3], size_bytes: 200 });
    act(() => app().removeDupCopy('/keep', '/absent'));
    act(() => app().removeDupCopy('/keep', '/c1'));
    act(() => app().removeDupCopy('/keep', '/c3'));
    expect(app().results.dup[0]).toMatchObject({
      batch_paths: [], size_bytes: 0, deletable: false, undeletable_reason: '该组副本已全部删除',
    });
  });
});

describe('executeClean', () => {
  const req = [{ path: '/x', category: 'c', batch_paths: [], size_bytes: 1, recommend: 'Safe' }];

  it.each([
    ['smart', false, 'smart strategy, switch off: removed for good', false],
    ['smart', true, 'smart strategy, switch on', true],
    ['trash', false, 'trash strategy', true],
    [null, false, 'settings unreadable: the Trash', true],
  ] as const)('strategy %s with switch %s (%s)', async (strategy, toggle, _what, useTrash) => {
    if (strategy === null) mock().fail('settings_get', 'config unreadable');
    else mock().state.config.settings_delete_strategy = strategy;
    mock().handle('clean_execute', () => ({ job_id: 1, total_paths: 1 }));
    const { app } = renderApp(null);
    await settle();
    let result;
    await act(async () => {
      result = await app().executeClean(req, toggle);
    });
    expect(result).toEqual({ queued: true, total: 1, cancelled: false });
    expect(mock().callsOf('clean_execute')).toEqual([{ items: [{ ...req[0], use_trash: useTrash }], langEn: false }]);
    expect(app().cleaning).toBe(true);
    expect(app().cleanFeed.get().allTrash).toBe(useTrash);
  });

  it('answers cancelled without invoking anything while a job is in flight', async () => {
    const answer = deferred<unknown>();
    mock().handle('clean_execute', () => answer.promise);
    const { app } = renderApp(null);
    await settle();
    let first: Promise<unknown> | undefined;
    act(() => {
      first = app().executeClean(req);
    });
    let second;
    await act(async () => {
      second = await app().executeClean(req);
    });
    expect(second).toEqual({ queued: false, total: 0, cancelled: true });
    answer.resolve({ total_paths: 1 });
    await act(async () => {
      await first;
    });
    expect(mock().callsOf('clean_execute')).toHaveLength(1);
  });

  it('clears the job again when nothing was queued', async () => {
    mock().handle('clean_execute', () => ({ total_paths: 0 }));
    const { app } = renderApp(null);
    await settle();
    let r;
    await act(async () => {
      r = await app().executeClean(req);
    });
    expect(r).toEqual({ queued: false, total: 0, cancelled: true });
    expect(app().cleaning).toBe(false);
    // A new job may start.
    await act(async () => {
      await app().executeClean(req);
    });
    expect(mock().callsOf('clean_execute')).toHaveLength(2);
  });

  it('passes a failure on and clears the job', async () => {
    mock().fail('clean_execute', '已有清理任务在运行');
    const { app } = renderApp(null);
    await settle();
    let error: unknown;
    await act(async () => {
      await app().executeClean(req).catch((e) => (error = e));
    });
    expect(error).toBe('已有清理任务在运行');
    expect(app().cleaning).toBe(false);
    expect(app().cleanFeed.get().progress).toBeNull();
  });

  it('a finish that beats the answer ends the job for good', async () => {
    const { app } = renderApp(null);
    await settle();
    mock().handle('clean_execute', () => {
      mock().emit('clean-finished', {
        report: { deleted: 1, deleted_bytes: 1000, trashed_bytes: 0, intercepted: 0, failed: 0, need_password: 0, cancelled: false },
        freed_bytes: 1000,
        elapsed_ms: 10,
      });
      return { total_paths: 1 };
    });
    let r;
    await act(async () => {
      r = await app().executeClean(req);
    });
    expect(r).toEqual({ queued: true, total: 1, cancelled: false });
    expect(app().cleaning).toBe(false);
    expect(app().cleanNonce).toBe(1);
    expect(toasts(app)).toEqual([['success', '清理完成：共处理 1 KB · 已释放 1 KB（用时 1s）']]);
  });

  it('finds a running job at load and counts it as not all Trash', async () => {
    mock().handle('clean_status', () => ({ running: true, done: 3, total: 8, path: '/p' }));
    const { app } = renderApp(null);
    await waitFor(() => expect(app().cleaning).toBe(true));
    expect(app().cleanFeed.get()).toMatchObject({
      allTrash: false,
      progress: { done: 3, total: 8, pct: 38, deleted: 0, intercepted: 0, failed: 0, skipped: 0, path: '/p', ok: true },
    });
    let r;
    await act(async () => {
      r = await app().executeClean(req);
    });
    expect(r).toMatchObject({ cancelled: true });
  });
});

describe('a clean job and the lists', () => {
  const H = '/Users/u';
  // A folder removed from the large list; what lies below it sits in every list.
  const lists = () => ({
    large: [item(`${H}/Documents`, 900, { category: '目录' }), item(`${H}/Documents/film.mov`, 500), item(`${H}/Movies/a.mov`, 400)],
    dup: [
      item(`${H}/Documents/keep.zip`, 20, { batch_paths: [`${H}/Downloads/c.zip`], batch_mtimes: [1] }),
      item(`${H}/Pictures/keep.png`, 30, { batch_paths: [`${H}/Documents/x/c.png`, `${H}/Desktop/c.png`, `${H}/Music/c.png`], batch_mtimes: [1, 2, 3] }),
    ],
    all: [item(`${H}/Documents/cache`, 10), item(`${H}/DocumentsOld/cache`, 11)],
  });
  async function withLists() {
    const l = lists();
    mock().handle('scan', (a) => (l as Record<string, ScanItem[]>)[a.scope] ?? []);
    const view = renderApp(null);
    await settle();
    for (const scope of ['large', 'dup', 'all']) {
      act(() => view.app().startScan(scope));
      await scanDone(view.app);
    }
    return view;
  }
  const paths = (list: ScanItem[]) => list.map((i) => [i.path, i.batch_paths.length, i.size_bytes]);
  const folder = [{ path: `${H}/Documents`, category: '目录', batch_paths: [], size_bytes: 900, recommend: 'Advanced' }];

  it('drops what was removed and everything below it from every list', async () => {
    const { app } = await withLists();
    await act(async () => {
      await app().executeClean(folder);
      app().removePaths('large', [`${H}/Documents`]);
    });
    expect(paths(app().results.large)).toEqual([[`${H}/Documents/film.mov`, 0, 500], [`${H}/Movies/a.mov`, 0, 400]]);
    await waitFor(() => expect(app().cleaning).toBe(false));
    expect(paths(app().results.large)).toEqual([[`${H}/Movies/a.mov`, 0, 400]]);
    // A group whose kept copy went leaves when one copy is left (it is no
    // duplicate of anything now); one that lost a copy shrinks.
    expect(paths(app().results.dup)).toEqual([[`${H}/Pictures/keep.png`, 2, 20]]);
    expect(app().results.dup[0].deletable).toBe(true);
    expect(paths(app().results.all)).toEqual([[`${H}/DocumentsOld/cache`, 0, 11]]);
    expect(toasts(app).at(-1)?.[0]).toBe('success');
  });

  it('keeps what failed with its reason, also when the job ends before its answer', async () => {
    const { app } = await withLists();
    mock().handle('clean_execute', () => {
      mock().emit('clean-log', { line: '✗ 仍然存在 — 权限不足', path: `${H}/Documents`, ok: false });
      mock().emit('clean-finished', { report: { deleted: 0, intercepted: 0, failed: 1, skipped: 0, need_password: 0, cancelled: false } });
      return { total_paths: 1 };
    });
    await act(async () => {
      await app().executeClean(folder);
      app().removePaths('large', [`${H}/Documents`]);
    });
    expect(app().results.large.map((i) => i.path)).toContain(`${H}/Documents`);
    expect(app().cleanFailures.get(`${H}/Documents`)).toBe('仍然存在 — 权限不足');
    expect(toasts(app)).toEqual([['error', '清理失败：没有删除任何项目，失败 1 项；未删除的项目仍在列表中，可查看原因']]);
    // A later removal that is not this job's hand-over acts at once.
    act(() => app().removePaths('large', [`${H}/Movies/a.mov`]));
    expect(app().results.large.map((i) => i.path)).not.toContain(`${H}/Movies/a.mov`);
  });

  it('shows what failed at the size the job measured afterwards, and what went as gone', async () => {
    const { app } = await withLists();
    mock().state.cleanOutcomes = { [`${H}/Documents`]: '✗ 未删除 — 操作不允许', [`${H}/Movies/a.mov`]: '✗ 未删除' };
    mock().state.cleanLeft = { [`${H}/Documents`]: 300, [`${H}/Movies/a.mov`]: 'gone' };
    const movie = { ...folder[0], path: `${H}/Movies/a.mov`, category: '视频', size_bytes: 400 };
    await act(async () => {
      await app().executeClean([folder[0], movie]);
      app().removePaths('large', [`${H}/Documents`, `${H}/Movies/a.mov`]);
    });
    await waitFor(() => expect(app().cleaning).toBe(false));
    expect(paths(app().results.large)).toEqual([[`${H}/Documents`, 0, 300], [`${H}/Documents/film.mov`, 0, 500]]);
    expect(app().results.large[0].deletable).toBe(true);
    // What lay in the folder that went only in part may be gone: not offered
    // until a rescan; a kept copy there is not known to be kept.
    expect(app().results.large[1]).toMatchObject({ deletable: false, undeletable_reason: IN_PART_REMOVED });
    expect(app().results.all[0]).toMatchObject({ path: `${H}/Documents/cache`, deletable: false, undeletable_reason: IN_PART_REMOVED });
    expect(app().results.all[1].deletable).toBe(true);
    expect(app().results.dup[0]).toMatchObject({ path: `${H}/Documents/keep.zip`, deletable: false, undeletable_reason: KEPT_COPY_UNKNOWN });
    expect(app().cleanFailures.has(`${H}/Movies/a.mov`)).toBe(false);
  });

  it('leaves an item inside a folder that was not removed where it is, also when the job left it to that folder', async () => {
    const { app } = await withLists();
    const failWith = (size: number) =>
      mock().handle('clean_execute', () => {
        mock().emit('clean-log', { line: '✗ 未删除 — 操作不允许', path: `${H}/Documents`, ok: false });
        mock().emit('clean-finished', {
          report: { deleted: 0, intercepted: 0, failed: 1, skipped: 0, need_password: 0, cancelled: false },
          remaining: [{ path: `${H}/Documents`, exists: true, size_bytes: size }],
        });
        return { total_paths: 1 };
      });
    // The film lies in the folder: the job leaves it to the folder and reports nothing of it.
    const both = [folder[0], { ...folder[0], path: `${H}/Documents/film.mov`, size_bytes: 500 }];
    const clean = () =>
      act(async () => {
        await app().executeClean(both);
        app().removePaths('large', [`${H}/Documents`, `${H}/Documents/film.mov`]);
      });
    // The folder is as large as listed: none of it went, and what is in it stays as it was.
    failWith(900);
    await clean();
    expect(paths(app().results.large)).toEqual([[`${H}/Documents`, 0, 900], [`${H}/Documents/film.mov`, 0, 500], [`${H}/Movies/a.mov`, 0, 400]]);
    expect(app().results.large.every((it) => it.deletable)).toBe(true);
    // Smaller now: part of it went, and the film may have gone with it.
    failWith(700);
    await clean();
    expect(paths(app().results.large)).toEqual([[`${H}/Documents`, 0, 700], [`${H}/Documents/film.mov`, 0, 500], [`${H}/Movies/a.mov`, 0, 400]]);
    expect(app().results.large[1]).toMatchObject({ deletable: false, undeletable_reason: IN_PART_REMOVED });
  });

  it('counts what lay in a folder the job removed as gone with it, not as gone before the job', () => {
    const req = (path: string) => ({ path, category: '目录', batch_paths: [], size_bytes: 1, recommend: 'Advanced' });
    const items = [req(`${H}/Documents`), req(`${H}/Documents/film.mov`), req(`${H}/Movies/a.mov`)];
    // The film has no line of its own (it went with the folder); the movie none either (it was gone).
    const end = jobEnd(newLedger(items), new Map([[`${H}/Documents`, { ok: true, line: '✓ 已删除' }]]), true);
    expect([...end.gone].sort()).toEqual([`${H}/Documents`, `${H}/Documents/film.mov`, `${H}/Movies/a.mov`]);
    expect(end.alreadyGone).toBe(1);
    expect(end.removedCount).toBe(1);
  });

  it('tells a path that was gone already as gone, and drops it', async () => {
    const { app } = await withLists();
    mock().state.cleanOutcomes = { [`${H}/Movies/a.mov`]: 'gone' };
    await act(async () => {
      await app().executeClean([{ ...folder[0], path: `${H}/Movies/a.mov`, category: '视频', size_bytes: 400 }]);
      app().removePaths('large', [`${H}/Movies/a.mov`]);
    });
    await waitFor(() => expect(app().cleaning).toBe(false));
    expect(app().results.large.map((i) => i.path)).not.toContain(`${H}/Movies/a.mov`);
    expect(toasts(app).at(-1)).toEqual(['info', '所选项目已不存在，无需清理（1 项）']);
  });
});

describe('clean finish notices', () => {
  const report = (r: object) => ({ deleted: 1, intercepted: 0, failed: 0, need_password: 0, cancelled: false, ...r });
  const PARTLY = '；未删除的项目仍在列表中，可查看原因';
  it.each([
    [{ error: '磁盘已满' }, 'error', '清理中断：磁盘已满', false, 0],
    [{}, null, null, false, 0],
    [{ report: report({ cancelled: true, deleted: 2 }) }, 'warn', '清理已停止，未处理项未动', true, 0],
    [
      { report: report({ deleted_bytes: 5e9, trashed_bytes: 5e9 }), freed_bytes: 0, elapsed_ms: 2600 },
      'success', '清理完成：5.0 GB 全部移入废纸篓，清空后释放（用时 3s）', true, 5e9,
    ],
    [
      { report: report({ deleted_bytes: 3000, trashed_bytes: 9000 }), elapsed_ms: 10 },
      'success', '清理完成：3 KB 全部移入废纸篓，清空后释放（用时 1s）', true, 3000,
    ],
    [
      { report: report({ deleted_bytes: 4000, trashed_bytes: 1000, intercepted: 2, failed: 1, need_password: 3 }), freed_bytes: 3000, elapsed_ms: 1400 },
      'warn', `部分完成：共处理 4 KB · 已释放 3 KB · 另有 1 KB 在废纸篓，清空后释放（用时 1s），拦截 2 项，失败 1 项，3 项需要管理员权限${PARTLY}`, true, 1000,
    ],
    [{ report: report({ deleted: 0 }), freed_bytes: -5 }, 'success', '清理完成：已释放 0 B（用时 1s）', false, 0],
    // What the page saw of its own job: one path not removed, and nothing removed.
    [
      { report: report({ deleted: 0, failed: 0, skipped: 1 }), tally: { notRemoved: 1, alreadyGone: 0, removed: 0 } },
      'error', '清理失败：没有删除任何项目，失败 1 项；未删除的项目仍在列表中，可查看原因', false, 0,
    ],
    [
      { report: report({ deleted: 0, skipped: 2 }), tally: { notRemoved: 0, alreadyGone: 2, removed: 0 } },
      'info', '所选项目已不存在，无需清理（2 项）', false, 0,
    ],
    [
      { report: report({ deleted: 1, deleted_bytes: 2000, skipped: 1 }), freed_bytes: 2000, tally: { notRemoved: 0, alreadyGone: 1, removed: 1 } },
      'success', '清理完成：共处理 2 KB · 已释放 2 KB（用时 1s），1 项已不存在', true, 0,
    ],
    [{ error: '已取消', tally: { notRemoved: 1, alreadyGone: 0, removed: 2 } }, 'warn', '清理中断：已取消', true, 0],
    // A job that ran to its end and left paths for want of rights: finished with failures, not interrupted.
    [
      { error: '有项目需要管理员权限，但设置中已关闭提权授权，这些项目未删除', report: report({ deleted: 0, failed: 2, need_password: 2 }) },
      'error', '清理失败：没有删除任何项目，失败 2 项，2 项需要管理员权限；有项目需要管理员权限，但设置中已关闭提权授权，这些项目未删除', false, 0,
    ],
    [
      { error: '已取消管理员授权，需要权限的项目未删除', report: report({ deleted: 3, deleted_bytes: 3000, failed: 1, need_password: 1 }), freed_bytes: 3000 },
      'warn', '部分完成：共处理 3 KB · 已释放 3 KB（用时 1s），失败 1 项，1 项需要管理员权限；已取消管理员授权，需要权限的项目未删除', true, 0,
    ],
  ])('%j', ({ tally, ...payload }: { tally?: { notRemoved: number; alreadyGone: number; removed: number } } & object, type, text, removed, trashed) => {
    const out = finishOutcome(payload, tally);
    expect(out.notice ? [out.notice.type, out.notice.text] : [null, null]).toEqual([type, text]);
    expect(out.removed).toBe(removed);
    expect(out.trashed).toBe(trashed);
  });

  it('adds the Trash share to the session total', async () => {
    const { app } = renderApp(null);
    await settle();
    for (const t of [2000, 500]) {
      act(() =>
        mock().emit('clean-finished', { report: report({ deleted_bytes: t, trashed_bytes: t }), elapsed_ms: 1 }),
      );
    }
    await settle();
    expect(app().sessionTrashBytes).toBe(2500);
    expect(app().cleanNonce).toBe(2);
  });
});

describe('clean feed', () => {
  it('keeps the newest 300 lines and shows a burst once per frame', () => {
    const frames: (() => void)[] = [];
    const feed = createCleanFeed((f) => frames.push(f));
    let notified = 0;
    feed.subscribe(() => notified++);
    for (let i = 1; i <= 1000; i++) {
      feed.log({ line: `l${i}` });
      feed.progress({ done: i, total: 1000, pct: i / 10, deleted: i, intercepted: 0, failed: 0, skipped: 0, path: '', ok: true });
    }
    expect(frames).toHaveLength(1);
    expect(feed.get().logs).toHaveLength(0);
    frames.shift()!();
    expect(notified).toBe(1);
    expect(feed.get().logs).toHaveLength(CLEAN_LOG_CAP);
    expect(feed.get().logs[0].line).toBe('l701');
    expect(feed.get().progress?.done).toBe(1000);
    feed.log({ line: 'l1001' });
    frames.shift()!();
    expect(feed.get().logs).toHaveLength(300);
    expect(feed.get().logs[0].line).toBe('l702');
    expect(feed.get().logs[299].line).toBe('l1001');
  });

  it('a new job starts with no lines and no progress', () => {
    const feed = createCleanFeed((f) => f());
    feed.log({ line: 'old' });
    feed.reset(true);
    expect(feed.get()).toEqual({ progress: null, logs: [], allTrash: true });
  });
});

describe('recovery watcher', () => {
  it('follows running and raises the nonce once, for the first pass that cleaned', () => {
    const running: boolean[] = [];
    const cleaned = vi.fn();
    const watch = makeGcWatcher((r) => running.push(r), cleaned);
    watch({ running: true, cleaned: 0 });
    watch({ running: false, cleaned: 0 });
    watch({ running: true, cleaned: 4 });
    watch({ running: false, cleaned: 4 });
    watch({ running: false, cleaned: 9 });
    watch(null);
    expect(running).toEqual([true, false, true, false, false]);
    expect(cleaned).toHaveBeenCalledTimes(1);
  });

  it('is fed by gc_status at load and by cleanup-recovered', async () => {
    mock().handle('gc_status', () => ({ running: true, cleaned: 0 }));
    const { app } = renderApp(null);
    await waitFor(() => expect(app().gcRunning).toBe(true));
    act(() => mock().emit('cleanup-recovered', { running: false, cleaned: 2 }));
    act(() => mock().emit('cleanup-recovered', { running: false, cleaned: 2 }));
    expect(app().gcRunning).toBe(false);
    expect(app().cleanNonce).toBe(1);
  });
});

describe('theme and language', () => {
  it('applies only the newest palette answer', async () => {
    const answers: Record<string, ReturnType<typeof deferred<object>>> = { true: deferred(), false: deferred() };
    mock().handle('palette', (a) => answers[String(a.dark)].promise);
    const first = applyPalette(true);
    const second = applyPalette(false);
    answers.false.resolve({ bg: '#light' });
    await second;
    answers.true.resolve({ bg: '#dark' });
    await first;
    expect(document.documentElement.style.getPropertyValue('--bg')).toBe('#light');
  });

  it('writes palette keys as custom properties and answers false on failure', async () => {
    mock().handle('palette', () => ({ bg: '#fbfaf5', panel_2: '#fffdf8', danger_100: '#FBD5D5', brand: '', other: '#000' }));
    expect(await applyPalette(false)).toBe(true);
    const s = document.documentElement.style;
    expect([s.getPropertyValue('--bg'), s.getPropertyValue('--panel-2'), s.getPropertyValue('--danger-100')]).toEqual([
      '#fbfaf5', '#fffdf8', '#FBD5D5',
    ]);
    expect(s.getPropertyValue('--brand')).toBe('');
    expect(s.getPropertyValue('--other')).toBe('');
    mock().fail('palette', 'no');
    expect(await applyPalette(true)).toBe(false);
  });

  it('reads the stored theme, counts a throwing storage as system, and stores toggles', async () => {
    localStorage.setItem('quorsel-theme', 'dark');
    const { app, unmount } = renderApp(null);
    await settle();
    expect(app().theme).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    act(() => app().toggleTheme());
    await settle();
    expect(localStorage.getItem('quorsel-theme')).toBe('light');
    expect(mock().callsOf('palette').at(-1)).toEqual({ dark: false });
    unmount();

    // A storage the engine refuses to open throws on every use.
    const get = vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new Error('denied');
    });
    try {
      const r = renderApp(null);
      expect(r.app().theme).toBe('system');
    } finally {
      get.mockRestore();
    }
  });

  it('takes the language from the settings and stores a change', async () => {
    mock().state.config.lang_en = true;
    const { app } = renderApp(null);
    await waitFor(() => expect(app().langEn).toBe(true));
    act(() => app().setLangEn(false));
    await settle();
    expect(mock().callsOf('settings_set')).toEqual([{ patch: { lang_en: false } }]);
    expect(mock().state.config.lang_en).toBe(false);
  });
});

describe('notices', () => {
  it('go away after 3400 ms each', async () => {
    vi.useFakeTimers();
    try {
      const { app } = renderApp(null);
      act(() => app().toast('info', 'a'));
      act(() => vi.advanceTimersByTime(1000));
      act(() => app().toast('warn', 'b'));
      act(() => vi.advanceTimersByTime(2400));
      expect(app().toasts.map((t) => t.msg)).toEqual(['b']);
      expect(app().toasts[0].id).toBe(2);
      act(() => vi.advanceTimersByTime(1000));
      expect(app().toasts).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});


describe('useDeleteStrategy', () => {
  it('reads the strategy on mounting, on focus and when the settings page saved; a failed read changes nothing', async () => {
    const { useDeleteStrategy } = await import('./useDeleteStrategy');
    const seen: string[] = [];
    function Probe() {
      seen.push(useDeleteStrategy());
      return null;
    }
    mock().state.config.settings_delete_strategy = 'trash';
    renderApp(<Probe />);
    await waitFor(() => expect(seen.at(-1)).toBe('trash'));
    expect(seen[0]).toBe('smart');
    mock().state.config.settings_delete_strategy = 'other';
    act(() => void window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(seen.at(-1)).toBe('smart'));
    mock().state.config.settings_delete_strategy = 'trash';
    act(() => void window.dispatchEvent(new Event('quorsel-delete-strategy-changed')));
    await waitFor(() => expect(seen.at(-1)).toBe('trash'));
    mock().fail('settings_get', 'unreadable');
    act(() => void window.dispatchEvent(new Event('focus')));
    await settle(20);
    expect(seen.at(-1)).toBe('trash');
  });
});
