// The maintenance page: the system maintenance tasks of the back end, each run
// after a confirmation whose wording follows the task's advice level.

import { useEffect, useState } from 'react';

import { api } from '../api';
import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { EmptyState, PageHeader, RecommendBadge } from '../components/widgets';
import { errorText } from '../lib/format';
import { useApp } from '../state/AppProvider';
import type { ScanItem } from '../types';

/** Each task's own name, by its id; a task not named here is titled with its category. */
const TASK_NAMES: Record<string, string> = {
  dns_cache_flush: '刷新 DNS 缓存',
  quicklook_rebuild: '重建 QuickLook 缓存',
  launchservices_rebuild: '重建 LaunchServices 数据库',
  saved_state_cleanup: '清理应用保存状态',
  gatekeeper_cleanup: '清理 Gatekeeper 记录',
  memory_pressure_release: '释放非活跃内存',
  spotlight_reindex: '重建 Spotlight 索引',
  login_items_audit: '审计登录项',
  icon_cache_rebuild: '重建图标缓存',
  finder_service_restart: '重启 Finder',
  audio_service_restart: '重启音频服务',
  legacy_overrides_clean: '清理旧版打开方式覆盖',
  user_permissions_repair: '修复用户目录权限',
  startup_disk_verify: '校验启动盘',
};

export const taskName = (t: Pick<ScanItem, 'path' | 'category'>) =>
  Object.prototype.hasOwnProperty.call(TASK_NAMES, t.path) ? TASK_NAMES[t.path] : t.category;

/** Caution and Advanced tasks change system state and are confirmed as such. */
export const isAdvancedTask = (t: Pick<ScanItem, 'recommend'>) => t.recommend === 'Caution' || t.recommend === 'Advanced';

export function OptimizePage() {
  const { toast, confirm, langEn } = useApp();
  const [tasks, setTasks] = useState<ScanItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [running, setRunning] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .optimizeList()
      .then(
        (list) => live && setTasks(Array.isArray(list) ? list : []),
        (e) => live && toast('warn', `读取维护任务失败：${errorText(e)}`),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [toast]);

  const run = (t: ScanItem) => {
    const advanced = isAdvancedTask(t);
    confirm({
      title: taskName(t),
      sub: t.description || '执行系统维护任务',
      warn: advanced ? '这是高级任务：会修改系统状态（如重建索引），期间相关功能可能短暂变慢。' : '低风险维护任务，可安全执行。',
      items: [],
      confirmText: advanced ? '仍要执行' : '立即执行',
      onConfirm: async () => {
        setRunning(t.path);
        try {
          const answer = await api.optimizeRun(t.path, langEn);
          // A failed task, or one that needs administrator rights, answers with ok false.
          if (answer && answer.ok === false) toast('warn', answer.message || '任务执行失败');
          else toast('success', answer && answer.message ? answer.message : '任务已完成');
        } catch (e) {
          toast('warn', `任务执行失败：${errorText(e)}`);
        } finally {
          setRunning((r) => (r === t.path ? null : r));
        }
        return false;
      },
    });
  };

  return (
    <div className="optimize-page">
      <PageHeader title="系统优化" sub="macOS 日常维护脚本（刷新 DNS / 重建聚焦索引 / 释放非活跃内存等）" />
      {tasks.length === 0 ? (
        <EmptyState icon="optimize" text={loading ? '正在加载维护任务…' : '当前平台没有可用的维护任务'} />
      ) : (
        <div className="row-list">
          {tasks.map((t) => {
            const safe = t.recommend === 'Safe';
            return (
              <div className="opt-row" key={t.path}>
                <span
                  className="ic"
                  style={safe ? { background: 'var(--safe-50)', color: 'var(--safe)' } : { background: 'var(--caution-50)', color: 'var(--caution)' }}
                >
                  <Icon name="optimize" size={18} />
                </span>
                <div className="grow">
                  <div className="t">
                    <ShownText text={taskName(t)} /> <RecommendBadge r={String(t.recommend)} />
                  </div>
                  <div className="d">
                    <ShownText text={t.description} />
                  </div>
                </div>
                <button
                  type="button"
                  className={safe ? 'btn-secondary opt-btn' : 'btn-primary danger opt-btn'}
                  disabled={running === t.path}
                  onClick={() => run(t)}
                >
                  {running === t.path ? '执行中…' : '执行'}
                </button>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
