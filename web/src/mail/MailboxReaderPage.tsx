import { useCallback, useEffect, useState } from 'react';
import { api } from '../api';
import { errorText } from '../components/errors';
import { ErrorBanner } from '../components/ui';
import { Loading } from '../websites/common';
import { MessageBrowser } from './MessageBrowser';
import { READER_CALL, readerApi, readerLocked } from './reader-api';
import { ReaderLogin } from './ReaderLogin';
import { SendPanel } from './SendPanel';
import type { WebsiteMailbox } from './types';
import './mail.css';

type Reader =
  | { state: 'checking' }
  | { state: 'locked'; notice: string | null }
  | { state: 'open'; mailbox: WebsiteMailbox }
  | { state: 'unavailable'; error: string };

/**
 * The mail reader of one mailbox, named by number or address in the address
 * bar. The panel session alone does not open it: the mailbox's own login does,
 * and every refusal of that session (401) brings the login form back.
 */
export function MailboxReaderPage({ mailbox }: { mailbox: string }) {
  const [reader, setReader] = useState<Reader>({ state: 'checking' });
  const base = readerApi(mailbox);
  const label = /^\d+$/.test(mailbox) ? `Mailbox #${mailbox}` : mailbox;

  useEffect(() => {
    let live = true;
    api
      .get<WebsiteMailbox>(`${base}/session`, READER_CALL)
      .then((m) => live && setReader({ state: 'open', mailbox: m }))
      .catch((err) => {
        if (!live) return;
        setReader(readerLocked(err) ? { state: 'locked', notice: null } : { state: 'unavailable', error: errorText(err) });
      });
    return () => {
      live = false;
    };
  }, [base]);

  /** A call of the open reader was refused with 401: its session is over. */
  const ended = useCallback((err: unknown): boolean => {
    if (!readerLocked(err)) return false;
    setReader({ state: 'locked', notice: errorText(err) });
    return true;
  }, []);

  async function lock() {
    // Logging out only removes this panel session's rows; whatever it
    // answers, the page forgets the mailbox.
    await api.post(`${base}/logout`, undefined, READER_CALL).catch(() => undefined);
    setReader({ state: 'locked', notice: null });
  }

  return (
    <>
      <div className="page-header reader-header">
        <div>
          <h1>Mail Reader</h1>
          <p className="muted">{reader.state === 'open' ? reader.mailbox.email : label}</p>
        </div>
        {reader.state === 'open' && (
          <button type="button" className="button secondary" onClick={() => void lock()}>
            Lock
          </button>
        )}
      </div>
      {reader.state === 'checking' ? (
        <Loading />
      ) : reader.state === 'unavailable' ? (
        <ErrorBanner message={reader.error} />
      ) : reader.state === 'locked' ? (
        <ReaderLogin mailbox={mailbox} notice={reader.notice} onOpened={(m) => setReader({ state: 'open', mailbox: m })} />
      ) : (
        <>
          <MessageBrowser base={base} onEnded={ended} />
          <SendPanel base={base} onEnded={ended} />
        </>
      )}
    </>
  );
}
