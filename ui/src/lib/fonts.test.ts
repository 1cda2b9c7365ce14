import { afterEach, describe, expect, it, vi } from 'vitest';

import { fontStrikesOf, warmFontStrikes } from './fonts';

const rule = (props: Record<string, string>, nested?: object[]) => ({
  style: { getPropertyValue: (name: string) => props[name] ?? '' },
  cssRules: nested,
});

describe('fontStrikesOf', () => {
  it('takes pixel sizes, numeric weights and families, inside media blocks too', () => {
    const sheets = [
      {
        cssRules: [
          rule({ 'font-family': 'Sans, sans-serif', 'font-size': '14px' }),
          rule({ 'font-size': '11.5px', 'font-weight': '600' }),
          // Relative sizes, keywords and inherited values say nothing of a strike.
          rule({ 'font-size': '.85em', 'font-weight': 'inherit', 'font-family': 'inherit' }),
          rule({ 'font-weight': 'bold' }),
          rule({}, [rule({ 'font-family': 'Mono, monospace', 'font-size': '20px' })]),
        ],
      },
      // A sheet that cannot be read is passed over.
      Object.defineProperty({}, 'cssRules', {
        get() {
          throw new Error('cross-origin');
        },
      }),
    ];
    const s = fontStrikesOf(sheets);
    expect(s.families.sort()).toEqual(['Mono, monospace', 'Sans, sans-serif']);
    expect(s.sizes.sort()).toEqual(['11.5px', '14px', '20px']);
    expect(s.weights.sort()).toEqual(['400', '600', '700']);
  });
});

describe('warmFontStrikes', () => {
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it('lays out every family, size and weight once, out of sight, and leaves nothing behind', () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const append = vi.spyOn(document.body, 'append').mockImplementation(function (this: HTMLElement, ...nodes) {
      for (const box of nodes as HTMLElement[]) {
        expect(box.getAttribute('aria-hidden')).toBe('true');
        expect(box.style.visibility).toBe('hidden');
        for (const line of Array.from(box.children) as HTMLElement[])
          seen.push(`${line.style.fontFamily}|${line.style.fontSize}|${line.style.fontWeight}`);
      }
      HTMLElement.prototype.append.apply(this, nodes);
    });
    warmFontStrikes({ families: ['a', 'b'], sizes: ['10px', '12px', '14px'], weights: ['400', '700'] });
    expect(seen).toEqual([]);
    vi.runAllTimers();
    append.mockRestore();
    const expected = ['a', 'b'].flatMap((f) => ['10px', '12px', '14px'].flatMap((s) => ['400', '700'].map((w) => `${f}|${s}|${w}`)));
    expect(seen.sort()).toEqual(expected.sort());
    expect(document.body.children).toHaveLength(0);
  });

  it('stops when asked', () => {
    vi.useFakeTimers();
    const stop = warmFontStrikes({ families: ['a'], sizes: ['10px'], weights: ['400'] });
    const append = vi.spyOn(document.body, 'append');
    stop();
    vi.runAllTimers();
    expect(append).not.toHaveBeenCalled();
  });
});
