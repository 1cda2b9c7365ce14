// Every Vitest suite talks to the scripted shell (mock/shell.js) instead of the
// desktop one: one mock per suite file, reset before every test.
import '../../mock/shell.js';

import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';

globalThis.QuorselMock.create().install(window);
configure({ asyncUtilTimeout: 10_000 });

beforeEach(() => {
  window.__quorselMock!.reset();
  localStorage.clear();
  document.documentElement.removeAttribute('style');
  document.documentElement.removeAttribute('data-theme');
});

afterEach(cleanup);
