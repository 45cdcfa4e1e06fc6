// The daemon's answers about websites, as the website endpoints send them.

export interface DnsProvisioning {
  state: string;
  message: string;
}

export interface Website {
  id: number;
  domain: string;
  document_root: string;
  owner_username: string;
  owner_home_dir?: string;
  runtime_username?: string;
  php_version: string;
  user_id: number;
  status: string;
  naming_scheme?: string;
  created_at: string;
  updated_at: string;
  panel_username?: string;
  dns_provisioning?: DnsProvisioning;
}

export interface Listing<T> {
  items: T[];
  total: number;
}

export interface SystemOwner {
  id: number;
  username: string;
  panel_username?: string;
  home_dir: string;
  user_id: number;
}

export interface SiteStorage {
  bytes: number;
  files: number;
  complete: boolean;
  sampled_at: string;
}

export interface SiteUsage {
  site_id: number;
  available: boolean;
  reason?: string;
  runtime_username?: string;
  scope?: string;
  sampled_at?: string;
  cgroup?: string;
  cpu_time_ns?: number | null;
  memory_bytes?: number | null;
  memory_peak_bytes?: number | null;
  io_read_bytes?: number | null;
  io_write_bytes?: number | null;
  tasks?: number | null;
}

export interface SiteDnsRecord {
  id: number;
  type: string;
  name: string;
  value: string;
  ttl: number;
  priority: number;
  read_only: boolean;
}

export interface SiteDns {
  provider: string;
  zone: { id: number; domain: string; serial: string } | null;
  records: SiteDnsRecord[];
  server_addresses: string[];
  public_nameservers: string[];
  delegation_zone: string;
  default_nameservers: string[];
  mail_notice: string;
  warning?: string;
}

export interface DnsChange {
  applied: boolean;
  warning: string;
}

export interface ConfigCheckEvent {
  status: string;
  detail: string;
  created_at: string;
}

export interface ConfigFileVersion {
  version: number;
  path: string;
  content: string;
  exists: boolean;
  action: string;
  created_at: string;
  events: ConfigCheckEvent[];
}

export interface ConfigVersionSummary {
  id: number;
  action: string;
  user_id: number;
  source_version_id: number | null;
  created_at: string;
}

export interface ConfigVersion extends ConfigVersionSummary {
  content: string;
  exists: boolean;
  effective?: string;
}

export interface SiteConfiguration {
  content: string;
  revision: string;
  path: string;
  effective?: string;
  previous: string | null;
  default: { content: string; exists: boolean; effective?: string; created_at: string };
  versions: ConfigVersionSummary[];
  current_version_id: number;
  file_history: ConfigFileVersion[];
}

export type ConfigKind = 'vhost' | 'htaccess' | 'php';

export interface SiteControls {
  maintenance: boolean;
  revision: number;
  applied: boolean;
  supported: boolean;
  status: string;
}

export interface SitePhp {
  php_version: string;
  supported: string[];
  available: string[];
}

export interface ReverseProxy {
  enabled: boolean;
  path: string;
  upstream: string;
  revision: number;
  config_path: string;
  history: ConfigFileVersion[];
}

export interface WebsiteCertificate {
  domain: string;
  issuer: string;
  expires_at: string;
  not_before: string;
  status: string;
  cert_path: string;
  [key: string]: unknown;
}

export interface SslJob {
  id: number;
  dry_run: boolean;
  status: string;
  error: string;
  started_at: string;
  finished_at: string | null;
}

export interface SslLog {
  id: number;
  level: string;
  message: string;
  created_at: string;
}

export interface SiteSsl {
  site_id: number;
  domain: string;
  site_active: boolean;
  certbot_installed: boolean;
  certificate: WebsiteCertificate | null;
  certificate_error: string;
  https_configured: boolean;
  renewal_timer_active: boolean;
  job: SslJob | null;
  logs: SslLog[];
  next_after: number;
}

/** The message of a validate-only run. */
export interface CheckMessage {
  message: string;
}
