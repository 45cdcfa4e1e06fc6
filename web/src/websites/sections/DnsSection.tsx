import { useState, type FormEvent } from 'react';
import { api } from '../../api';
import { useConfirm } from '../../components/Confirm';
import { EmptyState, ErrorBanner } from '../../components/ui';
import { ActionOutcome, HOST_CHANGE, Loading, siteApi, useAction, useLoad } from '../common';
import type { DnsChange, SiteDns, SiteDnsRecord, Website } from '../types';
import { RecordForm, RecordsHead, type RecordInput } from './RecordForm';

/** The website's zone in the server's DNS: what it holds, its delegation, and its changes. */
export function DnsSection({ website }: { website: Website }) {
  const base = `${siteApi(website.id)}/dns`;
  const view = useLoad(() => api.get<SiteDns>(base), [base]);
  const action = useAction();
  const [editing, setEditing] = useState<number | null>(null);
  const [warning, setWarning] = useState('');
  const confirm = useConfirm();

  if (!view.data) return view.error ? <ErrorBanner message={view.error} /> : <Loading />;
  const dns = view.data;
  const revision = dns.zone?.serial ?? '';

  /** Runs one change; the answer's warning stays on the page after the reload. */
  async function change(label: string, call: () => Promise<DnsChange>): Promise<boolean> {
    const done = await action.run(label, call);
    if (!done) return false;
    setWarning(done.warning);
    setEditing(null);
    await view.reload();
    return true;
  }

  const reloadAfterConflict = async () => {
    action.clear();
    setEditing(null);
    await view.reload();
  };

  const recordBody = (r: RecordInput) => ({ ...r, revision });

  return (
    <>
      {dns.warning && <div className="banner banner-warning" role="status">{dns.warning}</div>}
      <ActionOutcome action={action} onReload={reloadAfterConflict} />
      {warning && <div className="banner banner-warning" role="status">{warning}</div>}
      <Delegation dns={dns} />
      {dns.zone ? (
        <>
          <h3>
            Zone {dns.zone.domain} <span className="muted small">serial {dns.zone.serial}</span>
          </h3>
          <RecordForm
            label="Add record"
            submitLabel="Add record"
            busy={action.busy !== null}
            onSubmit={(r) => change('Adding the record…', () => api.post<DnsChange>(`${base}/records`, recordBody(r), HOST_CHANGE))}
          />
          <table className="table" aria-label="DNS records">
            <RecordsHead />
            <tbody>
              {dns.records.map((record) =>
                editing === record.id ? (
                  <tr key={record.id}>
                    <td colSpan={6}>
                      <RecordForm
                        label={`Edit record ${record.name} ${record.type}`}
                        initial={record}
                        submitLabel="Save record"
                        busy={action.busy !== null}
                        onCancel={() => setEditing(null)}
                        onSubmit={(r) =>
                          change('Saving the record…', () =>
                            api.put<DnsChange>(`${base}/records/${record.id}`, recordBody(r), HOST_CHANGE),
                          )
                        }
                      />
                    </td>
                  </tr>
                ) : (
                  <RecordRow
                    key={record.id}
                    record={record}
                    busy={action.busy !== null}
                    onEdit={() => setEditing(record.id)}
                    onDelete={async () => {
                      const sure = await confirm({
                        title: `Delete the ${record.type} record ${record.name}?`,
                        body: <p>{record.value}</p>,
                        action: 'Delete record',
                      });
                      if (!sure) return;
                      await change('Deleting the record…', () =>
                        api.delete<DnsChange>(`${base}/records/${record.id}`, { revision }, HOST_CHANGE),
                      );
                    }}
                  />
                ),
              )}
            </tbody>
          </table>
          <h3>Delete zone</h3>
          <button
            type="button"
            className="button danger"
            disabled={action.busy !== null}
            onClick={async () => {
              const sure = await confirm({
                title: `Delete the zone of ${website.domain}?`,
                body: <p>Every record of the zone is removed from the server's DNS. The website itself stays.</p>,
                action: 'Delete zone',
                typeToConfirm: website.domain,
              });
              if (sure) await change('Deleting the zone…', () => api.delete<DnsChange>(base, { revision, confirmation: website.domain }, HOST_CHANGE));
            }}
          >
            Delete zone
          </button>
        </>
      ) : (
        <CreateZone
          dns={dns}
          busy={action.busy !== null}
          onCreate={(setup) => change('Creating the zone…', () => api.post<DnsChange>(base, setup, HOST_CHANGE))}
        />
      )}
      <p className="muted small">{dns.mail_notice}</p>
    </>
  );
}

function RecordRow({
  record,
  busy,
  onEdit,
  onDelete,
}: {
  record: SiteDnsRecord;
  busy: boolean;
  onEdit: () => void;
  onDelete: () => void;
}) {
  // SOA is the server's own; other read-only types may be replaced or deleted.
  const soa = record.type === 'SOA';
  return (
    <tr>
      <td>{record.type}</td>
      <td>{record.name}</td>
      <td style={{ wordBreak: 'break-all' }}>{record.value}</td>
      <td>{record.ttl}</td>
      <td>{record.type === 'MX' ? record.priority : ''}</td>
      <td>
        {!soa && (
          <div className="actions">
            {!record.read_only && (
              <button type="button" className="button secondary small-button" disabled={busy} onClick={onEdit} aria-label={`Edit ${record.type} ${record.name}`}>
                Edit
              </button>
            )}
            <button type="button" className="button secondary small-button" disabled={busy} onClick={onDelete} aria-label={`Delete ${record.type} ${record.name}`}>
              Delete
            </button>
          </div>
        )}
      </td>
    </tr>
  );
}

function Delegation({ dns }: { dns: SiteDns }) {
  return (
    <dl className="facts" style={{ marginBottom: 14 }}>
      <dt>Provider</dt>
      <dd>{dns.provider}</dd>
      <dt>Server addresses</dt>
      <dd>{dns.server_addresses.length ? dns.server_addresses.join(', ') : 'none public'}</dd>
      <dt>Public delegation</dt>
      <dd>
        {dns.public_nameservers.length
          ? `${dns.delegation_zone}: ${dns.public_nameservers.join(', ')}`
          : 'no nameservers found for this domain'}
      </dd>
      <dt>Default nameservers</dt>
      <dd>{dns.default_nameservers.length ? dns.default_nameservers.join(', ') : 'none set'}</dd>
    </dl>
  );
}

function CreateZone({
  dns,
  busy,
  onCreate,
}: {
  dns: SiteDns;
  busy: boolean;
  onCreate: (setup: { nameservers: string[]; address: string; defaults: boolean; local_mail: boolean }) => Promise<boolean>;
}) {
  const [nameservers, setNameservers] = useState(dns.default_nameservers.join('\n'));
  const [address, setAddress] = useState('');
  const [defaults, setDefaults] = useState(true);
  const [localMail, setLocalMail] = useState(false);

  function submit(event: FormEvent) {
    event.preventDefault();
    void onCreate({
      nameservers: nameservers.split(/[\s,]+/).filter((n) => n !== ''),
      address: address.trim(),
      defaults,
      local_mail: localMail,
    });
  }

  return (
    <>
      <EmptyState title="No DNS zone">
        <p>This website has no zone on this server yet.</p>
      </EmptyState>
      <form className="form" onSubmit={submit} aria-label="Create zone">
        <div className="form-grid">
          <label>
            Nameservers (one per line)
            <textarea rows={3} value={nameservers} onChange={(e) => setNameservers(e.target.value)} spellCheck={false} />
          </label>
          <label>
            Public IPv4 address
            <input value={address} onChange={(e) => setAddress(e.target.value)} placeholder="203.0.113.10" spellCheck={false} />
          </label>
        </div>
        <label className="check">
          <input type="checkbox" checked={defaults} onChange={(e) => setDefaults(e.target.checked)} />
          Add the web records (the address at the apex, www)
        </label>
        <label className="check">
          <input type="checkbox" checked={localMail} onChange={(e) => setLocalMail(e.target.checked)} />
          Add records for local mail
        </label>
        <div className="form-actions">
          <button type="submit" className="button" disabled={busy}>
            Create zone
          </button>
        </div>
      </form>
    </>
  );
}
