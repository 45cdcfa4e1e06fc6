import type { PageId } from '../routes';

export interface SectionInfo {
  heading: string;
  summary: string;
  /** Pages that live below this one and are reached from it. */
  related?: { href: string; label: string }[];
}

// What each section of the panel is for, shown as its heading and as the
// neutral note while its tools are not on the page.
export const SECTIONS: Partial<Record<PageId, SectionInfo>> = {
  websites: { heading: 'Websites & Apps', summary: 'Create and manage the websites and applications hosted on this server.' },
  email: { heading: 'Email', summary: 'Mail domains, mailboxes and aliases of your websites.' },
  'email-control': { heading: 'Email Control', summary: 'The reviewed send queue, templates and delivery settings.' },
  emailclient: { heading: 'Mail Client', summary: 'A preview of the web mail client.' },
  dns: { heading: 'DNS Zones', summary: 'The DNS zones and records this server answers for.' },
  files: { heading: 'Files', summary: 'Browse, upload and edit the files of your websites.' },
  databases: { heading: 'Databases', summary: 'MariaDB and PostgreSQL databases, their users and access.' },
  dbclient: {
    heading: 'Database editor',
    summary: 'Run SQL against a database and keep saved queries.',
    related: [{ href: '/dbclient/tables', label: 'Table list' }],
  },
  'dbclient-tables': {
    heading: 'Table list',
    summary: 'The tables of the selected database.',
    related: [{ href: '/dbclient/tables/edit', label: 'Table editor' }],
  },
  'dbclient-table-edit': { heading: 'Table editor', summary: 'Browse and edit the rows of one table.' },
  'db-maintenance': { heading: 'Database maintenance', summary: 'Check, optimise and repair databases.' },
  backups: { heading: 'Database backups', summary: 'Create and download database backups.' },
  restore: { heading: 'Database restore', summary: 'Restore a database from a backup or import a dump.' },
  php: { heading: 'PHP', summary: 'The PHP runtimes installed on this server.' },
  ssl: { heading: 'SSL certificates', summary: 'Certificates of your websites and their renewal.' },
  services: { heading: 'Services', summary: 'The state of the host services behind the panel.' },
  features: { heading: 'Features', summary: 'Add, repair or remove server components after set-up.' },
  users: { heading: 'User Management', summary: 'Panel accounts and their roles.' },
  settings: {
    heading: 'System Settings',
    summary: 'Settings of the panel and of this server.',
    related: [{ href: '/settings/themes/advanced', label: 'Advanced theme settings' }],
  },
  'settings-themes-advanced': { heading: 'Advanced theme settings', summary: 'Fine-tune the look of the panel.' },
};

export interface NavGroup {
  label: string;
  /** `adminOnly`: pages that show a plain user nothing but "Administrators only". */
  items: { href: string; label: string; page: PageId; adminOnly?: true }[];
}

export const NAVIGATION: NavGroup[] = [
  { label: 'Overview', items: [{ href: '/dashboard', label: 'Dashboard', page: 'dashboard' }] },
  {
    label: 'Hosting',
    items: [
      { href: '/websites', label: 'Websites & Apps', page: 'websites' },
      { href: '/dns', label: 'DNS Zones', page: 'dns', adminOnly: true },
      { href: '/files', label: 'Files', page: 'files', adminOnly: true },
      { href: '/ssl', label: 'SSL', page: 'ssl' },
      { href: '/php', label: 'PHP', page: 'php' },
    ],
  },
  {
    label: 'Mail',
    items: [
      { href: '/email', label: 'Email', page: 'email', adminOnly: true },
      { href: '/email-control', label: 'Email Control', page: 'email-control' },
      { href: '/emailclient', label: 'Mail Client', page: 'emailclient' },
    ],
  },
  {
    label: 'Databases',
    items: [
      { href: '/databases', label: 'Databases', page: 'databases' },
      { href: '/dbclient', label: 'Database editor', page: 'dbclient' },
      { href: '/db-maintenance', label: 'Maintenance', page: 'db-maintenance' },
      { href: '/backups', label: 'Backups', page: 'backups' },
      { href: '/restore', label: 'Restore', page: 'restore' },
    ],
  },
  {
    label: 'Server',
    items: [
      { href: '/services', label: 'Services', page: 'services' },
      { href: '/features', label: 'Features', page: 'features', adminOnly: true },
      { href: '/users', label: 'Users', page: 'users', adminOnly: true },
      { href: '/settings', label: 'Settings', page: 'settings', adminOnly: true },
      { href: '/installer', label: 'Installer', page: 'installer' },
    ],
  },
];

/** The navigation a user sees: a plain user only what it may open; while the role is unknown, no administrator entry. */
export function navigationFor(role: string | null): NavGroup[] {
  if (role === 'admin') return NAVIGATION;
  return NAVIGATION.map((group) => ({ ...group, items: group.items.filter((item) => !item.adminOnly) })).filter(
    (group) => group.items.length > 0,
  );
}

/** The navigation entry a page belongs to (sub-pages light up their parent). */
export function navOwner(page: PageId): PageId {
  switch (page) {
    case 'website':
      return 'websites';
    case 'mailbox':
      return 'email';
    case 'dbclient-tables':
    case 'dbclient-table-edit':
      return 'dbclient';
    case 'settings-themes-advanced':
      return 'settings';
    default:
      return page;
  }
}
