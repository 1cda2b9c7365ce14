import { useEffect, useState } from 'react';

/**
 * How many rows of a long list to render: `first` at once, then `step` more
 * each frame until all `total` are there, so the top of the list paints
 * without waiting for the rest. The count only grows: a list that shrinks
 * and grows again is shown whole.
 */
export function useGrowingCount(total: number, first = 150, step = 250): number {
  const [count, setCount] = useState(first);
  useEffect(() => {
    if (count >= total) return undefined;
    const next = () => setCount((c) => c + step);
    if (typeof requestAnimationFrame !== 'function') {
      const id = setTimeout(next, 16);
      return () => clearTimeout(id);
    }
    const id = requestAnimationFrame(next);
    return () => cancelAnimationFrame(id);
  }, [count, total, step]);
  return Math.min(count, total);
}
