// Calls of the mailbox reader: every one names the mailbox as the address
// bar does, and a 401 is the reader's own session ending (the panel session
// stays), which sends the page back to the mailbox login.
import { ApiError, type CallOptions } from '../api/client';

export function readerApi(mailbox: string): string {
  return `/mailbox/${encodeURIComponent(mailbox)}`;
}

export const READER_CALL: CallOptions = { ownUnauthorized: true };

/** Whether a refusal means the mailbox login must be given again. */
export function readerLocked(err: unknown): boolean {
  return err instanceof ApiError && err.status === 401;
}
