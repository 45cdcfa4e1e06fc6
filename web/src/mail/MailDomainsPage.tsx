import { useState } from 'react';
import { api } from '../api';
import { AdminOnly } from '../components/AdminOnly';
import { SimpleTable } from '../components/SimpleTable';
import { EmptyState, ErrorBanner } from '../components/ui';
import { SECTIONS } from '../shell/sections';
import { formatTime, Loading, useLoad } from '../websites/common';
import type { Listing } from '../websites/types';
import type { MailAliasRecord, MailboxRecord, MailDomainRecord } from './types';
import './mail.css';

const PAGE = 50;

/** The mail store as it stands, for administrators: every mail domain, and one domain's mailboxes and aliases. */
export function MailDomainsPage() {
  const info = SECTIONS.email!;
  return (
    <>
      <div className="page-header">
        <h1>{info.heading}</h1>
        <p className="muted">{info.summary}</p>
      </div>
      <AdminOnly>
        <MailDomains />
      </AdminOnly>
    </>
  );
}

function MailDomains() {
  const [offset, setOffset] = useState(0);
  const [chosen, setChosen] = useState<MailDomainRecord | null>(null);
  const domains = useLoad(() => api.get<Listing<MailDomainRecord>>(`/mail/domains?limit=${PAGE}&offset=${offset}`), [offset]);

  return (
    <>
      <p className="muted">
        Read-only. Mailboxes are created, changed and deleted in the Email section of each website.
      </p>
      <section className="panel" aria-labelledby="mail-domains-heading">
        <h2 id="mail-domains-heading">Mail domains</h2>
        {domains.error && <ErrorBanner message={domains.error} />}
        {!domains.data ? (
          !domains.error && <Loading />
        ) : domains.data.items.length === 0 && offset === 0 ? (
          <EmptyState title="No mail domains">
            <p>A mail domain appears with the first mailbox of a website.</p>
          </EmptyState>
        ) : (
          <>
            <SimpleTable
              label="Mail domains"
              columns={['Domain', 'Owner (user id)', 'Created']}
              rows={domains.data.items.map((d) => ({
                key: d.id,
                cells: [
                  <button type="button" className="button secondary small-button" aria-pressed={chosen?.id === d.id} onClick={() => setChosen(d)}>
                    {d.domain}
                  </button>,
                  d.user_id,
                  formatTime(d.created_at),
                ],
              }))}
            />
            {/* `total` counts this page only: a full page may have a next one. */}
            <nav className="actions pages" aria-label="Pages">
              <button type="button" className="button secondary small-button" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
                Previous
              </button>
              <button
                type="button"
                className="button secondary small-button"
                disabled={domains.data.total < PAGE}
                onClick={() => setOffset(offset + PAGE)}
              >
                Next
              </button>
            </nav>
          </>
        )}
      </section>
      {chosen && <DomainRecords key={chosen.id} domain={chosen} />}
    </>
  );
}

function DomainRecords({ domain }: { domain: MailDomainRecord }) {
  const base = `/mail/domains/${domain.id}`;
  const mailboxes = useLoad(() => api.get<Listing<MailboxRecord>>(`${base}/mailboxes`), [base]);
  const aliases = useLoad(() => api.get<Listing<MailAliasRecord>>(`${base}/aliases`), [base]);
  return (
    <section className="panel" aria-labelledby="mail-domain-heading">
      <h2 id="mail-domain-heading">{domain.domain}</h2>
      <h3>Mailboxes</h3>
      {mailboxes.error && <ErrorBanner message={mailboxes.error} />}
      {mailboxes.data ? (
        <SimpleTable
          label="Mailboxes"
          columns={['Address', 'Quota', 'Created']}
          rows={[...mailboxes.data.items]
            .sort((a, b) => a.email.localeCompare(b.email))
            .map((m) => ({ key: m.id, cells: [m.email, `${m.quota_mb} MB`, formatTime(m.created_at)] }))}
        />
      ) : (
        !mailboxes.error && <Loading />
      )}
      <h3>Aliases</h3>
      {aliases.error && <ErrorBanner message={aliases.error} />}
      {aliases.data ? (
        aliases.data.items.length === 0 ? (
          <p className="muted">No aliases.</p>
        ) : (
          <SimpleTable
            label="Aliases"
            columns={['Source', 'Destination', 'Created']}
            rows={aliases.data.items.map((a) => ({ key: a.id, cells: [a.source, a.destination, formatTime(a.created_at)] }))}
          />
        )
      ) : (
        !aliases.error && <Loading />
      )}
    </section>
  );
}
