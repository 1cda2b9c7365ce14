import { useEffect, useState } from 'react';

// Work that can wait for the page to be idle: between frames, when nothing
// else is to be done.

export interface IdleTime {
  /** Milliseconds left of this idle period. */
  timeRemaining(): number;
}

/**
 * Runs `fn` when the page is next idle (where idle callbacks are missing, in
 * a task of its own with 4 ms to spend). Answers the function that cancels it.
 */
export function whenIdle(fn: (idle: IdleTime) => void): () => void {
  if (typeof window !== 'undefined' && typeof window.requestIdleCallback === 'function') {
    const handle = window.requestIdleCallback(fn);
    return () => window.cancelIdleCallback(handle);
  }
  const timer = setTimeout(() => {
    const until = performance.now() + 4;
    fn({ timeRemaining: () => Math.max(0, until - performance.now()) });
  }, 0);
  return () => clearTimeout(timer);
}

/**
 * False while a part is first drawn, true once that frame is on screen: what
 * lies below the window's first screenful can wait for the frame after.
 */
export function useFirstFrameShown(): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The animation frame comes before the paint; the task after it, after.
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setShown(true), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  return shown;
}
