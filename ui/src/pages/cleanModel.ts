// What the clean page derives from the cache list: category groups and their
// risk, the sidebar's buckets, the application to close before cleaning and
// the chat data that is only ever shown.

import { sizeSum } from '../lib/nesting';
import type { ScanItem } from '../types';

export interface CategoryGroup {
  name: string;
  items: ScanItem[];
  /** Sum over the deletable items (an item inside another counted once). */
  size: number;
  /** Sum over the items that are not deletable (likewise). */
  protectedSize: number;
  deletableCount: number;
  protectedCount: number;
  advancedCount: number;
  cautionCount: number;
  safeCount: number;
}

/** One group per category, largest reclaimable size first (stable). */
export function groupCategories(items: readonly ScanItem[]): CategoryGroup[] {
  const groups = new Map<string, CategoryGroup>();
  const parts = new Map<CategoryGroup, { deletable: ScanItem[]; locked: ScanItem[] }>();
  for (const it of items) {
    let g = groups.get(it.category);
    if (!g) {
      g = {
        name: it.category,
        items: [],
        size: 0,
        protectedSize: 0,
        deletableCount: 0,
        protectedCount: 0,
        advancedCount: 0,
        cautionCount: 0,
        safeCount: 0,
      };
      groups.set(it.category, g);
      parts.set(g, { deletable: [], locked: [] });
    }
    g.items.push(it);
    if (it.deletable) {
      parts.get(g)!.deletable.push(it);
      g.deletableCount++;
      if (it.recommend === 'Advanced') g.advancedCount++;
      else if (it.recommend === 'Caution') g.cautionCount++;
      else g.safeCount++;
    } else {
      parts.get(g)!.locked.push(it);
      g.protectedCount++;
    }
  }
  for (const [g, p] of parts) {
    g.size = sizeSum(p.deletable, items);
    g.protectedSize = sizeSum(p.locked, items);
  }
  return [...groups.values()].sort((a, b) => b.size - a.size);
}

export type CategoryRisk = 'protected' | 'advanced' | 'caution' | 'safe';

export function categoryRisk(g: CategoryGroup): CategoryRisk {
  if (g.deletableCount === 0 && g.protectedCount > 0) return 'protected';
  if (g.advancedCount > 0) return 'advanced';
  if (g.cautionCount > 0) return 'caution';
  return 'safe';
}

export const isAllSafeCategory = (g: CategoryGroup) =>
  g.deletableCount > 0 && g.advancedCount === 0 && g.cautionCount === 0;

const categoryIcons: Record<string, string> = {
  浏览器缓存: 'folder',
  系统日志: 'doc',
  安装包: 'file',
  模拟器镜像: 'cpu',
  AI模型: 'model',
};

export function categoryIcon(name: string): string {
  if (Object.prototype.hasOwnProperty.call(categoryIcons, name)) return categoryIcons[name];
  if (name.includes('Docker') || name.includes('K8s')) return 'container';
  if (name.includes('模型') || name.includes('缓存')) return 'cpu';
  return 'folder';
}

export const cleanBuckets = [
  ['system', 'System caches', 'cpu'],
  ['user', 'User cache files', 'folder'],
  ['app', 'Application caches', 'app'],
  ['browser', 'Browser data', 'globe'],
  ['ai', 'AI models and caches', 'cpu'],
  ['dev', 'Developer tools', 'code'],
  ['xcode', 'Xcode data', 'code'],
  ['container', 'Container caches', 'container'],
  ['project', 'Project build artifacts', 'folder'],
] as const;
export type BucketKey = (typeof cleanBuckets)[number][0];

// Latin names count as whole words: "edge" is no part of "hedge" nor "xcode"
// of "hexcode". A word runs over Latin letters, the marks written on them and
// digits; any other character ends it, a CJK one too ("Edge缓存" holds
// "edge"). Letter case does not count, so a name written in camel case is
// one word, and tools whose names run on are listed as they are written
// ("swiftpm", "androidsdk"). Chinese words count anywhere. The texts are
// composed first (NFC): a name written decomposed, as HFS+ stores file names,
// reads as it does composed.
const WORD_CHAR = '[\\p{Script=Latin}\\p{M}\\p{Nd}]';
const LATIN_EDGE_START = /^[\p{Script=Latin}\p{Nd}]/u;
const LATIN_EDGE_END = /[\p{Script=Latin}\p{Nd}]$/u;
const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** Finds any of `words` in lower-case text: a Latin name as a whole word, anything else anywhere. */
function wordsPattern(words: readonly string[]): RegExp {
  const one = (w: string) =>
    (LATIN_EDGE_START.test(w) ? `(?<!${WORD_CHAR})` : '') +
    escapeRegExp(w) +
    (LATIN_EDGE_END.test(w) ? `(?!${WORD_CHAR})` : '');
  return new RegExp(words.map(one).join('|'), 'u');
}

const XCODE_NAME = wordsPattern(['xcode']);
const XCODE_PATH = wordsPattern(['xcode', 'deriveddata', 'simruntime', 'coresimulator', '.xcarchive']);
const BROWSER_NAME = wordsPattern(['浏览器']);
const BROWSERS = wordsPattern(['chrome', 'edge', 'brave', 'firefox', 'safari']);
// "ai" standing alone counts: the category "AI模型" does, a path through a
// folder named Containers or Mail does not.
const AI = wordsPattern([
  'ai', '模型', 'huggingface', 'gguf', 'onnx', 'safetensors', 'torchhub', 'models--', 'pytorch', 'llama', 'claude',
  'codex',
]);
const CONTAINER = wordsPattern(['容器', '虚拟机', 'docker', 'orbstack', 'vmware', 'k8s', 'kube', 'kubectl', 'kubernetes', 'helm']);
const PROJECT = wordsPattern([
  '构建产物', '项目', 'build artifact', 'artifact', 'artifacts', 'next.js', 'nuxt.js', 'turborepo', 'sveltekit', 'astro',
  'remix',
]);
const DEV = wordsPattern([
  'go', 'cargo', 'rust', 'java', 'gradle', 'maven', 'pip', 'poetry', 'pnpm', 'npm', 'yarn', 'homebrew', 'bun',
  'deno', 'playwright', 'cocoapods', 'swift', 'swiftpm', 'composer', 'ruby', 'rubygems', 'gem', 'bundler', 'uv',
  'node', 'monorepo', 'python', 'conda', 'rbenv', 'flutter', 'dart', 'carthage', 'cmake', 'androidsdk', 'nuget',
  'zig', 'elixir', 'haskell', 'nix', 'crystal', 'julia', 'nim', 'luarocks', 'bazel', 'fastlane', 'react native',
  'expo', 'ide', 'jetbrains', 'vscode', 'cursor', 'windsurf', 'trae', 'postman', 'unity', 'unreal', 'godot',
  'terraform', 'vagrant', 'electron', '工具链', '开发',
]);
// A tool named by one letter counts only when it is the whole category.
const DEV_LETTER_NAMES = ['r'];

/** The sidebar bucket of an item: the first rule that holds. */
export function bucketOf(it: { category: string; path: string }): BucketKey {
  const c = String(it.category ?? '').normalize('NFC').toLowerCase();
  const p = String(it.path ?? '').normalize('NFC').toLowerCase();
  const inCaches = p.includes('/library/caches/');
  if (XCODE_NAME.test(c) || XCODE_PATH.test(p)) return 'xcode';
  if (BROWSER_NAME.test(c) || (BROWSERS.test(c) && inCaches)) return 'browser';
  if (p.slice(p.lastIndexOf('/') + 1).startsWith('com.apple.') && inCaches) return 'system';
  const both = `${c} ${p}`;
  if (AI.test(both)) return 'ai';
  if (CONTAINER.test(both)) return 'container';
  if (PROJECT.test(c)) return 'project';
  if (DEV.test(c) || DEV_LETTER_NAMES.includes(c.trim())) return 'dev';
  if (inCaches) return 'user';
  return 'app';
}

// The application to close before a category is cleaned, by how its name
// begins; the first row that matches wins. "QQ" counts only when one of
// QQ_TAILS, or nothing, follows it.
const appNamePrefixes: readonly (readonly [string, string])[] = [
  ['QQMusic', 'QQMusic'],
  ['QQLive', 'QQLive'],
  ['微信', '微信、WeChatAppEx'],
  ['WeChat', '微信、WeChatAppEx'],
  ['企业微信', '企业微信'],
  ['WeWork', '企业微信'],
  ['飞书', '飞书、Lark Helper'],
  ['Lark', '飞书、Lark Helper'],
  ['钉钉', '钉钉'],
  ['DingTalk', '钉钉'],
  ['QQ', 'QQ'],
  ['Chrome', 'Chrome'],
  ['优酷', '优酷'],
  ['百度网盘', '百度网盘'],
  ['爱奇艺', '爱奇艺'],
];
const QQ_TAILS = ['缓存', '容器缓存', '日志', '残留数据', '聊天数据', ' ', '\u3000'];

export function appToClose(category: string): string | null {
  for (const [prefix, app] of appNamePrefixes) {
    if (!category || !category.startsWith(prefix)) continue;
    if (prefix === 'QQ' && category.length > 2 && !QQ_TAILS.some((t) => category.startsWith(t, 2))) continue;
    return app;
  }
  return null;
}

export const chatApps: Record<string, string> = {
  'com.tencent.xinWeChat': '微信',
  'com.tencent.qq': 'QQ',
  'com.tencent.WeWorkMac': '企业微信',
  'com.tencent.workbuddy.mac': '企业微信',
};

const CHAT_DOCS = /\/Library\/Containers\/([^/]+)\/Data\/Documents\/?$/;

/** The chat application whose Documents folder `path` is, or null. */
export function chatDataOf(path: string): { bundleId: string; name: string } | null {
  const m = CHAT_DOCS.exec(String(path ?? ''));
  if (!m || !Object.prototype.hasOwnProperty.call(chatApps, m[1])) return null;
  return { bundleId: m[1], name: chatApps[m[1]] };
}

/** A part's share of the total in whole per cent; 0 when the total is 0. */
export const partShare = (size: number, total: number) => (total > 0 ? Math.round((size / total) * 100) : 0);
