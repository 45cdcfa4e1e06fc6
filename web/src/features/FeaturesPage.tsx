import { useCallback, useEffect, useState } from 'react';
import { api, ApiError } from '../api';
import { AdminOnly } from '../components/AdminOnly';
import { errorText } from '../components/errors';
import { useSelection } from '../components/useSelection';
import { useConfirm } from '../components/Confirm';
import { EmptyState, ErrorBanner } from '../components/ui';
import { Link } from '../router';
import { JobView } from '../installer/JobView';
import { IN_FLIGHT, type Feature, type FeaturesAnswer, type StartedJob } from '../installer/types';
import { useJobStatus } from '../installer/useJob';
import '../components/controls.css';
import '../installer/installer.css';

type Operation = 'add' | 'repair' | 'remove';
const OPERATIONS: { op: Operation; label: string }[] = [
  { op: 'add', label: 'Add' },
  { op: 'repair', label: 'Repair' },
  { op: 'remove', label: 'Remove' },
];

export function FeaturesPage() {
  return (
    <>
      <div className="page-header">
        <h1>Features</h1>
        <p className="muted">Add, repair or remove server components after set-up.</p>
      </div>
      <AdminOnly>
        <Features />
      </AdminOnly>
    </>
  );
}

function Features() {
  const [answer, setAnswer] = useState<FeaturesAnswer | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  // The daemon's words when it has no record of installed components yet.
  const [unrecorded, setUnrecorded] = useState<string | null>(null);
  const confirm = useConfirm();
  const { chosen, toggle, replace: setChosen } = useSelection();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [followed, setFollowed] = useState<string | null>(null);
  const { job, error: jobError } = useJobStatus(followed);

  const load = useCallback(async () => {
    try {
      const features = await api.get<FeaturesAnswer>('/installer/features');
      setAnswer(features);
      setLoadError(null);
      setUnrecorded(null);
      // A job this daemon is running is followed at once.
      if (features.active && features.latest_job.id > 0) setFollowed((f) => f ?? String(features.latest_job.id));
    } catch (err) {
      if (err instanceof ApiError && err.status === 409 && err.message.startsWith('cannot read installed features')) {
        setUnrecorded(err.message);
      } else {
        setLoadError(errorText(err));
      }
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  // Once the followed job has ended, the list shows its effect.
  const ended = job !== null && !IN_FLIGHT.has(job.status);
  useEffect(() => {
    if (ended) void load();
  }, [ended, load]);

  async function change(operation: Operation) {
    if (operation === 'remove') {
      const sure = await confirm({
        title: `Remove ${chosen.size === 1 ? 'the selected feature' : `${chosen.size} features`}?`,
        body: <p>{[...chosen].join(', ')} are uninstalled from this server, with what they keep on it.</p>,
        action: 'Remove features',
      });
      if (!sure) return;
    }
    setBusy(true);
    setError(null);
    try {
      const started = await api.post<StartedJob>('/installer/features', { operation, components: [...chosen] });
      setChosen([]);
      setFollowed(started.job_id);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  if (unrecorded && !answer) return <NotRecorded detail={unrecorded} />;
  if (loadError && !answer) return <ErrorBanner message={loadError} />;
  if (!answer) {
    return (
      <p className="loading" role="status">
        Loading…
      </p>
    );
  }
  const readOnly = answer.read_only;
  const latest = answer.latest_job;
  return (
    <>
      <ErrorBanner message={loadError} />
      {readOnly && (
        <div className="banner banner-warn" role="status">
          Another panel owns this host's services: features are shown read-only.
        </div>
      )}
      <div className="toolbar">
        <span className="muted small">
          Last checked {new Date(answer.last_checked).toLocaleString()}
          {latest.id > 0 && (
            <>
              {' · '}latest job #{latest.id} {latest.operation && `(${latest.operation}) `}
              <span className={`badge status-${latest.status}`}>{latest.status}</span>{' '}
              {String(latest.id) !== followed && (
                <button type="button" className="button secondary small-button" onClick={() => setFollowed(String(latest.id))}>
                  Show job
                </button>
              )}
            </>
          )}
        </span>
        <span className="spacer" />
        <button type="button" className="button secondary" onClick={() => void load()}>
          Refresh
        </button>
      </div>
      {!readOnly && (
        <div className="toolbar" role="group" aria-label="Change the selected features">
          <span className="muted small">{chosen.size} selected</span>
          {OPERATIONS.map(({ op, label }) => (
            <button key={op} type="button" className={`button${op === 'remove' ? ' danger' : ''}`} disabled={busy || chosen.size === 0} onClick={() => void change(op)}>
              {label}
            </button>
          ))}
        </div>
      )}
      <ErrorBanner message={error} />
      <ErrorBanner message={jobError} />
      {job && <JobView key={job.job_id} job={job} canAct={!readOnly} onFollow={setFollowed} />}
      {answer.groups.map((group) => (
        <section key={group.id} className="panel" aria-labelledby={`group-${group.id}`}>
          <h2 id={`group-${group.id}`}>{group.title}</h2>
          {group.features.length === 0 ? (
            <p className="muted small">No components in this group.</p>
          ) : (
            <table className="table features-table">
              <thead>
                <tr>
                  {!readOnly && (
                    <th scope="col" className="select-column">
                      <span className="visually-hidden">Select</span>
                    </th>
                  )}
                  <th scope="col">Feature</th>
                  <th scope="col">Selected</th>
                  <th scope="col">Status</th>
                  <th scope="col">Detail</th>
                </tr>
              </thead>
              <tbody>
                {group.features.map((f) => (
                  <FeatureRow key={f.id} feature={f} readOnly={readOnly} checked={chosen.has(f.id)} onToggle={toggle} />
                ))}
              </tbody>
            </table>
          )}
        </section>
      ))}
    </>
  );
}

/** A host whose components no installation recorded: set up by other means, or not set up yet. */
function NotRecorded({ detail }: { detail: string }) {
  return (
    <EmptyState title="No components recorded yet">
      <p>
        Features are added, repaired and removed once the first-run installer has recorded which components this server runs. This
        server has no such record: it was set up without the installer, or its installation has not finished.
      </p>
      <p>
        Run the <Link href="/installer">installer</Link> to choose and install the components; afterwards they are managed here.
      </p>
      <p className="muted small">
        The daemon said: <code>{detail}</code>
      </p>
    </EmptyState>
  );
}

function FeatureRow({
  feature,
  readOnly,
  checked,
  onToggle,
}: {
  feature: Feature;
  readOnly: boolean;
  checked: boolean;
  onToggle: (id: string, on: boolean) => void;
}) {
  const id = `feature-${feature.id}`;
  return (
    <tr data-feature={feature.id}>
      {!readOnly && (
        <td>
          <input id={id} type="checkbox" checked={checked} onChange={(e) => onToggle(feature.id, e.target.checked)} />
        </td>
      )}
      <td>
        <label htmlFor={readOnly ? undefined : id}>
          <strong>{feature.name}</strong> <span className="muted small">({feature.id})</span>
        </label>
        {feature.tier !== 'enabled' && feature.coming_soon_reason && <div className="muted small">{feature.coming_soon_reason}</div>}
        {feature.removal_block && <div className="muted small removal-block">{feature.removal_block}</div>}
      </td>
      <td>{feature.selected ? 'Yes' : 'No'}</td>
      <td>
        <span className={`badge status-${feature.status}`}>{feature.status}</span>
      </td>
      <td>{feature.detail}</td>
    </tr>
  );
}
