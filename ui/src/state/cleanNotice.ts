import { formatBytes } from '../lib/format';
import type { CleanFinished } from '../types';

export interface FinishOutcome {
  /** The notice to show, if any. */
  notice: { type: 'success' | 'info' | 'warn' | 'error'; text: string } | null;
  /** Files were removed: pages that show sizes read again. */
  removed: boolean;
  /** Bytes that went to the Trash. */
  trashed: number;
}

/**
 * What the page itself saw of the job it handed over: the paths whose last
 * log line says they were not removed, the paths that had no line at all
 * (already gone before the job reached them), and the paths removed.
 */
export interface PageTally {
  notRemoved: number;
  alreadyGone: number;
  removed: number;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * What a "clean-finished" payload means for the page. A job that removed
 * nothing while something failed is an error; one with failures beside
 * removals a warning; one whose paths were all gone already says so. A job
 * that ran to its end with paths left for want of rights (an error beside
 * its report) is told as finished with failures, with that error; only an
 * error without a report is an interruption.
 */
export function finishOutcome(f: CleanFinished | null | undefined, tally?: PageTally | null): FinishOutcome {
  if (f?.error && !f.report) {
    const type = (tally?.removed ?? 0) > 0 ? 'warn' : 'error';
    return { notice: { type, text: `清理中断：${f.error}` }, removed: (tally?.removed ?? 0) > 0, trashed: 0 };
  }
  const r = f?.report;
  if (!r) return { notice: null, removed: false, trashed: 0 };
  const removed = num(r.deleted) > 0;
  if (r.cancelled) return { notice: { type: 'warn', text: '清理已停止，未处理项未动' }, removed, trashed: 0 };

  const intercepted = num(r.intercepted);
  // The back end counts a copy that could not be removed as skipped; the
  // page's own tally says what is still there.
  const failed = tally ? Math.max(0, tally.notRemoved - intercepted) : num(r.failed);
  // The back end counts what was gone already among its skipped paths.
  const gone = tally ? Math.min(tally.alreadyGone, num(r.skipped)) : 0;
  // Why paths were left, when the job says so; it explains them better than the hint.
  const why = f?.error ? `；${f.error}` : '';
  const hint = why || '；未删除的项目仍在列表中，可查看原因';
  const tail =
    (intercepted > 0 ? `，拦截 ${intercepted} 项` : '') +
    (failed > 0 ? `，失败 ${failed} 项` : '') +
    (num(r.need_password) > 0 ? `，${r.need_password} 项需要管理员权限` : '');

  if (!removed) {
    if (failed + intercepted > 0 || why !== '') {
      return { notice: { type: 'error', text: `清理失败：没有删除任何项目${tail}${hint}` }, removed, trashed: 0 };
    }
    if (gone > 0) {
      return { notice: { type: 'info', text: `所选项目已不存在，无需清理（${gone} 项）` }, removed, trashed: 0 };
    }
  }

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
  const partial = failed + intercepted > 0 || why !== '';
  let text = `${partial ? '部分完成' : '清理完成'}：${parts.length ? parts.join(' · ') : `已释放 ${formatBytes(freed)}`}（用时 ${seconds}s）`;
  text += tail;
  if (gone > 0) text += `，${gone} 项已不存在`;
  if (partial) text += hint;
  return { notice: { type: partial ? 'warn' : 'success', text }, removed, trashed };
}
