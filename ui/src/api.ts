// The command client: one method per back-end command. Each invokes the
// command through the shim and returns its promise; a rejection carries the
// back end's error text unchanged.

import { invoke, listen, type UnlistenFn } from './shim';
import type {
  AppConfig,
  AppInventorySize,
  AutomationStatus,
  CacheChild,
  CleanAck,
  CleanExecuteItem,
  CleanJobStatus,
  CleanRequestItem,
  DiskInfoDto,
  GcStatus,
  ImBreakdown,
  InstalledApp,
  LogFileDto,
  PreviewItemDto,
  ScanItem,
  ScanModule,
  ScanProgress,
  ScanUnlisted,
  StartupItemDto,
  UninstallAppReport,
} from './types';

/**
 * Runs tasks one after another, in the order they were queued. A failed task
 * does not stop the ones behind it.
 */
export function serial() {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(task: () => Promise<T>): Promise<T> => {
    const run = tail.then(task, task);
    tail = run.catch(() => undefined);
    return run;
  };
}

// Writes of the settings file go one after another, so two quick changes are
// stored in the order they were made.
const settingsWrites = serial();

async function scan(
  scope: string,
  onProgress?: (p: ScanProgress) => void,
  onModule?: (m: ScanModule) => void,
  onlySegments?: string[],
  onUnlisted?: (u: ScanUnlisted) => void,
): Promise<ScanItem[]> {
  const stops: UnlistenFn[] = [];
  try {
    // The listeners are in place before the command starts.
    if (onProgress) stops.push(await listen<ScanProgress>('scan-progress', onProgress));
    if (onModule) stops.push(await listen<ScanModule>('scan-module', onModule));
    if (onUnlisted) stops.push(await listen<ScanUnlisted>('scan-unlisted', onUnlisted));
  } catch {
    // A listener that cannot be registered only loses its events.
  }
  try {
    const args: Record<string, unknown> = { scope };
    if (onlySegments) args.onlySegments = onlySegments;
    return await invoke<ScanItem[]>('scan', args);
  } finally {
    for (const stop of stops) stop();
  }
}

export const api = {
  diskInfo: () => invoke<DiskInfoDto>('disk_info'),
  revealTrash: () => invoke<null>('reveal_trash'),
  openExternalUrl: (url: string) => invoke<null>('open_external_url', { url }),
  scan,
  startups: () => invoke<StartupItemDto[]>('startups_list'),
  launchAtLoginGet: () => invoke<boolean>('launch_at_login_get'),
  launchAtLoginSet: (enabled: boolean) => invoke<null>('launch_at_login_set', { enabled }),
  menuBarStatus: () => invoke<boolean>('menu_bar_status'),
  menuBarSet: (show: boolean) => settingsWrites(() => invoke<null>('menu_bar_set', { show })),
  startupSetEnabled: (label: string, plist: string, scope: string, enabled: boolean) =>
    invoke<string | null>('startup_set_enabled', { label, plist, scope, enabled }),
  optimizeList: () => invoke<ScanItem[]>('optimize_list'),
  /** The task's result text and whether it went well (a failure or a need for rights is not ok). */
  optimizeRun: (path: string, langEn: boolean) => invoke<{ message: string; ok: boolean }>('optimize_run', { path, langEn }),
  cleanPreview: (items: CleanRequestItem[]) => invoke<PreviewItemDto[]>('clean_preview', { items }),
  cleanExecute: (items: CleanExecuteItem[], langEn: boolean) => invoke<CleanAck>('clean_execute', { items, langEn }),
  cleanStatus: () => invoke<CleanJobStatus>('clean_status'),
  gcStatus: () => invoke<GcStatus>('gc_status'),
  settingsGet: () => invoke<AppConfig>('settings_get'),
  settingsSet: (patch: Partial<AppConfig>) => settingsWrites(() => invoke<null>('settings_set', { patch })),
  logsList: () => invoke<LogFileDto[]>('logs_list'),
  logsRead: (name?: string | null) => invoke<string>('logs_read', { name: name ? name : null }),
  logsReveal: () => invoke<null>('logs_reveal'),
  appOpen: (bundleId: string) => invoke<null>('app_open', { bundleId }),
  revealPath: (path: string) => invoke<null>('reveal_path', { path }),
  imBreakdown: (path: string) => invoke<ImBreakdown>('im_breakdown', { path }),
  cacheChildren: (path: string) => invoke<CacheChild[]>('cache_children', { path }),
  analyzeDirectory: (path: string) => invoke<ScanItem[]>('analyze_directory', { path }),
  appsInventory: () => invoke<InstalledApp[]>('apps_inventory'),
  appsSizes: (paths: string[]) => invoke<AppInventorySize[]>('apps_sizes', { paths }),
  appUninstall: (appPath: string, langEn: boolean) => invoke<UninstallAppReport>('app_uninstall', { appPath, langEn }),
  openFdaSettings: () => invoke<null>('open_full_disk_access_settings'),
  openAppManagementSettings: () => invoke<null>('open_app_management_settings'),
  proForecast: <T = unknown>() => invoke<T>('pro_forecast'),
  proHistory: <T = unknown>() => invoke<T>('pro_history'),
  proAiExplain: <T = unknown>(topic: string) => invoke<T>('pro_ai_explain', { args: { topic } }),
  proIntelligence: <T = unknown>() => invoke<T>('pro_intelligence'),
  premiumRules: <T = unknown>() => invoke<T>('premium_rules'),
  proAutomationStatus: () => invoke<AutomationStatus>('pro_automation_status'),
  palette: (dark: boolean) => invoke<Record<string, unknown>>('palette', { dark }),
};

export type Api = typeof api;
