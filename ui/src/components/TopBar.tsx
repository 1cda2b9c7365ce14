import { useState } from 'react';

import { pageTitles } from '../lib/constants';
import { useApp } from '../state/AppProvider';
import { CommandPalette } from './CommandPalette';
import { Icon } from './Icon';

export function TopBar() {
  const { page, theme, toggleTheme, langEn, setLangEn } = useApp();
  const [paletteOpen, setPaletteOpen] = useState(false);
  const dark = theme === 'dark';
  return (
    <header className="topbar">
      <div className="crumb">
        quorsel <span className="crumb-sep">/</span> <b>{pageTitles[page]}</b>
      </div>
      <div className="topbar-spacer" />
      <button type="button" className="btn" onClick={() => setPaletteOpen(true)}>
        <Icon name="search" size={15} />
        搜索
      </button>
      <button type="button" className="btn" onClick={toggleTheme}>
        <Icon name={dark ? 'sun' : 'moon'} size={15} />
        {dark ? '浅色' : '深色'}
      </button>
      <button type="button" className="btn lang-btn" title="切换中文 / English" onClick={() => setLangEn(!langEn)}>
        {langEn ? (
          <>
            <b>EN</b> / 中
          </>
        ) : (
          <>
            <b>中</b> / EN
          </>
        )}
      </button>
      <CommandPalette open={paletteOpen} onClose={() => setPaletteOpen(false)} />
    </header>
  );
}
