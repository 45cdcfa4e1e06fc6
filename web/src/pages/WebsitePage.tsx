import { EmptyState } from '../components/ui';
import { Link } from '../router';
import { WEBSITE_SECTIONS, type WebsiteSection } from '../routes';

const SECTION_LABELS: Record<WebsiteSection, string> = {
  overview: 'Overview',
  dns: 'DNS',
  email: 'Email',
  files: 'Files',
  rewrite: 'Rewrite rules',
  settings: 'Settings',
  ssl: 'SSL',
  vhost: 'Virtual host',
};

/** One website; its id (or domain) and section come from the address bar. */
export function WebsitePage({ site, section }: { site: string; section: WebsiteSection }) {
  const name = /^\d+$/.test(site) ? `Website #${site}` : site;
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
        <EmptyState title="Nothing here yet">
          <p>The {SECTION_LABELS[section]} tools of this website will appear here.</p>
        </EmptyState>
      </section>
    </>
  );
}
