import type { GcStatus } from '../types';

/**
 * Follows the start-up recovery: every status reports whether it runs, and the
 * first finished pass that removed something reports that once.
 */
export function makeGcWatcher(onRunning: (running: boolean) => void, onCleaned: () => void) {
  let fired = false;
  return (status: GcStatus | null | undefined) => {
    if (!status || typeof status !== 'object') return;
    onRunning(Boolean(status.running));
    if (!fired && !status.running && Number(status.cleaned) > 0) {
      fired = true;
      onCleaned();
    }
  };
}
