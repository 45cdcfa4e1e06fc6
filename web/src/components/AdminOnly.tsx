import type { ReactNode } from 'react';
import { useSessionUser } from '../shell/session';
import { EmptyState } from './ui';

/** Administrators see the children; everyone else a neutral note, and no request is made. */
export function AdminOnly({ children }: { children: ReactNode }) {
  const user = useSessionUser();
  if (user === null) {
    return (
      <p className="loading" role="status">
        Loading…
      </p>
    );
  }
  if (user.role !== 'admin') {
    return (
      <EmptyState title="Administrators only">
        <p>This page is available to panel administrators.</p>
      </EmptyState>
    );
  }
  return <>{children}</>;
}
