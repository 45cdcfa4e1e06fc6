import { useEffect, useState } from 'react';
import { api } from '../api';
import { useHubMessages } from '../api/hub';
import { AuditTable, type AuditRow } from '../components/AuditTable';
import { errorText } from '../components/errors';
import { ErrorBanner } from '../components/ui';
import { Link } from '../router';
import { useSessionUser } from '../shell/session';
import { WatchdogView } from './WatchdogView';
import type { WatchdogSummary } from './watchdog-types';
import '../components/controls.css';


interface DashboardAnswer {
  counts: { users: number; domains: number; databases: number; mailboxes: number };
  server_info: { hostname: string; os?: string; arch?: string; cpus?: number };
  recent_logs: AuditRow[] | null;
  public_ip?: string;
  watchdog?: WatchdogSummary;
}

interface LiveFigures {
  cpu_usage: number;
  memory_usage: number;
  disk_usage: number;
}

const LIVE_MS = 5000;

export function DashboardPage() {
  const user = useSessionUser();
  const [answer, setAnswer] = useState<DashboardAnswer | null>(null);
  const [watchdog, setWatchdog] = useState<WatchdogSummary | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .get<DashboardAnswer>('/dashboard')
      .then((a) => {
        if (!live) return;
        setAnswer(a);
        setWatchdog(a.watchdog ?? null);
      })
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, []);
  // Every cycle of the watchdog sends its summary over the hub.
  useHubMessages<WatchdogSummary>('watchdog.summary', setWatchdog);

  return (
    <>
      <div className="page-header">
        <h1>Dashboard</h1>
        <p className="muted">{user ? `Welcome back, ${user.username}.` : 'Welcome back.'}</p>
      </div>
      <ErrorBanner message={error} />
      {answer && (
        <>
          <ul className="counts" aria-label="Counts">
            {(
              [
                ['users', 'Users', '/users', true],
                ['domains', 'Websites', '/websites', false],
                ['databases', 'Databases', '/databases', false],
                ['mailboxes', 'Mailboxes', '/email', true],
              ] as const
            ).map(([key, label, href, adminOnly]) => (
              <li key={key} data-count={key}>
                <span className="count">{answer.counts[key]}</span>
                {/* A plain user reads the figure; the page behind it is for administrators. */}
                {adminOnly && user?.role !== 'admin' ? <span>{label}</span> : <Link href={href}>{label}</Link>}
              </li>
            ))}
          </ul>
          <div className="dashboard-columns">
            <HostFacts info={answer.server_info} publicIp={answer.public_ip} />
            <LiveFiguresPanel />
          </div>
        </>
      )}
      {watchdog && (
        <section className="panel" aria-labelledby="watchdog-heading">
          <h2 id="watchdog-heading">Watchdog</h2>
          <WatchdogView summary={watchdog} maxEvents={10} maxChecks={10} />
          {user?.role === 'admin' && (
            <p className="small">
              <Link href="/settings#watchdog">All checks and a forced run</Link>
            </p>
          )}
        </section>
      )}
      {answer && <RecentActivity rows={answer.recent_logs ?? []} />}
    </>
  );
}

function HostFacts({ info, publicIp }: { info: DashboardAnswer['server_info']; publicIp?: string }) {
  const facts: [string, string | number | undefined][] = [
    ['Host name', info.hostname],
    ['Operating system', info.os],
    ['Architecture', info.arch],
    ['Processors', info.cpus],
    ['Public IP', publicIp],
  ];
  return (
    <section className="panel" aria-labelledby="host-heading">
      <h2 id="host-heading">Server</h2>
      <dl className="facts">
        {facts
          .filter(([, value]) => value !== undefined && value !== '')
          .map(([label, value]) => (
            <div key={label} style={{ display: 'contents' }}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
      </dl>
    </section>
  );
}

/** CPU, memory and disk use, asked every 5 s while the page is visible. */
function LiveFiguresPanel() {
  const [figures, setFigures] = useState<LiveFigures | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let timer: number | undefined;
    const refresh = async () => {
      window.clearTimeout(timer);
      timer = undefined;
      if (document.visibilityState !== 'visible') return;
      try {
        const answer = await api.get<LiveFigures>('/dashboard/realtime-stats');
        if (!live) return;
        setFigures(answer);
        setError(null);
      } catch (err) {
        if (live) setError(errorText(err));
      }
      if (live && document.visibilityState === 'visible') timer = window.setTimeout(refresh, LIVE_MS);
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible' && timer === undefined) void refresh();
    };
    void refresh();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      live = false;
      window.clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
  const percent = (v: number) => `${v.toFixed(1)}%`;
  return (
    <section className="panel" aria-labelledby="live-heading">
      <h2 id="live-heading">Live figures</h2>
      <ErrorBanner message={error} />
      {figures ? (
        <dl className="facts">
          <dt>CPU</dt>
          <dd data-figure="cpu">{percent(figures.cpu_usage)}</dd>
          <dt>Memory</dt>
          <dd data-figure="memory">{percent(figures.memory_usage)}</dd>
          <dt>Disk</dt>
          <dd data-figure="disk">{percent(figures.disk_usage)}</dd>
        </dl>
      ) : (
        <p className="muted small">Loading…</p>
      )}
    </section>
  );
}

function RecentActivity({ rows }: { rows: AuditRow[] }) {
  return (
    <section className="panel" aria-labelledby="activity-heading">
      <h2 id="activity-heading">Recent activity</h2>
      {rows.length === 0 ? (
        <p className="muted small">No recorded changes yet.</p>
      ) : (
        <AuditTable rows={rows} label="Recent audit entries" />
      )}
    </section>
  );
}
