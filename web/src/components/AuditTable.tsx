import { useAccountNames } from './useAccountNames';

/** One row of the audit log, as the dashboard and the audit log endpoint send it. */
export interface AuditRow {
  id: number;
  user_id?: number;
  action: string;
  entity?: string;
  entity_id?: string;
  ip?: string;
  user_agent?: string;
  created_at: string;
}

export function AuditTable({ rows, label }: { rows: AuditRow[]; label: string }) {
  const accountName = useAccountNames();
  return (
    <table className="table" aria-label={label}>
      <thead>
        <tr>
          <th scope="col">Time</th>
          <th scope="col">User</th>
          <th scope="col">Action</th>
          <th scope="col">Entity</th>
          <th scope="col">Entity id</th>
          <th scope="col">Address</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.id} data-audit={r.id}>
            <td>{new Date(r.created_at).toLocaleString()}</td>
            <td title={r.user_id === undefined ? undefined : `account #${r.user_id}`}>{accountName(r.user_id)}</td>
            <td>{r.action}</td>
            <td>{r.entity ?? ''}</td>
            <td>{r.entity_id ?? ''}</td>
            <td>{r.ip ?? ''}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
