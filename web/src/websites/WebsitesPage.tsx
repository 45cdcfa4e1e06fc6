import { useState, type FormEvent } from 'react';
import { api } from '../api';
import { EmptyState, ErrorBanner, NoticeBanner } from '../components/ui';
import { Link } from '../router';
import { HOST_CHANGE, HostProgress, Loading, formatTime, useAction, useIsAdmin, useLoad } from './common';
import { DnsDefaultsHint } from './DnsDefaultsHint';
import type { Listing, SystemOwner, Website } from './types';

const PAGE_SIZE = 25;
const PHP_VERSIONS = ['8.4', '8.3', '8.2'];

/** The websites the caller may see, page by page, and the form that creates one. */
export function WebsitesPage() {
  const [offset, setOffset] = useState(0);
  const list = useLoad(() => api.get<Listing<Website>>(`/domains?limit=${PAGE_SIZE}&offset=${offset}`), [offset]);
  const [created, setCreated] = useState<Website | null>(null);

  return (
    <>
      <div className="page-header">
        <h1>Websites &amp; Apps</h1>
        <p className="muted">Create and manage the websites and applications hosted on this server.</p>
      </div>
      <DnsDefaultsHint key={created?.id ?? 0} />
      <CreateWebsite
        onCreated={(site) => {
          setCreated(site);
          setOffset(0);
          void list.reload();
        }}
      />
      {created && (
        <NoticeBanner>
          Website <Link href={`/websites/${created.id}/overview`}>{created.domain}</Link> created.
          {created.dns_provisioning && (
            <>
              {' '}
              DNS ({created.dns_provisioning.state}): {created.dns_provisioning.message}
            </>
          )}
        </NoticeBanner>
      )}
      <section className="panel" aria-labelledby="websites-heading">
        <h2 id="websites-heading">Websites</h2>
        <ErrorBanner message={list.error} />
        {list.loading && !list.data ? (
          <Loading />
        ) : list.data && list.data.items.length === 0 && offset === 0 ? (
          <EmptyState title="No websites yet">
            <p>Create the first website with the form above.</p>
          </EmptyState>
        ) : (
          list.data && (
            <>
              <table className="table">
                <thead>
                  <tr>
                    <th scope="col">Domain</th>
                    <th scope="col">Status</th>
                    <th scope="col">PHP</th>
                    <th scope="col">Owner</th>
                    <th scope="col">Created</th>
                  </tr>
                </thead>
                <tbody>
                  {list.data.items.map((site) => (
                    <tr key={site.id}>
                      <td>
                        <Link href={`/websites/${site.id}/overview`}>{site.domain}</Link>
                      </td>
                      <td>
                        <span className={`badge status-${site.status}`}>{site.status}</span>
                      </td>
                      <td>{site.php_version}</td>
                      <td>{site.owner_username}</td>
                      <td>{formatTime(site.created_at)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {/* `total` counts only this page, so a full page may have a next one. */}
              <div className="pager">
                {offset > 0 && (
                  <button type="button" className="button secondary" onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>
                    Previous
                  </button>
                )}
                {list.data.total >= PAGE_SIZE && (
                  <button type="button" className="button secondary" onClick={() => setOffset(offset + PAGE_SIZE)}>
                    Next
                  </button>
                )}
              </div>
            </>
          )
        )}
      </section>
    </>
  );
}

function CreateWebsite({ onCreated }: { onCreated: (site: Website) => void }) {
  const admin = useIsAdmin();
  const [domain, setDomain] = useState('');
  const [php, setPhp] = useState('8.4');
  const [owner, setOwner] = useState('');
  const [dns, setDns] = useState(true);
  const [localMail, setLocalMail] = useState(false);
  const action = useAction();
  const owners = useLoad(
    () => (admin ? api.get<Listing<SystemOwner>>('/owners') : Promise.resolve({ items: [], total: 0 })),
    [admin],
  );

  async function submit(event: FormEvent) {
    event.preventDefault();
    const body: Record<string, unknown> = { domain, php_version: php, dns, local_mail: localMail };
    if (admin && owner) body.owner_username = owner;
    const site = await action.run(`Creating ${domain.trim()}…`, () => api.post<Website>('/domains', body, HOST_CHANGE));
    if (site) {
      setDomain('');
      onCreated(site);
    }
  }

  return (
    <section className="panel" aria-labelledby="create-website-heading">
      <h2 id="create-website-heading">New website</h2>
      <form className="form" onSubmit={submit}>
        <ErrorBanner message={action.error} />
        <HostProgress label={action.busy} />
        <div className="form-grid">
          <label>
            Domain
            <input
              required
              value={domain}
              onChange={(e) => setDomain(e.target.value)}
              placeholder="example.com"
              autoComplete="off"
              spellCheck={false}
            />
          </label>
          <label>
            PHP version
            <select value={php} onChange={(e) => setPhp(e.target.value)}>
              {PHP_VERSIONS.map((v) => (
                <option key={v} value={v}>
                  PHP {v}
                </option>
              ))}
            </select>
          </label>
          {admin && (
            <label>
              Hosting account
              <select value={owner} onChange={(e) => setOwner(e.target.value)}>
                <option value="">My own account</option>
                {owners.data?.items.map((o) => (
                  <option key={o.id} value={o.username}>
                    {o.username}
                    {o.panel_username ? ` (${o.panel_username})` : ''}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
        <label className="check">
          <input type="checkbox" checked={dns} onChange={(e) => setDns(e.target.checked)} />
          Create the website's DNS zone
        </label>
        <label className="check">
          <input type="checkbox" checked={localMail} disabled={!dns} onChange={(e) => setLocalMail(e.target.checked)} />
          Add records for local mail
        </label>
        <div className="form-actions">
          <button type="submit" className="button" disabled={action.busy !== null}>
            {action.busy ? 'Creating…' : 'Create website'}
          </button>
        </div>
      </form>
    </section>
  );
}
