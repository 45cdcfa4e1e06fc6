import tree from './page-tree.json';

export type PageId = (typeof tree.pages)[number]['page'] | 'not-found';

export const DEFAULT_TITLE: string = tree.defaultTitle;

export const WEBSITE_SECTIONS = [
  'overview',
  'dns',
  'email',
  'files',
  'rewrite',
  'settings',
  'ssl',
  'vhost',
] as const;
export type WebsiteSection = (typeof WEBSITE_SECTIONS)[number];

export interface Route {
  page: PageId;
  title: string;
  /** The normalised path the route was matched on. */
  path: string;
  /** Website id or domain of `/websites/<site>/...`. */
  site?: string;
  section?: WebsiteSection;
  /** Mailbox number or address of `/mailbox/<mailbox>`. */
  mailbox?: string;
}

const byFolder = new Map<string, { page: PageId; title: string }>(
  tree.pages.map((p) => [p.folder, { page: p.page, title: 'title' in p && p.title ? p.title : DEFAULT_TITLE }]),
);

// The daemon serves the same placeholder page for every website and mailbox,
// so the real website or mailbox comes from the address bar. These patterns
// follow the daemon's own mapping, so a page never claims a path that the
// daemon would answer with the root page.
const SITE_SEGMENT = /^[a-zA-Z0-9][a-zA-Z0-9.-]*$/;
const MAILBOX_SEGMENT = /^(?:[1-9][0-9]*|placeholder|[a-zA-Z0-9._-]+@[a-zA-Z0-9.-]+)$/;

/** Path without trailing slashes or a trailing index.html, "/" for the root. */
export function normalisePath(pathname: string): string {
  let p = pathname.replace(/\/index\.html$/, '/');
  p = p.replace(/\/+$/, '');
  return p === '' ? '/' : p;
}

function safeDecode(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

export function matchRoute(pathname: string): Route {
  const path = normalisePath(pathname);
  const segments = path === '/' ? [] : path.slice(1).split('/').map(safeDecode);

  if (segments[0] === 'websites' && segments.length >= 2 && segments.length <= 3 && SITE_SEGMENT.test(segments[1])) {
    const section = (segments[2] ?? 'overview') as WebsiteSection;
    if (WEBSITE_SECTIONS.includes(section)) {
      return { page: 'website', title: DEFAULT_TITLE, path, site: segments[1], section };
    }
  }
  if (segments[0] === 'mailbox' && segments.length === 2 && MAILBOX_SEGMENT.test(segments[1])) {
    return { page: 'mailbox', title: byFolder.get('mailbox/placeholder')!.title, path, mailbox: segments[1] };
  }
  const known = byFolder.get(segments.join('/'));
  if (known) return { ...known, path };
  return { page: 'not-found', title: DEFAULT_TITLE, path };
}
