// Small widgets every page shares.

import type { ReactNode } from 'react';

import { Icon } from './Icon';

const badges: Record<string, [string, string]> = {
  Safe: ['safe', '安全'],
  CacheOnly: ['cache', '缓存'],
  Caution: ['caution', '注意'],
  Advanced: ['danger', '高级'],
  Protected: ['protected', '受保护'],
};

/** The badge of an advice level (or "Protected"). */
export function RecommendBadge({ r }: { r: string }) {
  const [cls, text] = badges[r] ?? ['ghost', r];
  return <span className={`badge ${cls}`}>{text}</span>;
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
      aria-label={label}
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
    <div className="seg" role="group" aria-label={label}>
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
