import { EmptyState } from '../components/ui';
import { Link } from '../router';
import type { PageId } from '../routes';
import { SECTIONS } from '../shell/sections';

/** A panel section whose tools are not on this page yet: heading and a neutral note. */
export function SectionPage({ page }: { page: PageId }) {
  const info = SECTIONS[page];
  if (!info) return null;
  return (
    <>
      <div className="page-header">
        <h1>{info.heading}</h1>
        <p className="muted">{info.summary}</p>
      </div>
      {info.related && (
        <nav className="related" aria-label="Related pages">
          {info.related.map((r) => (
            <Link key={r.href} href={r.href} className="button secondary">
              {r.label}
            </Link>
          ))}
        </nav>
      )}
      <EmptyState title="Nothing here yet">
        <p>The tools of this section will appear on this page.</p>
      </EmptyState>
    </>
  );
}
