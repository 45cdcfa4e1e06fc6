/*
 * Checks the SQLite stores of a db::Manager and a local MariaDB server, repairs what it can and
 * reports the rest as events. checkDatabaseFamily takes the stores first, one after another:
 * FirstText asks SQLite for its verdict, and a bad one leads to repairSQLite, which keeps the
 * damaged file, builds a checked copy and writes it back into the open store. checkMariaDB then
 * pings the server, starts it if needed, and ends the connections picked by processListKillIDs.
 * The time of the last full check is kept on the Watchdog.
 */
#include "watchdog/database_checks.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/strings.h"
#include "db/manager.h"
#include "db/sqlite.h"
#include "exec/run.h"
#include "watchdog/families.h"
#include "watchdog/unit_probes.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDatabaseFamily = "database";
constexpr std::string_view kDefaultStoreDir = "/var/lib/yolvanex/db/";
constexpr auto kFullCheckEvery = 6h;
constexpr int64_t kSleepLimitSeconds = 300;
constexpr int64_t kStuckLimitSeconds = 60;

// Quotes a text as an SQL literal by doubling the quotes inside it: it's becomes 'it''s'. The path
// for VACUUM INTO is built this way.
std::string SQLString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// For 2026-12-16 08:00:00 UTC this gives 20261216T080000Z, which sorts by time as plain text.
std::string CompactUTC(const core::Time& t) {
  const core::CivilTime c = core::ToCivil(t, /*local=*/false);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// The first column of the first row of a check statement. The check reads
// every page of the store; left in the cache of the connection it ran on,
// those pages would over the cycles have each connection of the pool hold a
// copy of its whole store, so they go back to the allocator at once.
core::Result<std::string> FirstText(db::DB& store, std::string_view sql) {
  auto lease = store.Acquire();
  if (!lease) return std::unexpected(lease.error());
  std::optional<std::string> v;
  const core::Status scanned = lease->QueryRow(sql).Scan(v);
  // Done before the result is examined, so the pages are given back after a failed check too.
  sqlite3_db_release_memory((*lease)->handle());
  if (!scanned) return std::unexpected(scanned.error());
  return v.value_or("");
}

// Copies the corrupt file and its write-ahead log aside, as found.
core::Status KeepCorruptOriginal(const std::string& file, const core::Time& now) {
  const std::string kept = file + ".corrupt-" + CompactUTC(now);
  std::error_code ec;
  fs::copy_file(file, kept, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::Fail("copy {} to {}: {}", file, kept, ec.message());
  if (core::PathExists(file + "-wal")) {
    // SQLite looks for the log under the database's name plus -wal, so the copy is named after the
    // kept file and the pair can be opened together.
    fs::copy_file(file + "-wal", kept + "-wal", fs::copy_options::overwrite_existing, ec);
    if (ec) return core::Fail("copy {}-wal to {}-wal: {}", file, kept, ec.message());
  }
  return core::Ok();
}

// The repaired copy, opened alone, must pass the full check.
core::Result<std::unique_ptr<db::Conn>> OpenCheckedCopy(const std::string& copy) {
  auto conn = db::Conn::Open(copy, {.read_only = true});
  if (!conn) return std::unexpected(conn.error());
  std::optional<std::string> v;
  if (auto st = (*conn)->QueryRow("PRAGMA integrity_check;").Scan(v); !st) {
    return std::unexpected(st.error());
  }
  const std::string_view result = core::TrimSpace(v.value_or(""));
  if (!core::EqualFold(result, "ok")) return core::Fail("repaired copy: {}", result);
  return std::move(*conn);
}

// Writes the whole content of `source` into the store through one of its
// own pooled connections: a transaction like any other, so every connection
// sees the new content and the old write-ahead log is never replayed on it.
core::Status CopyIntoOpenStore(db::DB& store, db::Conn& source) {
  auto lease = store.Acquire();
  if (!lease) return std::unexpected(lease.error());
  sqlite3* dest = (*lease)->handle();
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source.handle(), "main");
  if (backup == nullptr) return core::Fail(db::SQLiteError(dest, sqlite3_errcode(dest)));
  int rc;
  for (int attempt = 0;; ++attempt) {
    // The -1 asks for all remaining pages in one step. A busy or locked store is tried again after
    // 50 ms, at most 100 times, so the sleeps add up to about 5 seconds before giving up.
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt >= 100) break;
    std::this_thread::sleep_for(50ms);
  }
  // Finishing releases the handle and rolls back an incomplete copy, so it has to run on failure
  // too; the rc saved from the last step decides the result.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return core::Fail(db::SQLiteError(dest, rc));
  return core::Ok();
}

}  // namespace

// Finds the file behind a store. The default location wins if it exists; otherwise the connection
// is asked, and a file ending in the store's name is preferred over the last one listed. For web
// that means /var/lib/yolvanex/db/web.db first, then a listed path ending in web.db.
std::string sqliteFileOf(db::DB& store, std::string_view name) {
  const std::string fallback = std::string(kDefaultStoreDir) + std::string(name) + ".db";
  if (core::PathExists(fallback)) return fallback;
  const std::string suffix = std::string(name) + ".db";
  auto rows = store.Query("PRAGMA database_list;");
  if (!rows) return fallback;
  std::string last;
  while (rows->Next()) {
    const std::string file(rows->Text(2));
    if (file.empty()) continue;
    if (file.ends_with(suffix)) return file;
    last = file;
  }
  return last.empty() ? fallback : last;
}

// Works through the open store instead of swapping files under it. A failed step returns its label
// with the error, and the caller puts both in the event. The store's content is replaced in the
// last step, once a separate copy has passed the full check; a failure before that leaves the data
// in the store as it stood after REINDEX.
RepairOutcome repairSQLite(db::DB& store, std::string_view name) {
  const std::string file = sqliteFileOf(store, name);
  // Nothing is changed before the store is kept as it was found.
  if (auto st = KeepCorruptOriginal(file, core::SystemClock().Now().Wall()); !st) {
    return {"keep corrupt original", st};
  }
  if (auto r = store.Exec("REINDEX;"); !r) return {"REINDEX", std::unexpected(r.error())};
  const std::string copy = file + ".repaired";
  std::error_code ec;
  // VACUUM INTO refuses a target that already has content, and an earlier failed repair can have
  // left one. A missing file is no error here.
  fs::remove(copy, ec);
  if (auto r = store.Exec(fmt::format("VACUUM INTO {};", SQLString(copy))); !r) {
    return {"VACUUM-INTO failed", std::unexpected(r.error())};
  }
  struct stat st;
  if (::stat(copy.c_str(), &st) != 0) {
    return {"backup missing", core::Fail(core::PathError("stat", copy, errno))};
  }
  auto checked = OpenCheckedCopy(copy);
  if (!checked) return {"integrity check of repaired copy", std::unexpected(checked.error())};
  core::Status applied = CopyIntoOpenStore(store, **checked);
  (void)(*checked)->Close();
  if (!applied) return {"rename backup", applied};
  fs::remove(copy, ec);
  return {"REINDEX + VACUUM INTO (file replaced)"};
}

std::vector<Event> checkDatabaseFamily(Watchdog& w, const core::Context& ctx) {
  std::vector<Event> events;
  if (db::Manager* m = w.stores(); m != nullptr) {
    const core::Time now = w.clock().Now().Wall();
    const std::optional<core::Time> last = w.lastHeavyDBIntegrity();
    // Decided once before the loop, so the stores get the same kind of check within a cycle. The
    // full one is due when 6 hours or more have passed, or when none has run yet.
    const bool full = !last || now.Sub(*last) >= kFullCheckEvery;
    const std::string_view prefix = full ? "sqlite.integrity." : "sqlite.quick_check.";
    // The quick check leaves out the comparison of indexes with tables, which makes it cheaper for
    // the cycles in between; the argument 1 stops it at the first problem, and FirstText reads one
    // row anyway.
    const std::string_view sql = full ? "PRAGMA integrity_check;" : "PRAGMA quick_check(1);";
    const std::pair<std::string_view, db::DB*> stores[] = {{"system", &m->System()},
                                                           {"web", &m->Web()},
                                                           {"database", &m->Database()},
                                                           {"mail", &m->Mail()},
                                                           {"dns", &m->DNS()}};
    for (const auto& [name, store] : stores) {
      const std::string check = std::string(prefix) + std::string(name);
      auto result = FirstText(*store, sql);
      // A query that could not run does not prove corruption, so it is reported and no repair is
      // started.
      if (!result) {
        events.push_back(w.mkEvent(
            kDatabaseFamily, check, severity::kCritical,
            fmt::format("sqlite {}: integrity query failed: {}", name, result.error()), {}, name));
        continue;
      }
      const std::string_view trimmed = core::TrimSpace(*result);
      if (core::EqualFold(trimmed, "ok")) {
        w.recordSuccess(kDatabaseFamily, check);
        continue;
      }
      const std::string base = fmt::format("sqlite {} corruption detected ({})", name, trimmed);
      const RepairOutcome repair = repairSQLite(*store, name);
      if (repair.status) {
        events.push_back(w.mkEvent(kDatabaseFamily, check, severity::kHealed,
                                   base + " — auto-repair OK: " + repair.step, repair.step, name));
      } else {
        events.push_back(
            w.mkEvent(kDatabaseFamily, check, severity::kCircuitBroken,
                      base + fmt::format(" — auto-repair FAILED: {}", repair.status.error()),
                      repair.step, name));
      }
    }
    // Stamped after the loop whatever the stores returned, so a store that could not be repaired
    // gets quick checks until the next full one is due.
    if (full) w.setLastHeavyDBIntegrity(w.clock().Now().Wall());
  }
  for (Event& e : checkMariaDB(w, ctx)) events.push_back(std::move(e));
  return events;
}

namespace {

// Exit status 0 alone is not enough: mysqladmin ping also returns it when the server answers but
// refuses the login, so the word alive has to appear as well.
bool Alive(const exec::RunResult& ping) {
  return !ping.error && ping.exit_code == 0 &&
         core::ToLowerASCII(ping.stdout_text + ping.stderr_text).find("alive") != std::string::npos;
}

exec::RunResult Ping() { return exec::RunPrivileged("mysqladmin", {"ping"}); }

}  // namespace

std::vector<Event> checkMariaDB(Watchdog& w, const core::Context& ctx) {
  std::vector<Event> events;
  // The lookup uses a shell builtin, hence bash. A host without mysqladmin is treated as having no
  // server to check and gives no event.
  const exec::RunResult present =
      exec::RunPrivileged("bash", {"-c", "command -v mysqladmin >/dev/null 2>&1"});
  if (present.error || present.exit_code != 0) return events;

  if (Alive(Ping())) {
    w.recordSuccess(kDatabaseFamily, "mariadb.alive");
  } else {
    // No breaker here: a server that stays down is restarted every cycle.
    (void)unitStart(ctx, "mariadb");
    w.sleep(2s);
    const exec::RunResult again = Ping();
    if (again.error || again.exit_code != 0) {
      events.push_back(w.mkEvent(kDatabaseFamily, "mariadb.alive", severity::kCritical,
                                 "MariaDB still down after restart — check journalctl -u mariadb "
                                 "-n 50",
                                 "restart_failed", "mariadb"));
      return events;
    }
    events.push_back(w.mkEvent(kDatabaseFamily, "mariadb.alive", severity::kHealed,
                               "MariaDB ping failed; service restarted OK", "restarted",
                               "mariadb"));
  }

  const exec::RunResult list = exec::RunPrivileged(
      "bash", {"-c",
               "mysql --batch -e 'SHOW PROCESSLIST;' 2>/dev/null || mysqladmin processlist "
               "2>/dev/null"});
  if (list.error || list.exit_code != 0) return events;
  int killed = 0;
  // A connection may have ended since the list was read; a kill that fails is not counted, and
  // with a count of zero there is no event.
  for (int64_t id : processListKillIDs(list.stdout_text)) {
    const exec::RunResult kill = exec::RunPrivileged("mysqladmin", {"kill", std::to_string(id)});
    if (!kill.error && kill.exit_code == 0) ++killed;
  }
  if (killed > 0) {
    events.push_back(w.mkEvent(
        kDatabaseFamily, "mariadb.kill_hung", severity::kHealed,
        fmt::format("MariaDB killed {} hung queries (idle >300s or locked state)", killed),
        fmt::format("killed n={}", killed), "mariadb"));
  }
  return events;
}

// Picks connection ids from the tab-separated process list, whose columns start with id, user,
// host, database, command, time and state. A Sleep row is picked at 301 seconds but not at 300; a
// Query row at 61 seconds or more, if its state says locked or waiting. A query running for an
// hour in another state is left alone.
std::vector<int64_t> processListKillIDs(std::string_view text) {
  auto parse = [](std::string_view s, int64_t& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole field must be a number: 12x, or a value too large for 64 bits, makes the row be
    // skipped.
    return ec == std::errc() && end == s.data() + s.size();
  };
  std::vector<int64_t> ids;
  bool header = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (std::exchange(header, false)) continue;
    const std::string_view line = core::TrimSpace(raw);
    const std::vector<std::string_view> f = core::Fields(line);
    int64_t id = 0, seconds = 0;
    // The fields are split at blanks, so f[6] holds just the first word of a longer state:
    // "Waiting for table metadata lock" is seen as "waiting".
    if (f.size() <= 6 || !parse(f[0], id) || !parse(f[5], seconds)) continue;
    const std::string command = core::ToLowerASCII(f[4]);
    const std::string state = core::ToLowerASCII(f[6]);
    // The server's own threads (event scheduler, replication, purge) are
    // not client connections: only sleeping or querying clients are ended.
    // The user is read from its tab-separated column, as "system user" holds
    // a blank.
    std::string_view user =
        raw.substr(raw.find('\t') == std::string_view::npos ? raw.size() : raw.find('\t') + 1);
    user = user.substr(0, user.find('\t'));
    if (command != "sleep" && command != "query") continue;
    if (user == "system user" || user == "event_scheduler") continue;
    if (command == "sleep" && seconds > kSleepLimitSeconds) {
      ids.push_back(id);
    } else if ((state.find("locked") != std::string::npos ||
                state.find("waiting") != std::string::npos) &&
               seconds > kStuckLimitSeconds) {
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace yolvanex::watchdog
