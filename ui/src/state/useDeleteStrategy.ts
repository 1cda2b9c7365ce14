import { useEffect, useState } from 'react';

import { api } from '../api';
import { DELETE_STRATEGY_CHANGED } from '../lib/constants';

export type DeleteStrategy = 'smart' | 'trash';

/**
 * The delete strategy a page offers: "smart" until the settings say "trash".
 * Read on mounting, on every window focus and whenever the settings page saved
 * something; a failed read changes nothing.
 */
export function useDeleteStrategy(): DeleteStrategy {
  const [strategy, setStrategy] = useState<DeleteStrategy>('smart');
  useEffect(() => {
    let live = true;
    const read = () =>
      api.settingsGet().then(
        (cfg) => live && setStrategy(cfg?.settings_delete_strategy === 'trash' ? 'trash' : 'smart'),
        () => {},
      );
    read();
    window.addEventListener('focus', read);
    window.addEventListener(DELETE_STRATEGY_CHANGED, read);
    return () => {
      live = false;
      window.removeEventListener('focus', read);
      window.removeEventListener(DELETE_STRATEGY_CHANGED, read);
    };
  }, []);
  return strategy;
}
