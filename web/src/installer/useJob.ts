import { useEffect, useState } from 'react';
import { api } from '../api';
import { errorText } from '../components/errors';
import { IN_FLIGHT, type JobStatus, type LatestJob } from './types';

const POLL_MS = 2000;
const RETRY_MS = 5000;

/**
 * The status of one job, asked again every 2 s while it is queued or running
 * and no more once it has ended (a failed request is tried again later).
 */
export function useJobStatus(jobId: string | null) {
  const [job, setJob] = useState<JobStatus | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    setJob(null);
    setError(null);
    if (jobId === null) return;
    let live = true;
    let timer: number | undefined;
    const poll = async () => {
      try {
        const status = await api.get<JobStatus>(`/installer/status/${encodeURIComponent(jobId)}`);
        if (!live) return;
        setJob(status);
        setError(null);
        if (IN_FLIGHT.has(status.status)) timer = window.setTimeout(poll, POLL_MS);
      } catch (err) {
        if (!live) return;
        setError(errorText(err));
        timer = window.setTimeout(poll, RETRY_MS);
      }
    };
    void poll();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [jobId]);
  return { job, error };
}

/** The job a freshly opened installer page follows: the running one, else the newest. */
export function useLatestJob() {
  const [latest, setLatest] = useState<LatestJob | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api
      .get<LatestJob>('/installer/latest')
      .then((answer) => live && setLatest(answer))
      .catch((err) => {
        if (!live) return;
        setError(errorText(err));
        setLatest({ job_id: null, has_job: false });
      });
    return () => {
      live = false;
    };
  }, []);
  return { latest, error };
}
