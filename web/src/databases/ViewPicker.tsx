import { useState } from 'react';
import { ErrorBanner } from '../components/ui';
import { Loading, useAction } from '../websites/common';
import { ResultTable } from './common';
import type { QueryResult } from './types';

/** One fixed read-only view of the database at a time. */
export function ViewPicker({
  label,
  views,
  load,
}: {
  label: string;
  views: string[];
  load: (view: string) => Promise<QueryResult>;
}) {
  const [view, setView] = useState<string | null>(null);
  const [result, setResult] = useState<QueryResult | null>(null);
  const action = useAction();

  async function show(chosen: string) {
    setView(chosen);
    setResult(null);
    const answer = await action.run('Loading…', () => load(chosen));
    if (answer) setResult(answer);
  }

  return (
    <>
      <div className="actions" role="group" aria-label={label}>
        {views.map((v) => (
          <button
            key={v}
            type="button"
            className={`button small-button${v === view ? '' : ' secondary'}`}
            aria-pressed={v === view}
            onClick={() => void show(v)}
          >
            {v}
          </button>
        ))}
      </div>
      <ErrorBanner message={action.error} />
      {action.busy && <Loading />}
      {result && view && <ResultTable result={result} label={`${label}: ${view}`} />}
    </>
  );
}
