import { api } from '../api';
import { ErrorBanner } from '../components/ui';
import { Link } from '../router';
import { WEBSITE_SECTIONS, type WebsiteSection } from '../routes';
import { Loading, siteApi, useLoad } from '../websites/common';
import { DnsSection } from '../websites/sections/DnsSection';
import { EmailSection } from '../websites/sections/EmailSection';
import { FilesSection } from '../websites/sections/FilesSection';
import { ConfigEditor } from '../websites/sections/ConfigEditor';
import { OverviewSection } from '../websites/sections/OverviewSection';
import { SettingsSection } from '../websites/sections/SettingsSection';
import { SslSection } from '../websites/sections/SslSection';
import type { Website } from '../websites/types';

const SECTION_LABELS: Record<WebsiteSection, string> = {
  overview: 'Overview',
  dns: 'DNS',
  email: 'Emails',
  files: 'Files',
  rewrite: 'Rewrite rules',
  settings: 'Settings',
  ssl: 'SSL',
  vhost: 'Virtual host',
};

/** One website; its id (or domain) and section come from the address bar. */
export function WebsitePage({ site, section }: { site: string; section: WebsiteSection }) {
  const website = useLoad(() => api.get<Website>(siteApi(site)), [site]);
  const name = website.data?.domain ?? (/^\d+$/.test(site) ? `Website #${site}` : site);
  const base = `/websites/${encodeURIComponent(site)}`;
  return (
    <>
      <div className="page-header">
        <p className="breadcrumb">
          <Link href="/websites">Websites &amp; Apps</Link>
        </p>
        <h1>{name}</h1>
      </div>
      <nav className="tabs" aria-label="Website sections">
        {WEBSITE_SECTIONS.map((s) => (
          <Link key={s} href={`${base}/${s}`} aria-current={s === section ? 'page' : undefined}>
            {SECTION_LABELS[s]}
          </Link>
        ))}
      </nav>
      <section className="panel" aria-labelledby="website-section-heading">
        <h2 id="website-section-heading">{SECTION_LABELS[section]}</h2>
        {website.data ? (
          <Section section={section} website={website.data} reload={website.reload} />
        ) : website.error ? (
          <ErrorBanner message={website.error} />
        ) : (
          <Loading />
        )}
      </section>
    </>
  );
}

function Section({ section, website, reload }: { section: WebsiteSection; website: Website; reload: () => Promise<void> }) {
  switch (section) {
    case 'overview':
      return <OverviewSection website={website} reload={reload} />;
    case 'dns':
      return <DnsSection website={website} />;
    case 'rewrite':
      return <ConfigEditor website={website} kind="htaccess" />;
    case 'vhost':
      return <ConfigEditor website={website} kind="vhost" />;
    case 'settings':
      return <SettingsSection website={website} />;
    case 'ssl':
      return <SslSection website={website} />;
    case 'email':
      return <EmailSection website={website} />;
    case 'files':
      return <FilesSection website={website} />;
  }
}
