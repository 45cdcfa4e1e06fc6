import { useEffect, useState } from 'react';
import { api } from '../api';
import { EmptyState, ErrorBanner } from '../components/ui';
import { Link } from '../router';
import { HOST_CHANGE, HostProgress, Loading, siteApi, useAction, useLoad } from '../websites/common';
import type { Listing, SitePhp, Website } from '../websites/types';

/** Every website the caller may see with its PHP version, to change or restart. */
export function PhpPage() {
  const sites = useLoad(() => api.get<Listing<Website>>('/domains?limit=500'), []);
  return (
    <>
      <div className="page-header">
        <h1>PHP</h1>
        <p className="muted">The PHP runtimes of your websites.</p>
      </div>
      <section className="panel" aria-labelledby="php-sites-heading">
        <h2 id="php-sites-heading">Websites</h2>
        <ErrorBanner message={sites.error} />
        {!sites.data ? (
          !sites.error && <Loading />
        ) : sites.data.items.length === 0 ? (
          <EmptyState title="No websites yet" />
        ) : (
          <table className="table">
            <thead>
              <tr>
                <th scope="col">Website</th>
                <th scope="col">PHP version</th>
                <th scope="col">
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {sites.data.items.map((site) => (
                <PhpRow key={site.id} site={site} />
              ))}
            </tbody>
          </table>
        )}
      </section>
    </>
  );
}

function PhpRow({ site }: { site: Website }) {
  const base = `${siteApi(site.id)}/php`;
  const php = useLoad(() => api.get<SitePhp>(base), [base]);
  const [choice, setChoice] = useState('');
  const action = useAction();
  useEffect(() => {
    if (php.data) setChoice(php.data.php_version);
  }, [php.data]);
  const p = php.data;

  async function change() {
    if (!p) return;
    const done = await action.run(`Switching ${site.domain} to PHP ${choice}…`, () =>
      api.put(base, { php_version: choice, expected_version: p.php_version }, HOST_CHANGE),
    );
    if (done) await php.reload();
  }

  async function restart() {
    const done = await action.run(`Restarting PHP of ${site.domain}…`, () => api.post(`${base}/restart`, undefined, HOST_CHANGE));
    if (done) action.setNotice('restarted');
  }

  return (
    <tr>
      <td>
        <Link href={`/websites/${site.id}/settings`}>{site.domain}</Link>
      </td>
      <td>
        {p ? (
          <select aria-label={`PHP version of ${site.domain}`} value={choice} onChange={(e) => setChoice(e.target.value)}>
            {[...new Set([...p.available, p.php_version])].map((v) => (
              <option key={v} value={v} disabled={!p.available.includes(v)}>
                PHP {v}
                {p.available.includes(v) ? '' : ' (not installed)'}
              </option>
            ))}
          </select>
        ) : (
          php.error ?? <Loading />
        )}
        <ErrorBanner message={action.error} />
        <HostProgress label={action.busy} />
        {action.notice && <span className="muted small"> PHP {action.notice}.</span>}
      </td>
      <td>
        <div className="actions">
          <button type="button" className="button small-button" disabled={!p || choice === p.php_version || action.busy !== null} onClick={change}>
            Change
          </button>
          <button type="button" className="button secondary small-button" disabled={!p || action.busy !== null} onClick={restart}>
            Restart
          </button>
        </div>
      </td>
    </tr>
  );
}
