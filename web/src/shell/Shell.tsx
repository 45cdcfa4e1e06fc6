import { useEffect, useState, type ReactNode } from 'react';
import { api, ApiError } from '../api';
import type { User } from '../api/types';
import { rememberedUser } from '../auth/signin';
import { ConfirmProvider } from '../components/Confirm';
import { Brand, ErrorBanner } from '../components/ui';
import { Link } from '../router';
import type { Route } from '../routes';
import { ThemeToggle } from '../theme';
import { navigationFor, navOwner } from './sections';
import { SessionContext } from './session';
import { UserMenu } from './UserMenu';

/** The signed-in frame around every panel page: header, navigation, content. */
export function Shell({ route, children }: { route: Route; children: ReactNode }) {
  const [user, setUser] = useState<User | null>(rememberedUser);
  const [error, setError] = useState<string | null>(null);
  const [navOpen, setNavOpen] = useState(false);

  useEffect(() => {
    let live = true;
    // Confirms the session and hands out the CSRF token; a 401 leads to /login.
    api
      .get<User>('/auth/me')
      .then((me) => live && setUser(me))
      .catch((err: unknown) => {
        if (live && !(err instanceof ApiError && err.status === 401)) {
          setError(err instanceof Error ? err.message : String(err));
        }
      });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => setNavOpen(false), [route.path]);

  const active = navOwner(route.page);
  return (
    <SessionContext.Provider value={user}>
      <ConfirmProvider>
        <a className="skip-link" href="#main">
          Skip to content
        </a>
        <div className={`shell${navOpen ? ' nav-open' : ''}`}>
          <header className="topbar">
            <button
              type="button"
              className="icon-button nav-toggle"
              aria-label="Navigation"
              aria-expanded={navOpen}
              aria-controls="primary-nav"
              onClick={() => setNavOpen((o) => !o)}
            >
              <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
                <path d="M4 6h16M4 12h16M4 18h16" />
              </svg>
            </button>
            <Link href="/dashboard" className="brand-link">
              <Brand />
            </Link>
            <div className="topbar-actions">
              <ThemeToggle />
              <UserMenu user={user} />
            </div>
          </header>
          <nav id="primary-nav" className="sidebar" aria-label="Sections">
            {navigationFor(user?.role ?? null).map((group) => (
              <div className="nav-group" key={group.label}>
                <div className="nav-group-label">{group.label}</div>
                <ul>
                  {group.items.map((item) => (
                    <li key={item.href}>
                      <Link href={item.href} aria-current={item.page === active ? 'page' : undefined}>
                        {item.label}
                      </Link>
                    </li>
                  ))}
                </ul>
              </div>
            ))}
          </nav>
          <div className="nav-scrim" onClick={() => setNavOpen(false)} aria-hidden="true" />
          <main id="main" className="content" tabIndex={-1}>
            <ErrorBanner message={error} />
            {children}
          </main>
        </div>
      </ConfirmProvider>
    </SessionContext.Provider>
  );
}
