import { useEffect } from 'react';
import { api } from '../api';
import { rememberedUser } from '../auth/signin';
import { navigate } from '../router';

/** The root only decides where to go: set-up first, then the panel or sign-in. */
export function HomePage() {
  useEffect(() => {
    let live = true;
    api
      .get<{ install_completed?: boolean }>('/settings/install-status')
      .then((status) => status?.install_completed === false)
      .catch(() => false)
      .then((needsSetup) => {
        if (!live) return;
        navigate(needsSetup ? '/installer' : rememberedUser() ? '/dashboard' : '/login', { replace: true });
      });
    return () => {
      live = false;
    };
  }, []);
  return (
    <p className="loading" role="status">
      Loading…
    </p>
  );
}
