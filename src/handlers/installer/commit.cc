// The end of a job whose components all ended well: every component checked
// once more on the live host, then the installation settings and the job's
// "completed" state written in one transaction, so that neither claims what
// the other does not.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/gotext.h"
#include "core/json.h"
#include "handlers/installer/catalog.h"
#include "handlers/installer/handlers.h"

namespace yolvanex::handlers {

namespace {

// Starts from an explicit array, so that an empty list is stored as "[]" and decodes as a list
// again.
core::Result<std::string> CompactList(const std::vector<std::string>& ids) {
  core::Json list = core::Json::array();
  for (const auto& id : ids) list.push_back(id);
  return core::EncodeJSON(list);
}

// A linear search keeps the order of first appearance, which a set would lose.
void AppendOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::ranges::find(list, id) == list.end()) list.push_back(id);
}

// `list` in order, first occurrences only, without the ids of `drop`.
std::vector<std::string> Without(const std::vector<std::string>& list,
                                 const std::vector<std::string>& drop) {
  // Both lists may hold repeats: from ["redis","redis","php84"] without ["php84"] comes ["redis"].
  // With an empty `drop` this only removes duplicates.
  std::vector<std::string> out;
  for (const auto& id : list) {
    if (std::ranges::find(drop, id) == drop.end()) AppendOnce(out, id);
  }
  return out;
}

}  // namespace

// Runs the live checks before any transaction is open, and stops at the first component that
// fails. In that case commitVerifiedInstall is not reached, so the settings and the job's status
// are left as they were; only the log and that component's progress have been touched.
core::Status InstallerHandler::finaliseVerifiedInstall(
    const core::Context& ctx, int64_t job_id, int64_t user_id,
    const std::vector<std::string>& components, std::string_view admin_email,
    std::string_view hostname, std::string_view server_role, std::string_view operation) {
  if (SystemDB == nullptr) return core::Fail("system database is unavailable");
  for (const auto& id : components) {
    appendLog(ctx, job_id, "info", "[verify] checking " + id + " on the live host");
    if (auto healthy = verifyComponent(ctx, job_id, id); !healthy) {
      // Records the failure on the component itself before the error goes back to the caller.
      setComponentProgress(ctx, job_id, id, "failed", 0, healthy.error().message(), false, true);
      return core::Fail("final verification of {}: {}", id, healthy.error());
    }
  }
  return commitVerifiedInstall(ctx, job_id, user_id, components, admin_email, hostname, server_role,
                               operation);
}

// Needs a non-null SystemDB, which finaliseVerifiedInstall checks before calling. An empty
// operation means first-run setup and replaces the component list; another operation merges into
// the stored lists.
core::Status InstallerHandler::commitVerifiedInstall(
    const core::Context& ctx, int64_t job_id, int64_t /*user_id*/,
    const std::vector<std::string>& components, std::string_view admin_email,
    std::string_view hostname, std::string_view server_role, std::string_view operation) {
  // Encoded before the transaction opens, so an encoding failure leaves nothing to roll back.
  auto job_list = CompactList(components);
  if (!job_list) return core::Fail(job_list.error());
  auto tx = SystemDB->Begin(ctx);
  if (!tx) return core::Fail(tx.error());
  // Until the commit, every return rolls the transaction back.

  std::map<std::string, std::string> settings;
  // Setup stores exactly the job's components and does not write disabled_components. Values are
  // gathered in a map first, so the writes below are one loop for both kinds of job.
  if (operation.empty()) {
    settings["install_completed"] = "1";
    settings["install_reset_pending"] = "0";
    settings["installed_components"] = *job_list;
    settings["server_role"] = std::string(core::TrimSpace(server_role));
  } else {
    // A feature job must find an installed list. A missing row is an error here, since merging
    // into an assumed empty list would forget what setup installed. Reading inside the transaction
    // ties the merge to the write that follows.
    std::string installed_text;
    if (auto read = tx->QueryRow("SELECT value FROM settings WHERE key = 'installed_components'")
                        .Scan(installed_text);
        !read) {
      return core::Fail("read installed features: {}", read.error());
    }
    auto installed = decodeIDList(installed_text);
    if (!installed) return core::Fail("read installed features: {}", installed.error());
    std::vector<std::string> features;
    // Removal jobs carry prefixed ids while the settings hold bare ones, so "remove_redis" becomes
    // "redis" before the lists are compared.
    for (const auto& id : components) {
      features.push_back(id.starts_with(kRemovePrefix) ? id.substr(kRemovePrefix.size()) : id);
    }
    std::vector<std::string> disabled;
    std::string disabled_text;
    if (auto read = tx->QueryRow("SELECT value FROM settings WHERE key = 'disabled_components'")
                        .Scan(disabled_text);
        !read) {
      // Unlike the installed list, this one may be absent: no row just means nothing was disabled
      // yet. Other read errors still end the commit.
      if (!read.error().Is(core::ErrorKind::kNoRows)) return core::Fail(read.error());
    } else {
      auto decoded = decodeIDList(disabled_text);
      if (!decoded) return core::Fail("read disabled features: {}", decoded.error());
      disabled = std::move(*decoded);
    }
    std::vector<std::string> new_installed, new_disabled;
    // Removing redis from installed ["redis","php84"] gives installed ["php84"] and disabled
    // ["redis"]. Add and repair do the reverse, so a feature named by the job ends up in exactly
    // one of the two lists.
    if (operation == "remove") {
      new_installed = Without(*installed, features);
      new_disabled = Without(disabled, {});
      for (const auto& id : features) AppendOnce(new_disabled, id);
    } else {
      new_installed = Without(*installed, {});
      for (const auto& id : features) AppendOnce(new_installed, id);
      new_disabled = Without(disabled, features);
    }
    auto installed_list = CompactList(new_installed);
    if (!installed_list) return core::Fail(installed_list.error());
    auto disabled_list = CompactList(new_disabled);
    if (!disabled_list) return core::Fail(disabled_list.error());
    settings["installed_components"] = *installed_list;
    settings["disabled_components"] = *disabled_list;
  }
  // A blank address or host name writes no key, so the stored value stays.
  if (auto email = core::TrimSpace(admin_email); !email.empty()) {
    settings["admin_email"] = std::string(email);
  }
  if (auto host = core::TrimSpace(hostname); !host.empty())
    settings["hostname"] = std::string(host);

  // An upsert, because a key may or may not exist yet; an existing row gets both the new value and
  // a new timestamp.
  for (const auto& [key, value] : settings) {
    if (auto put = tx->Exec(
            "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
            "updated_at = excluded.updated_at",
            key, value);
        !put) {
      return core::Fail("persist {}: {}", key, put.error());
    }
  }
  // Belongs to the same transaction as the settings, so a job cannot read as completed while its
  // settings are missing.
  if (auto done = tx->Exec("UPDATE installer_jobs SET status = 'completed', progress_pct = 100, "
                           "completed_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ?",
                           job_id);
      !done) {
    return core::Fail(done.error());
  }
  // The log line commits with the job too; if it cannot be written, the settings and status are
  // undone with it.
  if (auto logged = tx->Exec(
          "INSERT INTO installer_job_logs (job_id, level, line) VALUES (?, 'ok', ?)", job_id,
          "All requested components verified; feature selection committed atomically.");
      !logged) {
    return core::Fail(logged.error());
  }
  // A failed commit is returned like the other errors, so the caller must check this status before
  // it reports success.
  return tx->Commit();
}

}  // namespace yolvanex::handlers
