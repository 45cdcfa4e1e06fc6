import { useState, type FormEvent } from 'react';
import { api } from '../../api';
import { Pages } from '../../components/Pages';
import { useConfirm } from '../../components/Confirm';
import { EmptyState, ErrorBanner, NoticeBanner } from '../../components/ui';
import type { MailboxChange, MailboxList, WebsiteMailbox } from '../../mail/types';
import { Link } from '../../router';
import { ActionOutcome, ActionsHeader, formatBytes, HOST_CHANGE, Loading, siteApi, useAction, useLoad } from '../common';
import type { Website } from '../types';

/** What a create or change sends; an empty password keeps the stored one on a change. */
interface MailboxInput {
  local_part: string;
  display_name: string;
  password: string;
  quota_mb: number;
  active: boolean;
}

/** The website's mailboxes on this server's Postfix and Dovecot: list, create, change, delete. */
export function EmailSection({ website }: { website: Website }) {
  const base = `${siteApi(website.id)}/mailboxes`;
  const [offset, setOffset] = useState(0);
  const list = useLoad(() => api.get<MailboxList>(`${base}?offset=${offset}`), [base, offset]);
  const action = useAction();
  const [editing, setEditing] = useState<number | null>(null);
  const confirm = useConfirm();
  const [warning, setWarning] = useState('');

  if (!list.data) return list.error ? <ErrorBanner message={list.error} /> : <Loading />;
  const page = list.data;
  const busy = action.busy !== null;

  /** Runs one change; the list is loaded again after it, and its warning stays. */
  async function change(label: string, call: () => Promise<MailboxChange>, notice: string): Promise<boolean> {
    const done = await action.run(label, call);
    if (!done) return false;
    setWarning(done.warning);
    setEditing(null);
    action.setNotice(notice);
    await list.reload();
    return true;
  }

  const reloadAfterConflict = async () => {
    action.clear();
    setEditing(null);
    await list.reload();
  };

  return (
    <>
      <NoticeBanner>{page.delivery_notice}</NoticeBanner>
      {!page.ready && (
        <div className="banner banner-warning" role="status">
          The mail services of this server are not answering: mailboxes cannot be created, changed or deleted now.
        </div>
      )}
      <ActionOutcome action={action} onReload={reloadAfterConflict} />
      {warning && (
        <div className="banner banner-warning" role="status">
          {warning}
        </div>
      )}
      <MailboxForm
        label="Create mailbox"
        submitLabel="Create mailbox"
        domain={website.domain}
        busy={busy || !page.ready}
        onSubmit={(input) => {
          const address = `${input.local_part.trim().toLowerCase()}@${website.domain}`;
          return change('Creating the mailbox…', () => api.post<MailboxChange>(base, input, HOST_CHANGE), `Mailbox ${address} created.`);
        }}
      />
      {page.items.length === 0 ? (
        <EmptyState title="No mailboxes">
          <p>This website has no mailboxes yet.</p>
        </EmptyState>
      ) : (
        <table className="table" aria-label="Mailboxes">
          <thead>
            <tr>
              <th scope="col">Address</th>
              <th scope="col">Display name</th>
              <th scope="col">Quota</th>
              <th scope="col">Used</th>
              <th scope="col">Messages</th>
              <th scope="col">Unread</th>
              <th scope="col">State</th>
              <ActionsHeader />
            </tr>
          </thead>
          <tbody>
            {page.items.map((m) =>
              editing === m.id ? (
                <tr key={m.id}>
                  <td colSpan={8}>
                    <MailboxForm
                      label={`Edit mailbox ${m.email}`}
                      submitLabel="Save mailbox"
                      domain={website.domain}
                      initial={m}
                      busy={busy || !page.ready}
                      onCancel={() => setEditing(null)}
                      onSubmit={(input) =>
                        change(
                          'Saving the mailbox…',
                          () => api.put<MailboxChange>(`${base}/${m.id}`, { ...input, revision: m.revision }, HOST_CHANGE),
                          `Mailbox ${m.email} saved.`,
                        )
                      }
                    />
                  </td>
                </tr>
              ) : (
                <MailboxRow
                  key={m.id}
                  mailbox={m}
                  busy={busy || !page.ready}
                  onEdit={() => setEditing(m.id)}
                  onDelete={async () => {
                    const sure = await confirm({
                      title: `Delete mailbox ${m.email}?`,
                      body: <p>The mailbox and every message in it are removed from the server.</p>,
                      action: 'Delete mailbox',
                      typeToConfirm: m.email,
                    });
                    if (!sure) return;
                    await change(
                      'Deleting the mailbox…',
                      () => api.delete<MailboxChange>(`${base}/${m.id}`, { revision: m.revision, confirmation: m.email }, HOST_CHANGE),
                      `Mailbox ${m.email} deleted.`,
                    );
                  }}
                />
              ),
            )}
          </tbody>
        </table>
      )}
      <Pages offset={page.offset} limit={page.limit} total={page.total} onOffset={setOffset} />
    </>
  );
}

function MailboxRow({
  mailbox: m,
  busy,
  onEdit,
  onDelete,
}: {
  mailbox: WebsiteMailbox;
  busy: boolean;
  onEdit: () => void;
  onDelete: () => void;
}) {
  return (
    <tr>
      <td>{m.email}</td>
      <td>{m.display_name}</td>
      <td>{m.quota_mb} MB</td>
      <td>{formatBytes(m.used_bytes)}</td>
      <td>{m.messages}</td>
      <td>{m.unread}</td>
      <td>
        <span className={`badge status-${m.active ? 'active' : 'suspended'}`}>{m.active ? 'active' : 'inactive'}</span>
      </td>
      <td>
        <div className="actions">
          <Link className="button secondary small-button" href={`/mailbox/${m.email}`}>
            Open in reader
          </Link>
          <button type="button" className="button secondary small-button" disabled={busy} onClick={onEdit} aria-label={`Edit ${m.email}`}>
            Edit
          </button>
          <button
            type="button"
            className="button secondary small-button"
            disabled={busy}
            onClick={onDelete}
            aria-label={`Delete ${m.email}`}
          >
            Delete
          </button>
        </div>
      </td>
    </tr>
  );
}

function MailboxForm({
  label,
  submitLabel,
  domain,
  initial,
  busy,
  onSubmit,
  onCancel,
}: {
  label: string;
  submitLabel: string;
  domain: string;
  initial?: WebsiteMailbox;
  busy: boolean;
  onSubmit: (input: MailboxInput) => Promise<boolean>;
  onCancel?: () => void;
}) {
  const [localPart, setLocalPart] = useState(initial ? initial.email.slice(0, initial.email.lastIndexOf('@')) : '');
  const [displayName, setDisplayName] = useState(initial?.display_name ?? '');
  const [password, setPassword] = useState('');
  const [quota, setQuota] = useState(String(initial?.quota_mb ?? 1024));
  const [active, setActive] = useState(initial?.active ?? true);

  async function submit(event: FormEvent) {
    event.preventDefault();
    const done = await onSubmit({
      local_part: localPart,
      display_name: displayName,
      password,
      quota_mb: Number(quota),
      active,
    });
    if (done && !initial) {
      setLocalPart('');
      setDisplayName('');
      setPassword('');
    }
  }

  return (
    <form className="form" onSubmit={submit} aria-label={label}>
      <div className="form-grid">
        <label className="address-field">
          Address
          <span className="address-input">
            <input value={localPart} onChange={(e) => setLocalPart(e.target.value)} required spellCheck={false} autoCapitalize="none" />
            <span className="muted">@{domain}</span>
          </span>
        </label>
        <label>
          Display name
          <input value={displayName} onChange={(e) => setDisplayName(e.target.value)} />
        </label>
        <label>
          Password
          <input
            type="password"
            autoComplete="new-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            required={!initial}
            placeholder={initial ? 'unchanged when empty' : '12 to 72 bytes'}
          />
        </label>
        <label>
          Quota (MB)
          <input type="number" min={1} max={102400} value={quota} onChange={(e) => setQuota(e.target.value)} required />
        </label>
      </div>
      <label className="check">
        <input type="checkbox" checked={active} onChange={(e) => setActive(e.target.checked)} />
        Active
      </label>
      <div className="form-actions">
        {onCancel && (
          <button type="button" className="button secondary" onClick={onCancel}>
            Cancel
          </button>
        )}
        <button type="submit" className="button" disabled={busy}>
          {submitLabel}
        </button>
      </div>
    </form>
  );
}
