import { describe, expect, it } from 'vitest';

import { scanItem } from '../test/app';
import { engineCategories, HOME } from '../test/engineCategories';
import {
  appToClose,
  type BucketKey,
  bucketOf,
  categoryIcon,
  categoryRisk,
  chatDataOf,
  groupCategories,
  isAllSafeCategory,
} from './cleanModel';

describe('bucketOf', () => {
  // [category, path, bucket]: rule order decides.
  it.each([
    ['Xcode 派生数据', '/Users/a/Library/Developer/Xcode/DerivedData/x', 'xcode'],
    ['模拟器', '/Users/a/Library/Developer/CoreSimulator/Devices', 'xcode'],
    ['归档', '/Users/a/Archives/App.xcarchive', 'xcode'],
    ['浏览器缓存', '/Users/a/anything', 'browser'],
    ['Chrome 缓存', '/Users/a/Library/Caches/Google/Chrome', 'browser'],
    // A browser name outside the caches folder is no browser data.
    ['Chrome 数据', '/Users/a/Library/Application Support/Google', 'app'],
    ['系统缓存', '/Users/a/Library/Caches/com.apple.Safari', 'system'],
    ['系统缓存', '/Users/a/Library/Caches/com.apple.x/sub', 'user'],
    ['AI模型', '/Users/a/models/x', 'ai'],
    ['Ollama', '/Users/a/.ollama/models/blobs', 'app'],
    ['AI CLI 历史', '/Users/a/.claude', 'ai'],
    ['缓存', '/Users/a/.cache/huggingface/hub/models--x', 'ai'],
    ['缓存', '/Users/a/ai/weights.bin', 'ai'],
    ['缓存', '/Users/a/ai2/weights.bin', 'app'],
    // Containers and Mail hold "ai" inside a word: no AI.
    ['容器缓存', '/Users/a/Library/Containers/com.x/Data/Library/Caches', 'container'],
    ['邮件', '/Users/a/Library/Mail/V10', 'app'],
    ['Docker', '/Users/a/Library/Containers/com.docker.docker', 'container'],
    ['构建产物', '/Users/a/src/app/target', 'project'],
    ['Build Artifacts', '/Users/a/src/app/dist', 'project'],
    ['Go 模块', '/Users/a/go/pkg/mod', 'dev'],
    // A developer tool's name counts as a whole word: Google is no Go.
    ['Google Drive', '/Users/a/Library/Application Support/Google', 'app'],
    ['Google', '/Users/a/Library/Application Support/Google', 'app'],
    ['Go模块', '/Users/a/go/pkg/mod', 'dev'],
    ['Java/Gradle', '/Users/a/.gradle', 'dev'],
    ['Monorepo node_modules', '/Users/a/src/m/node_modules', 'dev'],
    ['SwiftPM', '/Users/a/.swiftpm', 'dev'],
    ['RubyGems', '/Users/a/.gem', 'dev'],
    ['Godot', '/Users/a/Library/Caches/Godot', 'dev'],
    ['Trustd', '/Users/a/Library/Application Support/trustd', 'app'],
    ['npm 缓存', '/Users/a/.npm', 'dev'],
    ['开发工具', '/Users/a/x', 'dev'],
    ['应用缓存', '/Users/a/Library/Caches/com.example.app', 'user'],
    ['应用数据', '/Users/a/Library/Application Support/Example', 'app'],
  ])('%s at %s is %s', (category, path, bucket) => {
    expect(bucketOf({ category, path })).toBe(bucket);
  });

  // A name counts as a whole word, in either spelling of its accents: the
  // decomposed one is how HFS+ stores file names.
  it.each([
    ['Ledger Live缓存', 'Library/Caches/Ledger Live', 'user'],
    ['Hedge缓存', 'Library/Caches/Hedge', 'user'],
    ['Knowledge Base缓存', 'Library/Caches/Knowledge Base', 'user'],
    ['Monochrome缓存', 'Library/Caches/Monochrome', 'user'],
    ['HexCode缓存', 'Library/Caches/HexCode', 'user'],
    ['Boxcode缓存', 'Library/Caches/Boxcode', 'user'],
    ['Aïda缓存', 'Library/Caches/Aïda', 'user'],
    ['Göteborg Energi缓存', 'Library/Caches/Göteborg Energi', 'user'],
    ['Gödel缓存', 'Library/Caches/Gödel', 'user'],
    // A mark with no composed form still belongs to its letter's word.
    ['Ai\u0331da缓存', 'Library/Caches/Ai\u0331da', 'user'],
    // The names themselves, next to a CJK character, a space or a dot.
    ['Edge缓存', 'Library/Caches/Edge', 'browser'],
    ['Microsoft Edge缓存', 'Library/Caches/com.microsoft.edgemac', 'browser'],
    ['Chrome缓存', 'Library/Caches/Google/Chrome', 'browser'],
    ['Xcode缓存', 'Library/Caches/com.apple.dt.Xcode', 'xcode'],
    ['Aï AI缓存', 'Library/Caches/Aï AI', 'ai'],
    ['Go缓存', 'Library/Caches/go-build', 'dev'],
    ['Crème Docker缓存', 'Library/Caches/Crème Docker', 'container'],
  ])('%s at ~/%s is %s', (category, path, bucket) => {
    for (const form of ['NFC', 'NFD'] as const) {
      const item = { category: category.normalize(form), path: `${HOME}/${path}`.normalize(form) };
      expect([form, bucketOf(item)]).toEqual([form, bucket]);
    }
  });
});

describe('bucketOf and the categories the scanners make', () => {
  // Every category text the back end's cache scanners give, with the bucket of
  // its kind and, where the scanner's source does not state it, a path such an
  // item has. "{}" stands for a name found at run time: here "Example", or the
  // texts given third.
  const BUCKETS: Record<string, [BucketKey, (string | string[])?, string[]?]> = {
    // Xcode and its simulators
    'Xcode编译-{}': ['xcode', '~/Library/Developer/Xcode/DerivedData/Example-abcdef'],
    'iOS设备-{}': ['xcode', '~/Library/Developer/Xcode/iOS DeviceSupport/17.0 (21A329)'],
    'Xcode归档-{}': ['xcode', '~/Library/Developer/Xcode/Archives/2024-01-01/Example.xcarchive'],
    模拟器镜像: ['xcode', '/Library/Developer/CoreSimulator/Volumes'],
    模拟器缓存: ['xcode', '/Library/Developer/CoreSimulator/Caches'],
    模拟器Cryptex: ['xcode', '/Library/Developer/CoreSimulator/Cryptex'],
    Xcode文档缓存: ['xcode'],
    Xcode设备日志: ['xcode'],
    Xcode离线文档: ['xcode'],
    watchOS设备: ['xcode'],
    Xcode连接日志: ['xcode'],
    // Browsers; Playwright's downloaded browsers go by the browser rule's "浏览器".
    浏览器缓存: ['browser', ['~/Library/Application Support/Google/Chrome/Default/Cache', '~/Library/Caches/com.apple.Safari']],
    Playwright浏览器: ['browser'],
    // AI models, caches and histories
    'AI模型-HF': ['ai', '~/.cache/huggingface/hub/models--example--model'],
    'AI缓存-HF': ['ai'],
    Ollama模型: ['ai', '~/.ollama/models'],
    ComfyUI模型: ['ai', '~/Downloads/myproject/ComfyUI/models/checkpoints'],
    MiniMax模型: ['ai', '~/Downloads/myproject/MiniMax-H3'],
    PyTorch缓存: ['ai'],
    llama缓存: ['ai'],
    'Claude Code 会话历史': ['ai'],
    'Codex 会话历史': ['ai'],
    // Containers, virtual machines and sandbox containers
    Docker清理: ['container'],
    Docker构建缓存: ['container'],
    Docker虚拟机: ['container'],
    Docker缓存: ['container'],
    OrbStack清理: ['container'],
    OrbStack数据: ['container'],
    OrbStack容器: ['container'],
    K8s缓存: ['container'],
    K8sHTTP缓存: ['container'],
    Helm缓存: ['container'],
    Helm插件缓存: ['container'],
    Parallels虚拟机: ['container'],
    VMware虚拟机: ['container'],
    VMware配置: ['container'],
    VirtualBox虚拟机: ['container'],
    UTM虚拟机: ['container'],
    Rancher容器: ['container'],
    Colima虚拟机: ['container'],
    Lima虚拟机: ['container'],
    Podman容器: ['container'],
    '{}容器缓存': ['container', '~/Library/Containers/com.example.app/Data/Library/Caches'],
    容器: ['container', '~/Library/Containers'],
    共享容器: ['container', '~/Library/Group Containers'],
    '{}: {}': ['container', '~/Library/Containers/com.example.app', ['容器', 'com.example.app']],
    // Build products inside projects
    构建产物: ['project', '~/src/example/dist'],
    'Next.js': ['project', '~/src/example/.next'],
    'Nuxt.js': ['project', '~/src/example/.nuxt'],
    Turborepo: ['project', '~/src/example/.turbo'],
    SvelteKit: ['project', '~/src/example/.svelte-kit'],
    Astro: ['project', '~/src/example/.astro'],
    Remix: ['project', '~/src/example/.remix'],
    Gradle项目: ['project', '~/src/example/.gradle'],
    // Toolchains, package managers, editors and their caches
    ...Object.fromEntries(
      [
        'pnpm缓存', 'npm缓存', 'Go模块', 'pip缓存', 'IDE缓存', 'Gradle缓存', 'Gradle版本', 'Maven仓库', 'Conda缓存',
        'Go构建缓存', 'uv缓存', 'Yarn缓存', 'Bun缓存', 'Deno缓存', 'CocoaPods缓存', 'Swift SPM缓存', 'Composer缓存',
        'Ruby gem', 'Bundler缓存', 'RubyGems', 'Bundler', 'rbenv', 'Composer', 'Flutter/Dart', 'SwiftPM', 'CocoaPods',
        'Carthage', 'CMake', 'AndroidSDK', 'Yarn', 'Deno', 'Bun', 'NuGet', 'Zig', 'Elixir Mix', 'Elixir Hex',
        'Haskell Stack', 'Nix', 'Crystal', 'Julia', 'Nim', 'LuaRocks', 'R', 'Bazel', 'Fastlane', 'React Native', 'Expo',
        'VSCode', 'VSCode CachedData', 'Cursor', 'Windsurf', 'Trae', 'Trae CN', 'Postman', 'Unity', 'Unreal Engine',
        'Godot', 'Terraform', 'Vagrant', 'Electron',
      ].map((c) => [c, ['dev']]),
    ),
    Homebrew缓存: ['dev', '~/Library/Caches/Homebrew'],
    Homebrew下载: ['dev', '~/Library/Caches/Homebrew/downloads'],
    Homebrew旧版: ['dev', 'example (2个旧版本)'],
    IDE旧版: ['dev', '~/Library/Application Support/JetBrains/IntelliJIdea2023.1'],
    Poetry缓存: ['dev', '3 个 Poetry 缓存子目录'],
    Python缓存: ['dev', '12个 __pycache__ 目录'],
    Java编译: ['dev', '~/src/example/build'],
    Rust编译: ['dev', ['~/src/example/target', '~/.cargo/registry']],
    Monorepo依赖: ['dev'],
    // Caches in ~/Library/Caches
    '{}缓存': ['user', ['~/Library/Caches/Example', '~/Library/Caches/com.example.app']],
    '系统缓存-{}': ['user', '~/Library/Caches/Example'],
    // Applications' own data, logs and leftovers
    '{}日志': ['app', '~/Library/Logs/Example'],
    '{} 缓存': ['app', '~/Library/Application Support/Example/Cache'],
    '{}': ['app', '~/Library/Application Support/Example'],
    应用数据: ['app', '~/Library/Application Support'],
    微信日志: ['app', '~/Library/Containers/com.tencent.xinWeChat/Data/Documents/log'],
    微信缓存: ['app', '~/Library/Containers/com.tencent.xinWeChat/Data/Documents/Cache'],
    飞书渲染缓存: ['app', '~/Library/Application Support/LarkShell/sdk_storage/Cache'],
    '{} 残留数据（App 已卸载）': ['app', '~/Library/Containers/com.example.app/Data/Documents'],
    '{} 聊天数据（受保护）': ['app', '~/Library/Containers/com.example.app/Data/Documents'],
    系统日志: ['app', '~/Library/Logs'],
    'DS_Store': ['app'],
    '孤儿服务-用户级': ['app', '~/Library/LaunchAgents/com.example.agent.plist'],
    '孤儿服务-系统级': ['app', '/Library/LaunchDaemons/com.example.daemon.plist'],
    安装包: ['app', '~/Downloads/Example.dmg'],
  };

  const made = engineCategories();

  it('knows every category the scanners make, and no other', () => {
    expect([...new Set(made.map((m) => m.category))].sort()).toEqual(Object.keys(BUCKETS).sort());
  });

  it.each(made.map((m) => [m.category, m.at, m]))('%s (%s) falls into the bucket of its kind', (_c, _at, m) => {
    const [bucket, given, fills = []] = BUCKETS[m.category];
    // A path from the source, or else one given here (never both).
    expect(m.path === null || given === undefined).toBe(true);
    const home = (p: string) => p.replace(/^~\//, `${HOME}/`);
    const paths = m.path !== null ? [m.path] : typeof given === 'string' ? [home(given)] : (given ?? []).map(home);
    expect(paths.length).toBeGreaterThan(0);
    const fill = (text: string) => {
      let k = 0;
      return text.replace(/\{\}/g, () => fills[k++] ?? 'Example');
    };
    for (const path of paths) {
      expect([path, bucketOf({ category: fill(m.category), path: fill(path) })]).toEqual([path, bucket]);
    }
  });
});

describe('category groups', () => {
  const items = [
    scanItem({ path: '/a', category: 'A', size_bytes: 10, recommend: 'CacheOnly' }),
    scanItem({ path: '/p1', category: 'P', size_bytes: 500, deletable: false }),
    scanItem({ path: '/b', category: 'B', size_bytes: 10, recommend: 'Caution' }),
    scanItem({ path: '/c', category: 'C', size_bytes: 40, recommend: 'Advanced' }),
    scanItem({ path: '/c2', category: 'C', size_bytes: 5, recommend: 'Caution' }),
    scanItem({ path: '/c3', category: 'C', size_bytes: 7, deletable: false }),
  ];

  it('orders by reclaimable size, keeps ties in first order and puts protected-only groups last', () => {
    const gs = groupCategories(items);
    expect(gs.map((g) => [g.name, g.size, g.protectedSize])).toEqual([
      ['C', 45, 7],
      ['A', 10, 0],
      ['B', 10, 0],
      ['P', 0, 500],
    ]);
    expect(gs[0]).toMatchObject({ deletableCount: 2, protectedCount: 1, advancedCount: 1, cautionCount: 1, safeCount: 0 });
  });

  it('takes the risk of the worst deletable item, and protected only without deletable ones', () => {
    const risk = Object.fromEntries(groupCategories(items).map((g) => [g.name, [categoryRisk(g), isAllSafeCategory(g)]]));
    expect(risk).toEqual({ C: ['advanced', false], A: ['safe', true], B: ['caution', false], P: ['protected', false] });
  });
});

describe('appToClose', () => {
  it.each([
    ['QQ缓存', 'QQ'],
    ['QQ容器缓存', 'QQ'],
    ['QQ 残留', 'QQ'],
    ['QQ\u3000数据', 'QQ'],
    ['QQ', 'QQ'],
    ['QQ聊天数据', 'QQ'],
    ['QQ音乐', null],
    ['QQMusic 缓存', 'QQMusic'],
    ['QQLive', 'QQLive'],
    ['微信缓存', '微信、WeChatAppEx'],
    ['WeChat Cache', '微信、WeChatAppEx'],
    ['企业微信数据', '企业微信'],
    ['WeWork', '企业微信'],
    ['Lark 日志', '飞书、Lark Helper'],
    ['DingTalk', '钉钉'],
    ['Chrome 缓存', 'Chrome'],
    ['chrome 缓存', null],
    ['百度网盘缓存', '百度网盘'],
    ['我的微信', null],
    ['', null],
  ])('%s gives %s', (name, app) => {
    expect(appToClose(name)).toBe(app);
  });
});

describe('chatDataOf', () => {
  it.each([
    ['/Users/a/Library/Containers/com.tencent.xinWeChat/Data/Documents', '微信'],
    ['/Users/a/Library/Containers/com.tencent.qq/Data/Documents/', 'QQ'],
    ['/home/a/Library/Containers/com.tencent.workbuddy.mac/Data/Documents', '企业微信'],
    ['/Users/a/Library/Containers/com.tencent.qq/Data/Documents//', null],
    ['/Users/a/Library/Containers/com.tencent.qq/Data/Documents/x', null],
    ['/Users/a/Library/Containers/com.tencent.qq/Data', null],
    ['/Users/a/Library/Containers/com.tencent.QQ/Data/Documents', null],
    ['/Users/a/Library/Containers/com.example.chat/Data/Documents', null],
  ])('%s is %s', (path, name) => {
    expect(chatDataOf(path)?.name ?? null).toBe(name);
  });
});

it('categoryIcon takes its table, then the container and model words, then the folder', () => {
  expect(['AI模型', '系统日志', 'K8s 缓存', 'docker', 'Conda缓存', '模型文件', '应用数据'].map(categoryIcon)).toEqual([
    'model', 'doc', 'container', 'folder', 'cpu', 'cpu', 'folder',
  ]);
});
