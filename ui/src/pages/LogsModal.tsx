// The logs window: the daily log files and the newest part of one of them.

import { useEffect, useRef, useState } from 'react';

import { api } from '../api';
import { Overlay } from '../components/Overlay';
import { useDialogFocus } from '../components/useDialogFocus';
import { errorText, logSizeText, visibleLines, visibleText } from '../lib/format';
import { useApp } from '../state/AppProvider';
import type { LogFileDto } from '../types';

export function LogsModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { toast } = useApp();
  const [files, setFiles] = useState<LogFileDto[]>([]);
  const [selected, setSelected] = useState('');
  const [text, setText] = useState('');
  const [reading, setReading] = useState(false);
  const view = useRef<HTMLPreElement>(null);
  const box = useRef<HTMLDivElement>(null);
  // Each opening and each read has a number; late answers of older ones are dropped.
  const session = useRef(0);
  const readSeq = useRef(0);

  useDialogFocus(open, box);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open, onClose]);

  const read = (name: string) => {
    const mine = ++readSeq.current;
    const opened = session.current;
    setReading(true);
    api.logsRead(name || null).then(
      (t) => {
        if (mine !== readSeq.current || opened !== session.current) return;
        setText(t ? String(t) : '（日志为空）');
        setReading(false);
      },
      (e) => {
        if (mine !== readSeq.current || opened !== session.current) return;
        setText(`读取日志失败：${errorText(e)}`);
        setReading(false);
      },
    );
  };

  useEffect(() => {
    if (!open) {
      session.current++;
      return;
    }
    const mine = ++session.current;
    setFiles([]);
    setSelected('');
    setText('');
    api.logsList().then(
      (list) => {
        if (mine !== session.current) return;
        const all = Array.isArray(list) ? list : [];
        setFiles(all);
        const first = all[0]?.name ?? '';
        setSelected(first);
        read(first);
      },
      (e) => {
        if (mine !== session.current) return;
        toast('warn', `读取日志列表失败：${errorText(e)}`);
      },
    );
    // A new opening is what starts a new read.
  }, [open]);

  useEffect(() => {
    if (view.current) view.current.scrollTop = view.current.scrollHeight;
  }, [text, open]);

  if (!open) return null;
  return (
    <Overlay>
      <div className="modal show">
        <div className="modal-box logs-box" role="dialog" aria-modal="true" aria-labelledby="logs-title" ref={box}>
          <div className="m-head">
            <div>
              <div className="m-t" id="logs-title">
                日志与诊断
              </div>
              <div className="m-s">扫描 / 删除的拦截与成功记录，位于 ~/.quorsel/logs（仅显示最新部分）</div>
            </div>
          </div>
          <div className="logbar">
            <select
              className="log-select"
              aria-label="日志文件"
              value={selected}
              disabled={files.length === 0}
              onChange={(e) => {
                setSelected(e.target.value);
                read(e.target.value);
              }}
            >
              {files.length === 0 ? (
                <option value="">暂无日志文件</option>
              ) : (
                files.map((f) => (
                  <option key={f.name} value={f.name}>
                    {visibleText(f.name)} · {logSizeText(f.size_bytes)}
                  </option>
                ))
              )}
            </select>
            <button type="button" className="btn-secondary compact" disabled={reading} onClick={() => read(selected)}>
              刷新
            </button>
            <button
              type="button"
              className="btn-secondary compact"
              onClick={() => api.logsReveal().catch((e) => toast('warn', `无法打开访达：${errorText(e)}`))}
            >
              在访达中打开
            </button>
          </div>
          <pre className="log-view" ref={view} tabIndex={0} aria-label="日志内容">
            {reading ? '正在读取…' : visibleLines(text)}
          </pre>
          <div className="modal-actions">
            <button type="button" className="btn-primary" onClick={onClose}>
              关闭
            </button>
          </div>
        </div>
      </div>
    </Overlay>
  );
}
