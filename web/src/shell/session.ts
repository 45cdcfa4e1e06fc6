import { createContext, useContext } from 'react';
import type { User } from '../api/types';

export const SessionContext = createContext<User | null>(null);

export function useSessionUser(): User | null {
  return useContext(SessionContext);
}
