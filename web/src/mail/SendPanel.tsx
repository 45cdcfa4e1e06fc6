import { useEffect, useRef, useState, type FormEvent } from 'react';
import { api, HOST_CHANGE_TIMEOUT_MS } from '../api';
import { errorText } from '../components/errors';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { READER_CALL } from './reader-api';
import { FINAL_JOB_STATUSES, type MailboxTemplates, type MailTemplate, type SendJob } from './types';

const JOB_POLL_MS = 2000;
// A send waits for the send worker while it hands another message to the
// relay, so it gets the limit of the calls that wait on the host.
const SEND_CALL = { ...READER_CALL, timeoutMs: HOST_CHANGE_TIMEOUT_MS };

interface SendBody {
  template_id: number;
  revision: number;
  recipient: string;
  variables: Record<string, string>;
  idempotency_key: string;
}

/** Why sending is not possible right now, in the words a user needs. */
function blockers(t: MailboxTemplates): string[] {
  const out: string[] = [];
  if (!t.enabled) out.push('Sending is switched off for this mail domain; an administrator can switch it on in Email Control.');
  if (t.paused) out.push('Sending is paused for this mail domain by an administrator.');
  if (!t.relay_ready) out.push('No verified SMTP relay is configured on this server, so no message can be sent.');
  return out;
}

/**
 * Sends one message from an approved template. Each composed message gets one
 * idempotency key, kept through every retry of it (a lost answer included),
 * so the daemon queues it once; the job's status is followed until it is final.
 */
export function SendPanel({ base, onEnded }: { base: string; onEnded: (err: unknown) => boolean }) {
  const [policy, setPolicy] = useState<MailboxTemplates | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .get<MailboxTemplates>(`${base}/templates`, READER_CALL)
      .then((answer) => live && setPolicy(answer))
      .catch((err) => {
        if (live && !onEnded(err)) setLoadError(errorText(err));
      });
    return () => {
      live = false;
    };
  }, [base, onEnded]);

  return (
    <section className="panel" aria-labelledby="send-heading">
      <h2 id="send-heading">Send from a template</h2>
      <ErrorBanner message={loadError} />
      {policy && (
        <>
          {blockers(policy).map((text) => (
            <div key={text} className="banner banner-warning" role="status">
              {text}
            </div>
          ))}
          {policy.templates.length === 0 ? (
            <p className="muted">No approved templates yet. Templates are written and reviewed in Email Control.</p>
          ) : (
            <Compose base={base} templates={policy.templates} onEnded={onEnded} />
          )}
        </>
      )}
    </section>
  );
}

function Compose({ base, templates, onEnded }: { base: string; templates: MailTemplate[]; onEnded: (err: unknown) => boolean }) {
  const [templateId, setTemplateId] = useState(templates[0].id);
  const [recipient, setRecipient] = useState('');
  const [values, setValues] = useState<Record<string, string>>({});
  const [job, setJob] = useState<SendJob | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The key of the message as it stands; any change makes it another message.
  const key = useRef<string | null>(null);
  const sent = useRef<SendBody | null>(null);

  const template = templates.find((t) => t.id === templateId) ?? templates[0];
  const variables = Object.entries(template.rules ?? {});

  function edit(apply: () => void) {
    apply();
    key.current = null;
    setJob(null);
    setError(null);
  }

  async function post(body: SendBody): Promise<SendJob | null> {
    try {
      const answer = await api.post<SendJob>(`${base}/send`, body, SEND_CALL);
      setError(null);
      setJob(answer);
      return answer;
    } catch (err) {
      if (!onEnded(err)) setError(errorText(err));
      return null;
    }
  }

  async function send(event: FormEvent) {
    event.preventDefault();
    key.current ??= crypto.randomUUID();
    const body: SendBody = {
      template_id: template.id,
      revision: template.revision,
      recipient: recipient.trim(),
      variables: Object.fromEntries(variables.map(([name]) => [name, values[name] ?? ''])),
      idempotency_key: key.current,
    };
    sent.current = body;
    setBusy(true);
    await post(body);
    setBusy(false);
  }

  // Repeating the request with its key answers the job as it now stands:
  // each answer that is not final schedules the next one.
  useEffect(() => {
    if (!job || FINAL_JOB_STATUSES.has(job.status) || !sent.current) return;
    const body = sent.current;
    const timer = window.setTimeout(() => void post(body), JOB_POLL_MS);
    return () => window.clearTimeout(timer);
  }, [job]);

  const finished = job !== null && FINAL_JOB_STATUSES.has(job.status);

  return (
    <form className="form" onSubmit={send} aria-label="Send message">
      <div className="form-grid">
        <label>
          Template
          <select value={template.id} onChange={(e) => edit(() => setTemplateId(Number(e.target.value)))}>
            {templates.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name} (revision {t.revision})
              </option>
            ))}
          </select>
        </label>
        <label>
          Recipient
          <input
            type="email"
            required
            value={recipient}
            onChange={(e) => {
              const next = e.target.value;
              edit(() => setRecipient(next));
            }}
            spellCheck={false}
          />
        </label>
        {variables.map(([name, rule]) => (
          <label key={name}>
            {name}
            <input
              value={values[name] ?? ''}
              maxLength={rule.max_length}
              onChange={(e) => {
                const next = e.target.value;
                edit(() => setValues((old) => ({ ...old, [name]: next })));
              }}
              spellCheck={false}
            />
            <span className="muted small">up to {rule.max_length} bytes</span>
          </label>
        ))}
      </div>
      <p className="muted small">Subject: {template.subject}</p>
      <ErrorBanner message={error} />
      {job && (
        <NoticeBanner>
          Job #{job.id} to {job.recipient}: <strong data-job-status={job.status}>{job.status}</strong>
          {job.detail && ` · ${job.detail}`}
        </NoticeBanner>
      )}
      <div className="form-actions">
        {finished && (
          <button type="button" className="button secondary" onClick={() => edit(() => undefined)}>
            New message
          </button>
        )}
        <button type="submit" className="button" disabled={busy || finished}>
          {error ? 'Send again' : 'Send'}
        </button>
      </div>
    </form>
  );
}
