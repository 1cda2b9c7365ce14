// Every preference of the settings file as a row that saves at once, the
// login item and status item switches, the scheduled clean-up's live state,
// the version, and the logs window.

import { type ReactNode, useCallback, useEffect, useRef, useState } from 'react';

import { api } from '../api';
import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { PageHeader, Seg, Switch } from '../components/widgets';
import { DELETE_STRATEGY_CHANGED } from '../lib/constants';
import { errorText, visibleText } from '../lib/format';
import { getVersion } from '../shim';
import { useApp } from '../state/AppProvider';
import type { Theme } from '../state/theme';
import type { AppConfig, AutomationStatus } from '../types';
import { LogsModal } from './LogsModal';

type BoolKey =
  | 'settings_confirm_advanced'
  | 'settings_show_protected_items'
  | 'settings_prefer_official_uninstaller'
  | 'settings_keep_sudo'
  | 'settings_scan_cache'
  | 'settings_scan_all_disks'
  | 'settings_prevent_lid_close'
  | 'schedule_enabled';

function Row({ title, desc, children }: { title: string; desc: string; children: ReactNode }) {
  return (
    <div className="set-row">
      <div className="set-text">
        <div className="set-title">{title}</div>
        <div className="set-desc">{desc}</div>
      </div>
      <div className="set-control">{children}</div>
    </div>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="set-group" aria-label={visibleText(title)}>
      <div className="sgh">{title}</div>
      {children}
    </section>
  );
}

function ScheduleStatus({ status, error, onRefresh }: { status: AutomationStatus | null; error: string | null; onRefresh: () => void }) {
  return (
    <div className="auto-status">
      <div className="auto-status-head">
        <Icon name="clock" size={14} />
        <b>调度器当前状态（pro_automation_status 真实返回）</b>
        <span className="grow" />
        <button type="button" className="btn-secondary small" onClick={onRefresh}>
          刷新
        </button>
      </div>
      {error !== null ? (
        <div className="auto-status-err">
          状态读取失败：
          <ShownText text={error} />
        </div>
      ) : status ? (
        <>
          <div className="auto-status-rows">
            <div>
              <span>已启用</span>
              <code>{status.enabled ? '是' : '否'}</code>
            </div>
            <div>
              <span>下次运行</span>
              <code>
                <ShownText text={status.next_run_at ?? '未安排（未启用）'} />
              </code>
            </div>
            <div>
              <span>上次运行</span>
              <code>
                <ShownText text={status.last_run_at ?? '尚无记录'} />
              </code>
            </div>
            <div>
              <span>dry_run</span>
              <code>{status.dry_run ? 'true' : 'false'}</code>
            </div>
          </div>
          <div className="auto-status-dry">
            dry_run 恒 true：调度器只做只读扫描、生成清理建议并记录运行时间，<b>绝不会自动删除任何文件</b>
            。需要实际清理请在各页面手动确认执行。
          </div>
        </>
      ) : (
        <div className="muted small-text">正在读取调度状态…</div>
      )}
    </div>
  );
}

export function SettingsPage() {
  const { langEn, setLangEn, theme, setTheme, toast } = useApp();
  const [cfg, setCfg] = useState<AppConfig | null>(null);
  const [logsOpen, setLogsOpen] = useState(false);
  const [login, setLogin] = useState<boolean | null>(null);
  const [loginPending, setLoginPending] = useState(false);
  const [version, setVersion] = useState('');
  const [status, setStatus] = useState<AutomationStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const live = useRef(true);

  const readStatus = useCallback(() => {
    api.proAutomationStatus().then(
      (s) => {
        if (!live.current) return;
        setStatus(s);
        setStatusError(null);
      },
      (e) => {
        if (!live.current) return;
        setStatus(null);
        setStatusError(errorText(e));
      },
    );
  }, []);

  useEffect(() => {
    live.current = true;
    api.settingsGet().then(
      (c) => live.current && setCfg(c),
      (e) => live.current && toast('warn', `读取设置失败：${errorText(e)}`),
    );
    api.launchAtLoginGet().then(
      (on) => live.current && setLogin(Boolean(on)),
      () => live.current && setLogin(false),
    );
    getVersion().then(
      (v) => live.current && setVersion(String(v ?? '')),
      () => {},
    );
    readStatus();
    return () => {
      live.current = false;
    };
  }, [readStatus, toast]);

  const saveSetting = (patch: Partial<AppConfig>) => {
    setCfg((c) => (c ? { ...c, ...patch } : c));
    api.settingsSet(patch).then(
      () => {
        window.dispatchEvent(new Event(DELETE_STRATEGY_CHANGED));
        if ('schedule_enabled' in patch || 'schedule_interval_days' in patch) readStatus();
      },
      (e) => toast('warn', `保存设置失败：${errorText(e)}`),
    );
  };

  const setLogin_ = (on: boolean) => {
    const before = login;
    setLoginPending(true);
    setLogin(on);
    api
      .launchAtLoginSet(on)
      .then(
        () => toast('success', on ? '已开启：下次登录自动启动 quorsel' : '已关闭登录时启动'),
        (e) => {
          if (live.current) setLogin(before);
          toast('warn', `设置登录启动失败：${errorText(e)}`);
        },
      )
      .finally(() => live.current && setLoginPending(false));
  };

  const setMenuBar = (show: boolean) => {
    saveSetting({ settings_menubar_icon: show });
    api.menuBarSet(show).then(
      () => toast('success', show ? '已显示菜单栏图标' : '已隐藏菜单栏图标'),
      (e) => toast('warn', `切换菜单栏图标失败：${errorText(e)}`),
    );
  };

  const header = (
    <PageHeader
      title="设置"
      sub={
        <>
          偏好会写入 <code>~/.quorsel/config/config.json</code>，与桌面版共享
        </>
      }
    />
  );
  if (!cfg) {
    return (
      <div className="settings">
        {header}
        <div className="empty">正在加载设置…</div>
      </div>
    );
  }

  const sw = (key: BoolKey, title: string) => (
    <Switch on={cfg[key] === true} label={title} onChange={(v) => saveSetting({ [key]: v } as Partial<AppConfig>)} />
  );

  return (
    <div className="settings">
      {header}
      <Group title="通用">
        <Row title="界面语言" desc="切换后立即生效（与桌面版共用同一配置）">
          <Seg label="界面语言" options={[[false, '中文'], [true, 'English']] as const} value={langEn} onChange={setLangEn} />
        </Row>
        <Row title="主题" desc="使用浅色、深色或跟随系统的外观">
          <Seg<Theme>
            label="主题"
            options={[['system', 'Follow system'], ['light', 'Light'], ['dark', 'Dark']] as const}
            value={theme}
            onChange={setTheme}
          />
        </Row>
        <Row title="登录时启动" desc="登录系统后自动启动 quorsel（写入 LaunchAgent，下次登录生效）">
          <Switch on={login === true} label="登录时启动" disabled={loginPending || login === null} onChange={setLogin_} />
        </Row>
        <Row title="在菜单栏显示" desc="在 macOS 菜单栏常驻图标，悬停可见磁盘用量，点击唤起主窗口">
          <Switch on={cfg.settings_menubar_icon === true} label="在菜单栏显示" onChange={setMenuBar} />
        </Row>
        <Row title="删除前确认高级风险项" desc="清理包含「注意/高级」等级项目时，强制弹出二次确认">
          {sw('settings_confirm_advanced', '删除前确认高级风险项')}
        </Row>
        <Row title="显示受保护项目" desc="在列表中显示系统关键目录（始终不可勾选删除，仅作可见性）">
          {sw('settings_show_protected_items', '显示受保护项目')}
        </Row>
      </Group>
      <Group title="清理与卸载">
        <Row
          title="删除方式"
          desc="智能分层：删哪些、怎么删由确认框的勾选决定——勾选整批移入废纸篓（可恢复），不勾直接永久删除；含风险项时默认勾选（保守缺省）。一律进废纸篓：所有项都进废纸篓，更稳妥"
        >
          <Seg
            label="删除方式"
            options={[['smart', '智能分层'], ['trash', '一律进废纸篓']] as const}
            value={cfg.settings_delete_strategy === 'trash' ? 'trash' : 'smart'}
            onChange={(v) => saveSetting({ settings_delete_strategy: v })}
          />
        </Row>
        <Row title="优先使用官方卸载器" desc="卸载应用时优先调用其自带卸载程序，避免残留与授权损坏">
          {sw('settings_prefer_official_uninstaller', '优先使用官方卸载器')}
        </Row>
        <Row
          title="需要管理员权限时请求授权"
          desc="只在删除确实因权限不足失败后，才向 macOS 申请一次管理员权限：由系统弹出授权面板（Touch ID / Apple Watch / 登录密码），应用全程不接触密码。授权后本轮复用、不重复弹；关闭后这类项目直接记为失败，绝不申请 root"
        >
          {sw('settings_keep_sudo', '需要管理员权限时请求授权')}
        </Row>
        <Row title="扫描缓存" desc="是否扫描用户缓存目录（偏好写入配置，供扫描模块读取）">
          {sw('settings_scan_cache', '扫描缓存')}
        </Row>
        <Row title="扫描所有磁盘" desc="是否扫描启动盘以外的已挂载磁盘（偏好写入配置）">
          {sw('settings_scan_all_disks', '扫描所有磁盘')}
        </Row>
        <Row title="清理时防止合盖休眠" desc="清理期间抑制系统休眠（偏好写入配置）">
          {sw('settings_prevent_lid_close', '清理时防止合盖休眠')}
        </Row>
      </Group>
      <Group title="定时清理">
        <Row title="启用定时清理" desc="到达间隔后由调度器在后台做只读扫描并生成清理建议（dry-run，不会自动删除文件）">
          {sw('schedule_enabled', '启用定时清理')}
        </Row>
        <Row title="清理间隔" desc="两次自动清理之间的最小间隔">
          <Seg
            label="清理间隔"
            options={[[7, '7 天'], [14, '14 天'], [30, '30 天']] as const}
            value={cfg.schedule_interval_days}
            disabled={!cfg.schedule_enabled}
            onChange={(v) => saveSetting({ schedule_interval_days: v })}
          />
        </Row>
        <ScheduleStatus status={status} error={statusError} onRefresh={readStatus} />
      </Group>
      <Group title="日志与诊断">
        <Row title="查看运行日志" desc="扫描、删除的安全拦截与成功记录都写入 ~/.quorsel/logs；遇到误拦或异常时可据此排查">
          <button type="button" className="btn-secondary" onClick={() => setLogsOpen(true)}>
            查看日志
          </button>
        </Row>
      </Group>
      <Group title="关于">
        <Row title="当前版本" desc="quorsel Pro 桌面版 · 启动后自动检查更新">
          <span className="badge ghost version-badge">v{version || '—'}</span>
        </Row>
      </Group>
      <LogsModal open={logsOpen} onClose={() => setLogsOpen(false)} />
    </div>
  );
}
