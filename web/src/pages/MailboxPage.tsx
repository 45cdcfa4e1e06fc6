import { EmptyState } from '../components/ui';

/** The mail reader of one mailbox, named by number or address in the address bar. */
export function MailboxPage({ mailbox }: { mailbox: string }) {
  const label = mailbox === 'placeholder' ? 'Mailbox' : /^\d+$/.test(mailbox) ? `Mailbox #${mailbox}` : mailbox;
  return (
    <>
      <div className="page-header">
        <h1>Mail Reader</h1>
        <p className="muted">{label}</p>
      </div>
      <EmptyState title="No messages to show">
        <p>The messages of this mailbox will appear here.</p>
      </EmptyState>
    </>
  );
}
