import { useCallback, useState } from 'react';

/** A set of chosen ids, as the checkboxes of a list set it. */
export function useSelection() {
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const toggle = useCallback((id: string, on: boolean) => {
    setChosen((old) => {
      const next = new Set(old);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  }, []);
  const replace = useCallback((ids: Iterable<string>) => setChosen(new Set(ids)), []);
  return { chosen, toggle, replace };
}
