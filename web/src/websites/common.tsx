// Pieces every website page shares: loading an answer, the daemon's refusals
// in its own words, the administrators-only state and host-change progress.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { ApiError, HOST_CHANGE_TIMEOUT_MS } from '../api';
import { EmptyState, ErrorBanner, NoticeBanner } from '../components/ui';
import { useSessionUser } from '../shell/session';
import '../components/controls.css';
import './websites.css';

/** Options of a call that changes the host (see HOST_CHANGE_TIMEOUT_MS). */
export const HOST_CHANGE = { timeoutMs: HOST_CHANGE_TIMEOUT_MS };

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** A refusal that asks the user to reload first: a 409, or a stale revision's "refresh". */
export function isStale(err: unknown): boolean {
  return err instanceof ApiError && (err.status === 409 || /\brefresh\b/.test(err.message));
}

export interface Loaded<T> {
  data: T | null;
  error: string | null;
  status: number;
  loading: boolean;
  reload: () => Promise<void>;
}

/** Loads one answer when the inputs change; `reload` fetches it again. */
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState(0);
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const run = useCallback(load, deps);
  const reload = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const answer = await run();
      if (mine !== generation.current) return;
      setData(answer);
      setError(null);
      setStatus(200);
    } catch (err) {
      if (mine !== generation.current) return;
      setError(errorText(err));
      setStatus(err instanceof ApiError ? err.status : 0);
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, [run]);
  useEffect(() => {
    void reload();
    return () => {
      generation.current++;
    };
  }, [reload]);
  return { data, error, status, loading, reload };
}

/** Whether the signed-in user is an administrator; null while that is not known yet. */
export function useIsAdmin(): boolean | null {
  const user = useSessionUser();
  if (!user) return null;
  return user.role === 'admin';
}

export function AdminOnly({ what }: { what: string }) {
  return (
    <EmptyState title="Administrators only">
      <p>{what} can be used by administrators only.</p>
    </EmptyState>
  );
}

export function Loading() {
  return (
    <p className="loading" role="status">
      Loading…
    </p>
  );
}

/** Shown while a change is carried out on the host, which may take minutes. */
export function HostProgress({ label }: { label: string | null }) {
  if (!label) return null;
  return (
    <div className="banner banner-notice host-progress" role="status" aria-live="polite">
      <span className="spinner" aria-hidden="true" />
      {label} This can take a while when another change (such as a certificate request) holds the server.
    </div>
  );
}

/** A refusal that asks for a reload, with the reload offered. */
export function StaleBanner({ message, onReload }: { message: string; onReload: () => void }) {
  return (
    <div className="banner banner-error" role="alert">
      {message}{' '}
      <button type="button" className="button secondary small-button" onClick={onReload}>
        Reload
      </button>
    </div>
  );
}

/**
 * What the last action of `useAction` left to say: its refusal (with a reload
 * when the daemon asks for one), its notice, and its progress while it runs.
 */
export function ActionOutcome({ action, onReload }: { action: ReturnType<typeof useAction>; onReload: () => Promise<void> | void }) {
  return (
    <>
      {action.stale && action.error ? (
        <StaleBanner
          message={action.error}
          onReload={() => {
            action.clear();
            void onReload();
          }}
        />
      ) : (
        <ErrorBanner message={action.error} />
      )}
      {action.notice && <NoticeBanner>{action.notice}</NoticeBanner>}
      <HostProgress label={action.busy} />
    </>
  );
}

/** The header cell of a column of row buttons, named for assistive technology only. */
export function ActionsHeader() {
  return (
    <th scope="col">
      <span className="sr-only">Actions</span>
    </th>
  );
}

/**
 * Runs host-changing actions one at a time with a progress label, keeping the
 * daemon's refusal (and whether it asks for a reload) for the banner.
 */
export function useAction() {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [stale, setStale] = useState(false);
  const [notice, setNotice] = useState<ReactNode>(null);
  const run = useCallback(async <T,>(label: string, action: () => Promise<T>): Promise<T | undefined> => {
    setBusy(label);
    setError(null);
    setStale(false);
    setNotice(null);
    try {
      return await action();
    } catch (err) {
      setError(errorText(err));
      setStale(isStale(err));
      return undefined;
    } finally {
      setBusy(null);
    }
  }, []);
  const clear = useCallback(() => {
    setError(null);
    setStale(false);
    setNotice(null);
  }, []);
  return { busy, error, stale, notice, setNotice, setError, run, clear };
}

export function formatBytes(bytes: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${bytes} B` : `${value.toFixed(1)} ${units[unit]}`;
}

export function formatTime(text: string | null | undefined): string {
  if (!text) return '—';
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

export function siteApi(site: number | string): string {
  return `/domains/${encodeURIComponent(String(site))}`;
}
