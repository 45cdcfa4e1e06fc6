/*
 * Defines the Mail store in two lists that run at different times: the domain and mailbox tables
 * first, the email-control tables later, because the second list refers to tables of the first.
 * Deletion follows two rules. Configuration and mailbox data hang from mail_domains or mailboxes
 * by cascading foreign keys and vanish with them, while the outbox and the control events hold
 * bare ids and stay as a record.
 */
#include "db/schema.h"

namespace yolvanex::db {

// Owner ids (user_id, owner_id, requester, reviewer, actor) point into the
// System store and carry no foreign key here.
const StatementList& mailSchema() {
  // Deleting a domain works down two levels: its mailboxes go, and with each mailbox its reader
  // sessions. AUTOINCREMENT on mail_domains and mailboxes keeps SQLite from handing out a deleted
  // row's id again, so outbox rows and events that still carry an old id are not taken for those
  // of a newer domain or mailbox.
  static const StatementList list = {
      R"sql(CREATE TABLE IF NOT EXISTS mail_domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT UNIQUE NOT NULL,
  user_id INTEGER NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_mail_domains_user_id ON mail_domains(user_id)",
      R"sql(CREATE TABLE IF NOT EXISTS mailboxes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mail_domain_id INTEGER NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE,
  email TEXT UNIQUE NOT NULL,
  password_hash TEXT NOT NULL,
  quota_mb INTEGER DEFAULT 1024,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_mailboxes_mail_domain_id ON mailboxes(mail_domain_id)",
      R"sql(CREATE TABLE IF NOT EXISTS mailbox_reader_sessions (
  token_hash TEXT PRIMARY KEY,
  panel_session_hash TEXT NOT NULL,
  mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  identity_hash TEXT NOT NULL,
  origin TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS idx_mailbox_reader_expiry ON mailbox_reader_sessions(expires_at)",
      R"sql(CREATE TABLE IF NOT EXISTS mail_aliases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mail_domain_id INTEGER NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  destination TEXT NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(mail_domain_id, source)
))sql",
      "CREATE INDEX IF NOT EXISTS idx_mail_aliases_mail_domain_id ON mail_aliases(mail_domain_id)",
  };
  return list;
}

// Queue rows and events keep no foreign key: they outlive their mail domain.
const StatementList& mailControlSchema() {
  // In mail_control and mail_control_snapshots the parent's id is itself the primary key, which
  // limits them to one row per domain and per mailbox. UNIQUE(mailbox_id, idempotency_key) refuses
  // a second outbox row with the same key for one mailbox, while another mailbox may use that key.
  // The (status,id) index yields the rows of one status in id order without a sort. CHECK(id=1)
  // holds mail_control_health to a single row, so a new heartbeat has to replace or update it.
  static const StatementList list = {
      R"sql(CREATE TABLE IF NOT EXISTS mail_control (
  domain_id INTEGER PRIMARY KEY REFERENCES mail_domains(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL DEFAULT 0,
  paused INTEGER NOT NULL DEFAULT 0
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS mail_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE,
  owner_id INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  name TEXT NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  rules TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('draft','pending','approved','rejected','revoked')),
  reviewer INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS mail_templates_domain ON mail_templates(domain_id)",
      R"sql(CREATE TABLE IF NOT EXISTS mail_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL,
  mailbox_id INTEGER NOT NULL,
  owner_id INTEGER NOT NULL,
  mailbox_revision INTEGER NOT NULL,
  sender TEXT NOT NULL,
  template_id INTEGER NOT NULL,
  template_revision INTEGER NOT NULL,
  requester INTEGER NOT NULL,
  recipient TEXT NOT NULL,
  variables TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  request_hash TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('queued','dispatching','sent','failed','blocked','cancelled','uncertain')),
  detail TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(mailbox_id, idempotency_key)
))sql",
      "CREATE INDEX IF NOT EXISTS mail_outbox_queue ON mail_outbox(status,id)",
      "CREATE INDEX IF NOT EXISTS mail_outbox_domain ON mail_outbox(domain_id,id)",
      R"sql(CREATE TABLE IF NOT EXISTS mail_control_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL,
  owner_id INTEGER NOT NULL,
  actor INTEGER NOT NULL,
  action TEXT NOT NULL,
  target INTEGER NOT NULL,
  detail TEXT NOT NULL,
  created_at INTEGER NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS mail_control_events_domain ON mail_control_events(domain_id,id)",
      R"sql(CREATE TABLE IF NOT EXISTS mail_control_health (
  id INTEGER PRIMARY KEY CHECK(id=1),
  heartbeat INTEGER NOT NULL,
  detail TEXT NOT NULL
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS mail_control_snapshots (
  mailbox_id INTEGER PRIMARY KEY REFERENCES mailboxes(id) ON DELETE CASCADE,
  messages INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  used_bytes INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  detail TEXT NOT NULL
))sql",
  };
  return list;
}

}  // namespace yolvanex::db
