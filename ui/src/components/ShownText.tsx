// Names and paths as the page shows them: each isolated from the text around
// it (so its direction cannot reorder its neighbours), with every hidden or
// control character written as its escape in a muted style.

import { Fragment } from 'react';

import { visibleParts, visibleText } from '../lib/format';

function Runs({ text }: { text: string }) {
  return (
    <>
      {visibleParts(text).map((p, i) =>
        p.hidden ? (
          <span key={i} className="ctl-char">
            {p.text}
          </span>
        ) : (
          <Fragment key={i}>{p.text}</Fragment>
        ),
      )}
    </>
  );
}

/**
 * A name or path. With `middle`, a path too long for its box is cut in the
 * middle: the folders give way first (ending in "…") and the file name stays
 * whole as long as it fits.
 */
export function ShownText({
  text,
  className,
  title,
  middle = false,
}: {
  text: string;
  className?: string;
  /** A tooltip, shown with its hidden characters written out too. */
  title?: string;
  middle?: boolean;
}) {
  const s = String(text ?? '');
  const tip = title === undefined ? undefined : visibleText(title);
  if (!middle) {
    return (
      <bdi className={className} title={tip}>
        <Runs text={s} />
      </bdi>
    );
  }
  const cut = s.lastIndexOf('/') + 1;
  return (
    <bdi className={`mid-cut${className ? ` ${className}` : ''}`} title={tip}>
      {cut > 0 && (
        <span className="mid-head">
          <Runs text={s.slice(0, cut)} />
        </span>
      )}
      <span className="mid-tail">
        <Runs text={s.slice(cut)} />
      </span>
    </bdi>
  );
}
