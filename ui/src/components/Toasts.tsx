import { useLayoutEffect, useRef } from 'react';

import { useApp } from '../state/AppProvider';
import { Icon } from './Icon';
import { ShownText } from './ShownText';

const icons = { success: 'check', info: 'spark', warn: 'warning', error: 'warning' } as const;

/** The stack's own top edge, below the top bar. */
const TOP = 76;

export function Toasts() {
  const { toasts } = useApp();
  const stack = useRef<HTMLDivElement>(null);
  const shown = toasts.length > 0;

  // The stack starts below the page's header while that is in view, so that
  // notices never cover the header's action button.
  useLayoutEffect(() => {
    const el = stack.current;
    if (!el || !shown) return;
    const header = document.querySelector('main.content .page-header');
    const bottom = header ? header.getBoundingClientRect().bottom : 0;
    el.style.top = `${Math.max(TOP, Math.round(bottom) + 10)}px`;
  }, [shown, toasts]);

  return (
    <div className="toasts" role="status" aria-live="polite" ref={stack}>
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.type}`}>
          <span className="toast-ic">
            <Icon name={icons[t.type]} size={14} />
          </span>
          <ShownText className="toast-msg" text={t.msg} />
        </div>
      ))}
    </div>
  );
}
