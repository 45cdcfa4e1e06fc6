/** A panel account as login and `/auth/me` answer it. */
export interface User {
  id: number;
  username: string;
  email: string;
  role: string;
  created_at: string;
  updated_at: string;
}

export interface LoginAnswer {
  csrf_token: string;
  expires_in: number;
  user: User;
}

/** The login protection's decision, sent with 403, 429 and challenge answers. */
export interface LoginDecision {
  code: 'allowed' | 'ready' | 'challenge_required' | 'rate_limited';
  challenge_required: boolean;
  retry_after: number;
  token?: string;
  bits?: number;
  expires_at?: number;
}
