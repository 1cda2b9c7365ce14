// The page of each page key. A page missing here shows nothing.

import type { ComponentType } from 'react';

import type { PageKey } from '../lib/constants';
import { OverviewPage } from './OverviewPage';
import { SettingsPage } from './SettingsPage';

export const pages: Partial<Record<PageKey, ComponentType>> = {
  overview: OverviewPage,
  settings: SettingsPage,
};
