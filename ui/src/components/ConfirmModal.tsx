// The confirmation dialog that guards every destructive action. A request is
// armed for 700 ms (the confirm button is off, so a double press cannot go
// through), then runs its action and follows the clean job it started.

import { useEffect, useRef, useState } from 'react';

import { tildePath } from '../lib/format';
import { whenIdle } from '../lib/idle';
import { type ConfirmRequest, useApp, useCleanFeed, useConfirmRequest } from '../state/AppProvider';
import { Icon } from './Icon';
import { ShownText } from './ShownText';
import { useDialogFocus } from './useDialogFocus';

export const ARM_MS = 700;
export const LIST_LIMIT = 60;
// The list shows about ten lines before it scrolls: the dialog opens with
// those, and the lines below come once the window is idle.
const FIRST_LINES = 12;

export function toneOf(req: Pick<ConfirmRequest, 'tone' | 'confirmText'>): 'danger' | 'neutral' {
  if (req.tone === 'danger') return 'danger';
  if (req.tone === 'neutral') return 'neutral';
  return /删除|清理|卸载/.test(req.confirmText ?? '') ? 'danger' : 'neutral';
}

export function ConfirmModal() {
  const confirmReq = useConfirmRequest();
  // Every request starts afresh: arming, switch and timer.
  return confirmReq ? <ConfirmDialog key={keyOf(confirmReq)} req={confirmReq} /> : null;
}

const keys = new WeakMap<ConfirmRequest, number>();
let nextKey = 1;
function keyOf(req: ConfirmRequest): number {
  let k = keys.get(req);
  if (k === undefined) keys.set(req, (k = nextKey++));
  return k;
}

function ConfirmDialog({ req }: { req: ConfirmRequest }) {
  const { closeConfirm, cleaning } = useApp();
  const feed = useCleanFeed();
  const [arming, setArming] = useState(true);
  const [running, setRunning] = useState(false);
  const [started, setStarted] = useState(false);
  const [toggle, setToggle] = useState(req.confirmToggle?.defaultOn ?? false);
  const [seconds, setSeconds] = useState(0);
  const busy = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const titleId = useRef(`confirm-title-${keyOf(req)}`).current;
  const [allLines, setAllLines] = useState(false);
  useEffect(() => whenIdle(() => setAllLines(true)), []);

  useDialogFocus(true, box, cancel);

  useEffect(() => {
    const t = setTimeout(() => setArming(false), ARM_MS);
    return () => clearTimeout(t);
  }, []);

  const timing = running || started;
  useEffect(() => {
    if (!timing) return;
    setSeconds(0);
    const t = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(t);
  }, [timing]);

  // Once started, the dialog goes as soon as no clean job is in flight.
  useEffect(() => {
    if (started && !cleaning) closeConfirm();
  }, [started, cleaning, closeConfirm]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busy.current) closeConfirm();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [closeConfirm]);

  const onConfirm = async () => {
    if (arming || busy.current || started) return;
    busy.current = true;
    setRunning(true);
    try {
      const r = await req.onConfirm(req.confirmToggle ? toggle : undefined);
      // `false`: nothing was started (another job runs, nothing to do).
      if (r === false) closeConfirm();
      else setStarted(true);
    } catch {
      // The action shows its own notice; the dialog stays open.
    } finally {
      busy.current = false;
      setRunning(false);
    }
  };

  const tone = toneOf(req);
  const lastLog = feed.logs.length ? feed.logs[feed.logs.length - 1] : null;
  const progress = feed.progress;
  const more = req.items.length - LIST_LIMIT;
  const confirmLabel = started
    ? `后台清理中… ${seconds}s`
    : running
      ? `执行中… ${seconds}s`
      : arming
        ? '请确认…'
        : req.confirmText || '确认';

  return (
    <div
      className="modal show"
      onMouseDown={(e) => e.target === e.currentTarget && !running && !arming && closeConfirm()}
    >
      <div className={`modal-box ${tone}`} role="dialog" aria-modal="true" aria-labelledby={titleId} ref={box}>
        <div className="m-head">
          <div className={`m-ic ${tone}`}>
            <Icon name={tone === 'danger' ? 'warning' : 'shield'} size={20} />
          </div>
          <div>
            <div className="m-t" id={titleId}>
              <ShownText text={req.title} />
            </div>
            <div className="m-s">
              <ShownText text={req.sub} />
            </div>
          </div>
        </div>
        {req.badge && (
          <div className="m-badge">
            <span className="badge safe">
              <Icon name="check" size={12} /> <ShownText text={req.badge} />
            </span>
          </div>
        )}
        {req.warn && (
          <div className={`warn-banner${tone === 'neutral' ? ' safe' : ''}`}>
            <Icon name={tone === 'neutral' ? 'shield' : 'warning'} size={15} />
            <ShownText text={req.warn} />
          </div>
        )}
        {req.items.length > 0 && (
          <div className="modal-list">
            {req.items.slice(0, allLines ? LIST_LIMIT : FIRST_LINES).map((p, i) => (
              <div key={i}>
                <ShownText text={tildePath(p)} />
              </div>
            ))}
            {more > 0 && allLines && <div className="modal-list-more">… 其余 {more} 项</div>}
          </div>
        )}
        {req.confirmToggle && (
          <label className="confirm-toggle">
            <input type="checkbox" checked={toggle} disabled={running || started} onChange={(e) => setToggle(e.target.checked)} />
            <ShownText text={req.confirmToggle.label} />
          </label>
        )}
        {(running || started) && (
          <div className="modal-exec">
            <div className="me-line">
              {lastLog ? (
                <>
                  <Icon name="trash" size={14} /> <ShownText text={lastLog.line} />
                </>
              ) : (
                <>
                  <Icon name="zap" size={14} /> <span>{started ? '已开始删除，正在后台清理…' : '正在删除…'}</span>
                </>
              )}
            </div>
            <div className="me-sub">
              {progress && progress.total > 0 ? `已处理 ${progress.done}/${progress.total} 个路径 · 已用 ${seconds}s` : `已用 ${seconds}s`}
              {started && ' · 可关闭此窗口，清理会在后台继续'}
            </div>
          </div>
        )}
        <div className="modal-actions">
          <button type="button" className="btn-secondary" ref={cancel} disabled={running} onClick={closeConfirm}>
            {started ? '关闭' : '取消'}
          </button>
          <button
            type="button"
            className={`btn-primary${tone === 'danger' ? ' danger' : ''}`}
            disabled={running || arming || started}
            title={arming ? '请稍候确认，防止误触' : undefined}
            onClick={onConfirm}
          >
            <ShownText text={confirmLabel} />
          </button>
        </div>
      </div>
    </div>
  );
}
