import { useApp } from '../state/AppProvider';
import { Icon } from './Icon';

const icons = { success: 'check', info: 'spark', warn: 'warning', error: 'warning' } as const;

export function Toasts() {
  const { toasts } = useApp();
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.type}`}>
          <span className="toast-ic">
            <Icon name={icons[t.type]} size={14} />
          </span>
          <span className="toast-msg">{t.msg}</span>
        </div>
      ))}
    </div>
  );
}
