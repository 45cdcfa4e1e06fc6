import { useState } from 'react';
import { api } from '../api';
import { SimpleTable } from '../components/SimpleTable';
import { EmptyState, ErrorBanner } from '../components/ui';
import { navigate } from '../router';
import { SECTIONS } from '../shell/sections';
import { ActionOutcome, formatBytes, HOST_CHANGE, Loading, useAction, useLoad } from '../websites/common';
import type { Listing, Website } from '../websites/types';
import { TemplateEditor, type TemplateDraft } from './TemplateEditor';
import type { ControlDashboard, MailTemplate, OutboxRow } from './types';
import './mail.css';

/** The website in the address bar (`?site=`), or none. */
function siteFromAddress(): string {
  return new URLSearchParams(window.location.search).get('site') ?? '';
}

export function unixTime(seconds: number): string {
  return seconds > 0 ? new Date(seconds * 1000).toLocaleString() : '—';
}

/**
 * The reviewed send queue of one website's mail domain: its switches, its
 * templates and their review, its jobs, events and mailbox figures, and the
 * send worker's health.
 */
export function EmailControlPage() {
  const info = SECTIONS['email-control']!;
  const [site, setSite] = useState(siteFromAddress);
  const sites = useLoad(() => api.get<Listing<Website>>('/domains?limit=500'), []);

  function choose(next: string) {
    setSite(next);
    navigate(next ? `/email-control?site=${encodeURIComponent(next)}` : '/email-control', { replace: true });
  }

  return (
    <>
      <div className="page-header">
        <h1>{info.heading}</h1>
        <p className="muted">{info.summary}</p>
      </div>
      <form className="inline-form" aria-label="Website" onSubmit={(e) => e.preventDefault()}>
        <label>
          Website
          <select value={site} onChange={(e) => choose(e.target.value)}>
            <option value="">Choose a website…</option>
            {sites.data?.items.map((w) => (
              <option key={w.id} value={w.domain}>
                {w.domain}
              </option>
            ))}
            {site && !sites.data?.items.some((w) => w.domain === site) && <option value={site}>{site}</option>}
          </select>
        </label>
      </form>
      <ErrorBanner message={sites.error} />
      {site ? (
        <Dashboard key={site} site={site} />
      ) : (
        <EmptyState title="No website chosen">
          <p>Choose one of your websites to see its email control.</p>
        </EmptyState>
      )}
    </>
  );
}

function Dashboard({ site }: { site: string }) {
  const base = `/mail-control/${encodeURIComponent(site)}`;
  const view = useLoad(() => api.get<ControlDashboard>(`${base}/`), [base]);
  const action = useAction();
  const [editing, setEditing] = useState<MailTemplate | 'new' | null>(null);

  if (!view.data) return view.error ? <ErrorBanner message={view.error} /> : <Loading />;
  const d = view.data;
  const busy = action.busy !== null;

  async function change(label: string, call: () => Promise<unknown>, notice: string): Promise<boolean> {
    const done = await action.run(label, async () => {
      await call();
      return true;
    });
    if (!done) return false;
    action.setNotice(notice);
    await view.reload();
    return true;
  }

  const reloadAfterConflict = async () => {
    action.clear();
    setEditing(null);
    await view.reload();
  };

  async function saveTemplate(draft: TemplateDraft): Promise<boolean> {
    const saved = await change('Saving the template…', () => api.post<MailTemplate>(`${base}/templates`, draft, HOST_CHANGE), `Template ${draft.name} saved as a draft.`);
    if (saved) setEditing(null);
    return saved;
  }

  return (
    <>
      <ActionOutcome action={action} onReload={reloadAfterConflict} />
      <section className="panel" aria-labelledby="control-switches-heading">
        <h2 id="control-switches-heading">Sending</h2>
        <Switches
          dashboard={d}
          busy={busy}
          onChange={(enabled, paused) =>
            change('Saving the sending switches…', () => api.post(`${base}/settings`, { enabled, paused }, HOST_CHANGE), 'Sending switches saved.')
          }
        />
        <dl className="facts">
          <dt>SMTP relay</dt>
          <dd>{d.relay_ready ? 'ready' : 'not configured: nothing can be sent'}</dd>
          <dt>Send worker</dt>
          <dd>
            <span className={`badge status-${d.watcher.healthy ? 'active' : 'error'}`}>{d.watcher.healthy ? 'healthy' : 'not healthy'}</span>{' '}
            last heartbeat {unixTime(d.watcher.heartbeat)}
            {d.watcher.detail && ` · ${d.watcher.detail}`}
          </dd>
          <dt>Jobs</dt>
          <dd>
            {Object.keys(d.counts).length === 0
              ? 'none'
              : Object.entries(d.counts)
                  .map(([status, n]) => `${status}: ${n}`)
                  .join(', ')}
          </dd>
        </dl>
      </section>

      <section className="panel" aria-labelledby="control-templates-heading">
        <h2 id="control-templates-heading">Templates</h2>
        <Templates
          templates={d.templates}
          admin={d.admin}
          busy={busy}
          onEdit={setEditing}
          onReview={(t, reviewAction, note) =>
            change(
              'Saving the review…',
              () => api.post(`${base}/templates/${t.id}/review`, { revision: t.revision, action: reviewAction, note }, HOST_CHANGE),
              `Template ${t.name}: ${reviewAction}.`,
            )
          }
        />
        {editing ? (
          <TemplateEditor
            key={editing === 'new' ? 'new' : `${editing.id}:${editing.revision}`}
            template={editing === 'new' ? null : editing}
            busy={busy}
            onSave={saveTemplate}
            onCancel={() => setEditing(null)}
          />
        ) : (
          <button type="button" className="button secondary" onClick={() => setEditing('new')}>
            New template
          </button>
        )}
      </section>

      <section className="panel" aria-labelledby="control-jobs-heading">
        <h2 id="control-jobs-heading">Jobs</h2>
        <Jobs
          jobs={d.jobs}
          admin={d.admin}
          busy={busy}
          onAction={(job, jobAction) =>
            change(`${jobAction === 'cancel' ? 'Cancelling' : 'Retrying'} job #${job.id}…`, () => api.post(`${base}/jobs/${job.id}`, { action: jobAction }, HOST_CHANGE), `Job #${job.id}: ${jobAction} done.`)
          }
        />
      </section>

      <section className="panel" aria-labelledby="control-mailboxes-heading">
        <h2 id="control-mailboxes-heading">Mailboxes</h2>
        {d.mailboxes.length === 0 ? (
          <p className="muted">No mailboxes.</p>
        ) : (
          <SimpleTable
            label="Mailbox figures"
            columns={['Address', 'Messages', 'Unread', 'Used', 'Updated', 'Detail']}
            rows={d.mailboxes.map((m) => ({
              key: m.email,
              cells: [m.email, m.messages, m.unread, formatBytes(m.used_bytes), unixTime(m.updated_at), m.detail],
            }))}
          />
        )}
      </section>

      <section className="panel" aria-labelledby="control-events-heading">
        <h2 id="control-events-heading">Events</h2>
        {d.events.length === 0 ? (
          <p className="muted">No events yet.</p>
        ) : (
          <SimpleTable
            label="Events"
            columns={['Time', 'Actor', 'Action', 'Target', 'Detail']}
            rows={d.events.map((e) => ({
              key: e.id,
              cells: [unixTime(e.created_at), e.actor === 0 ? 'send worker' : `user ${e.actor}`, e.action, e.target, e.detail],
            }))}
          />
        )}
      </section>
    </>
  );
}

function Switches({
  dashboard: d,
  busy,
  onChange,
}: {
  dashboard: ControlDashboard;
  busy: boolean;
  onChange: (enabled: boolean, paused: boolean) => Promise<boolean>;
}) {
  const state = !d.enabled ? 'switched off' : d.paused ? 'paused' : 'switched on';
  return (
    <div className="actions">
      <span>
        Sending is <strong>{state}</strong>.
      </span>
      {d.admin ? (
        <>
          <button type="button" className="button secondary" disabled={busy} onClick={() => void onChange(!d.enabled, d.paused)}>
            {d.enabled ? 'Switch sending off' : 'Switch sending on'}
          </button>
          <button type="button" className="button secondary" disabled={busy} onClick={() => void onChange(d.enabled, !d.paused)}>
            {d.paused ? 'Resume sending' : 'Pause sending'}
          </button>
        </>
      ) : (
        <span className="muted">Administrators switch sending on, off or into pause.</span>
      )}
    </div>
  );
}

type ReviewAction = 'pending' | 'approved' | 'rejected' | 'revoked';

/** The review actions the caller may take on a template in its status. */
function reviewActions(t: MailTemplate, admin: boolean): { action: ReviewAction; label: string }[] {
  switch (t.status) {
    case 'draft':
    case 'rejected':
    case 'revoked':
      return [{ action: 'pending', label: 'Ask for review' }];
    case 'pending':
      return admin
        ? [
            { action: 'approved', label: 'Approve' },
            { action: 'rejected', label: 'Reject' },
          ]
        : [];
    case 'approved':
      return admin ? [{ action: 'revoked', label: 'Revoke' }] : [];
  }
}

function Templates({
  templates,
  admin,
  busy,
  onEdit,
  onReview,
}: {
  templates: MailTemplate[];
  admin: boolean;
  busy: boolean;
  onEdit: (t: MailTemplate) => void;
  onReview: (t: MailTemplate, action: ReviewAction, note: string) => Promise<boolean>;
}) {
  const [notes, setNotes] = useState<Record<number, string>>({});
  if (templates.length === 0) return <p className="muted">No templates yet.</p>;
  return (
    <SimpleTable
      label="Templates"
      columns={['Name', 'Subject', 'Status', 'Revision', 'Note', '']}
      rows={templates.map((t) => {
        const actions = reviewActions(t, admin);
        return {
          key: t.id,
          cells: [
            t.name,
            t.subject,
            <span className={`badge status-${t.status}`}>{t.status}</span>,
            t.revision,
            t.note,
            <div className="actions">
              <button type="button" className="button secondary small-button" disabled={busy} onClick={() => onEdit(t)} aria-label={`Edit ${t.name}`}>
                Edit
              </button>
              {actions.length > 0 && (
                <input
                  aria-label={`Review note for ${t.name}`}
                  placeholder="Review note"
                  value={notes[t.id] ?? ''}
                  onChange={(e) => setNotes({ ...notes, [t.id]: e.target.value })}
                />
              )}
              {actions.map((a) => (
                <button
                  key={a.action}
                  type="button"
                  className="button secondary small-button"
                  disabled={busy}
                  onClick={() => void onReview(t, a.action, notes[t.id] ?? '')}
                  aria-label={`${a.label} ${t.name}`}
                >
                  {a.label}
                </button>
              ))}
            </div>,
          ],
        };
      })}
    />
  );
}

function Jobs({
  jobs,
  admin,
  busy,
  onAction,
}: {
  jobs: OutboxRow[];
  admin: boolean;
  busy: boolean;
  onAction: (job: OutboxRow, action: 'cancel' | 'retry') => Promise<boolean>;
}) {
  if (jobs.length === 0) return <p className="muted">No jobs yet.</p>;
  return (
    <SimpleTable
      label="Jobs"
      columns={['Job', 'From', 'To', 'Template', 'Status', 'Detail', 'Created', ...(admin ? [''] : [])]}
      rows={jobs.map((j) => ({
        key: j.id,
        cells: [
          `#${j.id}`,
          j.sender,
          j.recipient,
          `#${j.template_id}`,
          <span className={`badge status-${j.status}`}>{j.status}</span>,
          j.detail,
          unixTime(j.created_at),
          ...(admin
            ? [
                <div className="actions">
                  {['queued', 'failed', 'blocked'].includes(j.status) && (
                    <button type="button" className="button secondary small-button" disabled={busy} onClick={() => void onAction(j, 'cancel')} aria-label={`Cancel job ${j.id}`}>
                      Cancel
                    </button>
                  )}
                  {j.status === 'failed' && (
                    <button type="button" className="button secondary small-button" disabled={busy} onClick={() => void onAction(j, 'retry')} aria-label={`Retry job ${j.id}`}>
                      Retry
                    </button>
                  )}
                </div>,
              ]
            : []),
        ],
      }))}
    />
  );
}
