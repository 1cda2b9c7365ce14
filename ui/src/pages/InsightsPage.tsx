// The insights page: what the six insight commands answer, one card each,
// side by side. The page computes nothing itself; every card fetches on its
// own, and an error stays in its card.

import { type ReactNode, useCallback, useEffect, useRef, useState } from 'react';

import { api } from '../api';
import { Icon } from '../components/Icon';
import { ShownText } from '../components/ShownText';
import { PageHeader } from '../components/widgets';
import { errorText, formatBytes, tildePath, visibleText } from '../lib/format';

export const DEFAULT_TOPIC = '磁盘空间趋势';

export interface CommandData<T> {
  loading: boolean;
  data: T | null;
  error: string | null;
  /** Fetches again; the earlier answer is dropped. */
  reload(): void;
}

/**
 * One command's answer for a card: each fetch starts from loading with no data
 * and no error; an answer that arrives after the card was left or fetched
 * again is dropped.
 */
export function useCommandData<T>(fetch: () => Promise<T>, auto = true): CommandData<T> {
  const [state, setState] = useState<{ loading: boolean; data: T | null; error: string | null }>({
    loading: auto,
    data: null,
    error: null,
  });
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const ticket = useRef(0);
  const reload = useCallback(() => {
    const mine = ++ticket.current;
    setState({ loading: true, data: null, error: null });
    fetchRef.current().then(
      (data) => mine === ticket.current && setState({ loading: false, data: data ?? null, error: null }),
      (e) => mine === ticket.current && setState({ loading: false, data: null, error: errorText(e) }),
    );
  }, []);
  useEffect(() => {
    if (auto) reload();
    return () => {
      // Answers to a card that is gone are dropped.
      ticket.current++;
    };
  }, [auto, reload]);
  return { ...state, reload };
}

function InsightState<T>({ d, children }: { d: CommandData<T>; children: (data: T) => ReactNode }) {
  if (d.loading) return <div className="pro-state">正在加载真实数据…</div>;
  if (d.error !== null) {
    return (
      <div className="pro-state pro-err">
        加载失败：
        <ShownText text={d.error} />
      </div>
    );
  }
  if (d.data !== null) return <>{children(d.data)}</>;
  return <div className="pro-state">后端暂未返回数据</div>;
}

function InsightList({ rows }: { rows: { key: string; left: ReactNode; right: ReactNode; title?: string }[] }) {
  if (rows.length === 0) return <div className="pro-state">后端本次返回空列表（真实数据，未伪造）</div>;
  return (
    <div className="pro-list">
      {rows.map((r) => (
        <div className="pro-row" key={r.key}>
          <span className="pro-row-l" title={r.title === undefined ? undefined : visibleText(r.title)}>
            {r.left}
          </span>
          <b className="pro-row-v">{r.right}</b>
        </div>
      ))}
    </div>
  );
}

function Card({ title, icon, onReload, children }: { title: string; icon: string; onReload?: () => void; children: ReactNode }) {
  return (
    <section className="card pro-card" aria-label={visibleText(title)}>
      <div className="pro-card-head">
        <span className="pro-card-ico">
          <Icon name={icon} size={15} />
        </span>
        <h3>{title}</h3>
        <span className="grow" />
        {onReload && (
          <button type="button" className="btn-secondary pro-reload" title="重新拉取真实数据" onClick={onReload}>
            <Icon name="refresh" size={13} /> 刷新
          </button>
        )}
      </div>
      {children}
    </section>
  );
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
type Rec = Record<string, unknown>;

/** A signed byte count as the history card shows it: "+0 B", "+1,024 B", "-5 B". */
export const freedText = (n: number) => `${n >= 0 ? '+' : ''}${n.toLocaleString()} B`;

export function InsightsPage() {
  const forecast = useCommandData<Rec>(api.proForecast);
  const history = useCommandData<Rec>(api.proHistory);
  const ranking = useCommandData<Rec>(api.proIntelligence);
  const rules = useCommandData<Rec>(api.premiumRules);
  const automation = useCommandData<Rec>(api.proAutomationStatus);
  const [topic, setTopic] = useState(DEFAULT_TOPIC);
  const topicRef = useRef(topic);
  topicRef.current = topic;
  const explain = useCommandData<Rec>(() => api.proAiExplain(topicRef.current.trim() || DEFAULT_TOPIC));

  return (
    <div className="pro-page">
      <PageHeader
        title="Pro 洞察"
        sub="6 个 Pro command 的真实返回（预测 / 历史 / AI 解读 / 智能排序 / 规则集 / 定时状态）；数字均由后端计算，页面不做推算"
      />
      <div className="pro-grid">
        <Card title="空间预测 · pro_forecast" icon="analysis" onReload={forecast.reload}>
          <InsightState d={forecast}>
            {(d) => (
              <>
                <div className="pro-summary">
                  <ShownText text={String(d.summary ?? '')} />
                </div>
                <InsightList
                  rows={list<Rec>(d.points).map((p, i) => ({
                    key: `${i}`,
                    left: <ShownText text={String(p.label ?? '')} />,
                    right: formatBytes(Number(p.value)),
                  }))}
                />
              </>
            )}
          </InsightState>
        </Card>
        <Card title="空间历史 · pro_history" icon="clock" onReload={history.reload}>
          <InsightState d={history}>
            {(d) => (
              <InsightList
                rows={list<Rec>(d.items).map((it, i) => ({
                  key: `${i}`,
                  left: <ShownText text={`${String(it.label ?? '')} · ${String(it.at ?? '')}`} />,
                  right: freedText(Number(it.freed_bytes) || 0),
                }))}
              />
            )}
          </InsightState>
        </Card>
        <Card title="AI 解读 · pro_ai_explain" icon="spark">
          <div className="pro-ai">
            <input
              className="pro-ai-input"
              placeholder="输入解读主题"
              aria-label="解读主题"
              value={topic}
              onChange={(e) => setTopic(e.target.value)}
            />
            <button type="button" className="btn-primary pro-ai-btn" disabled={explain.loading} onClick={explain.reload}>
              {explain.loading ? '解读中…' : '重新解读'}
            </button>
          </div>
          <InsightState d={explain}>
            {(d) => (
              <div className="pro-summary">
                <ShownText text={String(d.text ?? '')} />
              </div>
            )}
          </InsightState>
        </Card>
        <Card title="智能清理排序 · pro_intelligence" icon="cpu" onReload={ranking.reload}>
          <InsightState d={ranking}>
            {(d) => (
              <InsightList
                rows={list<Rec>(d.items).map((it, i) => ({
                  key: `${i}`,
                  left: <ShownText text={tildePath(String(it.label ?? ''))} />,
                  title: String(it.label ?? ''),
                  right: (Number(it.score) || 0).toFixed(3),
                }))}
              />
            )}
          </InsightState>
        </Card>
        <Card title="Premium 规则集 · premium_rules" icon="shield" onReload={rules.reload}>
          <InsightState d={rules}>
            {(d) => (
              <InsightList
                rows={list<Rec>(d.rules).map((r, i) => ({
                  key: `${i}`,
                  left: (
                    <>
                      <ShownText text={String(r.title ?? '')} />{' '}
                      <span className="muted">
                        #<ShownText text={String(r.id ?? '')} />
                      </span>
                    </>
                  ),
                  right: <span className={`pro-tag${r.enabled ? ' on' : ''}`}>{r.enabled ? '启用' : '停用'}</span>,
                }))}
              />
            )}
          </InsightState>
        </Card>
        <Card title="定时清理状态 · pro_automation_status" icon="clock" onReload={automation.reload}>
          <InsightState d={automation}>
            {(d) => (
              <>
                <div className="pro-kv">
                  <span>已启用</span>
                  <b>{d.enabled ? '是' : '否'}</b>
                </div>
                <div className="pro-kv">
                  <span>下次运行</span>
                  <b>{d.next_run_at == null ? '未安排（未启用）' : <ShownText text={String(d.next_run_at)} />}</b>
                </div>
                <div className="pro-kv">
                  <span>上次运行</span>
                  <b>{d.last_run_at == null ? '尚无记录' : <ShownText text={String(d.last_run_at)} />}</b>
                </div>
                <div className="pro-kv">
                  <span>dry_run</span>
                  <b>{d.dry_run ? 'true' : 'false'}</b>
                </div>
                <div className="pro-hint">
                  dry_run 恒 true：调度器只做只读扫描、生成建议并记录运行时间，<b>绝不会自动删除任何文件</b>。
                </div>
              </>
            )}
          </InsightState>
        </Card>
      </div>
    </div>
  );
}
