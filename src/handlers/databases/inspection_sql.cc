// The statements of the inspector and of the server views. Every one is a
// constant: nothing from a request is spliced into them. The inspector runs
// with the administrator account, which sees every database on the server,
// so each MySQL-family statement is limited to the connection's current
// database (the instance's) and each PostgreSQL one to its schema public.
// A PostgreSQL statement runs inside the tenant's database, where the tenant
// can make functions: each it calls is named with its schema.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "handlers/databases/inspection.h"
#include "sqlclient/config.h"

namespace yolvanex::handlers {
namespace {

using Statements = std::map<std::string_view, std::string_view>;

// Only the family matters: "mariadb" and "mysql" share their statements.
enum class Family { kMySQL, kPostgres, kSQLite, kNone };

// Turns an engine name into the family that picks the statement table. The comparison with
// "postgresql" and "sqlite" is exact, so a name in other capitals falls through to kNone, as an
// unknown engine such as "oracle" does. kNone has no table, and Lookup turns that into the "not
// supported" error.
Family FamilyOf(std::string_view engine) {
  if (sqlclient::IsMySQLKind(engine)) return Family::kMySQL;
  if (engine == "postgresql") return Family::kPostgres;
  if (engine == "sqlite") return Family::kSQLite;
  return Family::kNone;
}

// The keys are the view names a request may ask for, matched exactly. Each statement compares a
// schema column with DATABASE(), which is NULL on a connection without a current database, so
// nothing would match there. SUM over no tables is NULL, hence COALESCE to 0, and the CAST turns
// its decimal into an integer. A foreign key over two columns gives two rows in "relations", in
// key order, and one that points into another database is left out. The server lists an
// unpartitioned table with a NULL PARTITION_NAME, which "partitions" filters away.
const Statements kMySQLInspection = {
    {"overview",
     "SELECT s.SCHEMA_NAME AS database_name, VERSION() AS version, s.DEFAULT_CHARACTER_SET_NAME "
     "AS charset, s.DEFAULT_COLLATION_NAME AS `collation`, (SELECT CAST(COALESCE(SUM(DATA_LENGTH "
     "+ INDEX_LENGTH), 0) AS UNSIGNED) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
     "DATABASE()) AS size_bytes, (SELECT CAST(COALESCE(SUM(DATA_LENGTH), 0) AS UNSIGNED) FROM "
     "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()) AS data_bytes, (SELECT "
     "CAST(COALESCE(SUM(INDEX_LENGTH), 0) AS UNSIGNED) FROM information_schema.TABLES WHERE "
     "TABLE_SCHEMA = DATABASE()) AS index_bytes, (SELECT COUNT(*) FROM information_schema.TABLES "
     "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE') AS `tables`, (SELECT "
     "COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()) AS `views`, (SELECT "
     "COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()) AS `triggers`, "
     "(SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()) AS "
     "`routines` FROM information_schema.SCHEMATA s WHERE s.SCHEMA_NAME = DATABASE()"},
    {"views",
     "SELECT TABLE_NAME AS name, VIEW_DEFINITION AS definition, CHECK_OPTION, IS_UPDATABLE FROM "
     "information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME"},
    {"routines",
     "SELECT ROUTINE_NAME AS name, ROUTINE_TYPE AS kind, DATA_TYPE, ROUTINE_DEFINITION AS "
     "definition FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() ORDER BY "
     "ROUTINE_NAME"},
    {"triggers",
     "SELECT TRIGGER_NAME AS name, EVENT_OBJECT_TABLE AS table_name, ACTION_TIMING AS timing, "
     "EVENT_MANIPULATION AS `event`, ACTION_STATEMENT AS definition FROM "
     "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY TRIGGER_NAME"},
    {"relations",
     "SELECT k.CONSTRAINT_NAME AS name, k.TABLE_NAME AS table_name, k.COLUMN_NAME AS column_name, "
     "k.REFERENCED_TABLE_NAME AS referenced_table, k.REFERENCED_COLUMN_NAME AS referenced_column, "
     "r.UPDATE_RULE AS on_update, r.DELETE_RULE AS on_delete FROM "
     "information_schema.KEY_COLUMN_USAGE k JOIN information_schema.REFERENTIAL_CONSTRAINTS r ON "
     "r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND "
     "r.TABLE_NAME = k.TABLE_NAME WHERE k.TABLE_SCHEMA = DATABASE() AND k.REFERENCED_TABLE_SCHEMA "
     "= DATABASE() ORDER BY k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION"},
    {"events",
     "SELECT EVENT_NAME AS name, STATUS, EVENT_TYPE, EXECUTE_AT, INTERVAL_VALUE, INTERVAL_FIELD, "
     "EVENT_DEFINITION AS definition FROM information_schema.EVENTS WHERE EVENT_SCHEMA = "
     "DATABASE() ORDER BY EVENT_NAME"},
    {"partitions",
     "SELECT TABLE_NAME AS table_name, PARTITION_NAME, PARTITION_METHOD, PARTITION_EXPRESSION, "
     "PARTITION_DESCRIPTION, TABLE_ROWS AS estimated_rows, DATA_LENGTH + INDEX_LENGTH AS "
     "size_bytes FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA = DATABASE() AND "
     "PARTITION_NAME IS NOT NULL ORDER BY TABLE_NAME, PARTITION_ORDINAL_POSITION"},
};

// information_schema.triggers has one row per event, so a trigger for INSERT OR UPDATE takes two
// rows in "triggers", while the overview counts distinct names and adds 1 for it. "relations"
// reads the catalog instead and gives one row per foreign key, with all its columns inside the
// definition text; only the referencing table has to be in public. Casts to text turn the
// catalog's own name type into plain strings. There is no "events" or "partitions" key, so those
// views answer with Lookup's error on this engine.
const Statements kPostgresInspection = {
    {"overview",
     "SELECT pg_catalog.current_database() AS database_name, pg_catalog.version() AS version, "
     "pg_catalog.pg_encoding_to_char(d.encoding) AS charset, d.datcollate AS collation, "
     "pg_catalog.pg_database_size(pg_catalog.current_database()) AS size_bytes, (SELECT "
     "pg_catalog.count(*) FROM "
     "information_schema.tables WHERE table_schema = 'public' AND table_type = 'BASE TABLE') AS "
     "tables, (SELECT pg_catalog.count(*) FROM information_schema.views WHERE table_schema = "
     "'public') AS "
     "views, (SELECT pg_catalog.count(DISTINCT trigger_name) FROM information_schema.triggers "
     "WHERE "
     "trigger_schema = 'public') AS triggers, (SELECT pg_catalog.count(*) FROM "
     "information_schema.routines "
     "WHERE routine_schema = 'public') AS routines FROM pg_database d WHERE d.datname = "
     "pg_catalog.current_database()"},
    {"views",
     "SELECT table_name AS name, view_definition AS definition, is_updatable FROM "
     "information_schema.views WHERE table_schema = 'public' ORDER BY table_name"},
    {"routines",
     "SELECT routine_name AS name, routine_type AS kind, data_type, routine_definition AS "
     "definition FROM information_schema.routines WHERE routine_schema = 'public' ORDER BY "
     "routine_name"},
    {"triggers",
     "SELECT trigger_name AS name, event_object_table AS table_name, action_timing AS timing, "
     "event_manipulation AS event, action_statement AS definition FROM information_schema.triggers "
     "WHERE trigger_schema = 'public' ORDER BY trigger_name"},
    {"relations",
     "SELECT c.conname::text AS name, t.relname::text AS table_name, "
     "pg_catalog.pg_get_constraintdef(c.oid) "
     "AS definition, r.relname::text AS referenced_table FROM pg_constraint c JOIN pg_class t ON "
     "t.oid = c.conrelid JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_class r ON r.oid = "
     "c.confrelid WHERE c.contype = 'f' AND n.nspname = 'public' ORDER BY t.relname, c.conname"},
};

const Statements kSQLiteInspection = {
    // "sqlite_%" counts out the library's own tables; its "_" matches any
    // one character, as LIKE has it.
    {"overview",
     "SELECT sqlite_version() AS version, (SELECT page_count FROM pragma_page_count()) * (SELECT "
     "page_size FROM pragma_page_size()) AS size_bytes, (SELECT freelist_count FROM "
     "pragma_freelist_count()) * (SELECT page_size FROM pragma_page_size()) AS reclaimable_bytes, "
     "(SELECT encoding FROM pragma_encoding()) AS charset, (SELECT journal_mode FROM "
     "pragma_journal_mode()) AS journal_mode, (SELECT count(*) FROM sqlite_master WHERE type = "
     "'table' AND name NOT LIKE 'sqlite_%') AS tables, (SELECT count(*) FROM sqlite_master WHERE "
     "type = 'view') AS views, (SELECT count(*) FROM sqlite_master WHERE type = 'trigger') AS "
     "triggers"},
    {"views",
     "SELECT name, sql AS definition FROM sqlite_master WHERE type = 'view' ORDER BY name"},
    {"triggers",
     "SELECT name, tbl_name AS table_name, sql AS definition FROM sqlite_master WHERE type = "
     "'trigger' ORDER BY name"},
    {"relations",
     "SELECT m.name AS table_name, f.id AS id, f.seq AS seq, f.\"from\" AS column_name, "
     "f.\"table\" AS referenced_table, f.\"to\" AS referenced_column, f.on_update AS on_update, "
     "f.on_delete AS on_delete FROM sqlite_master AS m JOIN pragma_foreign_key_list(m.name) AS f "
     "WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq"},
};

// These statements describe the whole server, not the instance's database, so they must stay out
// of the inspection tables, which serve callers who are not administrators. ServerInspector checks
// a requested log name against the first column of the "binlog" rows, so that statement has to
// keep the log name first. "replication" holds the older wording, and serverViewRows supplies the
// newer one when a MySQL server refuses it.
const Statements kMySQLServer = {
    {"status", "SHOW GLOBAL STATUS"},
    {"variables",
     "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('version', 'version_comment', 'hostname', "
     "'port', 'max_connections', 'max_allowed_packet', 'innodb_buffer_pool_size', "
     "'character_set_server', 'collation_server', 'sql_mode', 'time_zone', 'log_bin', "
     "'binlog_format', 'server_id', 'event_scheduler', 'read_only', 'slow_query_log', "
     "'long_query_time', 'wait_timeout', 'interactive_timeout')"},
    {"processes", "SHOW FULL PROCESSLIST"},
    {"engines", "SHOW ENGINES"},
    {"plugins", "SHOW PLUGINS"},
    {"charsets", "SHOW CHARACTER SET"},
    {"collations", "SHOW COLLATION"},
    {"binlog", "SHOW BINARY LOGS"},
    {"replication", "SHOW SLAVE STATUS"},
};

// Ascending order puts NULL last in PostgreSQL, so "processes" starts with the oldest query_start,
// and sessions without one are the first to drop out at the limit of 500. A server with no
// connected standby returns no rows for "replication", which is a success and not an error. Names,
// addresses and log positions are cast to text so that they arrive as plain strings.
const Statements kPostgresServer = {
    {"status",
     "SELECT datname, numbackends, xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, "
     "tup_fetched, tup_inserted, tup_updated, tup_deleted, deadlocks, stats_reset FROM "
     "pg_stat_database ORDER BY datname"},
    // The time zone's setting is named "TimeZone".
    {"variables",
     "SELECT name, setting, unit, short_desc FROM pg_settings WHERE pg_catalog.lower(name) IN "
     "('server_version', 'port', 'max_connections', 'shared_buffers', 'work_mem', "
     "'maintenance_work_mem', 'effective_cache_size', 'wal_level', 'max_wal_senders', "
     "'archive_mode', 'timezone', 'statement_timeout') ORDER BY name"},
    {"processes",
     "SELECT pid, datname::text, usename::text, application_name, client_addr::text, state, "
     "wait_event_type, wait_event, query_start, query FROM pg_stat_activity ORDER BY query_start "
     "LIMIT 500"},
    {"plugins",
     "SELECT name::text, default_version, installed_version, comment FROM pg_available_extensions "
     "ORDER BY name"},
    {"replication",
     "SELECT pid, usename::text, application_name, client_addr::text, state, sent_lsn::text, "
     "write_lsn::text, flush_lsn::text, replay_lsn::text, sync_state FROM pg_stat_replication"},
};

// There is no server behind a SQLite file, so these views describe the file and the library that
// opens it; "plugins" lists the options the library was compiled with, one per row. Views such as
// "processes" have no key and end in Lookup's error.
const Statements kSQLiteServer = {
    {"status",
     "SELECT (SELECT page_count FROM pragma_page_count()) AS page_count, (SELECT page_size FROM "
     "pragma_page_size()) AS page_size, (SELECT freelist_count FROM pragma_freelist_count()) AS "
     "free_pages"},
    {"variables",
     "SELECT sqlite_version() AS version, (SELECT journal_mode FROM pragma_journal_mode()) AS "
     "journal_mode, (SELECT encoding FROM pragma_encoding()) AS encoding"},
    {"plugins", "PRAGMA compile_options"},
};

// Finds the view's statement, or fails with the message completed by the engine name. A null table
// (unknown engine) and a missing key give the same error, so callers need no check of their own.
// The message must hold one {} for the engine: fmt::runtime moves the format check from compile
// time to run time, where a malformed text throws. Keep it a literal, as both callers do.
core::Result<std::string> Lookup(const Statements* table, std::string_view view,
                                 std::string_view message, std::string_view engine) {
  if (table != nullptr) {
    // The match is exact, so "" and "Overview" are misses. The copy gives the caller a string of
    // its own, the form in which collectRows is handed the statement.
    if (auto it = table->find(view); it != table->end()) return std::string(it->second);
  }
  return core::Fail(core::Error(fmt::format(fmt::runtime(message), engine)));
}

}  // namespace

// For example, "mariadb" with "events" selects kMySQLInspection and finds its statement;
// "postgresql" with "events" has a table but no such key, and "oracle" has no table at all, so
// both of these fail with the message below.
core::Result<std::string> databaseInspectionSQL(std::string_view engine, std::string_view view) {
  const Family family = FamilyOf(engine);
  const Statements* table = family == Family::kMySQL      ? &kMySQLInspection
                            : family == Family::kPostgres ? &kPostgresInspection
                            : family == Family::kSQLite   ? &kSQLiteInspection
                                                          : nullptr;
  return Lookup(table, view, "This metadata view is not supported by {}", engine);
}

// Works like databaseInspectionSQL but on tables of its own, and no view name occurs in both sets:
// "binlog" is found only here, "overview" only there. That separation matters because
// ServerInspector checks for a server administrator before it calls this, while Inspector does
// not.
core::Result<std::string> serverInspectionSQL(std::string_view engine, std::string_view view) {
  const Family family = FamilyOf(engine);
  const Statements* table = family == Family::kMySQL      ? &kMySQLServer
                            : family == Family::kPostgres ? &kPostgresServer
                            : family == Family::kSQLite   ? &kSQLiteServer
                                                          : nullptr;
  return Lookup(table, view, "This server diagnostic is not supported by {}", engine);
}

// The caller passes the statement it got from serverInspectionSQL together with the same engine
// and view, since those two decide about the second try. Both tries share ctx, so the second has
// only what the first left of the deadline.
core::Status serverViewRows(const core::Context& ctx, sqlclient::Conn& conn,
                            std::string_view engine, std::string_view view,
                            const std::string& statement, queryResult& out) {
  core::Status st = collectRows(ctx, conn, statement, {}, out);
  // Whatever made the first try fail leads to the second, not just a syntax error. The test is for
  // "mysql" itself and not for the family, so on "mariadb" the first error stands.
  if (!st && view == "replication" && engine == "mysql") {
    // Starts from an empty result, so that nothing the first try collected mixes with the second's
    // rows. The caller also reads empty columns as a sign that the server refused the statement,
    // and leftovers would spoil that.
    out = queryResult{};
    // The first status is overwritten here: when both tries fail, the caller reports the error of
    // the second.
    st = collectRows(ctx, conn, "SHOW REPLICA STATUS", {}, out);
  }
  return st;
}

}  // namespace yolvanex::handlers
