import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import App from './App';
import * as shim from './shim';

vi.mock('./shim', () => ({
  invoke: vi.fn(),
  listen: vi.fn(async () => () => {}),
  getVersion: vi.fn(async () => '0.4.5'),
}));

const light = { bg: '#fbfaf5', panel_2: '#fffdf8', text_3: '#9CA3AF', danger_100: '#FBD5D5', brand: '' };

describe('App', () => {
  beforeEach(() => document.documentElement.removeAttribute('style'));
  afterEach(cleanup);

  it('applies the back end palette as custom properties and shows the version', async () => {
    vi.mocked(shim.invoke).mockResolvedValueOnce(light);
    render(<App />);
    expect(await screen.findByText('已连接 · v0.4.5')).toBeTruthy();
    expect(shim.invoke).toHaveBeenCalledWith('palette', { dark: false });
    const style = document.documentElement.style;
    expect(style.getPropertyValue('--bg')).toBe('#fbfaf5');
    expect(style.getPropertyValue('--panel-2')).toBe('#fffdf8');
    expect(style.getPropertyValue('--text-3')).toBe('#9CA3AF');
    expect(style.getPropertyValue('--danger-100')).toBe('#FBD5D5');
    expect(style.getPropertyValue('--brand')).toBe(''); // an empty value is not written
  });

  it('says so when the palette command fails', async () => {
    vi.mocked(shim.invoke).mockRejectedValueOnce('command palette failed');
    render(<App />);
    expect(await screen.findByText('连接失败：读取配色失败')).toBeTruthy();
    expect(document.documentElement.style.getPropertyValue('--bg')).toBe('');
  });
});
