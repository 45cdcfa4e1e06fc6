import { useState } from 'react';
import { Link } from '../router';
import './mail-client.css';

// A preview of the web mail client: sample folders and messages held in this
// file. It reads no mailbox and calls no endpoint; real mail is read from a
// website's Emails tab.
interface SampleMessage {
  id: number;
  folder: string;
  from: string;
  subject: string;
  received: string;
  unread: boolean;
  body: string;
}

const FOLDERS = ['Inbox', 'Sent', 'Drafts', 'Archive', 'Trash'];

const MESSAGES: SampleMessage[] = [
  {
    id: 1,
    folder: 'Inbox',
    from: 'Harbour Logistics <dispatch@harbour.example>',
    subject: 'Your delivery arrives on Friday',
    received: '09:42',
    unread: true,
    body: 'Hello,\n\nthe three boxes you ordered leave the warehouse today and arrive on Friday between 10:00 and 14:00.\n\nKind regards,\nHarbour Logistics',
  },
  {
    id: 2,
    folder: 'Inbox',
    from: 'Mina Okafor <mina@studio.example>',
    subject: 'New homepage draft',
    received: 'Yesterday',
    unread: true,
    body: 'Hi,\n\nthe new homepage draft is on the staging site. Could you look at the menu before Thursday?\n\nMina',
  },
  {
    id: 3,
    folder: 'Inbox',
    from: 'Billing <billing@registrar.example>',
    subject: 'Domain renewal reminder',
    received: 'Mon',
    unread: false,
    body: 'Your domain renews in 30 days. No action is needed when automatic renewal is on.',
  },
  {
    id: 4,
    folder: 'Sent',
    from: 'me',
    subject: 'Re: New homepage draft',
    received: 'Yesterday',
    unread: false,
    body: 'Thanks Mina, I will look at it tomorrow morning.',
  },
];

export function MailClientPage() {
  const [folder, setFolder] = useState('Inbox');
  const [openId, setOpenId] = useState<number | null>(1);
  const shown = MESSAGES.filter((m) => m.folder === folder);
  const open = shown.find((m) => m.id === openId) ?? null;

  return (
    <>
      <div className="page-header">
        <h1>Mail Client</h1>
        <p className="muted">A preview of the web mail client.</p>
      </div>
      <div className="banner banner-notice" role="note">
        This is a mock-up with sample messages: it is not connected to any mailbox. Read and manage real mailboxes from a website's{' '}
        <Link href="/websites">Emails tab</Link>.
      </div>
      <div className="mail-client" aria-label="Mail client preview">
        <nav className="mail-folders" aria-label="Folders">
          <button type="button" className="button mail-compose" disabled title="Sending is not part of the preview">
            Compose
          </button>
          <ul>
            {FOLDERS.map((f) => {
              const unread = MESSAGES.filter((m) => m.folder === f && m.unread).length;
              return (
                <li key={f}>
                  <button
                    type="button"
                    className="link-button"
                    aria-current={f === folder ? 'true' : undefined}
                    onClick={() => {
                      setFolder(f);
                      setOpenId(null);
                    }}
                  >
                    {f}
                    {unread > 0 && <span className="badge">{unread}</span>}
                  </button>
                </li>
              );
            })}
          </ul>
        </nav>
        <section className="mail-list" aria-label={`Messages in ${folder}`}>
          {shown.length === 0 ? (
            <p className="muted small">No messages in {folder}.</p>
          ) : (
            <ul>
              {shown.map((m) => (
                <li key={m.id}>
                  <button
                    type="button"
                    className={`mail-item${m.unread ? ' unread' : ''}`}
                    aria-current={m.id === openId ? 'true' : undefined}
                    onClick={() => setOpenId(m.id)}
                  >
                    <span className="mail-from">{m.from.replace(/ <.*>$/, '')}</span>
                    <span className="mail-time muted small">{m.received}</span>
                    <span className="mail-subject">{m.subject}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
        <article className="mail-reading" aria-label="Message">
          {open ? (
            <>
              <h2>{open.subject}</h2>
              <p className="muted small">
                From {open.from} · {open.received}
              </p>
              <pre className="mail-body">{open.body}</pre>
              <div className="actions">
                <button type="button" className="button secondary" disabled>
                  Reply
                </button>
                <button type="button" className="button secondary" disabled>
                  Forward
                </button>
              </div>
            </>
          ) : (
            <p className="muted">Choose a message to read it.</p>
          )}
        </article>
      </div>
    </>
  );
}
