// Types of the scripted shell in shell.js (see there).
import type { Bridge } from '../src/shim';

export interface MockCall {
  name: string;
  args: Record<string, unknown>;
}

export interface MockState {
  config: Record<string, unknown>;
  disk: { total_bytes: number; free_bytes: number; used_bytes: number; usage_pct: number };
  launchAtLogin: boolean;
  menuBar: boolean;
  logs: { name: string; text: string }[];
  results: Record<'all' | 'large' | 'dup' | 'apps', unknown[]>;
  version: string;
  home: string | null;
  update: unknown;
  apps: Record<string, unknown>[];
  appsSkipped: string[];
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  uninstall: ((args: any) => unknown) | null;
  startups: { label: string; plist: string; scope: string; enabled: boolean }[];
  tasks: unknown[];
  /** Per path: "gone" (already gone), or the failure line of a path the clean job leaves. */
  cleanOutcomes?: Record<string, string>;
  /** Per path the clean job leaves: what it measures of it afterwards, a size or "gone". */
  cleanLeft?: Record<string, number | 'gone'>;
  /** Per scope whose finder lists only its largest findings: what a scan leaves out of the list. */
  unlisted?: Partial<Record<'large' | 'dup', { count: number; bytes: number }>>;
}

export interface MockShell {
  bridge: Bridge;
  calls: MockCall[];
  state: MockState;
  stepMs: number;
  reset(): MockShell;
  install(win?: object): MockShell;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  handle(name: string, fn: (args: any, mock: MockShell) => unknown): MockShell;
  fail(name: string, text: string): MockShell;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  shellOp(op: string, fn: (args: any, mock: MockShell) => unknown): MockShell;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  callsOf(name: string): any[];
  emit(name: string, payload?: unknown): void;
  emitJson(name: string, json: string): void;
  sampleItems(scope: 'all' | 'large' | 'dup' | 'apps', n: number): unknown[];
  sampleApps(n: number): Record<string, unknown>[];
}

declare global {
  // eslint-disable-next-line no-var
  var QuorselMock: {
    create(options?: { stepMs?: number; answerMs?: number }): MockShell;
    sampleItems(scope: 'all' | 'large' | 'dup' | 'apps', n: number): unknown[];
    sampleApps(n: number): Record<string, unknown>[];
    palettes: Record<'light' | 'dark', Record<string, string>>;
    defaultConfig: Record<string, unknown>;
  };
}
