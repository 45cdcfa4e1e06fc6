/*
 * Checks the schemas by running SQL against migrated stores and by comparing the statement texts.
 * The first test walks the table kCases: each case prepares rows, performs one action that must
 * succeed or fail with a given message, and then queries what is left, all inside one transaction
 * that is never committed. The second test fills the installer templates by hand and looks for the
 * result in installerSchema, then pins the length of the lists so that an added or dropped
 * statement is noticed.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include "db/manager.h"
#include "db/test_support.h"

namespace yolvanex::db {
namespace {

using testing::One;
using testing::Store;
using testing::TempDir;

// The result is compared as text, so numbers are written as strings, and a query that has several
// values to check joins them into one.
struct QueryCheck {
  std::string query;
  std::string want;
};

// One row of the table-driven test. Every setup statement has to succeed, or the test stops there;
// only the action may be refused. A new case needs unique ids only within itself, because nothing
// carries over from one case to the next.
struct Case {
  std::string name;
  std::string store;
  std::vector<std::string> setup;
  std::string action;
  std::string refused;  // part of the error text; empty when the action succeeds
  std::vector<QueryCheck> checks;
};

// These statements are defined above kCases because its initialiser copies them; within one source
// file such objects are initialised in the order they are written. The fixed id 1 is what the
// dependent rows refer to.
const std::string kUser = "INSERT INTO users (id, username, password_hash) VALUES (1, 'ann', 'h')";
// Needs kUser before it, since user_id is a foreign key in the same store. Components, logs and
// registry rows then refer to job 5.
const std::string kJob =
    "INSERT INTO installer_jobs (id, user_id, components_json) VALUES (5, 1, '[]')";
// Leaves out naming scheme, PHP version and status, so it can also serve as the action of the case
// that checks their defaults. No user 7 is ever created.
const std::string kDomain =
    "INSERT INTO domains (id, domain, document_root, user_id) VALUES (1, 'a.test', '/r', 7)";
// Owner 7 exists nowhere in the Mail store, which is accepted because mail_domains.user_id has no
// foreign key.
const std::string kMailDomain =
    "INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'm.test', 7)";
// Has to follow kMailDomain, whose id 1 it names as its parent.
const std::string kMailbox =
    "INSERT INTO mailboxes (id, mail_domain_id, email, password_hash) VALUES (1, 1, 'a@m.test', "
    "'h')";

// Deletion cases add up the row counts of all dependent tables: a count is never negative, so a
// sum of 0 proves each one empty. Where a column may be NULL the query wraps it in quote(), which
// gives the text NULL; joining a bare NULL with || would make the whole result NULL. Expected
// messages depend on the kind of constraint: SQLite names table and column for a plain unique
// column, but the index for one built on an expression, as in the supervisor case. The runtime
// account case first inserts two websites without an account, showing that these do not clash.
const Case kCases[] = {
    {"deleting a user removes what is its own and forgets it elsewhere",
     "system",
     {kUser, "INSERT INTO browser_sessions VALUES ('t', 1, 'https://x', 9, 9, 9)",
      "INSERT INTO sessions (user_id, token_hash, expires_at) VALUES (1, 'h', '2030-01-01')", kJob,
      "INSERT INTO installer_job_components (job_id, component_id) VALUES (5, 'php')",
      "INSERT INTO installer_job_logs (job_id, line) VALUES (5, 'started')",
      "INSERT INTO installer_process_registry (job_id, role, pid) VALUES (5, 'master_supervisor', "
      "42)",
      "INSERT INTO audit_logs (user_id, action) VALUES (1, 'login')",
      "INSERT INTO login_history (user_id, username, ip, user_agent, outcome, created_at) "
      "VALUES (1, 'ann', '::1', 'ua', 'success', 9)"},
     "DELETE FROM users WHERE id = 1",
     "",
     {{"SELECT (SELECT count(*) FROM browser_sessions) + (SELECT count(*) FROM sessions) + "
       "(SELECT count(*) FROM installer_jobs) + (SELECT count(*) FROM installer_job_components) + "
       "(SELECT count(*) FROM installer_job_logs) + "
       "(SELECT count(*) FROM installer_process_registry)",
       "0"},
      {"SELECT quote(user_id) || ',' || action FROM audit_logs", "NULL,login"},
      {"SELECT quote(user_id) || ',' || username FROM login_history", "NULL,ann"}}},
    {"a role outside the three is refused",
     "system",
     {},
     "INSERT INTO users (username, password_hash, role) VALUES ('r', 'h', 'root')",
     "CHECK constraint failed: role IN",
     {}},
    {"accounts default to the user role and may share a NULL e-mail",
     "system",
     {"INSERT INTO users (username, password_hash) VALUES ('a', 'h')"},
     "INSERT INTO users (username, password_hash) VALUES ('b', 'h')",
     "",
     {{"SELECT group_concat(role || quote(email)) FROM users", "userNULL,userNULL"}}},
    {"an empty e-mail counts as a value",
     "system",
     {"INSERT INTO users (username, password_hash, email) VALUES ('a', 'h', '')"},
     "INSERT INTO users (username, password_hash, email) VALUES ('b', 'h', '')",
     "UNIQUE constraint failed: users.email",
     {}},
    {"an installer status outside the list is refused",
     "system",
     {kUser},
     "INSERT INTO installer_jobs (user_id, components_json, status) VALUES (1, '[]', 'paused')",
     "CHECK constraint failed: status IN",
     {}},
    {"one supervisor row per job",
     "system",
     {kUser, kJob,
      "INSERT INTO installer_process_registry (job_id, role, pid) VALUES (5, 'master_supervisor', "
      "1)"},
     "INSERT INTO installer_process_registry (job_id, role, pid) VALUES (5, 'master_supervisor', "
     "2)",
     "UNIQUE constraint failed: index 'ux_installer_process_registry_job_role_component'",
     {}},
    {"a second runtime account of the same name is refused",
     "web",
     {"INSERT INTO domains (domain, document_root, user_id, runtime_username) "
      "VALUES ('a.test', '/a', 1, 'rt01')",
      "INSERT INTO domains (domain, document_root, user_id) VALUES ('b.test', '/b', 1)",
      "INSERT INTO domains (domain, document_root, user_id) VALUES ('c.test', '/c', 1)"},
     "INSERT INTO domains (domain, document_root, user_id, runtime_username) "
     "VALUES ('d.test', '/d', 1, 'rt01')",
     "UNIQUE constraint failed: domains.runtime_username",
     {}},
    {"one running certificate job per website",
     "web",
     {"INSERT INTO ssl_jobs (domain_id, status, started_at) VALUES (1, 'completed', 't')",
      "INSERT INTO ssl_jobs (domain_id, status, started_at) VALUES (1, 'running', 't')"},
     "INSERT INTO ssl_jobs (domain_id, status, started_at) VALUES (1, 'running', 't')",
     "UNIQUE constraint failed: ssl_jobs.domain_id",
     {}},
    {"deleting a website removes its rows but not its certificate jobs",
     "web",
     {kDomain, "INSERT INTO site_controls (domain_id) VALUES (1)",
      "INSERT INTO site_provisioning VALUES (1, 'ready', NULL)",
      "INSERT INTO vhost_configs (domain_id) VALUES (1)",
      "INSERT INTO site_reverse_proxy (domain_id) VALUES (1)",
      "INSERT INTO site_config_versions (id, domain_id, kind, content, file_exists, action, "
      "user_id) "
      "VALUES (3, 1, 'php', '', 1, 'save', 7)",
      "INSERT INTO site_config_current (domain_id, kind, content, file_exists, version_id) "
      "VALUES (1, 'php', '', 1, 3)",
      "INSERT INTO ssl_certs (domain_id) VALUES (1)",
      "INSERT INTO ssl_jobs (id, domain_id, status, started_at) VALUES (4, 1, 'completed', 't')",
      "INSERT INTO ssl_job_logs (job_id, level, message, created_at) VALUES (4, 'info', 'm', 't')"},
     "DELETE FROM domains WHERE id = 1",
     "",
     {{"SELECT (SELECT count(*) FROM site_controls) + (SELECT count(*) FROM site_provisioning) + "
       "(SELECT count(*) FROM vhost_configs) + (SELECT count(*) FROM site_reverse_proxy) + "
       "(SELECT count(*) FROM site_config_versions) + (SELECT count(*) FROM site_config_current) + "
       "(SELECT count(*) FROM ssl_certs)",
       "0"},
      {"SELECT (SELECT count(*) FROM ssl_jobs) || ',' || (SELECT count(*) FROM ssl_job_logs)",
       "1,1"}}},
    {"a new website gets the default naming scheme, PHP version and status",
     "web",
     {},
     kDomain,
     "",
     {{"SELECT naming_scheme || ' ' || php_version || ' ' || status FROM domains",
       "adj_noun 8.2 active"}}},
    {"an engine outside the four is refused",
     "database",
     {},
     "INSERT INTO db_instances (name, engine, user_id) VALUES ('x', 'oracle', 1)",
     "CHECK constraint failed: engine IN",
     {}},
    {"deleting an instance removes its companions",
     "database",
     {"INSERT INTO db_instances (id, name, user_id) VALUES (1, 'x', 1)",
      "INSERT INTO db_access (instance_id, user_id) VALUES (1, 2)",
      "INSERT INTO db_users (instance_id, username, password_hash) VALUES (1, 'u', 'h')",
      "INSERT INTO db_sql_files (instance_id, user_id, name, sql, updated_at) VALUES (1, 1, 'q', "
      "'', 't')",
      "INSERT INTO db_backups VALUES ('b1', 1, 'n', 'mariadb', 1, 's', 'r', 't')",
      "INSERT INTO db_operations (instance_id, user_id, action, status, detail, created_at) "
      "VALUES (1, 1, 'a', 's', 'd', 't')"},
     "DELETE FROM db_instances WHERE id = 1",
     "",
     {{"SELECT (SELECT count(*) FROM db_access) + (SELECT count(*) FROM db_users) + "
       "(SELECT count(*) FROM db_sql_files) + (SELECT count(*) FROM db_backups) + "
       "(SELECT count(*) FROM db_operations)",
       "0"}}},
    {"one email-control health row",
     "mail",
     {"INSERT INTO mail_control_health VALUES (1, 9, 'ok')"},
     "INSERT INTO mail_control_health VALUES (2, 9, 'ok')",
     "CHECK constraint failed: id=1",
     {}},
    {"deleting a mail domain removes its mail but not the queue",
     "mail",
     {kMailDomain, kMailbox,
      "INSERT INTO mail_aliases (mail_domain_id, source, destination) VALUES (1, 's', 'd')",
      "INSERT INTO mail_control (domain_id) VALUES (1)",
      "INSERT INTO mail_templates (domain_id, owner_id, name, subject, body, rules, status, "
      "updated_at) VALUES (1, 7, 'n', 's', 'b', '{}', 'draft', 9)",
      "INSERT INTO mailbox_reader_sessions VALUES ('t', 'p', 1, 'i', 'o', 9, 9)",
      "INSERT INTO mail_control_snapshots VALUES (1, 0, 0, 0, 9, 'd')",
      "INSERT INTO mail_outbox (domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
      "template_id, template_revision, requester, recipient, variables, content_hash, "
      "request_hash, idempotency_key, status, created_at, updated_at) "
      "VALUES (1, 1, 7, 0, 'a@m.test', 1, 1, 7, 'r@x', '{}', 'c', 'r', 'k', 'queued', 9, 9)"},
     "DELETE FROM mail_domains WHERE id = 1",
     "",
     {{"SELECT (SELECT count(*) FROM mailboxes) + (SELECT count(*) FROM mail_aliases) + "
       "(SELECT count(*) FROM mail_control) + (SELECT count(*) FROM mail_templates) + "
       "(SELECT count(*) FROM mailbox_reader_sessions) + "
       "(SELECT count(*) FROM mail_control_snapshots)",
       "0"},
      {"SELECT count(*) FROM mail_outbox", "1"}}},
    {"a DNS type outside the eight is refused",
     "dns",
     {"INSERT INTO dns_zones (id, domain, user_id) VALUES (1, 'z.test', 999)"},
     "INSERT INTO dns_records (zone_id, type, name, value) VALUES (1, 'CAA', '@', 'x')",
     "CHECK constraint failed: type IN",
     {}},
    {"a DNS record without type or TTL gets NULL and 300",
     "dns",
     {"INSERT INTO dns_zones (id, domain, user_id) VALUES (1, 'z.test', 999)"},
     "INSERT INTO dns_records (zone_id, name, value) VALUES (1, '@', 'x')",
     "",
     {{"SELECT quote(type) || ' ' || ttl || ' ' || quote(priority) FROM dns_records",
       "NULL 300 NULL"}}},
    {"deleting a zone deletes its records",
     "dns",
     {"INSERT INTO dns_zones (id, domain, user_id) VALUES (1, 'z.test', 999)",
      "INSERT INTO dns_records (zone_id, name, value) VALUES (1, '@', 'x')"},
     "DELETE FROM dns_zones",
     "",
     {{"SELECT count(*) FROM dns_records", "0"}}},
};

TEST(Schema, ConstraintsCascadesAndDefaults) {
  // Declared before the manager so that it is destroyed after it, and the directory outlasts the
  // stores opened inside it.
  TempDir tmp;
  auto m = NewManager(tmp.path());
  ASSERT_TRUE(m);
  // Migration runs once for the whole table of cases; only the transactions separate them.
  ASSERT_TRUE(m->MigrateAll());
  for (const Case& c : kCases) {
    // Adds the case name to any failure below, which would otherwise show only a line shared by
    // all cases.
    SCOPED_TRACE(c.name);
    // Each case runs in a transaction that is rolled back, so that every
    // case starts from the freshly migrated stores.
    auto tx = Store(*m, c.store).Begin();
    // A failed ASSERT leaves the whole test, so the cases after it do not run, whereas a failed
    // EXPECT lets the loop go on.
    ASSERT_TRUE(tx);
    // Setup runs in the order written, parents before children, since foreign keys are checked as
    // each statement ends.
    for (const std::string& sql : c.setup) {
      auto r = tx->Exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    // A constraint failure undoes only the statement that caused it and leaves the transaction
    // open, so checks could follow a refused action too.
    auto r = tx->Exec(c.action);
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      // Success has to be ruled out before the error text is read. Only a fragment is compared, so
      // the rest of SQLite's wording may differ.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.refused), std::string::npos) << r.error().message();
    }
    // The queries go through the same transaction because the action's changes are uncommitted and
    // would not be visible from another connection.
    for (const QueryCheck& check : c.checks)
      EXPECT_EQ(One(*tx, check.query), check.want) << check.query;
  }
}

TEST(Schema, InstallerTemplatesAreTheListStatementsWithTheStatusesOpen) {
  const StatementList& list = installerSchema();
  // Each template is paired with its own status list; the two lists differ in their first value,
  // 'queued' for jobs and 'pending' for components.
  const std::pair<const std::string&, std::span<const std::string_view>> tables[] = {
      {installerJobsTemplate(), kInstallerJobStatuses},
      {installerJobComponentsTemplate(), kInstallerComponentStatuses},
  };
  for (const auto& [tmpl, statuses] : tables) {
    // The shared prefix fits both table names and fails if IF NOT EXISTS is still there, since
    // that would stand where the name is expected.
    ASSERT_TRUE(tmpl.starts_with("CREATE TABLE installer_job")) << tmpl;
    EXPECT_NE(tmpl.find("CHECK(status IN (__STATUS_CHECK_LIST__))"), std::string::npos);
    // Works on a copy, as the template is a shared constant.
    std::string filled = tmpl;
    std::string quoted;
    // The first value gets only a quote and later ones a comma as well, giving 'queued','running'
    // and so on without spaces. Building it here keeps the expected text independent of the helper
    // that the schema uses.
    for (auto s : statuses) quoted += (quoted.empty() ? "'" : ",'") + std::string(s) + "'";
    // Replaces the first placeholder only; a second one would stay in the text and make the
    // comparison below fail.
    filled.replace(filled.find(kStatusCheckPlaceholder), kStatusCheckPlaceholder.size(), quoted);
    // The offset is 13, just after "CREATE TABLE ", so the text becomes "CREATE TABLE IF NOT
    // EXISTS installer_jobs (" for the first table.
    filled.insert(std::string_view("CREATE TABLE ").size(), "IF NOT EXISTS ");
    // Compares whole strings, so even a difference in spacing between the template and the list
    // statement fails the test.
    EXPECT_NE(std::find(list.begin(), list.end(), filled), list.end()) << filled;
  }
  // Made up of 21 statements from systemSchema and 14 from installerSchema, of which the process
  // registry supplies 4. Tables, indexes and the settings insert each count as one, so adding any
  // of them means raising the number here.
  EXPECT_EQ(systemStatements().size(), 35u);
  EXPECT_EQ(webSchema().size(), 24u);
  EXPECT_EQ(databaseSchema().size(), 10u);
  EXPECT_EQ(mailSchema().size(), 8u);
  EXPECT_EQ(mailControlSchema().size(), 10u);
  EXPECT_EQ(dnsSchema().size(), 5u);
}

}  // namespace
}  // namespace yolvanex::db
