import { useState, type FormEvent } from 'react';
import { ActionsHeader } from '../common';

export const RECORD_TYPES = ['A', 'AAAA', 'CNAME', 'MX', 'TXT', 'NS'];

export interface RecordInput {
  type: string;
  name: string;
  value: string;
  ttl: number;
  priority: number;
}

export const EMPTY_RECORD: RecordInput = { type: 'A', name: '', value: '', ttl: 3600, priority: 0 };

/**
 * One DNS record's fields: the add form above a zone's records, and the edit
 * form in place of a row. `types` limits the choice (the administrator zones
 * accept two more).
 */
export function RecordForm({
  initial = EMPTY_RECORD,
  types = RECORD_TYPES,
  submitLabel,
  busy,
  onSubmit,
  onCancel,
  label,
}: {
  initial?: RecordInput;
  types?: string[];
  submitLabel: string;
  busy: boolean;
  onSubmit: (record: RecordInput) => Promise<boolean>;
  onCancel?: () => void;
  /** Names the form for assistive technology ("Add record", "Edit record 12"). */
  label: string;
}) {
  const [record, setRecord] = useState<RecordInput>(initial);
  const set = (patch: Partial<RecordInput>) => setRecord((r) => ({ ...r, ...patch }));

  async function submit(event: FormEvent) {
    event.preventDefault();
    if ((await onSubmit(record)) && !onCancel) setRecord({ ...EMPTY_RECORD, type: record.type, ttl: record.ttl });
  }

  return (
    <form className="inline-form" onSubmit={submit} aria-label={label}>
      <label>
        Type
        <select value={record.type} onChange={(e) => set({ type: e.target.value })}>
          {[...new Set([...types, record.type])].map((t) => (
            <option key={t}>{t}</option>
          ))}
        </select>
      </label>
      <label>
        Name
        <input value={record.name} onChange={(e) => set({ name: e.target.value })} placeholder="@" spellCheck={false} />
      </label>
      <label>
        Value
        <input required value={record.value} onChange={(e) => set({ value: e.target.value })} spellCheck={false} />
      </label>
      <label>
        TTL
        <input type="number" min={0} value={record.ttl} onChange={(e) => set({ ttl: Number(e.target.value) })} style={{ width: 110 }} />
      </label>
      {record.type === 'MX' && (
        <label>
          Priority
          <input
            type="number"
            min={0}
            max={65535}
            value={record.priority}
            onChange={(e) => set({ priority: Number(e.target.value) })}
            style={{ width: 90 }}
          />
        </label>
      )}
      <button type="submit" className="button" disabled={busy}>
        {submitLabel}
      </button>
      {onCancel && (
        <button type="button" className="button secondary" onClick={onCancel}>
          Cancel
        </button>
      )}
    </form>
  );
}

/** The header of a table of DNS records. */
export function RecordsHead() {
  return (
    <thead>
      <tr>
        <th scope="col">Type</th>
        <th scope="col">Name</th>
        <th scope="col">Value</th>
        <th scope="col">TTL</th>
        <th scope="col">Priority</th>
        <ActionsHeader />
      </tr>
    </thead>
  );
}
