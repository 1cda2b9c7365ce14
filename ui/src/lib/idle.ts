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
