import { Brand } from '../components/ui';
import { Link } from '../router';

export function NotFoundPage() {
  return (
    <div className="auth-page">
      <main className="auth-card" id="main">
        <Brand />
        <h1>Page not found</h1>
        <p className="muted">The page you asked for does not exist in this panel.</p>
        <Link href="/dashboard" className="button wide">
          Go to the dashboard
        </Link>
      </main>
    </div>
  );
}
