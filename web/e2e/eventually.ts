// A waiting assertion: what a page shows arrives after the answer it depends
// on, so a check reads it again until it holds (or the wait runs out) instead
// of comparing the first read. The wait is generous, for a busy two-core
// machine; a check that holds returns at its first read.
import { expect } from 'vitest';
import { limit } from './limits';

export const EVENTUALLY_TIMEOUT = limit(30_000);

export function eventually<T>(read: () => Promise<T> | T, message?: string) {
  return expect.poll(read, { timeout: EVENTUALLY_TIMEOUT, interval: 100, message });
}
