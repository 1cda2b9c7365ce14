import { whenIdle } from './idle';

// The first time text of one family, size and weight is laid out, the browser
// makes that font's strike: it finds the face and, on Linux, asks its own
// main process how to render it, about a millisecond each. A page first
// opened with a dozen sizes no other page used pays that in its first frame.
// So, once the window is idle after start-up, each family, size and weight
// the style sheets name is laid out once, out of sight, a few per idle period.

export interface FontStrikes {
  families: string[];
  sizes: string[];
  weights: string[];
}

// Latin, digits, Chinese and the punctuation the pages use: the fallback
// faces of a family get their strikes too.
const SAMPLE = 'Aa0 中文…·—';
const NORMAL = '400';

interface StyleRuleLike {
  style?: { getPropertyValue(name: string): string };
  cssRules?: ArrayLike<unknown>;
}

/** The font families, pixel sizes and weights the given style sheets name. */
export function fontStrikesOf(sheets: ArrayLike<{ readonly cssRules?: ArrayLike<unknown> }>): FontStrikes {
  const families = new Set<string>();
  const sizes = new Set<string>();
  const weights = new Set<string>([NORMAL]);
  const visit = (rules: ArrayLike<unknown> | undefined) => {
    for (const rule of Array.from(rules ?? []) as StyleRuleLike[]) {
      const family = rule.style?.getPropertyValue('font-family').trim();
      const size = rule.style?.getPropertyValue('font-size').trim();
      const weight = rule.style?.getPropertyValue('font-weight').trim();
      if (family && family !== 'inherit') families.add(family);
      if (size && /^\d+(\.\d+)?px$/.test(size)) sizes.add(size);
      if (weight && /^\d+$/.test(weight)) weights.add(weight);
      else if (weight === 'bold') weights.add('700');
      // Rules inside media and supports blocks.
      visit(rule.cssRules);
    }
  };
  for (const sheet of Array.from(sheets)) {
    let rules: ArrayLike<unknown> | undefined;
    try {
      rules = sheet.cssRules;
    } catch {
      // A sheet of another origin cannot be read; ours all can.
      continue;
    }
    visit(rules);
  }
  return { families: [...families], sizes: [...sizes], weights: [...weights] };
}

/**
 * Lays out each family × size × weight of `strikes` once, out of sight, in
 * idle periods of the window. Answers the function that stops it.
 */
export function warmFontStrikes(strikes: FontStrikes, doc: Document = document): () => void {
  const todo: [string, string, string][] = [];
  for (const family of strikes.families)
    for (const size of strikes.sizes) for (const weight of strikes.weights) todo.push([family, size, weight]);
  let cancel = () => {};
  let stopped = false;
  // A batch of eight costs a handful of milliseconds; batches go on while the
  // idle period lasts.
  const batch = () => {
    const box = doc.createElement('div');
    box.setAttribute('aria-hidden', 'true');
    Object.assign(box.style, {
      position: 'fixed',
      left: '-10000px',
      top: '0',
      visibility: 'hidden',
      pointerEvents: 'none',
      whiteSpace: 'nowrap',
    });
    for (let n = 0; n < 8 && todo.length > 0; n++) {
      const [family, size, weight] = todo.pop()!;
      const line = doc.createElement('span');
      Object.assign(line.style, { fontFamily: family, fontSize: size, fontWeight: weight });
      line.textContent = SAMPLE;
      box.append(line);
    }
    doc.body.append(box);
    // Reading its width lays it out now: that is when the strikes are made.
    void box.offsetWidth;
    box.remove();
  };
  const step = (idle: { timeRemaining(): number }) => {
    if (stopped) return;
    do batch();
    while (todo.length > 0 && idle.timeRemaining() > 4);
    if (todo.length > 0) cancel = whenIdle(step);
  };
  cancel = whenIdle(step);
  return () => {
    stopped = true;
    cancel();
  };
}
