// Records the page exchanges with the back end (only the fields it reads).

export type Recommend = 'Safe' | 'CacheOnly' | 'Caution' | 'Advanced';

export interface ScanItem {
  path: string;
  size_bytes: number;
  category: string;
  selected?: boolean;
  deletable: boolean;
  undeletable_reason: string;
  recommend: Recommend | string;
  description: string;
  batch_paths: string[];
  batch_mtimes: number[];
}

export interface ScanProgress {
  stage: string;
  label: string;
  pct: number;
}

/** "scan-unlisted": what a scan found beyond the items it lists (its finder lists only the largest). */
export interface ScanUnlisted {
  scope: string;
  count: number;
  bytes: number;
}

/** Findings a list leaves out: how many, and their size in all. */
export interface Unlisted {
  count: number;
  bytes: number;
}

export interface ScanModule {
  scope: string;
  status: 'start' | 'done' | string;
  items?: ScanItem[];
  partial?: boolean;
  partial_segments?: string[];
}

export interface CleanRequestItem {
  path: string;
  category: string;
  batch_paths: string[];
  size_bytes: number;
  recommend: string;
}

export interface CleanExecuteItem extends CleanRequestItem {
  use_trash: boolean;
}

export interface PreviewItemDto {
  path: string;
  category: string;
  allowed: boolean;
  reason: string;
}

export interface CleanAck {
  job_id?: number;
  total_paths: number;
}

export interface CleanLog {
  line: string;
  path?: string;
  ok?: boolean;
  info?: boolean;
}

export interface CleanProgress {
  done: number;
  total: number;
  pct: number;
  deleted: number;
  intercepted: number;
  failed: number;
  skipped: number;
  path: string;
  ok: boolean;
}

export interface CleanReport {
  deleted: number;
  deleted_bytes?: number;
  trashed_bytes?: number;
  intercepted: number;
  failed: number;
  skipped?: number;
  need_password: number;
  cancelled: boolean;
}

/** What is left of a path the job tried and failed to remove, measured after it. */
export interface PathLeft {
  path: string;
  exists: boolean;
  size_bytes: number;
}

export interface CleanFinished {
  job_id?: number;
  /** Why the job ended early, or why paths were left for want of rights (then with its report). */
  error?: string | null;
  report?: CleanReport | null;
  freed_bytes?: number;
  elapsed_ms?: number;
  remaining?: PathLeft[] | null;
}

export interface CleanJobStatus {
  running: boolean;
  done: number;
  total: number;
  path: string;
}

export interface GcStatus {
  running: boolean;
  cleaned: number;
  failed?: number;
  bytes?: number;
  took_ms?: number;
}

export interface DiskInfoDto {
  total_bytes?: number;
  used_bytes: number;
  free_bytes: number;
  usage_pct: number;
}

/** The settings record as "settings_get" answers it. */
export interface AppConfig {
  lang_en: boolean;
  settings_menubar_icon: boolean;
  settings_keep_sudo: boolean;
  settings_scan_cache: boolean;
  settings_scan_all_disks: boolean;
  settings_prefer_official_uninstaller: boolean;
  settings_show_protected_items: boolean;
  settings_confirm_advanced: boolean;
  settings_prevent_lid_close: boolean;
  settings_delete_strategy: string;
  schedule_enabled: boolean;
  schedule_interval_days: number;
  schedule_last_run: number;
  [key: string]: unknown;
}

export interface LogFileDto {
  name: string;
  size_bytes: number;
}

export interface AutomationStatus {
  enabled: boolean;
  next_run_at?: string | null;
  last_run_at?: string | null;
  dry_run: boolean;
  [key: string]: unknown;
}

/** One entry of a cache folder ("cache_children"). */
export interface CacheChild {
  path: string;
  size_bytes: number;
  file_count: number;
  /** Newest modification time found in it, Unix seconds (0 when none). */
  modified: number;
}

export interface ImPart {
  key: string;
  label: string;
  size_bytes: number;
}

/** The read-only breakdown of a chat application's data ("im_breakdown"). */
export interface ImBreakdown {
  app_name: string;
  storage_hint: string;
  root?: string;
  total_bytes: number;
  parts: ImPart[];
}

/** An installed application as "apps_inventory" answers it. */
export interface InstalledApp {
  name: string;
  path: string;
  bundle_id: string;
  version: string;
  app_size: number;
  data_size: number;
  cache_size: number;
  is_pwa: boolean;
  pwa_kind: string;
  deletable: boolean;
  undeletable_reason: string;
  protection: string;
  has_official_uninstaller: boolean;
  icon?: string;
}

/** The sizes of one application ("apps_sizes" and "app-size"). */
export interface AppInventorySize {
  path: string;
  app_size: number;
  data_size: number;
  cache_size: number;
}

export interface UninstallAppReport {
  status: 'done' | 'blocked' | 'delegated' | string;
  message: string;
  intercepted: number;
  restorable: number;
  needs_full_disk_access: boolean;
  needs_app_management: boolean;
  [key: string]: unknown;
}

/** One launchd job ("startups_list"). */
export interface StartupItemDto {
  label: string;
  plist: string;
  scope: string;
  enabled: boolean;
}
