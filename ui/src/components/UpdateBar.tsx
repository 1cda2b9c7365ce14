import { useEffect, useState } from 'react';

import { DOWNLOAD_PAGE, UPDATE_AVAILABLE } from '../lib/constants';
import { errorText, visibleLines } from '../lib/format';
import { checkUpdate, type DownloadEvent, downloadAndInstall, relaunch, type Update } from '../shim';
import { useApp } from '../state/AppProvider';
import { ShownText } from './ShownText';

export const SILENT_CHECK_MS = 3000;
export const ERROR_CUT = 160;

export interface ReleaseNotes {
  bullets: string[];
  text: string;
  link: string | null;
}

/** Release notes as plain parts: bullet items, other lines, and the first address. */
export function parseReleaseNotes(body: string | null | undefined): ReleaseNotes {
  const bullets: string[] = [];
  const text: string[] = [];
  let link: string | null = null;
  for (const raw of String(body ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    if (link === null && /^https?:\/\/\S+$/.test(line)) {
      link = line;
      continue;
    }
    const bullet = /^[-*•]\s+(.*)$/.exec(line);
    if (bullet) bullets.push(bullet[1].trim());
    else text.push(line);
  }
  return { bullets, text: text.join('\n'), link };
}

export const cutError = (e: string) => (e.length > ERROR_CUT ? `${e.slice(0, ERROR_CUT)}…` : e);

export function UpdateBar() {
  const { toast } = useApp();
  const [update, setUpdate] = useState<Update | null>(null);
  const [later, setLater] = useState(false);
  const [unfolded, setUnfolded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [percent, setPercent] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      checkUpdate().then(
        (u) => live && u && setUpdate(u),
        () => {},
      );
    }, SILENT_CHECK_MS);
    const onFound = (e: Event) => {
      setUpdate((e as CustomEvent<Update>).detail);
      setLater(false);
      setUnfolded(false);
      setError(null);
      setInstalling(false);
      setPercent(null);
    };
    window.addEventListener(UPDATE_AVAILABLE, onFound);
    return () => {
      live = false;
      clearTimeout(t);
      window.removeEventListener(UPDATE_AVAILABLE, onFound);
    };
  }, []);

  if (!update || later) return null;
  const notes = parseReleaseNotes(update.body);
  const hasNotes = notes.bullets.length > 0 || notes.text !== '' || notes.link !== null;

  const install = async () => {
    setInstalling(true);
    setError(null);
    let length = 0;
    let received = 0;
    const onEvent = (e: DownloadEvent) => {
      if (e.event === 'Started') {
        length = Number(e.data?.contentLength) || 0;
        received = 0;
        setPercent(0);
      } else if (e.event === 'Progress') {
        received += Number(e.data?.chunkLength) || 0;
        if (length > 0) setPercent(Math.min(100, Math.round((received / length) * 100)));
      } else if (e.event === 'Finished') {
        setPercent(100);
      }
    };
    try {
      await downloadAndInstall(onEvent);
    } catch (e) {
      const text = errorText(e);
      setError(text);
      setInstalling(false);
      setPercent(null);
      toast('warn', `自动更新失败：${text}`);
      return;
    }
    toast('success', '更新已安装，正在重启…');
    try {
      await relaunch();
    } catch {
      toast('warn', '更新已安装，自动重启失败，请手动退出后重新打开应用');
    }
  };

  const primary = installing ? (percent === null ? '下载中…' : `下载中 ${percent}%`) : error ? '重试' : '立即更新';
  return (
    <div className="updatebar" role="region" aria-label="更新">
      {error ? (
        <div className="ub-text ub-error">
          自动更新未生效：
          <ShownText text={cutError(error)} />
          <br />
          请到 <b>{DOWNLOAD_PAGE}</b> 下载最新安装包覆盖安装后再试。
        </div>
      ) : (
        <div className="ub-text">
          发现新版本 <ShownText text={`v${update.version}`} />
        </div>
      )}
      {hasNotes && !error && (
        <button type="button" className="ub-fold" onClick={() => setUnfolded((u) => !u)} aria-expanded={unfolded}>
          {unfolded ? '收起更新内容' : '本次更新内容'}
        </button>
      )}
      {unfolded && hasNotes && !error && (
        <div className="ub-notes">
          {notes.bullets.length > 0 && (
            <ul>
              {notes.bullets.map((b, i) => (
                <li key={i}>
                  <ShownText text={b} />
                </li>
              ))}
            </ul>
          )}
          {notes.text && <div className="ub-notes-text">{visibleLines(notes.text)}</div>}
          {notes.link && (
            <div className="ub-link">
              完整更新日志：
              <ShownText text={notes.link} />
            </div>
          )}
        </div>
      )}
      <div className="ub-actions">
        <button type="button" className="btn-secondary" disabled={installing} onClick={() => setLater(true)}>
          稍后
        </button>
        <button type="button" className="btn-primary" disabled={installing} onClick={install}>
          {primary}
        </button>
      </div>
    </div>
  );
}
