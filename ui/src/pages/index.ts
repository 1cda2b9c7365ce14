// The page of each page key. A page missing here shows nothing.

import type { ComponentType } from 'react';

import type { PageKey } from '../lib/constants';
import { AnalysisPage } from './AnalysisPage';
import { CleanPage } from './CleanPage';
import { DuplicatesPage } from './DuplicatesPage';
import { InsightsPage } from './InsightsPage';
import { OptimizePage } from './OptimizePage';
import { OverviewPage } from './OverviewPage';
import { SettingsPage } from './SettingsPage';
import { StartupPage } from './StartupPage';
import { UninstallPage } from './UninstallPage';

export const pages: Partial<Record<PageKey, ComponentType>> = {
  overview: OverviewPage,
  analysis: AnalysisPage,
  clean: CleanPage,
  dup: DuplicatesPage,
  uninstall: UninstallPage,
  startup: StartupPage,
  optimize: OptimizePage,
  pro: InsightsPage,
  settings: SettingsPage,
};
