// The installer's answers, with the daemon's own keys.

export interface Component {
  id: string;
  name: string;
  description: string;
  homepage_url?: string;
  default: boolean;
  tier: 'enabled' | 'coming_soon' | string;
  coming_soon_reason?: string;
  estimated_seconds: number;
}

export interface Group {
  id: string;
  title: string;
  order?: number;
  components?: Component[] | null;
}

export interface Platform {
  id: string;
  version?: string;
  codename?: string;
  arch?: string;
  package_manager?: string;
  supported: boolean;
  reason?: string;
  recommended_php?: string;
}

export interface Preflight {
  os_id: string;
  os_pretty: string;
  arch: string;
  fqdn: string;
  warnings: string[] | null;
  platform?: Platform;
}

export interface Options {
  groups: Group[];
  preflight: Preflight;
}

export interface LatestJob {
  job_id: string | null;
  has_job: boolean;
  status?: string;
  in_flight?: boolean;
  install_completed?: boolean;
}

export interface LogLine {
  ts: string;
  level: string;
  line: string;
}

export interface Recovery {
  category: string;
  summary: string;
  actions: string[];
  commands?: string[];
}

export interface ComponentStatus {
  component_id: string;
  status: string;
  progress_pct: number;
  error_msg?: string;
  recovery?: Recovery;
  worker_pid?: number;
}

export interface ProcessRow {
  role: string;
  component_id?: string;
  pid: number;
  status: string;
  exit_code?: number;
  note?: string;
}

export interface JobStatus {
  job_id: string;
  status: string;
  progress_pct: number;
  error_msg: string;
  crash_reason: string;
  components: ComponentStatus[];
  log_lines: LogLine[];
  processes: ProcessRow[];
  daemon?: { pid: number; hostname: string; heartbeat_age_seconds: number; alive: boolean };
  retry_count?: number;
}

/** The answer of starting, retrying or changing features: the new job. */
export interface StartedJob {
  job_id: string;
  components: string[];
  status: string;
}

export interface Feature extends Component {
  selected: boolean;
  status: string;
  detail: string;
  removal_block?: string;
}

export interface FeatureGroup {
  id: string;
  title: string;
  features: Feature[];
}

export interface FeaturesAnswer {
  groups: FeatureGroup[];
  installed_components: string[] | null;
  install_completed: boolean;
  read_only: boolean;
  last_checked: string;
  active: boolean;
  latest_job: { id: number; status: string; operation: string };
}

export const IN_FLIGHT = new Set(['queued', 'running']);
export const NEEDS_RECOVERY = new Set(['failed', 'crashed', 'stale']);
