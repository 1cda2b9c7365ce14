// The steps the removing pages share: the safety preview, and handing the
// confirmed requests to the background clean job.

import { api } from '../api';
import { errorText } from '../lib/format';
import type { AppState } from '../state/AppProvider';
import type { CleanRequestItem, PreviewItemDto, ScanItem } from '../types';

export const BUSY_TEXT = '已有清理任务正在后台执行，请等本次完成后再试';

/** The clean request of a scan item. */
export const requestOf = (it: ScanItem): CleanRequestItem => ({
  path: it.path,
  category: it.category,
  batch_paths: Array.isArray(it.batch_paths) ? it.batch_paths : [],
  size_bytes: Number(it.size_bytes) || 0,
  recommend: String(it.recommend),
});

export { sizeSum } from '../lib/nesting';

/**
 * Asks "clean_preview" and keeps the requests the gate allows (matched back by
 * path and category), in request order. Rejects with the back end's error.
 */
export async function previewSplit<T extends CleanRequestItem>(requests: T[]) {
  const answers = await api.cleanPreview(requests);
  const list: PreviewItemDto[] = Array.isArray(answers) ? answers : [];
  const key = (path: string, category: string) => `${path}\u0000${category}`;
  const allowed = new Set(list.filter((a) => a?.allowed).map((a) => key(a.path, a.category)));
  return {
    kept: requests.filter((r) => allowed.has(key(r.path, r.category))),
    refused: list.filter((a) => !a?.allowed),
  };
}

/**
 * `previewSplit`, telling a failed preview as a warning: answers null then,
 * and the caller stops.
 */
export async function previewOrWarn<T extends CleanRequestItem>(
  requests: T[],
  toast: AppState['toast'],
): Promise<Awaited<ReturnType<typeof previewSplit<T>>> | null> {
  try {
    return await previewSplit(requests);
  } catch (e) {
    toast('warn', `安全预检失败：${errorText(e)}`);
    return null;
  }
}

/**
 * `previewOrWarn` for pages that tell refusals by count: answers the kept
 * requests, or null after a warning when the preview failed or kept nothing
 * (`none`); refused ones are told as "{n} {unit}未通过安全检查，已自动排除".
 */
export async function keptAfterPreview<T extends CleanRequestItem>(
  requests: T[],
  toast: AppState['toast'],
  how: { none: string; unit: string },
): Promise<T[] | null> {
  const split = await previewOrWarn(requests, toast);
  if (!split) return null;
  const { kept, refused } = split;
  if (kept.length === 0) {
    toast('warn', how.none);
    return null;
  }
  if (refused.length > 0) toast('info', `${refused.length} ${how.unit}未通过安全检查，已自动排除`);
  return kept;
}

/** The distinct, non-empty refusal reasons, trimmed, in order. */
export function refusalReasons(refused: readonly PreviewItemDto[]): string[] {
  const out: string[] = [];
  for (const a of refused) {
    const r = String(a?.reason ?? '').trim();
    if (r && !out.includes(r)) out.push(r);
  }
  return out;
}

/**
 * Hands confirmed requests to the clean job. Answers whether a job took them;
 * a failure is told behind `failPrefix` and passed on, so a confirmation
 * dialog stays open.
 */
export async function handOver(
  app: Pick<AppState, 'executeClean' | 'toast'>,
  items: CleanRequestItem[],
  trash: boolean,
  how: { queued: (total: number) => string; failPrefix: string; onQueued: () => void; setBusy: (b: boolean) => void },
): Promise<boolean> {
  how.setBusy(true);
  try {
    const r = await app.executeClean(items, trash);
    if (!r.queued) {
      app.toast('warn', BUSY_TEXT);
      return false;
    }
    app.toast('success', how.queued(r.total));
    how.onQueued();
    return true;
  } catch (e) {
    app.toast('warn', `${how.failPrefix}${errorText(e)}`);
    throw e;
  } finally {
    how.setBusy(false);
  }
}
