// Rendering the page (or a part of it) inside the shared state, against the
// scripted shell.
import { act, render } from '@testing-library/react';
import type { ReactNode } from 'react';

import type { MockShell } from '../../mock/shell';
import { AppLayout } from '../components/AppLayout';
import type { PageKey } from '../lib/constants';
import type { ScanItem } from '../types';
import { type AppState, AppProvider, type ConfirmRequest, useApp, useConfirmRequest } from '../state/AppProvider';

declare global {
  interface Window {
    __quorselMock?: MockShell;
  }
}

/** The scripted shell of this suite. */
export const mock = (): MockShell => window.__quorselMock!;

/**
 * Renders `ui` (the whole layout by default); `app()` answers the shared state
 * as it is now, with the open confirmation as `confirmReq`.
 */
export function renderApp(ui: ReactNode = <AppLayout />, initialPage: PageKey = 'overview') {
  const box: { current: (AppState & { confirmReq: ConfirmRequest | null }) | null } = { current: null };
  function Probe() {
    box.current = { ...useApp(), confirmReq: useConfirmRequest() };
    return null;
  }
  const r = render(
    <AppProvider initialPage={initialPage}>
      <Probe />
      {ui}
    </AppProvider>,
  );
  return { ...r, app: () => box.current! };
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Lets pending answers, events and renders through. */
export const settle = (ms = 0) => act(() => sleep(ms));

/** A promise with its resolve and reject at hand. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A scan item with plain defaults: a deletable, safe cache entry. */
export const scanItem = (over: Partial<ScanItem> = {}): ScanItem => ({
  path: '/p',
  size_bytes: 1000,
  category: '缓存',
  deletable: true,
  undeletable_reason: '',
  recommend: 'Safe',
  description: '',
  batch_paths: [],
  batch_mtimes: [],
  ...over,
});
