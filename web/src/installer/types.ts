export interface LatestJob {
  job_id: string | null;
  has_job: boolean;
  status?: string;
  in_flight?: boolean;
}

export interface LogLine {
  ts: string;
  level: string;
  line: string;
}

export interface ComponentStatus {
  component_id: string;
  status: string;
  progress_pct: number;
  error_msg?: string;
  recovery?: { summary?: string };
}

export interface JobStatus {
  job_id: string;
  status: string;
  progress_pct: number;
  error_msg: string;
  components: ComponentStatus[];
  log_lines: LogLine[];
}

export const IN_FLIGHT = new Set(['queued', 'running']);
