// Bringing a part of a page into view when the user asked for it from
// elsewhere (the palette, the overview's cards).

/** The nearest ancestor of `el` that scrolls, else the document's scroller. */
function scrollerOf(el: Element): Element {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if ((overflowY === 'auto' || overflowY === 'scroll') && p.scrollHeight > p.clientHeight) return p;
  }
  return document.scrollingElement ?? document.documentElement;
}

/** Whether `el` starts at the top of `scroller`'s view or lies wholly in it. */
function inPlace(el: Element, scroller: Element): boolean {
  const r = el.getBoundingClientRect();
  const view = scroller === document.scrollingElement ? { top: 0, bottom: window.innerHeight } : scroller.getBoundingClientRect();
  return Math.abs(r.top - view.top) <= 1 || (r.top >= view.top - 1 && r.bottom <= view.bottom + 1);
}

const USER_INPUT = ['wheel', 'touchstart', 'pointerdown', 'keydown'] as const;

/**
 * Scrolls `el` smoothly to the top of its scroller. A smooth scroll ends early
 * when the page scrolls again meanwhile (a list above that measures its rows
 * keeps its rows in place that way): when the scroll has ended and `el` is
 * still not in place, it is brought there at once, unless the user scrolled
 * or pressed something meanwhile. Nothing waits when `el` is in place already.
 */
export function bringIntoView(el: Element) {
  const scroller = scrollerOf(el);
  el.scrollIntoView({ behavior: 'smooth', block: 'start' });
  if (inPlace(el, scroller)) return;
  const target: EventTarget = scroller === document.scrollingElement ? document : scroller;
  const stop = () => {
    target.removeEventListener('scrollend', settle);
    for (const type of USER_INPUT) window.removeEventListener(type, stop, true);
  };
  function settle() {
    stop();
    if (el.isConnected && el.getClientRects().length > 0 && !inPlace(el, scroller)) el.scrollIntoView({ block: 'start' });
  }
  target.addEventListener('scrollend', settle);
  for (const type of USER_INPUT) window.addEventListener(type, stop, { capture: true, passive: true });
}
