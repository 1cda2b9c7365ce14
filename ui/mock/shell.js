// A scripted desktop shell for the page's tests and benchmarks.
//
// Loaded as a plain script (browser tests inject it before the page starts)
// or imported for its side effect (Vitest). Either way it defines
// `globalThis.QuorselMock`:
//
//   const mock = QuorselMock.create({ stepMs: 5 });
//   mock.install();                  // window.__quorselBridge = the mock's bridge
//   mock.handle('disk_info', (args) => ({ ... }));   // answer a command
//   mock.fail('logs_list', '读取失败');               // reject it with a text
//   mock.shellOp('update_check', () => ({ version: '0.5.0', body: '- a' }));
//   mock.emit('clean-log', { line: '✓ x' });         // push a back-end event
//   mock.calls / mock.callsOf('settings_set')         // what the page sent
//
// Every command answers asynchronously, as the real bridge does. Handlers get
// the arguments and the mock; they may return a value or a promise, or throw
// (a thrown text becomes the rejection). Commands without a handler answer
// the back end's "not available" text. `mock.state` holds what the default
// handlers serve (settings, disk figures, log files, scan results).
(function (global) {
  'use strict';

  const PALETTES = {
    light: {
      bg: '#fbfaf5', panel: '#FFFFFF', panel_2: '#fffdf8', rail_bg: '#FFFFFF', text: '#10232b', text_2: '#526873',
      text_3: '#9CA3AF', line: '#dce8df', line_2: '#cfe0d6', brand: '#123c37', brand_600: '#102f2d',
      brand_50: '#dff2e6', brand_100: '#c9e6d1', safe: '#1aaf7c', safe_50: '#dff4e5', cache: '#2389f7',
      cache_50: '#e7f0fd', caution: '#ffb13b', caution_50: '#fff0cc', danger: '#EF4444', danger_50: '#FEECEC',
      danger_100: '#FBD5D5',
    },
    dark: {
      bg: '#0e1413', panel: '#161d1b', panel_2: '#1c2421', rail_bg: '#121917', text: '#e8efeb', text_2: '#a7b6b0',
      text_3: '#71807a', line: '#25302b', line_2: '#303c37', brand: '#4fb894', brand_600: '#66c9a8',
      brand_50: '#1d352e', brand_100: '#28463d', safe: '#34d399', safe_50: '#16352c', cache: '#60a5fa',
      cache_50: '#16283e', caution: '#fbbf24', caution_50: '#3a2f14', danger: '#f87171', danger_50: '#421b1d',
      danger_100: '#562428',
    },
  };

  const DEFAULT_CONFIG = {
    lang_en: false,
    settings_menubar_icon: true,
    settings_keep_sudo: true,
    settings_scan_cache: true,
    settings_scan_all_disks: false,
    settings_prefer_official_uninstaller: true,
    settings_show_protected_items: false,
    settings_confirm_advanced: true,
    settings_prevent_lid_close: false,
    settings_auto_restore_point: false,
    dark_mode: false,
    dup_ignore_patterns: [],
    large_file_min_bytes: 104857600,
    dup_file_min_bytes: 1048576,
    settings_delete_strategy: 'smart',
    schedule_enabled: false,
    schedule_interval_days: 7,
    schedule_last_run: 0,
  };

  const HOME = '/Users/demo';
  const CATEGORIES = [
    ['浏览器缓存', 'CacheOnly', true],
    ['系统日志', 'Safe', true],
    ['安装包', 'Safe', true],
    ['Docker', 'Caution', true],
    ['Conda缓存', 'CacheOnly', true],
    ['Xcode 派生数据', 'Safe', true],
    ['微信/QQ 等聊天数据', 'Advanced', false],
    ['应用数据', 'Advanced', false],
  ];

  const CHAT_BUNDLES = ['com.tencent.xinWeChat', 'com.tencent.qq', 'com.tencent.WeWorkMac', 'com.tencent.workbuddy.mac'];
  // A small PNG, as the back end sends application icons.
  const ICON = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGNQ7vyOFTEMLQkAuSBowZW4I/EAAAAASUVORK5CYII=';

  function item(path, size, category, recommend, deletable, extra) {
    return Object.assign(
      {
        path,
        size_bytes: size,
        category,
        selected: false,
        deletable,
        undeletable_reason: deletable ? '' : '受保护的应用数据',
        recommend,
        description: category,
        batch_paths: [],
        batch_mtimes: [],
      },
      extra || {},
    );
  }

  /** Scan results of a scope, `n` of them, largest first, always the same. */
  function sampleItems(scope, n) {
    const out = [];
    for (let i = 0; i < n; i++) {
      const size = Math.round(4.2e9 / (i + 1) + 1000 * (n - i));
      if (scope === 'all') {
        const [cat, rec, del] = CATEGORIES[i % CATEGORIES.length];
        // The chat category holds the Documents folders of chat applications.
        const chat = cat === '微信/QQ 等聊天数据';
        const path = chat
          ? `${HOME}/Library/Containers/${CHAT_BUNDLES[Math.floor(i / CATEGORIES.length) % CHAT_BUNDLES.length]}/Data/Documents`
          : `${HOME}/Library/Caches/com.example.app${i}/data`;
        out.push(item(path, size, cat, rec, del));
      } else if (scope === 'large') {
        const dir = i % 5 === 4;
        out.push(item(`${HOME}/${dir ? 'Projects' : 'Movies'}/big-${i}${dir ? '' : '.mov'}`, size, dir ? '目录' : '视频', 'Advanced', true));
      } else if (scope === 'dup') {
        const copies = [`${HOME}/Downloads/copy-${i}-a.zip`, `${HOME}/Desktop/copy-${i}-b.zip`];
        out.push(item(`${HOME}/Documents/original-${i}.zip`, size, '重复文件', 'Safe', true, {
          batch_paths: copies,
          batch_mtimes: [1700000000 + i, 1700000100 + i],
        }));
      } else {
        out.push(item(`/Applications/Example ${i}.app`, size, `Example ${i} (卸载)`, 'Caution', true));
      }
    }
    return out;
  }

  /** What removed applications left behind, as the applications scan lists it (largest first): stray bundles, data, a cache, preferences. */
  function sampleLeftovers() {
    return [
      item(`${HOME}/.Trash/OldEditor.app`, 120e6, '废纸篓残留-OldEditor', 'Safe', true),
      item(`${HOME}/Downloads/Installer.app`, 88e6, '下载残留-Installer', 'Caution', false, {
        undeletable_reason: '无权限访问该目录',
      }),
      item(`${HOME}/Library/Application Support/OldEditor`, 52e6, 'App残留', 'Advanced', true),
      item(`${HOME}/Library/Caches/com.oldeditor.app`, 31e6, 'App残留缓存', 'CacheOnly', true),
      item(`${HOME}/Library/Preferences/com.oldeditor.app.plist`, 4096, 'App残留配置', 'Safe', true),
    ];
  }

  /** Installed applications: `n` of them, one protected, one a web app, every third without an icon. */
  function sampleApps(n) {
    const out = [];
    for (let i = 0; i < n; i++) {
      const protectedApp = i === 1;
      out.push({
        name: i === 2 ? 'Notes Web' : `Example ${i}`,
        path: `/Applications/Example ${i}.app`,
        bundle_id: `com.example.app${i}`,
        version: i % 4 === 3 ? '' : `1.${i}.0`,
        app_size: 0,
        data_size: 0,
        cache_size: 0,
        is_pwa: i === 2,
        pwa_kind: i === 2 ? 'chrome' : '',
        deletable: !protectedApp,
        undeletable_reason: protectedApp ? '系统关键应用，禁止卸载' : '',
        protection: protectedApp ? 'critical' : 'none',
        has_official_uninstaller: i === 4,
        icon: i % 3 === 0 ? undefined : ICON,
      });
    }
    return out;
  }

  const sizesOf = (app, i) => ({
    path: app.path,
    app_size: Math.round(3.1e8 / (i + 1)) + 1000,
    data_size: i % 2 === 0 ? Math.round(8.4e7 / (i + 1)) : 0,
    cache_size: i % 3 === 0 ? 12e6 : 0,
  });

  function create(options) {
    const opts = Object.assign({ stepMs: 0, answerMs: 0 }, options || {});
    const handlers = new Map();
    const shellOps = new Map();
    const answerHandlers = [];
    const eventHandlers = [];
    const mock = {
      calls: [],
      state: null,
      stepMs: opts.stepMs,
      sampleItems,
      sampleApps,
      palettes: PALETTES,
    };

    // Work started before a reset (a clean job, a sizing pass) sends nothing after it.
    let epoch = 0;
    mock.reset = function () {
      epoch++;
      mock.calls.length = 0;
      mock.state = {
        config: JSON.parse(JSON.stringify(DEFAULT_CONFIG)),
        disk: { total_bytes: 500e9, free_bytes: 180.2e9, used_bytes: 319.8e9, usage_pct: 63.96 },
        launchAtLogin: false,
        menuBar: true,
        logs: [
          { name: 'quorsel_2026-01-02.log', text: '2026-01-02 10:00:00 [INFO] [scan] 开始扫描\n2026-01-02 10:00:05 [INFO] [scan] 完成' },
          { name: 'quorsel_2026-01-01.log', text: '2026-01-01 09:00:00 [INFO] quorsel 0.4.5 started' },
        ],
        results: { all: sampleItems('all', 12), large: sampleItems('large', 10), dup: sampleItems('dup', 4), apps: sampleItems('apps', 6).concat(sampleLeftovers()) },
        version: '0.4.5',
        home: HOME,
        update: null,
        apps: sampleApps(8),
        // Paths the sizing budget leaves out of the "apps_sizes" reply.
        appsSkipped: [],
        uninstall: null,
        startups: [
          { label: 'com.example.sync', plist: `${HOME}/Library/LaunchAgents/com.example.sync.plist`, scope: 'user', enabled: true },
          { label: 'com.example.helper', plist: '/Library/LaunchDaemons/com.example.helper.plist', scope: 'system', enabled: true },
          { label: 'com.example.updater', plist: '/Library/LaunchAgents/com.example.updater.plist', scope: 'system', enabled: false },
        ],
        tasks: [
          ['dns_cache_flush', '刷新 DNS 缓存，解决域名解析异常', 'Safe'],
          ['quicklook_rebuild', '重建快速查看缩略图缓存', 'Safe'],
          ['spotlight_reindex', '重建聚焦索引（耗时较长，期间搜索变慢）', 'Caution'],
          ['startup_disk_verify', '校验启动磁盘', 'Advanced'],
          ['memory_pressure_release', '', 'CacheOnly'],
        ].map(([id, d, r]) => item(id, 0, '系统优化', r, false, { description: d, undeletable_reason: '' })),
      };
      handlers.clear();
      shellOps.clear();
      installDefaults();
      return mock;
    };

    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    const step = () => wait(mock.stepMs);

    mock.handle = function (name, fn) {
      handlers.set(name, fn);
      return mock;
    };
    mock.fail = function (name, text) {
      return mock.handle(name, () => {
        throw text;
      });
    };
    mock.shellOp = function (op, fn) {
      shellOps.set(op, fn);
      return mock;
    };
    mock.callsOf = (name) => mock.calls.filter((c) => c.name === name).map((c) => c.args);
    mock.emit = function (name, payload) {
      mock.emitJson(name, JSON.stringify(payload === undefined ? null : payload));
    };
    /** Sends an event whose payload is already JSON text, as the shell does. */
    mock.emitJson = function (name, json) {
      for (const h of eventHandlers.slice()) h(name, json);
    };

    function answer(id, ok, value) {
      const json = JSON.stringify(value === undefined ? null : value);
      for (const h of answerHandlers.slice()) h(id, ok, json);
    }

    async function run(table, id, name, argsJson, notFound) {
      let args;
      try {
        args = JSON.parse(argsJson);
      } catch (e) {
        args = argsJson;
      }
      mock.calls.push({ name, args });
      const fn = table.get(name);
      if (opts.answerMs) await wait(opts.answerMs);
      else await Promise.resolve();
      if (!fn) {
        answer(id, false, notFound(name));
        return;
      }
      try {
        answer(id, true, await fn(args, mock));
      } catch (e) {
        answer(id, false, typeof e === 'string' ? e : e && e.message ? e.message : String(e));
      }
    }

    mock.bridge = {
      invoke: (id, name, argsJson) => void run(handlers, id, name, argsJson, (n) => `command ${n} is not available in this version`),
      shell: (id, op, argsJson) => void run(shellOps, id, op, argsJson, (n) => `unknown shell operation ${n}`),
      answered: {
        connect: (h) => answerHandlers.push(h),
        disconnect: (h) => answerHandlers.splice(answerHandlers.indexOf(h) >>> 0, 1),
      },
      event: {
        connect: (h) => eventHandlers.push(h),
        disconnect: (h) => eventHandlers.splice(eventHandlers.indexOf(h) >>> 0, 1),
      },
    };

    mock.install = function (win) {
      const w = win || global;
      w.__quorselBridge = Promise.resolve(mock.bridge);
      w.__quorselMock = mock;
      return mock;
    };

    // A full scan: three modules, each announced, then stored with its items.
    async function fullScan() {
      const s = mock.state;
      mock.emit('scan-progress', { stage: 'start', label: '开始全盘体检', pct: 2 });
      for (const scope of ['all', 'large', 'apps']) mock.emit('scan-module', { scope, status: 'start' });
      let pct = 10;
      for (const scope of ['all', 'large', 'apps']) {
        await step();
        pct += 28;
        mock.emit('scan-progress', { stage: scope, label: `扫描 ${scope}`, pct });
        await step();
        const cut = (s.unlisted || {})[scope];
        if (cut) mock.emit('scan-unlisted', { scope, count: cut.count, bytes: cut.bytes });
        mock.emit('scan-module', { scope, status: 'done', items: s.results[scope], partial: false, partial_segments: [] });
      }
      mock.emit('scan-progress', { stage: 'done', label: '完成', pct: 100 });
      return [];
    }

    async function cleanJob(items) {
      const mine = epoch;
      const emit = (name, payload) => mine === epoch && mock.emit(name, payload);
      const paths = [];
      const sizes = [];
      for (const it of items) {
        const own = it.batch_paths && it.batch_paths.length ? it.batch_paths : [it.path];
        for (const p of own) {
          paths.push(p);
          sizes.push(Math.round((it.size_bytes || 1000) / own.length));
        }
      }
      const total = paths.length;
      const jobId = Date.now();
      const trash = items.every((it) => it.use_trash);
      // `state.cleanOutcomes[path]`: "gone" (already gone: counted, no line) or
      // the failure line of a path that stays; every other path is removed.
      // `state.cleanLeft[path]`, for a path that stays: what the job measures
      // of it afterwards, a size or "gone".
      const outcomes = mock.state.cleanOutcomes || {};
      const leftOf = mock.state.cleanLeft || {};
      setTimeout(async () => {
        let bytes = 0;
        let deleted = 0;
        let failed = 0;
        let skipped = 0;
        const remaining = [];
        for (let i = 0; i < total; i++) {
          await step();
          const o = outcomes[paths[i]];
          let ok = true;
          if (o === 'gone') {
            skipped++;
            ok = false;
          } else if (typeof o === 'string') {
            failed++;
            ok = false;
            emit('clean-log', { line: o, path: paths[i], ok: false, info: false });
            const left = leftOf[paths[i]];
            if (left !== undefined) {
              remaining.push({ path: paths[i], exists: left !== 'gone', size_bytes: left === 'gone' ? 0 : left });
            }
          } else {
            deleted++;
            bytes += sizes[i];
            emit('clean-log', { line: `✓ ${paths[i]}`, path: paths[i], ok: true, info: false });
          }
          emit('clean-progress', {
            done: i + 1, total, pct: Math.round(((i + 1) / total) * 100), deleted, intercepted: 0, failed,
            skipped, path: o === 'gone' ? '' : paths[i], ok: ok || o === 'gone',
          });
        }
        await step();
        emit('clean-finished', {
          job_id: jobId,
          report: {
            deleted, deleted_bytes: bytes, trashed_bytes: trash ? bytes : 0, intercepted: 0, failed, skipped, need_password: 0,
            cancelled: false,
          },
          freed_bytes: trash ? 0 : bytes,
          elapsed_ms: 1200,
          ...(remaining.length ? { remaining } : {}),
        });
      }, 0);
      return { job_id: jobId, total_paths: total };
    }

    function installDefaults() {
      const s = () => mock.state;
      mock.handle('palette', (a) => Object.assign({}, PALETTES[a && a.dark ? 'dark' : 'light']));
      mock.handle('disk_info', () => Object.assign({}, s().disk));
      mock.handle('gc_status', () => ({ running: false, cleaned: 0, failed: 0, bytes: 0, took_ms: 0 }));
      mock.handle('clean_status', () => ({ running: false, done: 0, total: 0, path: '' }));
      mock.handle('settings_get', () => JSON.parse(JSON.stringify(s().config)));
      mock.handle('settings_set', (a) => {
        Object.assign(s().config, a.patch);
        return null;
      });
      mock.handle('menu_bar_set', (a) => {
        s().menuBar = Boolean(a.show);
        return null;
      });
      mock.handle('menu_bar_status', () => s().menuBar);
      mock.handle('launch_at_login_get', () => s().launchAtLogin);
      mock.handle('launch_at_login_set', (a) => {
        s().launchAtLogin = Boolean(a.enabled);
        return null;
      });
      mock.handle('logs_list', () =>
        s().logs.map((l) => ({ name: l.name, size_bytes: new TextEncoder().encode(l.text).length })),
      );
      mock.handle('logs_read', (a) => {
        const logs = s().logs;
        const f = a && a.name ? logs.find((l) => l.name === a.name) : logs[0];
        if (!f) throw '没有可查看的日志文件';
        return f.text;
      });
      mock.handle('logs_reveal', () => null);
      mock.handle('reveal_trash', () => null);
      mock.handle('pro_automation_status', () => ({
        enabled: s().config.schedule_enabled,
        next_run_at: s().config.schedule_enabled ? '2026-01-09T03:00:00+00:00' : null,
        last_run_at: null,
        dry_run: true,
      }));
      mock.handle('scan', async (a) => {
        if (a.scope === 'full') return fullScan();
        if (a.onlySegments) {
          await step();
          mock.emit('scan-module', { scope: 'all', status: 'done', items: [], partial: false, partial_segments: [] });
          return s().results.all.slice(0, 2);
        }
        const scope = { dev_cache: 'all', app_cache: 'all', app_data: 'all' }[a.scope] || a.scope;
        await step();
        // What a finder that lists only its largest findings left out.
        const cut = (s().unlisted || {})[scope];
        if (cut) mock.emit('scan-unlisted', { scope, count: cut.count, bytes: cut.bytes });
        mock.emit('scan-progress', { stage: a.scope, label: `扫描 ${a.scope}`, pct: 50 });
        await step();
        return (s().results[scope] || []).slice();
      });
      mock.handle('clean_preview', (a) =>
        a.items.map((it) => ({ path: it.path, category: it.category, allowed: true, reason: '' })),
      );
      mock.handle('clean_execute', (a) => cleanJob(a.items));
      mock.handle('cache_children', (a) => {
        const out = [];
        for (let i = 0; i < 9; i++) {
          out.push({
            path: `${a.path}/part-${i}`,
            size_bytes: Math.round(4.8e8 / (i + 1)),
            file_count: 1200 * (9 - i) + i,
            modified: 1735689600 + 86400 * i,
          });
        }
        return out;
      });
      mock.handle('im_breakdown', (a) => ({
        app_name: a.path.includes('xinWeChat') ? '微信' : 'QQ',
        storage_hint: '设置 → 通用 → 存储空间',
        root: a.path,
        total_bytes: 9.6e9,
        parts: [
          { key: 'db', label: '聊天记录数据库', size_bytes: 3.1e9 },
          { key: 'video', label: '视频', size_bytes: 2.9e9 },
          { key: 'image', label: '图片', size_bytes: 2.2e9 },
          { key: 'file', label: '文件', size_bytes: 1.0e9 },
          { key: 'backup', label: '备份', size_bytes: 0.3e9 },
          { key: 'cache', label: '缓存', size_bytes: 0.1e9 },
          { key: 'other', label: '其他', size_bytes: 1 },
        ],
      }));
      mock.handle('app_open', () => null);
      mock.handle('reveal_path', () => null);
      mock.handle('analyze_directory', (a) => {
        const out = [];
        for (let i = 0; i < 6; i++) {
          const dir = i < 4;
          out.push(item(`${a.path}/${dir ? 'folder' : 'file'}-${i}${dir ? '' : '.bin'}`, Math.round(2.6e9 / (i + 1)), dir ? '目录' : '其他', 'Advanced', false, {
            undeletable_reason: '下钻明细仅供查看；删除请回到顶层占用列表',
          }));
        }
        return out;
      });
      mock.handle('apps_inventory', () => s().apps.map((a) => Object.assign({}, a)));
      mock.handle('apps_sizes', async (a) => {
        const mine = epoch;
        const out = [];
        const apps = s().apps;
        for (const path of a.paths) {
          const i = apps.findIndex((x) => x.path === path);
          if (i < 0 || s().appsSkipped.includes(path)) continue;
          await step();
          const sizes = sizesOf(apps[i], i);
          if (mine === epoch) mock.emit('app-size', sizes);
          out.push(sizes);
        }
        return out;
      });
      mock.handle('app_uninstall', (a) => {
        if (s().uninstall) return s().uninstall(a);
        const app = s().apps.find((x) => x.path === a.appPath);
        s().apps = s().apps.filter((x) => x.path !== a.appPath);
        return {
          status: 'done', message: `已卸载 ${app ? app.name : a.appPath}`, deleted: 3, intercepted: 0, skipped: 0, restorable: 3,
          total: 3, backup_id: null, freed_bytes: 1000, needs_full_disk_access: false, needs_app_management: false, needs_running: false,
        };
      });
      mock.handle('open_full_disk_access_settings', () => null);
      mock.handle('open_app_management_settings', () => null);
      mock.handle('startups_list', () => s().startups.map((x) => Object.assign({}, x)));
      // Like the back end: switching off moves the list into the backup root
      // (the job stays listed there, off); switching on takes the row's own
      // backup, else the one found by label in the row's scope first.
      const origins = new WeakMap(); // job -> the place of its list in its launchd folder
      const originOf = (x) => {
        if (!origins.has(x)) origins.set(x, x.plist);
        return origins.get(x);
      };
      mock.handle('startup_set_enabled', (a) => {
        const root = `${HOME}/.quorsel/disabled_launchd/`;
        if (!a.enabled) {
          const job = s().startups.find((x) => x.plist === a.plist && x.plist === originOf(x));
          if (!job) throw `plist 不存在: ${a.plist}`;
          Object.assign(job, { plist: `${root}${job.scope}/${job.plist.split('/').slice(-2).join('/')}`, enabled: false });
          return job.plist;
        }
        const off = s().startups.filter((x) => x.plist !== originOf(x));
        const job = a.plist.startsWith(root)
          ? off.find((x) => x.plist === a.plist)
          : off.find((x) => x.label === a.label && x.scope === a.scope) || off.find((x) => x.label === a.label);
        if (!job) throw `备份中未找到启动项: ${a.label}`;
        Object.assign(job, { plist: originOf(job), enabled: true });
        return job.plist;
      });
      mock.handle('optimize_list', () => s().tasks.map((t) => Object.assign({}, t)));
      mock.handle('optimize_run', (a) => ({ message: a.langEn ? `Task ${a.path} done` : `任务 ${a.path} 已完成`, ok: true }));
      mock.handle('pro_forecast', () => ({
        summary: '按近期趋势，约 38 天后磁盘将满',
        points: [
          { label: '2026-01-10', value: 330e9 },
          { label: '2026-01-20', value: 342e9 },
          { label: '2026-01-30', value: 354e9 },
        ],
      }));
      mock.handle('pro_history', () => ({
        items: [
          { label: '磁盘占用观测', at: '2026-01-01T00:00:00+00:00', freed_bytes: 0 },
          { label: '磁盘占用观测', at: '2026-01-02T00:00:00+00:00', freed_bytes: 1234567 },
        ],
      }));
      mock.handle('pro_ai_explain', (a) => ({ text: `[${a.args.topic}] 磁盘使用平稳，建议定期清理缓存。` }));
      mock.handle('pro_intelligence', () => ({
        items: [
          { label: `${HOME}/Library/Caches/com.example.app0/data`, score: 0.9123 },
          { label: `${HOME}/Library/Caches/com.example.app1/data`, score: 0.5 },
        ],
      }));
      mock.handle('premium_rules', () => ({
        rules: [
          { id: 'old-downloads', title: '清理 90 天前的下载', enabled: true },
          { id: 'xcode-archives', title: '归档旧的 Xcode 构建', enabled: false },
        ],
      }));
      mock.shellOp('version', () => s().version);
      mock.shellOp('home', () => s().home);
      mock.shellOp('update_check', () => s().update);
      mock.shellOp('update_install', () => null);
      mock.shellOp('restart', () => null);
    }

    return mock.reset();
  }

  global.QuorselMock = { create, sampleItems, sampleApps, palettes: PALETTES, defaultConfig: DEFAULT_CONFIG };
})(typeof window !== 'undefined' ? window : globalThis);
