// The watchdog's summary as the daemon sends it (dashboard, the
// administrator's endpoints and the hub message "watchdog.summary").

export interface WatchdogEvent {
  id: number;
  time: string;
  family: string;
  check: string;
  severity: string;
  message: string;
  action?: string;
  service?: string;
}

export interface CheckStats {
  name: string;
  family: string;
  last_pass: string;
  last_fail: string;
  consecutive_ok: number;
  consecutive_fail: number;
  total_runs: number;
  total_heal_actions: number;
  circuit_open: boolean;
  circuit_open_since: string;
  circuit_fails_in_window: number;
}

export interface WatchdogSummary {
  tick_interval: string;
  running: boolean;
  stats: Record<string, CheckStats>;
  events: WatchdogEvent[];
}

/** A time the daemon writes for "never": the zero time of year 1. */
export function isZeroTime(time: string): boolean {
  return time.startsWith('0001-01-01');
}

/** Sum of the heal actions over every check. */
export function totalHeal(summary: WatchdogSummary): number {
  return Object.values(summary.stats).reduce((sum, s) => sum + s.total_heal_actions, 0);
}

/**
 * The checks by latest failure (whole seconds, newest first), then by runs,
 * as the dashboard answer orders them; a summary from the hub comes unsorted.
 */
export function statsByLatestFailure(summary: WatchdogSummary): CheckStats[] {
  const seconds = (t: string) => Math.floor(Date.parse(t) / 1000) || Number.MIN_SAFE_INTEGER;
  return Object.values(summary.stats).sort(
    (a, b) => seconds(b.last_fail) - seconds(a.last_fail) || b.total_runs - a.total_runs,
  );
}
