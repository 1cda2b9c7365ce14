// Names that hold bidirectional and hidden characters, on every surface of
// the page: rows, card titles, tooltips, dialogs, notices, failure lines,
// startup labels, insight paths, the scan card, the clean card and the logs.
// Nothing of them may reach the document raw: no text node and no tooltip or
// accessible name holds such a character, only its escape.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';

import { hasHidden, visibleText } from '../lib/format';
import { deferred, mock, renderApp, scanItem, settle } from '../test/app';
import type { PageKey } from '../lib/constants';
import type { ScanItem } from '../types';
import { resetInventoryCache } from './UninstallPage';

const HOME = '/Users/demo';
/** A name that reads "invoiceexe.pdf" when shown raw, with more hidden characters in it. */
const hostile = (what: string) => `${what}-invoice\u202Efdp\u200B.exe\u2067\u0007\u{E0041}`;

const ATTRIBUTES = ['title', 'aria-label', 'aria-description', 'aria-valuetext', 'alt', 'placeholder'];

/** Every text node and tooltip or accessible name of the document that holds a raw hidden character. */
function rawHidden(): string[] {
  const found: string[] = [];
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      // Line breaks and tabs lay out a log's text; they reorder nothing.
      const t = (node.textContent ?? '').replace(/[\n\t]/g, '');
      if (hasHidden(t)) found.push(`text in .${(node.parentElement?.className || node.parentElement?.tagName) ?? '?'}: ${visibleText(t)}`);
      return;
    }
    if (node instanceof Element) {
      for (const a of ATTRIBUTES) {
        const v = node.getAttribute(a);
        if (v && hasHidden(v)) found.push(`${a} of ${node.tagName.toLowerCase()}.${node.className}: ${visibleText(v)}`);
      }
    }
    node.childNodes.forEach(walk);
  };
  walk(document.body);
  return found;
}

const item = (over: Partial<ScanItem>) => scanItem({ description: hostile('desc'), ...over });

function hostileHome() {
  const s = mock().state;
  s.results.all = [
    item({ path: `${HOME}/Library/Caches/${hostile('cache')}/data`, category: `系统缓存-${hostile('cat')}`, recommend: 'Caution' }),
    item({ path: `${HOME}/Library/Caches/com.example/${hostile('safe')}`, category: hostile('safe-cat') }),
    item({
      path: `${HOME}/Library/Containers/com.tencent.xinWeChat/Data/Documents`,
      category: hostile('chat'),
      deletable: false,
      undeletable_reason: hostile('chat-reason'),
    }),
    item({ path: `${HOME}/Library/${hostile('locked')}`, category: hostile('locked-cat'), deletable: false, undeletable_reason: hostile('reason') }),
  ];
  s.results.large = [
    item({ path: `${HOME}/Downloads/${hostile('file')}`, category: hostile('kind'), size_bytes: 2e8, recommend: 'Advanced' }),
    item({ path: `${HOME}/Movies/${hostile('kept')}`, category: '视频', size_bytes: 1e8, deletable: false, undeletable_reason: hostile('why') }),
    item({ path: `${HOME}/${hostile('dir')}`, category: '目录', size_bytes: 3e8 }),
  ];
  s.results.dup = [
    item({
      path: `${HOME}/Documents/${hostile('keep')}`,
      category: '重复文件',
      size_bytes: 2e6,
      batch_paths: [`${HOME}/Downloads/${hostile('copy-a')}`, `${HOME}/Desktop/${hostile('copy-b')}`],
      batch_mtimes: [1700000000, 1700000100],
    }),
    item({ path: `${HOME}/Documents/${hostile('guarded')}`, category: '重复文件', batch_paths: [`${HOME}/x/${hostile('c')}`], deletable: false, undeletable_reason: hostile('dup-reason') }),
  ];
  s.results.apps = [
    item({ path: `/Applications/${hostile('app')}.app`, category: `${hostile('app')} (卸载)` }),
    item({ path: `${HOME}/.Trash/${hostile('old')}.app`, category: `废纸篓残留-${hostile('old')}`, deletable: false, undeletable_reason: hostile('leftover') }),
    item({ path: `${HOME}/Library/Application Support/${hostile('gone')}`, category: 'App残留' }),
  ];
  s.apps = [
    { ...mock().sampleApps(1)[0], name: hostile('app'), path: `/Applications/${hostile('app')}.app`, version: hostile('ver'), icon: undefined },
    { ...mock().sampleApps(2)[1], name: hostile('guarded-app'), undeletable_reason: hostile('app-reason') },
  ];
  s.startups = [{ label: hostile('label'), plist: `${HOME}/Library/LaunchAgents/${hostile('job')}.plist`, scope: 'user', enabled: true }];
  s.tasks = [item({ path: 'unknown_task', category: hostile('task'), description: hostile('task-desc'), recommend: hostile('level') as never, deletable: false })];
  s.logs = [{ name: `quorsel_${hostile('log')}.log`, text: `line one ${hostile('a')}\nline two ${hostile('b')}` }];
  const m = mock();
  m.handle('cache_children', (a) => [{ path: `${a.path}/${hostile('child')}`, size_bytes: 1e6, file_count: 3, modified: 1735689600 }]);
  m.handle('im_breakdown', () => ({
    app_name: hostile('im'),
    storage_hint: hostile('hint'),
    total_bytes: 2e9,
    parts: [{ key: 'db', label: hostile('part'), size_bytes: 1e9 }],
  }));
  m.handle('analyze_directory', (a) => [item({ path: `${a.path}/${hostile('sub')}`, category: '目录', deletable: false })]);
  m.handle('pro_forecast', () => ({ summary: hostile('summary'), points: [{ label: hostile('point'), value: 1e9 }] }));
  m.handle('pro_history', () => ({ items: [{ label: hostile('seen'), at: hostile('at'), freed_bytes: 5 }] }));
  m.handle('pro_ai_explain', () => ({ text: hostile('explain') }));
  m.handle('pro_intelligence', () => ({ items: [{ label: `${HOME}/Library/Caches/${hostile('ranked')}`, score: 0.5 }] }));
  m.handle('premium_rules', () => ({ rules: [{ id: hostile('id'), title: hostile('rule'), enabled: true }] }));
  m.handle('pro_automation_status', () => ({ enabled: true, next_run_at: hostile('next'), last_run_at: hostile('last'), dry_run: true }));
}

async function hostileApp(page: PageKey = 'overview') {
  hostileHome();
  const view = renderApp(undefined, page);
  await settle();
  act(() => view.app().startFullScan());
  await waitFor(() => expect(view.app().scanning).toBe(false));
  act(() => view.app().startScan('dup'));
  await waitFor(() => expect(view.app().scanning).toBe(false));
  return view;
}

const go = async (app: () => { setPage(p: PageKey): void }, page: PageKey) => {
  act(() => app().setPage(page));
  await settle(20);
};

const clickAll = async (selector: string) => {
  for (const el of [...document.querySelectorAll<HTMLElement>(selector)]) fireEvent.click(el);
  await settle(20);
};

beforeEach(() => resetInventoryCache());

describe('hostile names', () => {
  it('reach no list, card, tooltip, drill-down, palette or notice raw', async () => {
    const { app } = await hostileApp();
    const seen: string[] = [];
    const look = (where: string) => seen.push(...rawHidden().map((f) => `${where}: ${f}`));

    // The overview's reclaim and protected cards.
    expect(document.querySelectorAll('.reclaim-item').length).toBeGreaterThan(0);
    look('overview');

    // The clean page: cards, their items, sub-paths, chat breakdowns, then a risky choice's dialog.
    await go(app, 'clean');
    await clickAll('.cat-card');
    await clickAll('.chev-cat');
    fireEvent.click(screen.getByRole('button', { name: '查看占用构成' }));
    await screen.findByText(/quorsel 不直接删除/);
    look('clean page');
    fireEvent.click(screen.getByRole('button', { name: '全选' }));
    fireEvent.click(screen.getByRole('button', { name: /安全清理/ }));
    await screen.findByRole('dialog');
    expect(app().confirmReq!.warn).toContain(hostile('cat'));
    look('clean dialog');
    act(() => app().closeConfirm());

    // The analysis page: both views, every row open, a folder drilled into.
    await go(app, 'analysis');
    await clickAll('.dir-open');
    look('analysis files');
    fireEvent.click(screen.getAllByRole('tab')[1]);
    await clickAll('.dir-open');
    await waitFor(() => expect(document.querySelector('.drill-line')).not.toBeNull());
    look('analysis folders');

    // The duplicates page with every group open.
    await go(app, 'dup');
    await clickAll('.dup-open');
    look('duplicates');

    // The uninstall page with its leftovers, and a protection help box.
    await go(app, 'uninstall');
    await waitFor(() => expect(document.querySelector('.sizing-note')).toBeNull());
    mock().state.uninstall = () => ({ status: 'partial', message: `已卸载 ${hostile('app')}，部分数据未删除`, needs_full_disk_access: true, needs_app_management: true });
    fireEvent.click(screen.getAllByRole('button', { name: '一键卸载' })[0]);
    await screen.findByRole('dialog');
    look('uninstall dialog');
    await act(async () => {
      await app().confirmReq!.onConfirm(undefined);
    });
    await waitFor(() => expect(document.querySelector('.perm-help')).not.toBeNull());
    look('uninstall page');

    // Startup items, a switch and its notice; maintenance tasks and their dialog.
    await go(app, 'startup');
    await screen.findAllByRole('switch');
    fireEvent.click(screen.getAllByRole('switch')[0]);
    await waitFor(() => expect(app().toasts.length).toBeGreaterThan(1));
    look('startup');
    await go(app, 'optimize');
    await screen.findByRole('button', { name: '执行' });
    fireEvent.click(screen.getByRole('button', { name: '执行' }));
    await screen.findByRole('dialog');
    look('maintenance');
    act(() => app().closeConfirm());

    // Insights, the logs window and the palette over every scan result.
    await go(app, 'pro');
    await waitFor(() => expect(document.querySelectorAll('.pro-state').length).toBe(0));
    look('insights');
    await go(app, 'settings');
    fireEvent.click(screen.getByRole('button', { name: /日志/ }));
    await waitFor(() => expect(document.querySelector('.log-view')?.textContent).toContain('line two'));
    look('logs');
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: '搜索' }));
    fireEvent.change(screen.getByRole('textbox', { name: '搜索' }), { target: { value: 'invoice' } });
    await waitFor(() => expect(document.querySelectorAll('.cmdpal-item').length).toBeGreaterThan(5));
    look('palette');

    expect(seen).toEqual([]);
  });

  it('reach neither the scan card, the clean card, the single-copy dialog nor the failure lines raw', async () => {
    const { app } = await hostileApp('dup');
    const seen: string[] = [];
    const look = (where: string) => seen.push(...rawHidden().map((f) => `${where}: ${f}`));

    // A scan whose progress names a hostile folder.
    const held = deferred<ScanItem[]>();
    mock().handle('scan', () => held.promise);
    act(() => app().startScan('dup'));
    act(() => mock().emit('scan-progress', { stage: 'dup', label: `比对 ${HOME}/${hostile('progress')}`, pct: 40 }));
    await settle();
    expect(document.querySelector('.scancard')).not.toBeNull();
    look('scan card');
    await act(async () => held.resolve(mock().state.results.dup as ScanItem[]));
    await waitFor(() => expect(app().scanning).toBe(false));

    // One copy removed on its own; the job fails it with a line that names it.
    const copy = `${HOME}/Downloads/${hostile('copy-a')}`;
    mock().state.cleanOutcomes = { [copy]: `✗ 删除失败 ${copy}：${hostile('denied')}` };
    mock().stepMs = 30;
    fireEvent.click(document.querySelector('.dup-open')!);
    fireEvent.click(screen.getAllByRole('button', { name: '删除这一个副本（其余保留）' })[0]);
    await screen.findByRole('dialog');
    expect(document.querySelector('.m-s')!.textContent).toContain(visibleText(copy));
    look('single-copy dialog');
    await act(async () => {
      await app().confirmReq!.onConfirm(false);
    });
    await waitFor(() => expect(document.querySelector('.cc-line')).not.toBeNull());
    look('clean card');
    await waitFor(() => expect(app().cleaning).toBe(false));
    await settle(20);
    if (!document.querySelector('.item-fail')) fireEvent.click(document.querySelector('.dup-open')!);
    await waitFor(() => expect(document.querySelector('.item-fail')?.textContent).toContain(visibleText(hostile('denied'))));
    look('failure line');

    expect(seen).toEqual([]);
  });
});
