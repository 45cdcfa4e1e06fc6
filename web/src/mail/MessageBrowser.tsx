import { useEffect, useState } from 'react';
import { api } from '../api';
import { Pages } from '../components/Pages';
import { errorText } from '../components/errors';
import { EmptyState, ErrorBanner } from '../components/ui';
import { formatBytes, Loading } from '../websites/common';
import { READER_CALL } from './reader-api';
import type { MailMessage, MessagePage } from './types';

const FIRST_FOLDER = 'INBOX';

/**
 * The folders of the mailbox, a page of one folder's newest messages and
 * one message read as text. Everything a message holds comes from strangers
 * and is shown as text only.
 */
export function MessageBrowser({ base, onEnded }: { base: string; onEnded: (err: unknown) => boolean }) {
  const [folder, setFolder] = useState(FIRST_FOLDER);
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<MessagePage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setError(null);
    const query = new URLSearchParams({ folder, offset: String(offset) });
    api
      .get<MessagePage>(`${base}/messages?${query}`, READER_CALL)
      .then((answer) => live && setPage(answer))
      .catch((err) => {
        if (live && !onEnded(err)) setError(errorText(err));
      });
    return () => {
      live = false;
    };
  }, [base, folder, offset, onEnded]);

  const folders = page?.folders ?? [FIRST_FOLDER];
  return (
    <div className="reader">
      <nav className="reader-folders" aria-label="Folders">
        {folders.map((f) => (
          <button
            key={f}
            type="button"
            className="folder-button"
            aria-current={f === folder ? 'page' : undefined}
            onClick={() => {
              setFolder(f);
              setOffset(0);
              setOpen(null);
            }}
          >
            {f}
          </button>
        ))}
      </nav>
      <section className="panel reader-list" aria-label={`Messages in ${folder}`}>
        <ErrorBanner message={error} />
        {!page ? (
          !error && <Loading />
        ) : page.items.length === 0 ? (
          <EmptyState title="No messages">
            <p>{folder} holds no messages.</p>
          </EmptyState>
        ) : (
          <ul className="message-list">
            {page.items.map((m) => (
              <li key={m.id}>
                <button
                  type="button"
                  className={`message-row${m.unread ? ' unread' : ''}`}
                  aria-current={m.id === open ? 'true' : undefined}
                  onClick={() => setOpen(m.id)}
                >
                  <span className="message-from">{m.from || '(no sender)'}</span>
                  <span className="message-subject">{m.subject || '(no subject)'}</span>
                  <span className="muted small">
                    {m.unread && <span className="badge status-queued">unread</span>} {m.date} · {formatBytes(m.size)}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
        {page && <Pages offset={page.offset} limit={page.limit} total={page.total} onOffset={setOffset} />}
      </section>
      {open && <MessageView key={open} base={base} id={open} onEnded={onEnded} />}
    </div>
  );
}

function MessageView({ base, id, onEnded }: { base: string; id: string; onEnded: (err: unknown) => boolean }) {
  const [message, setMessage] = useState<MailMessage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = `${base}/message?${new URLSearchParams({ message_id: id })}`;
  const download = `/api${base}/message?${new URLSearchParams({ message_id: id, download: '1' })}`;

  useEffect(() => {
    let live = true;
    api
      .get<MailMessage>(read, READER_CALL)
      .then((answer) => live && setMessage(answer))
      .catch((err) => {
        if (live && !onEnded(err)) setError(errorText(err));
      });
    return () => {
      live = false;
    };
  }, [read, onEnded]);

  return (
    <article className="panel reader-message" aria-label="Message">
      <ErrorBanner message={error} />
      {!message ? (
        !error && <Loading />
      ) : (
        <>
          <h2>{message.subject || '(no subject)'}</h2>
          <dl className="facts">
            <dt>From</dt>
            <dd>{message.from}</dd>
            <dt>To</dt>
            <dd>{message.to}</dd>
            <dt>Date</dt>
            <dd>{message.date}</dd>
            <dt>Size</dt>
            <dd>{formatBytes(message.size)}</dd>
            {message.attachments && (
              <>
                <dt>Attachments</dt>
                <dd>
                  <ul className="attachments">
                    {message.attachments.map((name, i) => (
                      <li key={i}>{name}</li>
                    ))}
                  </ul>
                </dd>
              </>
            )}
          </dl>
          {message.truncated && (
            <div className="banner banner-warning" role="status">
              Part of this message is not shown. Download the original to see all of it.
            </div>
          )}
          <pre className="message-body">{message.body ?? ''}</pre>
          <a className="button secondary" href={download} download="message.eml">
            Download original
          </a>
        </>
      )}
    </article>
  );
}
