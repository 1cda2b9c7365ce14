import { useEffect, useState } from 'react';

import { applyPalette } from './palette';
import { getVersion, listen } from './shim';

type Status = { kind: 'waiting' } | { kind: 'ready'; version: string } | { kind: 'failed'; error: string };

/** A first page: shows that the bridge to the back end works. */
export default function App() {
  const [status, setStatus] = useState<Status>({ kind: 'waiting' });
  const [recovered, setRecovered] = useState<unknown>(null);

  useEffect(() => {
    let stop: (() => void) | undefined;
    let live = true;
    const dark = window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
    listen('cleanup-recovered', (payload) => live && setRecovered(payload))
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    (async () => {
      try {
        if (!(await applyPalette(dark))) throw new Error('读取配色失败');
        const version = await getVersion();
        if (live) setStatus({ kind: 'ready', version });
      } catch (e) {
        if (live) setStatus({ kind: 'failed', error: e instanceof Error ? e.message : String(e) });
      }
    })();
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  return (
    <main className="shell">
      <h1>quorsel</h1>
      {status.kind === 'waiting' && <p data-testid="status">正在连接…</p>}
      {status.kind === 'ready' && (
        <p data-testid="status">
          已连接 · v{status.version}
        </p>
      )}
      {status.kind === 'failed' && <p data-testid="status">连接失败：{status.error}</p>}
      {recovered !== null && <p data-testid="recovered">启动清理已完成</p>}
    </main>
  );
}
