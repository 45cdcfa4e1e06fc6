import { EmptyState } from '../components/ui';
import { Link } from '../router';
import { useSessionUser } from '../shell/session';

const SHORTCUTS = [
  { href: '/websites', label: 'Websites & Apps', text: 'Sites, domains and applications' },
  { href: '/email', label: 'Email', text: 'Mail domains and mailboxes' },
  { href: '/databases', label: 'Databases', text: 'Databases and their users' },
  { href: '/dns', label: 'DNS Zones', text: 'Zones and records' },
  { href: '/files', label: 'Files', text: 'Website files' },
  { href: '/settings', label: 'Settings', text: 'Panel and server settings' },
];

export function DashboardPage() {
  const user = useSessionUser();
  return (
    <>
      <div className="page-header">
        <h1>Dashboard</h1>
        <p className="muted">{user ? `Welcome back, ${user.username}.` : 'Welcome back.'}</p>
      </div>
      <section aria-labelledby="shortcuts-heading">
        <h2 id="shortcuts-heading" className="section-title">
          Quick access
        </h2>
        <ul className="tiles">
          {SHORTCUTS.map((s) => (
            <li key={s.href}>
              <Link href={s.href} className="tile">
                <span className="tile-title">{s.label}</span>
                <span className="tile-text">{s.text}</span>
              </Link>
            </li>
          ))}
        </ul>
      </section>
      <EmptyState title="Server overview">
        <p>Server figures, service states and recent activity appear here once monitoring is set up.</p>
      </EmptyState>
    </>
  );
}
