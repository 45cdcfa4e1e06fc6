/** Previous and next page of a list that the daemon answers in pages. */
export function Pages({ offset, limit, total, onOffset }: { offset: number; limit: number; total: number; onOffset: (offset: number) => void }) {
  if (total <= limit && offset === 0) return null;
  const last = Math.min(offset + limit, total);
  return (
    <nav className="actions pages" aria-label="Pages">
      <button type="button" className="button secondary small-button" disabled={offset === 0} onClick={() => onOffset(Math.max(0, offset - limit))}>
        Previous
      </button>
      <span className="muted small">
        {total === 0 ? 0 : offset + 1}–{last} of {total}
      </span>
      <button type="button" className="button secondary small-button" disabled={last >= total} onClick={() => onOffset(offset + limit)}>
        Next
      </button>
    </nav>
  );
}
