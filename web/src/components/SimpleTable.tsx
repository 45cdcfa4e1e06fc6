import type { ReactNode } from 'react';

export interface SimpleRow {
  key: string | number;
  cells: ReactNode[];
}

/**
 * A table of rows as they come: one header per column (an empty name is a
 * column of row buttons, named for assistive technology only).
 */
export function SimpleTable({ label, columns, rows }: { label: string; columns: string[]; rows: SimpleRow[] }) {
  return (
    <table className="table" aria-label={label}>
      <thead>
        <tr>
          {columns.map((c, i) => (
            <th key={i} scope="col">
              {c === '' ? <span className="sr-only">Actions</span> : c}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.key}>
            {r.cells.map((cell, i) => (
              <td key={i}>{cell}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
