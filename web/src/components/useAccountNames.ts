import { useEffect, useState } from 'react';
import { api } from '../api';
import { useSessionUser } from '../shell/session';

interface Account {
  id: number;
  username: string;
}

/**
 * The panel account names by id, for the "User" columns of logs and
 * histories. Administrators read every account; anyone else knows only their
 * own name, and other accounts show as their number.
 */
export function useAccountNames(): (id: number | null | undefined) => string {
  const user = useSessionUser();
  const admin = user?.role === 'admin';
  const [names, setNames] = useState<Map<number, string>>(new Map());
  useEffect(() => {
    if (!admin) return;
    let live = true;
    api
      .get<{ items: Account[] | null }>('/system/users')
      .then((answer) => live && setNames(new Map((answer.items ?? []).map((a) => [a.id, a.username]))))
      // The names are a convenience: without them the numbers stay.
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [admin]);
  return (id) => {
    if (id === null || id === undefined) return '';
    if (user && id === user.id) return user.username;
    return names.get(id) ?? `#${id}`;
  };
}
