import { api } from '../api';
import { EmptyState, ErrorBanner } from '../components/ui';
import { Link } from '../router';
import { Loading, formatTime, siteApi, useLoad } from '../websites/common';
import type { Listing, SiteSsl, Website } from '../websites/types';

/** Every website the caller may see with its certificate, each linking to its SSL section. */
export function SslPage() {
  const sites = useLoad(() => api.get<Listing<Website>>('/domains?limit=500'), []);
  return (
    <>
      <div className="page-header">
        <h1>SSL certificates</h1>
        <p className="muted">Certificates of your websites and their renewal.</p>
      </div>
      <section className="panel" aria-labelledby="ssl-sites-heading">
        <h2 id="ssl-sites-heading">Websites</h2>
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
                <th scope="col">Certificate</th>
                <th scope="col">Expires</th>
                <th scope="col">HTTPS</th>
                <th scope="col">Last request</th>
              </tr>
            </thead>
            <tbody>
              {sites.data.items.map((site) => (
                <SslRow key={site.id} site={site} />
              ))}
            </tbody>
          </table>
        )}
      </section>
    </>
  );
}

function SslRow({ site }: { site: Website }) {
  const ssl = useLoad(() => api.get<SiteSsl>(`${siteApi(site.id)}/ssl`), [site.id]);
  const s = ssl.data;
  const cert = s?.certificate;
  return (
    <tr>
      <td>
        <Link href={`/websites/${site.id}/ssl`}>{site.domain}</Link>
      </td>
      {ssl.error ? (
        <td colSpan={4}>{ssl.error}</td>
      ) : !s ? (
        <td colSpan={4} className="muted">
          Loading…
        </td>
      ) : (
        <>
          <td>{cert ? <span className={`badge status-${cert.status}`}>{cert.status}</span> : s.certificate_error || 'none'}</td>
          <td>{cert ? formatTime(cert.expires_at) : '—'}</td>
          <td>{s.https_configured ? 'yes' : 'no'}</td>
          <td>{s.job ? `${s.job.dry_run ? 'dry run' : 'request'} ${s.job.status}` : '—'}</td>
        </>
      )}
    </tr>
  );
}
