import { useApp } from '../state/AppProvider';
import { Icon } from './Icon';
import { ShownText } from './ShownText';

const icons = { success: 'check', info: 'spark', warn: 'warning' } as const;

export function Toasts() {
  const { toasts } = useApp();
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.type}`}>
          <span className="toast-ic">
            <Icon name={icons[t.type]} size={14} />
          </span>
          <ShownText className="toast-msg" text={t.msg} />
        </div>
      ))}
    </div>
  );
}
