// Every overlay (palette, dialogs, notices, progress cards) is rendered into
// one host element at the end of the document body, beside the page's root.
// Nothing of the page can then contain them: an ancestor with a transform,
// filter or backdrop filter would make itself the box of their fixed
// positions, and rows painted in their own layers would cover them.

import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';

export const OVERLAY_HOST_ID = 'overlays';

/** The host element of the overlays, made on first use. */
export function overlayHost(): HTMLElement {
  let host = document.getElementById(OVERLAY_HOST_ID);
  if (!host) {
    host = document.createElement('div');
    host.id = OVERLAY_HOST_ID;
    document.body.appendChild(host);
  }
  return host;
}

export function Overlay({ children }: { children: ReactNode }) {
  return createPortal(children, overlayHost());
}
