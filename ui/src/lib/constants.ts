// Fixed tables the whole page shares: pages, result scopes, segment names and
// the entries the command palette can find.

export const pageKeys = ['overview', 'analysis', 'clean', 'dup', 'uninstall', 'startup', 'optimize', 'pro', 'settings'] as const;
export type PageKey = (typeof pageKeys)[number];

export const pageTitles: Record<PageKey, string> = {
  overview: '概览',
  analysis: '磁盘分析',
  clean: '智能清理',
  dup: '重复文件',
  uninstall: '应用卸载',
  startup: '启动项',
  optimize: '系统优化',
  pro: 'Pro 洞察',
  settings: '设置',
};

export const pageIcons: Record<PageKey, IconName> = {
  overview: 'overview',
  analysis: 'analysis',
  clean: 'clean',
  dup: 'dup',
  uninstall: 'uninstall',
  startup: 'startup',
  optimize: 'optimize',
  pro: 'spark',
  settings: 'settings',
};

/** The rail's buttons, in order. */
export const railPages: readonly PageKey[] = pageKeys;

export const iconNames = [
  'overview', 'analysis', 'clean', 'dup', 'uninstall', 'startup', 'optimize', 'settings', 'check', 'trash',
  'shield', 'spark', 'sun', 'moon', 'lock', 'folder', 'clock', 'chev', 'ext', 'db', 'cpu', 'model', 'container',
  'file', 'doc', 'search', 'zap', 'wifi', 'refresh', 'broom', 'warning',
] as const;
export type IconName = (typeof iconNames)[number];

export const resultScopes = ['all', 'large', 'dup', 'apps'] as const;
export type ResultScope = (typeof resultScopes)[number];
export type ScopeMap<T> = Record<ResultScope, T>;

export const isResultScope = (s: unknown): s is ResultScope => (resultScopes as readonly unknown[]).includes(s);

export const scopeLabels: ScopeMap<string> = {
  all: '缓存与应用数据',
  large: '磁盘大文件',
  dup: '重复文件',
  apps: '已安装应用',
};

/** The modules of a full scan, in order; duplicates are never part of it. */
export const fullScanScopes: readonly ResultScope[] = ['all', 'large', 'apps'];

export const segmentLabels: Record<string, string> = {
  named_app_caches: '应用缓存',
  container_caches: '容器缓存',
  im_containers: '微信/QQ 等聊天数据',
  group_containers: '共享容器数据',
  app_support_caches: '应用支持缓存',
  system_caches: '系统缓存',
  logs: '日志',
  browser_caches: '浏览器缓存',
};

/** The settings the command palette can find: label and key. */
export const settingsEntries: readonly [string, string][] = [
  ['界面语言', 'lang_en'],
  ['在菜单栏显示', 'settings_menubar_icon'],
  ['需要管理员权限时请求授权', 'settings_keep_sudo'],
  ['扫描缓存', 'settings_scan_cache'],
  ['扫描所有磁盘', 'settings_scan_all_disks'],
  ['优先使用官方卸载器', 'settings_prefer_official_uninstaller'],
  ['显示受保护项目', 'settings_show_protected_items'],
  ['删除前确认高级风险项', 'settings_confirm_advanced'],
  ['清理时防止合盖休眠', 'settings_prevent_lid_close'],
  ['删除方式', 'settings_delete_strategy'],
  ['启用定时清理', 'schedule_enabled'],
  ['清理间隔', 'schedule_interval_days'],
  ['上次定时运行', 'schedule_last_run'],
];

/** The insight entries of the command palette: command and label. */
export const insightCommands: readonly [string, string][] = [
  ['pro_forecast', '空间预测'],
  ['pro_history', '空间历史'],
  ['pro_ai_explain', 'AI 解读'],
  ['pro_intelligence', '智能清理排序'],
  ['premium_rules', 'Premium 规则集'],
  ['pro_automation_status', '定时清理状态'],
  ['palette', '设计色板'],
];

/** The page that shows a result scope, and its label. */
export const scopePages: ScopeMap<PageKey> = { all: 'clean', large: 'analysis', dup: 'dup', apps: 'uninstall' };
export const scopePageLabels: ScopeMap<string> = { all: '智能清理', large: '磁盘分析', dup: '重复文件', apps: '应用卸载' };

/** Where a user downloads the installer by hand when an update fails. */
export const DOWNLOAD_PAGE = 'https://quorsel.app/download';

/** The local-storage key of the chosen theme. */
export const THEME_KEY = 'quorsel-theme';

/** Window events of the page. */
export const DELETE_STRATEGY_CHANGED = 'quorsel-delete-strategy-changed';
export const UPDATE_AVAILABLE = 'quorsel:update-available';
