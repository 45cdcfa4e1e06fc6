import { api } from '../api';
import { Link } from '../router';
import { formatTime, siteApi, useLoad } from '../websites/common';
import type { SiteSsl, Website } from '../websites/types';
import { VisibleWebsites } from '../websites/VisibleWebsites';

/** Every website the caller may see with its certificate, each linking to its SSL section. */
export function SslPage() {
  return (
    <VisibleWebsites
      title="SSL certificates"
      summary="Certificates of your websites and their renewal."
      columns={
        <>
          <th scope="col">Website</th>
          <th scope="col">Certificate</th>
          <th scope="col">Expires</th>
          <th scope="col">HTTPS</th>
          <th scope="col">Last request</th>
        </>
      }
      row={(site) => <SslRow key={site.id} site={site} />}
    />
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
