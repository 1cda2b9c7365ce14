import { formatBytes } from '../lib/format';
import type { CleanFinished } from '../types';

export interface FinishOutcome {
  /** The notice to show, if any. */
  notice: { type: 'success' | 'warn'; text: string } | null;
  /** Files were removed: pages that show sizes read again. */
  removed: boolean;
  /** Bytes that went to the Trash. */
  trashed: number;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** What a "clean-finished" payload means for the page. */
export function finishOutcome(f: CleanFinished | null | undefined): FinishOutcome {
  if (f?.error) return { notice: { type: 'warn', text: `清理中断：${f.error}` }, removed: false, trashed: 0 };
  const r = f?.report;
  if (!r) return { notice: null, removed: false, trashed: 0 };
  const removed = num(r.deleted) > 0;
  if (r.cancelled) return { notice: { type: 'warn', text: '清理已停止，未处理项未动' }, removed, trashed: 0 };

  const processed = num(r.deleted_bytes);
  const trashed = Math.min(num(r.trashed_bytes), processed);
  const freed = Math.max(0, num(f?.freed_bytes));
  const seconds = Math.max(1, Math.round(num(f?.elapsed_ms) / 1000));
  const parts: string[] = [];
  if (processed > 0 && trashed === processed) {
    parts.push(`${formatBytes(processed)} 全部移入废纸篓，清空后释放`);
  } else {
    if (processed > 0) parts.push(`共处理 ${formatBytes(processed)}`);
    if (freed > 0) parts.push(`已释放 ${formatBytes(freed)}`);
    if (trashed > 0) parts.push(`另有 ${formatBytes(trashed)} 在废纸篓，清空后释放`);
  }
  let text = `清理完成：${parts.length ? parts.join(' · ') : `已释放 ${formatBytes(freed)}`}（用时 ${seconds}s）`;
  if (num(r.intercepted) > 0) text += `，拦截 ${r.intercepted} 项`;
  if (num(r.failed) > 0) text += `，失败 ${r.failed} 项`;
  if (num(r.need_password) > 0) text += `，${r.need_password} 项需要管理员权限`;
  return { notice: { type: 'success', text }, removed, trashed };
}
