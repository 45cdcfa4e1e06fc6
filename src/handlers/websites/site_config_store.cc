// The permanent record of the site configuration editor in the Web store
// (factory defaults, versions, the current state, replaced texts) and its
// copy in the file history, which outlives the website's rows.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/site_config.h"
#include "installer/config_history.h"
#include "installer/webserver/site_config_file.h"

namespace yolvanex::handlers {
namespace {

// The actions recorded in a file's history: the import keys among them
// tell what was copied already.
core::Result<std::set<std::string>> HistoryActions(const std::string& path) {
  // A failed read is passed on instead of being taken for an empty history, which would import the
  // records a second time.
  auto history = installer::ConfigFileHistory(path);
  if (!history) return std::unexpected(history.error());
  // A set is enough, because callers only ask whether a key is there; repeated actions such as
  // "save" collapse into one.
  std::set<std::string> actions;
  for (const auto& v : *history) actions.insert(v.action);
  return actions;
}

// One imported record: the version with its key as action, then its event.
core::Status ImportVersion(const std::string& path, std::string_view content, bool exists,
                           const std::string& key, std::string_view status,
                           std::string_view detail) {
  // The key takes the place of the action, so that a later run finds it through HistoryActions and
  // skips the record.
  auto version = installer::AuditConfigCandidate(path, content, key, exists);
  if (!version) return std::unexpected(version.error());
  return installer::AuditConfigResult(path, *version, status, detail);
}

// Tells versions applied through the editor from those merely taken over: initial, external and
// legacy_backup.
bool AppliedAction(std::string_view action) {
  return action == "save" || action == "restore" || action == "reset";
}

}  // namespace

// Brings the record in line with what was read from the host, then fills the version list of `p`.
// It can be called with an unchanged state as often as needed: that adds no version. The store
// part is one transaction; the copy to the file history comes after its commit and reads the
// committed rows.
core::Status WebHandler::snapshotConfiguration(siteConfigPayload& p, bool exists, int64_t user_id,
                                               const siteConfigTarget& t) const {
  {
    auto tx = WebDB->Begin();
    if (!tx) return std::unexpected(tx.error());
    const configDefault factory = factoryConfiguration(p.effective, t);
    // The first call for a website and kind inserts the default; later ones are ignored through
    // the conflict, so the captured default does not change afterwards.
    auto inserted = tx->Exec(
        "INSERT OR IGNORE INTO site_config_defaults (domain_id, kind, content, file_exists, "
        "effective) VALUES (?, ?, ?, ?, ?)",
        t.id, t.kind, factory.content, factory.exists ? 1 : 0, factory.effective);
    if (!inserted) return std::unexpected(inserted.error());
    // One affected row marks the first snapshot, the only moment when older rows are copied. Later
    // rows in site_config_history are texts replaced by the editor and must not come back as
    // legacy backups.
    if (inserted->rows_affected > 0) {
      // Sorted by id, so the copies get new ids in their old order. They keep their user and time
      // and count as existing files.
      auto copied = tx->Exec(
          "INSERT INTO site_config_versions (domain_id, kind, content, file_exists, action, "
          "user_id, created_at) SELECT domain_id, kind, content, 1, 'legacy_backup', user_id, "
          "created_at FROM site_config_history WHERE domain_id = ? AND kind = ? ORDER BY id",
          t.id, t.kind);
      if (!copied) return std::unexpected(copied.error());
    }

    // Optional, because the current row may hold NULL for the version.
    std::optional<int64_t> stored_id;
    std::string stored_content;
    bool stored_exists = false;
    bool stored = true;
    auto current = tx->QueryRow(
                         "SELECT version_id, content, file_exists FROM site_config_current "
                         "WHERE domain_id = ? AND kind = ?",
                         t.id, t.kind)
                       .Scan(stored_id, stored_content, stored_exists);
    // With no current row, the newest version stands in for it. After a legacy copy, that is the
    // last copied text, so a file that still matches it gets no extra version.
    if (!current && current.error().Is(core::ErrorKind::kNoRows)) {
      int64_t newest = 0;
      current = tx->QueryRow(
                      "SELECT id, content, file_exists FROM site_config_versions WHERE "
                      "domain_id = ? AND kind = ? ORDER BY id DESC LIMIT 1",
                      t.id, t.kind)
                    .Scan(newest, stored_content, stored_exists);
      if (current) stored_id = newest;
    }
    if (!current) {
      // No rows is a normal case and means that nothing was recorded yet; other errors end the
      // snapshot.
      if (!current.error().Is(core::ErrorKind::kNoRows)) return current;
      stored = false;
    }
    p.current_version_id = stored_id.value_or(0);

    // Text and existence both count: an empty file and a missing one have the same content but are
    // two states. The generated text is not compared, so a regenerated vhost adds no version.
    if (!stored || stored_content != p.content || stored_exists != exists) {
      auto added = tx->Exec(
          "INSERT INTO site_config_versions (domain_id, kind, content, file_exists, effective, "
          "action, user_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
          t.id, t.kind, p.content, exists ? 1 : 0, p.effective,
          std::string(stored ? "external" : "initial"), user_id);
      if (!added) return std::unexpected(added.error());
      p.current_version_id = added->last_insert_id;
    }
    // 0 stands for no version in the payload and is stored as NULL, not as an id that does not
    // exist.
    std::optional<int64_t> version_id;
    if (p.current_version_id != 0) version_id = p.current_version_id;
    // Runs even when nothing changed, so the stored generated text follows the latest one.
    auto upsert = tx->Exec(
        "INSERT INTO site_config_current (domain_id, kind, content, file_exists, effective, "
        "version_id) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(domain_id, kind) DO UPDATE SET "
        "content = excluded.content, file_exists = excluded.file_exists, "
        "effective = excluded.effective, version_id = excluded.version_id",
        t.id, t.kind, p.content, exists ? 1 : 0, p.effective, version_id);
    if (!upsert) return std::unexpected(upsert.error());
    if (auto st = tx->Commit(); !st) return st;
  }
  // After the commit, so the list already contains a version added above.
  if (auto st = loadConfigurationHistory(p, t); !st) return st;
  return archiveConfigurationHistory(t);
}

// Needs the default row to exist: without it, the no-rows error goes back to the caller.
// snapshotConfiguration inserts that row first.
core::Status WebHandler::loadConfigurationHistory(siteConfigPayload& p,
                                                  const siteConfigTarget& t) const {
  std::string created;
  if (auto st = WebDB
                    ->QueryRow("SELECT content, file_exists, effective, created_at FROM "
                               "site_config_defaults WHERE domain_id = ? AND kind = ?",
                               t.id, t.kind)
                    .Scan(p.defaults.content, p.defaults.exists, p.defaults.effective, created);
      !st) {
    return st;
  }
  p.defaults.created_at = StoredTimeRFC3339(created);
  // Newest first and without the texts; a single text is fetched through
  // storedConfigurationVersion.
  auto rows = WebDB->Query(
      "SELECT id, action, user_id, source_version_id, created_at FROM site_config_versions "
      "WHERE domain_id = ? AND kind = ? ORDER BY id DESC",
      t.id, t.kind);
  if (!rows) return std::unexpected(rows.error());
  // The payload may have been filled before; without this, a second load would double the list.
  p.versions.clear();
  while (rows->Next()) {
    configVersionSummary v;
    if (auto st = rows->Scan(v.id, v.action, v.user_id, v.source_version_id, created); !st) {
      return st;
    }
    v.created_at = StoredTimeRFC3339(created);
    p.versions.push_back(std::move(v));
  }
  // Next also returns false on an error, so a list cut short is told from a complete one here.
  return rows->Err();
}

// Copies the default and the versions into the file history under a fixed key each. Known keys are
// skipped, so a repeated call adds just what is new. A vhost feeds two histories: the custom text
// goes to the first, the generated text to that of the generated file.
core::Status WebHandler::archiveConfigurationHistory(const siteConfigTarget& t) const {
  if (t.path.empty()) return core::Ok();
  const std::string path = configHistoryPath(t);
  const bool vhost = t.kind == "vhost";
  const std::string generated = vhost ? generatedVhostPath(t.domain) : std::string();
  auto actions = HistoryActions(path);
  if (!actions) return std::unexpected(actions.error());
  // Kept apart from `actions`, because the same key is used in both histories and one may have it
  // while the other does not.
  std::set<std::string> generated_actions;
  if (vhost) {
    auto found = HistoryActions(generated);
    if (!found) return std::unexpected(found.error());
    generated_actions = std::move(*found);
  }

  configDefault d;
  std::string created;
  auto st = WebDB
                ->QueryRow(
                    "SELECT content, file_exists, effective, created_at FROM "
                    "site_config_defaults WHERE domain_id = ? AND kind = ?",
                    t.id, t.kind)
                .Scan(d.content, d.exists, d.effective, created);
  // A missing default is accepted here, and the versions are still copied.
  if (!st && !st.error().Is(core::ErrorKind::kNoRows)) return st;
  if (st) {
    // For website 1 this gives "sqlite_default:1:htaccess". There is one default for a website and
    // kind, so no row id is needed.
    const std::string key = fmt::format("sqlite_default:{}:{}", t.id, t.kind);
    const std::string when = StoredTimeRFC3339(created);
    if (!actions->contains(key)) {
      if (auto done = ImportVersion(path, d.content, d.exists, key, "imported",
                                    "Factory default captured " + when);
          !done) {
        return done;
      }
    }
    // An empty generated text means none was captured, and it is not imported as an empty file.
    if (vhost && !d.effective.empty() && !generated_actions.contains(key)) {
      if (auto done = ImportVersion(generated, d.effective, true, key, "imported",
                                    "Original generated factory vhost captured " + when);
          !done) {
        return done;
      }
    }
  }

  // All rows are read before the first import, so the query is closed by the time the history
  // files are written.
  std::vector<configVersion> versions;
  {
    // Oldest first, so the imports follow the order in which the versions arose.
    auto rows = WebDB->Query(
        "SELECT id, content, file_exists, effective, action, user_id, created_at FROM "
        "site_config_versions WHERE domain_id = ? AND kind = ? ORDER BY id",
        t.id, t.kind);
    if (!rows) return std::unexpected(rows.error());
    while (rows->Next()) {
      configVersion v;
      if (auto scanned =
              rows->Scan(v.id, v.content, v.exists, v.effective, v.action, v.user_id, created);
          !scanned) {
        return scanned;
      }
      v.created_at = StoredTimeRFC3339(created);
      versions.push_back(std::move(v));
    }
    if (auto done = rows->Err(); !done) return done;
  }
  for (const auto& v : versions) {
    // The row id makes the key unique: version 12 with the action initial becomes
    // "sqlite_version:12:initial".
    const std::string key = fmt::format("sqlite_version:{}:{}", v.id, v.action);
    // Versions are recorded for the editor's actions only after their apply succeeded, so they can
    // be marked applied.
    const std::string_view status = AppliedAction(v.action) ? "applied" : "imported";
    const std::string detail = fmt::format(
        "Imported SQLite version #{} by user #{}; original action: {}; original timestamp: {}.",
        v.id, v.user_id, v.action, v.created_at);
    if (!actions->contains(key)) {
      if (auto done = ImportVersion(path, v.content, v.exists, key, status, detail); !done) {
        return done;
      }
    }
    if (vhost && !v.effective.empty() && !generated_actions.contains(key)) {
      if (auto done = ImportVersion(generated, v.effective, true, key, status, detail); !done) {
        return done;
      }
    }
  }
  return core::Ok();
}

// The website and kind are part of the query, so an id that belongs to another website or kind
// gives the same no-rows error as an unknown one.
core::Result<configVersion> WebHandler::storedConfigurationVersion(
    int64_t version_id, const siteConfigTarget& t) const {
  configVersion v;
  std::string created;
  if (auto st = WebDB
                    ->QueryRow("SELECT id, content, file_exists, effective, action, user_id, "
                               "source_version_id, created_at FROM site_config_versions WHERE "
                               "id = ? AND domain_id = ? AND kind = ?",
                               version_id, t.id, t.kind)
                    .Scan(v.id, v.content, v.exists, v.effective, v.action, v.user_id,
                          v.source_version_id, created);
      !st) {
    return std::unexpected(st.error());
  }
  v.created_at = StoredTimeRFC3339(created);
  return v;
}

// Called after a successful apply. It stores the replaced text, the new version and the current
// state together, so the store can't hold one without the others. An error makes the caller undo
// the apply.
core::Status WebHandler::recordAppliedConfiguration(std::string_view text, bool exists,
                                                    std::string_view action, int64_t user_id,
                                                    std::optional<int64_t> source,
                                                    const siteConfigTarget& t,
                                                    const siteConfigPayload& previous) const {
  std::string effective;
  if (t.kind == "vhost") {
    // Read now, because the apply has just regenerated this file; the text in `previous` belongs
    // to the old directives.
    auto generated = installer::ReadSiteConfigFile(generatedVhostPath(t.domain));
    if (!generated) return std::unexpected(generated.error());
    effective = std::move(generated->content);
  }
  auto tx = WebDB->Begin();
  if (!tx) return std::unexpected(tx.error());
  // Keeps the text that was replaced, under the user who replaced it.
  auto replaced = tx->Exec(
      "INSERT INTO site_config_history (domain_id, kind, content, user_id) VALUES (?, ?, ?, ?)",
      t.id, t.kind, previous.content, user_id);
  if (!replaced) return std::unexpected(replaced.error());
  auto added = tx->Exec(
      "INSERT INTO site_config_versions (domain_id, kind, content, file_exists, effective, "
      "action, user_id, source_version_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      t.id, t.kind, std::string(text), exists ? 1 : 0, effective, std::string(action), user_id,
      source);
  if (!added) return std::unexpected(added.error());
  // Points the current row at the version just added. The next snapshot then finds the same text
  // and existence and does not take the editor's change for an external one.
  auto current = tx->Exec(
      "INSERT INTO site_config_current (domain_id, kind, content, file_exists, effective, "
      "version_id) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(domain_id, kind) DO UPDATE SET "
      "content = excluded.content, file_exists = excluded.file_exists, "
      "effective = excluded.effective, version_id = excluded.version_id",
      t.id, t.kind, std::string(text), exists ? 1 : 0, effective, added->last_insert_id);
  if (!current) return std::unexpected(current.error());
  if (auto st = tx->Commit(); !st) {
    return core::Fail("could not commit configuration version: {}", st.error());
  }
  return core::Ok();
}

// Takes the first snapshot of each kind for a new website, with the creating user as its author.
// It stops at the first error, so the caller can fail the creation; kinds already recorded stay
// recorded.
core::Status WebHandler::snapshotNewSiteConfigurations(int64_t id, std::string_view domain,
                                                       std::string_view document_root,
                                                       std::string_view runtime_account,
                                                       int64_t actor,
                                                       std::string_view php_version) {
  for (std::string_view kind : kConfigKinds) {
    auto path = configurationPath(id, domain, document_root, runtime_account, php_version, kind);
    if (!path) return std::unexpected(path.error());
    // Built from the arguments instead of being looked up, so the website need not pass the checks
    // made for editing an existing one.
    siteConfigTarget t{.id = id,
                       .domain = std::string(domain),
                       .path = std::move(*path),
                       .root = std::string(document_root),
                       .runtime = std::string(runtime_account),
                       .version = std::string(php_version),
                       .kind = std::string(kind)};
    siteConfigPayload p;
    bool exists = false;
    // Reads the real files, so they have to be in place before this is called. A missing file is
    // recorded as absent and is not an error.
    if (auto st = readConfiguration(t, p, exists); !st) return st;
    if (auto st = snapshotConfiguration(p, exists, actor, t); !st) return st;
  }
  return core::Ok();
}

}  // namespace yolvanex::handlers
