import { type RefObject, useEffect } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Whether focus can go to `el`: it is still in the document and not switched off. */
function canTakeFocus(el: HTMLElement | null): el is HTMLElement {
  if (!el || el === document.body || !el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  return el.matches(FOCUSABLE) || el.tabIndex >= 0;
}

/**
 * Where focus goes when a dialog closes: where it was before, when that is
 * still there; else the first control of the page's content, else the content
 * itself, so that the keyboard never ends up on the body.
 */
export function focusAfterDialog(before: HTMLElement | null) {
  if (canTakeFocus(before)) {
    before.focus();
    return;
  }
  const content = document.querySelector<HTMLElement>('main.content');
  if (!content) return;
  const first = [...content.querySelectorAll<HTMLElement>(FOCUSABLE)].find(canTakeFocus);
  if (first) {
    first.focus();
  } else {
    if (!content.hasAttribute('tabindex')) content.tabIndex = -1;
    content.focus();
  }
}

/**
 * While `open`: moves focus into the dialog (to `initial`, else its first
 * control), keeps Tab and Shift+Tab inside it, and gives focus back to where
 * it was when the dialog closes (or to a live control of the page, when that
 * is gone).
 */
export function useDialogFocus(open: boolean, box: RefObject<HTMLElement | null>, initial?: RefObject<HTMLElement | null>) {
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const el = box.current;
    const first = initial?.current ?? el?.querySelector<HTMLElement>(FOCUSABLE) ?? el;
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !el) return;
      const items = [...el.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (items.length === 0) {
        e.preventDefault();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && (at <= 0 || at === -1)) {
        e.preventDefault();
        items[items.length - 1].focus();
      } else if (!e.shiftKey && (at === items.length - 1 || at === -1)) {
        e.preventDefault();
        items[0].focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      // A dialog that is followed by another one leaves the focus to it.
      if (!document.querySelector('[aria-modal="true"]')) focusAfterDialog(before);
    };
  }, [open]);
}
