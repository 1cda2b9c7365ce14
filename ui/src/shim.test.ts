import { describe, expect, it } from 'vitest';

import { type Bridge, createShim, type DownloadEvent, UPDATE_DOWNLOAD_EVENT } from './shim';

// A bridge that records what the page sends and lets the test answer.
function fakeBridge() {
  const sent: { kind: 'invoke' | 'shell'; id: string; name: string; args: unknown }[] = [];
  let onAnswer: (id: string, ok: boolean, json: string) => void = () => {};
  let onEvent: (name: string, json: string) => void = () => {};
  const bridge: Bridge = {
    invoke: (id, name, argsJson) => sent.push({ kind: 'invoke', id, name, args: JSON.parse(argsJson) }),
    shell: (id, op, argsJson) => sent.push({ kind: 'shell', id, name: op, args: JSON.parse(argsJson) }),
    answered: { connect: (h) => (onAnswer = h) },
    event: { connect: (h) => (onEvent = h) },
  };
  return {
    bridge,
    sent,
    answer: (id: string, ok: boolean, value: unknown) => onAnswer(id, ok, JSON.stringify(value)),
    emit: (name: string, payload: unknown) => onEvent(name, JSON.stringify(payload)),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('invoke', () => {
  it('sends the name and JSON arguments and settles each request by its own id', async () => {
    const f = fakeBridge();
    const shim = createShim(async () => f.bridge);
    const a = shim.invoke('palette', { dark: true });
    const b = shim.invoke('logs_read', { name: null });
    const c = shim.invoke('gc_status');
    await flush();
    expect(f.sent.map((s) => [s.kind, s.name, s.args])).toEqual([
      ['invoke', 'palette', { dark: true }],
      ['invoke', 'logs_read', { name: null }],
      ['invoke', 'gc_status', {}],
    ]);
    expect(new Set(f.sent.map((s) => s.id)).size).toBe(3);
    // Answers arrive in any order; a stray id is ignored.
    f.answer(f.sent[1].id, false, '没有可查看的日志文件');
    f.answer('999', true, 'stray');
    f.answer(f.sent[2].id, true, null);
    f.answer(f.sent[0].id, true, { bg: '#0e1413' });
    await expect(a).resolves.toEqual({ bg: '#0e1413' });
    await expect(b).rejects.toBe('没有可查看的日志文件');
    await expect(c).resolves.toBeNull();
  });

  it('rejects when there is no shell and tries again on the next call', async () => {
    let ready: Bridge | null = null;
    const f = fakeBridge();
    const shim = createShim(() => (ready ? Promise.resolve(ready) : Promise.reject('the desktop shell is not available')));
    await expect(shim.invoke('palette', { dark: false })).rejects.toBe('the desktop shell is not available');
    ready = f.bridge;
    const p = shim.invoke('palette', { dark: false });
    await flush();
    f.answer(f.sent[0].id, true, {});
    await expect(p).resolves.toEqual({});
  });
});

describe('listen', () => {
  it('delivers the payloads of its own event until unlistened', async () => {
    const f = fakeBridge();
    const shim = createShim(async () => f.bridge);
    const progress: unknown[] = [];
    const other: unknown[] = [];
    const stop = await shim.listen('scan-progress', (p) => progress.push(p));
    const onOther = (p: unknown) => other.push(p);
    await shim.listen('clean-log', onOther);
    f.emit('scan-progress', { label: '完成', pct: 100, stage: 'done' });
    f.emit('clean-log', { line: '✓ a' });
    f.emit('unheard', 1);
    stop();
    shim.unlisten('clean-log', onOther);
    f.emit('scan-progress', { pct: 1 });
    f.emit('clean-log', { line: '✓ b' });
    expect(progress).toEqual([{ label: '完成', pct: 100, stage: 'done' }]);
    expect(other).toEqual([{ line: '✓ a' }]);
  });

  it('keeps delivering to other listeners when one throws', async () => {
    const f = fakeBridge();
    const shim = createShim(async () => f.bridge);
    const got: unknown[] = [];
    const quiet = console.error;
    console.error = () => {};
    try {
      await shim.listen('cleanup-recovered', () => {
        throw new Error('listener fault');
      });
      await shim.listen('cleanup-recovered', (p) => got.push(p));
      f.emit('cleanup-recovered', { running: false, cleaned: 2 });
    } finally {
      console.error = quiet;
    }
    expect(got).toEqual([{ running: false, cleaned: 2 }]);
  });
});

describe('shell operations', () => {
  it('asks the shell for the version, an update check and a restart', async () => {
    const f = fakeBridge();
    const shim = createShim(async () => f.bridge);
    const version = shim.getVersion();
    const check = shim.checkUpdate();
    const restart = shim.relaunch();
    await flush();
    expect(f.sent.map((s) => [s.kind, s.name])).toEqual([
      ['shell', 'version'],
      ['shell', 'update_check'],
      ['shell', 'restart'],
    ]);
    f.answer(f.sent[0].id, true, '0.4.5');
    f.answer(f.sent[1].id, false, '未配置更新源');
    f.answer(f.sent[2].id, true, null);
    await expect(version).resolves.toBe('0.4.5');
    await expect(check).rejects.toBe('未配置更新源');
    await expect(restart).resolves.toBeNull();
  });

  it('passes download progress on while the install runs, and only then', async () => {
    const f = fakeBridge();
    const shim = createShim(async () => f.bridge);
    const events: DownloadEvent[] = [];
    const install = shim.downloadAndInstall((e) => events.push(e));
    await flush();
    expect(f.sent.map((s) => s.name)).toEqual(['update_install']);
    f.emit(UPDATE_DOWNLOAD_EVENT, { event: 'Started', data: { contentLength: 10 } });
    f.emit(UPDATE_DOWNLOAD_EVENT, { event: 'Progress', data: { chunkLength: 10 } });
    f.emit(UPDATE_DOWNLOAD_EVENT, { event: 'Finished' });
    f.answer(f.sent[0].id, true, null);
    await install;
    f.emit(UPDATE_DOWNLOAD_EVENT, { event: 'Started', data: {} });
    expect(events).toEqual([
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished' },
    ]);
  });
});
