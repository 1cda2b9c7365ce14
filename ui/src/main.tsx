import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import './styles/base.css';
import './styles/widgets.css';
import './styles/overlays.css';
import './styles/overview.css';
import './styles/settings.css';
import './styles/pages.css';
import './styles/clean.css';
import './styles/duplicates.css';
import './styles/uninstall.css';
import './styles/startup.css';
import './styles/insights.css';
import './styles/analysis.css';
import './styles/responsive.css';
import { AppLayout } from './components/AppLayout';
import { fontStrikesOf, warmFontStrikes } from './lib/fonts';
import { setHomeDir } from './lib/format';
import { getHome } from './shim';
import { AppProvider } from './state/AppProvider';

// Asked before anything else: answers come back in the order they were asked,
// so the home is known before any path of the back end reaches the page.
getHome().then(setHomeDir, () => {});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppProvider>
      <AppLayout />
    </AppProvider>
  </StrictMode>,
);

// The fonts of every page, made ready while the window is idle.
warmFontStrikes(fontStrikesOf(document.styleSheets));
