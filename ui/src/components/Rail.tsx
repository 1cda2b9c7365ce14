import { useRef, useState } from 'react';

import { pageIcons, pageTitles, railPages, UPDATE_AVAILABLE } from '../lib/constants';
import { errorText, visibleText } from '../lib/format';
import { checkUpdate } from '../shim';
import { useApp } from '../state/AppProvider';
import { Icon } from './Icon';

function Logo() {
  return (
    <div className="logo" aria-hidden="true">
      <svg width="22" height="22" viewBox="0 0 24 24">
        <path d="M5 19C5 10 10 5 20 4c-1 10-6 15-15 15z" fill="#e6fff1" />
        <path d="M5 19c4-4 7-7 11-11" fill="none" stroke="#075843" strokeWidth="1.4" strokeLinecap="round" />
      </svg>
    </div>
  );
}

export function Rail() {
  const { page, setPage, toast } = useApp();
  const [checking, setChecking] = useState(false);
  const busy = useRef(false);

  const check = async () => {
    if (busy.current) return;
    busy.current = true;
    setChecking(true);
    try {
      const update = await checkUpdate();
      if (!update) {
        toast('success', '已是最新版本');
      } else {
        window.dispatchEvent(new CustomEvent(UPDATE_AVAILABLE, { detail: update }));
        toast('info', `发现新版本 v${update.version}，请在右下角更新条中确认安装`);
      }
    } catch (e) {
      toast('warn', `检查更新失败：${errorText(e)}`);
    } finally {
      busy.current = false;
      setChecking(false);
    }
  };

  const updateTitle = checking ? '检查中…' : '检查更新';
  return (
    <nav className="rail" aria-label="页面">
      <Logo />
      {railPages.map((key) => (
        <button
          type="button"
          key={key}
          className={`rail-btn${page === key ? ' active' : ''}`}
          aria-label={visibleText(pageTitles[key])}
          aria-current={page === key ? 'page' : undefined}
          onClick={() => setPage(key)}
        >
          <Icon name={pageIcons[key]} />
          <span className="tip" aria-hidden="true">
            {pageTitles[key]}
          </span>
        </button>
      ))}
      <div className="rail-spacer" />
      <button type="button" className="rail-btn" aria-label={updateTitle} disabled={checking} onClick={check}>
        <Icon name="refresh" />
        <span className="tip" aria-hidden="true">
          {updateTitle}
        </span>
      </button>
    </nav>
  );
}
