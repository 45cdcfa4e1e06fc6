// The daemon's answers about mail: a website's mailboxes, the mailbox reader,
// the email-control module and the administrator's view of the mail store.

/** One mailbox of a website; the storage figures are filled by the list only. */
export interface WebsiteMailbox {
  id: number;
  email: string;
  display_name: string;
  quota_mb: number;
  active: boolean;
  revision: number;
  used_bytes: number;
  messages: number;
  unread: number;
}

export interface MailboxList {
  items: WebsiteMailbox[];
  total: number;
  offset: number;
  limit: number;
  ready: boolean;
  mode: string;
  delivery_notice: string;
}

/** The answer of a mailbox change. */
export interface MailboxChange {
  applied: boolean;
  id: number;
  warning: string;
}

/** A message as the reader lists or reads it. */
export interface MailMessage {
  id: string;
  subject: string;
  from: string;
  to: string;
  date: string;
  size: number;
  unread: boolean;
  body?: string;
  attachments?: string[];
  truncated?: boolean;
}

export interface MessagePage {
  mailbox: WebsiteMailbox;
  folder: string;
  folders: string[];
  items: MailMessage[];
  total: number;
  offset: number;
  limit: number;
}

/** The reviewed rule of one template variable. */
export interface TemplateRule {
  pattern: string;
  max_length: number;
}

export type TemplateStatus = 'draft' | 'pending' | 'approved' | 'rejected' | 'revoked';

export interface MailTemplate {
  id: number;
  domain_id: number;
  revision: number;
  name: string;
  subject: string;
  body: string;
  rules: Record<string, TemplateRule> | null;
  status: TemplateStatus;
  reviewer: number;
  note: string;
  updated_at: number;
}

/** A send job, as the send answer gives it. */
export interface SendJob {
  id: number;
  mailbox_id: number;
  sender: string;
  template_id: number;
  template_revision: number;
  requester: number;
  recipient: string;
  status: string;
  detail: string;
  created_at: number;
  updated_at: number;
}

export interface MailboxTemplates {
  templates: MailTemplate[];
  enabled: boolean;
  paused: boolean;
  relay_ready: boolean;
}

export interface OutboxRow {
  id: number;
  sender: string;
  recipient: string;
  template_id: number;
  status: string;
  detail: string;
  created_at: number;
}

export interface ControlEvent {
  id: number;
  actor: number;
  action: string;
  target: string;
  detail: string;
  created_at: number;
}

export interface MailboxSnapshot {
  email: string;
  messages: number;
  unread: number;
  used_bytes: number;
  updated_at: number;
  detail: string;
}

export interface ControlDashboard {
  enabled: boolean;
  paused: boolean;
  admin: boolean;
  relay_ready: boolean;
  templates: MailTemplate[];
  jobs: OutboxRow[];
  events: ControlEvent[];
  counts: Record<string, number>;
  mailboxes: MailboxSnapshot[];
  watcher: { heartbeat: number; healthy: boolean; detail: string };
}

/** Job statuses after which nothing changes any more. */
export const FINAL_JOB_STATUSES: ReadonlySet<string> = new Set(['sent', 'failed', 'blocked', 'cancelled', 'uncertain']);

/** Records of the administrator's view of the mail store. */
export interface MailDomainRecord {
  id: number;
  domain: string;
  user_id: number;
  created_at: string;
}

export interface MailboxRecord {
  id: number;
  mail_domain_id: number;
  email: string;
  quota_mb: number;
  created_at: string;
}

export interface MailAliasRecord {
  id: number;
  mail_domain_id: number;
  source: string;
  destination: string;
  created_at: string;
}
