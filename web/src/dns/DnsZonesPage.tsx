import { useState, type FormEvent } from 'react';
import { api } from '../api';
import { useConfirm } from '../components/Confirm';
import { EmptyState, ErrorBanner } from '../components/ui';
import { ActionsHeader, AdminOnly, Loading, formatTime, useAction, useIsAdmin, useLoad } from '../websites/common';
import { RecordForm, RecordsHead, RECORD_TYPES, type RecordInput } from '../websites/sections/RecordForm';
import type { Listing } from '../websites/types';

interface DnsZone {
  id: number;
  domain: string;
  nameservers?: string;
  soa_record?: string;
  user_id: number;
  created_at: string;
}

interface DnsRecord {
  id: number;
  zone_id: number;
  type: string;
  name: string;
  value: string;
  ttl: number;
  priority?: number;
  created_at: string;
}

const ZONE_RECORD_TYPES = [...RECORD_TYPES, 'SRV', 'PTR'];

/** The nameserver list is stored as JSON text; anything else is shown as it is. */
function nameserverList(text: string | undefined): string {
  if (!text) return '';
  try {
    const list: unknown = JSON.parse(text);
    if (Array.isArray(list)) return list.join(', ');
  } catch {
    // Not JSON: an administrator wrote it by hand.
  }
  return text;
}

/** The administrators' own DNS zones and their records, kept in the panel's DNS store. */
export function DnsZonesPage() {
  const admin = useIsAdmin();
  return (
    <>
      <div className="page-header">
        <h1>DNS Zones</h1>
        <p className="muted">The DNS zones and records this server answers for.</p>
      </div>
      {admin === null ? <Loading /> : admin ? <Zones /> : <AdminOnly what="The DNS zones" />}
    </>
  );
}

function Zones() {
  const zones = useLoad(() => api.get<Listing<DnsZone>>('/dns/zones?limit=200'), []);
  const [selected, setSelected] = useState<number | null>(null);
  const [domain, setDomain] = useState('');
  const action = useAction();
  const confirm = useConfirm();

  async function create(event: FormEvent) {
    event.preventDefault();
    const zone = await action.run('Creating the zone…', () => api.post<DnsZone>('/dns/zones', { domain: domain.trim() }));
    if (zone) {
      setDomain('');
      setSelected(zone.id);
      await zones.reload();
    }
  }

  async function remove(zone: DnsZone) {
    const sure = await confirm({
      title: `Delete zone ${zone.domain}?`,
      body: <p>The zone and every record in it are removed.</p>,
      action: 'Delete zone',
      typeToConfirm: zone.domain,
    });
    if (!sure) return;
    const done = await action.run(`Deleting ${zone.domain}…`, () => api.delete(`/dns/zones/${zone.id}`, undefined));
    if (done) {
      if (selected === zone.id) setSelected(null);
      await zones.reload();
    }
  }

  const current = zones.data?.items.find((z) => z.id === selected) ?? null;
  return (
    <>
      <section className="panel" aria-labelledby="zones-heading">
        <h2 id="zones-heading">Zones</h2>
        <ErrorBanner message={zones.error ?? action.error} />
        <form className="inline-form" onSubmit={create} aria-label="New zone">
          <label>
            Zone domain
            <input required value={domain} onChange={(e) => setDomain(e.target.value)} placeholder="example.org" spellCheck={false} />
          </label>
          <button type="submit" className="button" disabled={action.busy !== null}>
            Create zone
          </button>
        </form>
        {!zones.data ? (
          !zones.error && <Loading />
        ) : zones.data.items.length === 0 ? (
          <EmptyState title="No zones yet" />
        ) : (
          <table className="table" aria-label="Zones">
            <thead>
              <tr>
                <th scope="col">Domain</th>
                <th scope="col">Nameservers</th>
                <th scope="col">SOA</th>
                <th scope="col">Created</th>
                <ActionsHeader />
              </tr>
            </thead>
            <tbody>
              {zones.data.items.map((zone) => (
                <tr key={zone.id} aria-current={zone.id === selected ? 'true' : undefined}>
                  <td>
                    <button type="button" className="link-button" onClick={() => setSelected(zone.id)}>
                      {zone.domain}
                    </button>
                  </td>
                  <td>{nameserverList(zone.nameservers)}</td>
                  <td className="small">{zone.soa_record}</td>
                  <td>{formatTime(zone.created_at)}</td>
                  <td>
                    <button
                      type="button"
                      className="button secondary small-button"
                      disabled={action.busy !== null}
                      onClick={() => remove(zone)}
                      aria-label={`Delete zone ${zone.domain}`}
                    >
                      Delete
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
      {current && <ZoneRecords key={current.id} zone={current} />}
    </>
  );
}

function recordBody(r: RecordInput) {
  const body: Record<string, unknown> = { type: r.type, name: r.name, value: r.value, ttl: r.ttl };
  if (r.type === 'MX' || r.type === 'SRV') body.priority = r.priority;
  return body;
}

function ZoneRecords({ zone }: { zone: DnsZone }) {
  const base = `/dns/zones/${zone.id}/records`;
  const records = useLoad(() => api.get<Listing<DnsRecord>>(base), [base]);
  const [editing, setEditing] = useState<number | null>(null);
  const action = useAction();
  const confirm = useConfirm();

  async function remove(record: DnsRecord) {
    const sure = await confirm({
      title: `Delete the ${record.type} record ${record.name}?`,
      body: <p>{record.value}</p>,
      action: 'Delete record',
    });
    if (sure) await change('Deleting the record…', () => api.delete(`${base}/${record.id}`, undefined));
  }

  async function change(label: string, call: () => Promise<unknown>): Promise<boolean> {
    const done = await action.run(label, call);
    if (done === undefined) return false;
    setEditing(null);
    await records.reload();
    return true;
  }

  return (
    <section className="panel" aria-labelledby="records-heading">
      <h2 id="records-heading">Records of {zone.domain}</h2>
      <ErrorBanner message={records.error ?? action.error} />
      <RecordForm
        label="Add record"
        submitLabel="Add record"
        types={ZONE_RECORD_TYPES}
        busy={action.busy !== null}
        onSubmit={(r) => change('Adding the record…', () => api.post(base, recordBody(r)))}
      />
      {records.data && (
        <table className="table" aria-label="Records">
          <RecordsHead />
          <tbody>
            {records.data.items.map((record) =>
              editing === record.id ? (
                <tr key={record.id}>
                  <td colSpan={6}>
                    <RecordForm
                      label={`Edit record ${record.name} ${record.type}`}
                      types={ZONE_RECORD_TYPES}
                      initial={{ ...record, priority: record.priority ?? 0 }}
                      submitLabel="Save record"
                      busy={action.busy !== null}
                      onCancel={() => setEditing(null)}
                      onSubmit={(r) => change('Saving the record…', () => api.put(`${base}/${record.id}`, recordBody(r)))}
                    />
                  </td>
                </tr>
              ) : (
                <tr key={record.id}>
                  <td>{record.type}</td>
                  <td>{record.name}</td>
                  <td style={{ wordBreak: 'break-all' }}>{record.value}</td>
                  <td>{record.ttl}</td>
                  <td>{record.priority ?? ''}</td>
                  <td>
                    <div className="actions">
                      <button
                        type="button"
                        className="button secondary small-button"
                        onClick={() => setEditing(record.id)}
                        aria-label={`Edit ${record.type} ${record.name}`}
                      >
                        Edit
                      </button>
                      <button
                        type="button"
                        className="button secondary small-button"
                        disabled={action.busy !== null}
                        onClick={() => void remove(record)}
                        aria-label={`Delete ${record.type} ${record.name}`}
                      >
                        Delete
                      </button>
                    </div>
                  </td>
                </tr>
              ),
            )}
          </tbody>
        </table>
      )}
    </section>
  );
}
