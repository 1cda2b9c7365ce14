import { api } from '../api';

/** The 22 colour tokens of the back end's palette, in its order. */
export const paletteKeys = [
  'bg', 'panel', 'panel_2', 'rail_bg', 'text', 'text_2', 'text_3', 'line', 'line_2', 'brand', 'brand_600',
  'brand_50', 'brand_100', 'safe', 'safe_50', 'cache', 'cache_50', 'caution', 'caution_50', 'danger',
  'danger_50', 'danger_100',
] as const;

// Each call takes a number; only the answer of the newest call is applied, so
// quick theme toggles whose answers arrive out of order end on the last one.
let latest = 0;

/**
 * Asks the back end for its light or dark palette and sets each colour as the
 * custom property "--" + key ("_" written "-") on the root element. Answers
 * false when the command fails (the style sheet's own values then stay), and
 * true otherwise, also when a newer call made this answer moot.
 */
export async function applyPalette(dark: boolean): Promise<boolean> {
  const mine = ++latest;
  let palette: Record<string, unknown>;
  try {
    palette = await api.palette(dark);
  } catch {
    return false;
  }
  if (mine !== latest) return true;
  const root = document.documentElement;
  for (const key of paletteKeys) {
    const value = palette?.[key];
    if (typeof value === 'string' && value !== '') root.style.setProperty(`--${key.replaceAll('_', '-')}`, value);
  }
  return true;
}
