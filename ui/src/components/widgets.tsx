// Small widgets every page shares.

import type { KeyboardEvent, ReactNode } from 'react';

import { visibleText } from '../lib/format';
import { Icon } from './Icon';
import { ShownText } from './ShownText';

const badges: Record<string, [string, string]> = {
  Safe: ['safe', '安全'],
  CacheOnly: ['cache', '缓存'],
  Caution: ['caution', '注意'],
  Advanced: ['danger', '高级'],
  Protected: ['protected', '受保护'],
};

/** The badge of an advice level (or "Protected"). */
export function RecommendBadge({ r }: { r: string }) {
  const known = badges[r];
  // A level this page does not know is the back end's own text.
  return known ? <span className={`badge ${known[0]}`}>{known[1]}</span> : <ShownText className="badge ghost" text={r} />;
}

export function PageHeader({ title, sub, action }: { title: ReactNode; sub?: ReactNode; action?: ReactNode }) {
  return (
    <div className="page-header">
      <div>
        <h2>{title}</h2>
        {sub !== undefined && <div className="sub">{sub}</div>}
      </div>
      {action !== undefined && <div className="page-header-action">{action}</div>}
    </div>
  );
}

export function EmptyState({ icon = 'file', text, action }: { icon?: string; text: ReactNode; action?: ReactNode }) {
  return (
    <div className="empty-state">
      <div className="empty-ic">
        <Icon name={icon} size={24} />
      </div>
      <div className="empty-text">{text}</div>
      {action}
    </div>
  );
}

/** An on/off switch, named by `label` for assistive technology. */
export function Switch({
  on,
  onChange,
  label,
  disabled = false,
}: {
  on: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={visibleText(label)}
      className={`switch${on ? ' on' : ''}`}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span className="knob" />
    </button>
  );
}

/** A segmented choice; `value` names the active option (none when it matches none). */
export function Seg<T>({
  options,
  value,
  onChange,
  label,
  disabled = false,
}: {
  options: readonly (readonly [T, string])[];
  value: T | undefined;
  onChange: (v: T) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <div className="seg" role="group" aria-label={visibleText(label)}>
      {options.map(([v, text]) => (
        <button
          type="button"
          key={text}
          className={v === value ? 'on' : undefined}
          aria-pressed={v === value}
          disabled={disabled}
          onClick={() => onChange(v)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

/** Keys that act as a click on an element that is not a button: Enter and Space. */
export const activateKeys = (fn: () => void) => (e: KeyboardEvent) => {
  if (e.target !== e.currentTarget) return;
  if (e.key === 'Enter' || e.key === ' ') {
    // Space would scroll the page otherwise.
    e.preventDefault();
    fn();
  }
};

/**
 * A tick box drawn as a small square: a checkbox for assistive technology,
 * toggled by a click or Space. Its click never reaches the row around it.
 */
export function TickBox({
  checked,
  onToggle,
  label,
  title,
  className = 'chek',
  disabled = false,
  icon,
  iconSize = 12,
  showIcon = true,
}: {
  checked: boolean;
  onToggle: () => void;
  label: string;
  title?: string;
  className?: string;
  disabled?: boolean;
  /** The mark: the check, or the lock on a disabled box. */
  icon?: string;
  iconSize?: number;
  showIcon?: boolean;
}) {
  const toggle = () => {
    if (!disabled) onToggle();
  };
  return (
    <span
      role="checkbox"
      aria-checked={checked}
      aria-label={visibleText(label)}
      aria-disabled={disabled || undefined}
      tabIndex={disabled ? -1 : 0}
      title={title === undefined ? undefined : visibleText(title)}
      className={`${className}${checked ? ' on' : ''}${disabled ? ' disabled' : ''}`}
      onClick={(e) => {
        e.stopPropagation();
        toggle();
      }}
      onKeyDown={(e) => {
        if (e.key !== ' ') return;
        e.preventDefault();
        e.stopPropagation();
        toggle();
      }}
    >
      {showIcon && <Icon name={icon ?? (disabled ? 'lock' : 'check')} size={disabled ? 11 : iconSize} />}
    </span>
  );
}
