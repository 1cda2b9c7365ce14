// The startup items page: the launch agents and daemons the back end finds,
// those switched off among them, each switched off or on with one control.
// Switching off only moves the job's property list aside; nothing is
// deleted, so no confirmation is asked.

import { useCallback, useEffect, useState } from 'react';

import { api } from '../api';
import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { EmptyState, PageHeader, Switch } from '../components/widgets';
import { errorText, tildePath, visibleText } from '../lib/format';
import { useApp } from '../state/AppProvider';
import type { StartupItemDto } from '../types';

/**
 * The notice of a switch that went through: what happened to which job. The
 * back end answers where the property list now lies, which the row shows; an
 * answer that is no path is the back end's own words, added in brackets.
 */
export function switchedText(label: string, enabled: boolean, answer: unknown): string {
  const said = typeof answer === 'string' ? answer.trim() : '';
  const how = said && !said.startsWith('/') ? said : enabled ? '配置已放回原位置' : '配置已移入备份，可随时重新启用';
  return `${enabled ? '已设为开机启动' : '已禁用开机启动'}：${label}（${how}）`;
}

export function StartupPage() {
  const { toast } = useApp();
  const [items, setItems] = useState<StartupItemDto[]>([]);
  const [loading, setLoading] = useState(true);
  const [pending, setPending] = useState<string | null>(null);

  const load = useCallback(() => {
    setLoading(true);
    api
      .startups()
      .then(
        (list) => setItems(Array.isArray(list) ? list : []),
        (e) => toast('warn', `读取启动项失败：${errorText(e)}`),
      )
      .finally(() => setLoading(false));
  }, [toast]);
  useEffect(load, [load]);

  const flipItem = async (it: StartupItemDto) => {
    const want = !it.enabled;
    setPending(it.plist);
    try {
      const answer = await api.startupSetEnabled(it.label, it.plist, it.scope, want);
      // The answer is where the property list now lies (its backup, or back in
      // its launchd folder): the row follows it, so the next switch names it.
      const moved = typeof answer === 'string' && answer.startsWith('/') ? answer : it.plist;
      setItems((list) => list.map((x) => (x.plist === it.plist ? { ...x, plist: moved, enabled: want } : x)));
      toast('success', switchedText(it.label, want, answer));
    } catch (e) {
      toast('warn', `${want ? '启用' : '禁用'}失败：${errorText(e)}`);
    } finally {
      setPending((p) => (p === it.plist ? null : p));
    }
  };

  const enabled = items.filter((it) => it.enabled).length;
  return (
    <div className="startup-page">
      <PageHeader
        title="启动项"
        sub={`当前 ${items.length} 个登录项，${enabled} 个处于启用状态；禁用只移动配置，不删除文件`}
        action={
          <button type="button" className="btn-secondary head-btn" onClick={load}>
            <Icon name="refresh" size={14} /> 刷新
          </button>
        }
      />
      {items.length === 0 ? (
        <EmptyState icon="startup" text={loading ? '正在读取登录项…' : '未发现可管理的登录项'} />
      ) : (
        <div className="row-list">
          {items.map((it) => (
            <div className="launch-row" key={it.plist}>
              <span className="ic">
                <Icon name="startup" size={17} />
              </span>
              <div className="grow">
                <div className="t">
                  <ShownText text={it.label} />
                </div>
                <div className="d" title={visibleText(it.plist)}>
                  <ShownText text={tildePath(it.plist)} />
                </div>
              </div>
              <span className="kind">{it.scope === 'user' ? '用户' : '系统'}</span>
              <Switch
                on={it.enabled}
                label={`${it.enabled ? '禁用' : '启用'} ${it.label}`}
                disabled={pending === it.plist}
                onChange={() => void flipItem(it)}
              />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
