import { useEffect, useState } from 'react';
import { api, ApiError } from '../api';
import type { User } from '../api/types';
import { rememberedUser } from './signin';

/**
 * The signed-in user on a page outside the panel's frame (which signed-out
 * visitors may open too): the stored hint first, then the daemon's word.
 */
export function useSignedInUser(): User | null {
  const [user, setUser] = useState<User | null>(rememberedUser);
  useEffect(() => {
    if (!rememberedUser()) return;
    let live = true;
    api
      .get<User>('/auth/me')
      .then((me) => live && setUser(me))
      .catch((err: unknown) => {
        if (live && err instanceof ApiError && err.status === 401) setUser(null);
      });
    return () => {
      live = false;
    };
  }, []);
  return user;
}
