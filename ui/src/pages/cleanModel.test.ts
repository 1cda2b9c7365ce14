import { describe, expect, it } from 'vitest';

import { scanItem } from '../test/app';
import { appToClose, bucketOf, categoryIcon, categoryRisk, chatDataOf, groupCategories, isAllSafeCategory } from './cleanModel';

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
