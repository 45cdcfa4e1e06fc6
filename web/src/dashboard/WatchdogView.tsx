import { api } from '../api';
import { ErrorBanner } from '../components/ui';
import { useAction } from '../components/useAction';
import { isZeroTime, statsByLatestFailure, totalHeal, type WatchdogEvent, type WatchdogSummary } from './watchdog-types';
import '../components/controls.css';

function when(time: string): string {
  if (!time || isZeroTime(time)) return 'never';
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? time : date.toLocaleString();
}

/** The watchdog's state: running, interval, heal actions, checks by latest failure, newest events. */
export function WatchdogView({
  summary,
  maxEvents,
  maxChecks,
  onRun,
}: {
  summary: WatchdogSummary;
  maxEvents: number;
  maxChecks?: number;
  /** Offers "Run checks now" (administrators) and receives the summary after the run. */
  onRun?: (summary: WatchdogSummary) => void;
}) {
  const checks = statsByLatestFailure(summary);
  const shownChecks = maxChecks === undefined ? checks : checks.slice(0, maxChecks);
  const events = summary.events.slice(0, maxEvents);
  return (
    <div className="watchdog">
      <div className="toolbar">
        <span className={`badge ${summary.running ? 'status-active' : 'status-stopped'}`}>{summary.running ? 'running' : 'not running'}</span>
        <span>
          Every <strong data-testid="tick-interval">{summary.tick_interval}</strong>
        </span>
        <span>
          Heal actions: <strong data-testid="total-heal">{totalHeal(summary)}</strong>
        </span>
        <span className="spacer" />
        {onRun && <RunChecks onRun={onRun} />}
      </div>
      <h3>Checks by latest failure</h3>
      {shownChecks.length === 0 ? (
        <p className="muted small">No check has run yet.</p>
      ) : (
        <table className="table" aria-label="Watchdog checks">
          <thead>
            <tr>
              <th scope="col">Check</th>
              <th scope="col">Family</th>
              <th scope="col">Last failure</th>
              <th scope="col">Failures in a row</th>
              <th scope="col">Runs</th>
              <th scope="col">Heal actions</th>
              <th scope="col">Breaker</th>
            </tr>
          </thead>
          <tbody>
            {shownChecks.map((c) => (
              <tr key={c.name} data-check={c.name}>
                <td>{c.name}</td>
                <td>{c.family}</td>
                <td>{when(c.last_fail)}</td>
                <td>{c.consecutive_fail}</td>
                <td>{c.total_runs}</td>
                <td>{c.total_heal_actions}</td>
                <td>
                  {c.circuit_open ? (
                    <span className="badge circuit-open" title={`open since ${when(c.circuit_open_since)}`}>
                      breaker open
                    </span>
                  ) : (
                    ''
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h3>Newest events</h3>
      {events.length === 0 ? (
        <p className="muted small">No events yet.</p>
      ) : (
        <table className="table" aria-label="Watchdog events">
          <thead>
            <tr>
              <th scope="col">Time</th>
              <th scope="col">Severity</th>
              <th scope="col">Check</th>
              <th scope="col">Message</th>
              <th scope="col">Action</th>
              <th scope="col">Service</th>
            </tr>
          </thead>
          <tbody>
            {events.map((e: WatchdogEvent) => (
              <tr key={e.id} data-event={e.id}>
                <td>{when(e.time)}</td>
                <td>
                  <span className={`badge severity-${e.severity}`}>{e.severity}</span>
                </td>
                <td>{e.check}</td>
                <td>{e.message}</td>
                <td>{e.action ?? ''}</td>
                <td>{e.service ?? ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function RunChecks({ onRun }: { onRun: (summary: WatchdogSummary) => void }) {
  const { busy, error, run } = useAction();
  // A full cycle runs before the answer; restarts can make it take minutes.
  const runChecks = () =>
    run(async () => onRun(await api.post<WatchdogSummary>('/system/watchdog/run', undefined, { timeoutMs: 10 * 60_000 })));
  return (
    <>
      <ErrorBanner message={error} />
      <button type="button" className="button" onClick={runChecks} disabled={busy} aria-busy={busy}>
        {busy ? 'Running checks…' : 'Run checks now'}
      </button>
    </>
  );
}
