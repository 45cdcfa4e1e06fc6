// Hosting accounts: the Linux owner, its home and the runtime-name counter
// behind every panel account that owns websites, made on first need.

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/first_admin.h"
#include "core/error.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/hosting_owner.h"
#include "handlers/websites/patterns.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_account.h"
#include "namer/namer.h"

namespace yolvanex::handlers {
namespace {

// Words no owner name may contain anywhere: a name is shown to customers,
// and these read badly in front of their websites.
constexpr std::array<std::string_view, 11> kRejectedOwnerWords = {
    "weird",   "dim",   "lonely", "noisy", "sleepy", "slow",
    "strange", "shady", "hollow", "dust",  "ghost"};

constexpr int kOwnerNameRounds = 100;
constexpr int kRuntimeNameTries = 100;

bool HasRejectedWord(std::string_view name) {
  for (std::string_view word : kRejectedOwnerWords) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool ValidLinuxName(std::string_view name) {
  return RE2::FullMatch(name, Patterns().linux_user_name);
}

// Whether anything is at `path`, looked at without following a link.
core::Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::Fail(core::PathError("lstat", path, errno));
}

// Whether the host has a Linux user or group of that name.
core::Result<bool> LinuxNameTaken(std::string_view name) {
  auto user = installer::lookupSiteAccount(name);
  if (!user) return std::unexpected(user.error());
  if (*user) return true;
  auto group = installer::lookupGroup(name);
  if (!group) return std::unexpected(group.error());
  return group->has_value();
}

// A name is taken when any owner table holds it (a deleted owner's name
// stays reserved), or the host has a home, user or group of that name.
core::Result<bool> OwnerNameTaken(db::DB& web, std::string_view name) {
  int64_t rows = 0;
  if (auto st = web.QueryRow("SELECT (SELECT COUNT(*) FROM hosting_accounts WHERE "
                             "owner_username = ?1) + (SELECT COUNT(*) FROM system_owners WHERE "
                             "username = ?1) + (SELECT COUNT(*) FROM hosting_owner_names WHERE "
                             "owner_username = ?1)",
                             name)
                    .Scan(rows);
      !st) {
    return std::unexpected(st.error());
  }
  if (rows > 0) return true;
  auto home = PathExists(OwnerHome(name));
  if (!home || *home) return home;
  return LinuxNameTaken(name);
}

// The default administrator always gets the default owner, unless another
// account already holds that name.
core::Result<std::string> DefaultOwnerName(db::DB& web, int64_t user_id) {
  int64_t others = 0;
  auto counted = web.QueryRow(
                        "SELECT (SELECT COUNT(*) FROM domains WHERE owner_username = ?1 AND "
                        "user_id <> ?2) + (SELECT COUNT(*) FROM system_owners WHERE username = "
                        "?1 AND user_id <> ?2)",
                        kDefaultOwnerName, user_id)
                     .Scan(others);
  if (!counted || others != 0) return core::Fail("default owner belongs to another account");
  return std::string(kDefaultOwnerName);
}

core::Result<std::string> GeneratedOwnerName(db::DB& web, namer::RandomSource& names) {
  const namer::Options options{.Scheme = 1, .MaxLength = 12};
  auto taken = [&web](std::string_view candidate) { return OwnerNameTaken(web, candidate); };
  for (int round = 0; round < kOwnerNameRounds; ++round) {
    auto name = namer::GenerateUnique(options, taken, names);
    if (!name) return name;
    if (!HasRejectedWord(*name)) return name;
  }
  return core::Fail("could not allocate a valid owner name");
}

// The home and "/home" must be real directories where they exist: a link
// there could make the chown below land anywhere on the host.
core::Status CheckOwnerHomePath(const std::string& home) {
  for (const std::string& path : {home, std::string("/home")}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return core::Fail(core::PathError("lstat", path, errno));
    }
    if (!S_ISDIR(st.st_mode)) return core::Fail("owner home contains an unsafe ancestor");
  }
  return core::Ok();
}

}  // namespace

core::Result<std::string> WebHandler::ensureHostingAccount(int64_t user_id) {
  if (WebDB == nullptr || SystemDB == nullptr) return core::Fail("store unavailable");
  std::string owner;
  auto existing =
      WebDB->QueryRow("SELECT owner_username FROM hosting_accounts WHERE user_id = ?", user_id)
          .Scan(owner);
  if (existing) return owner;
  if (!existing.error().Is(core::ErrorKind::kNoRows)) return std::unexpected(existing.error());

  std::string username;
  if (auto st =
          SystemDB->QueryRow("SELECT username FROM users WHERE id = ?", user_id).Scan(username);
      !st) {
    return core::Fail("panel account not found: {}", st.error());
  }
  auto chosen = username == auth::kDefaultAdminName ? DefaultOwnerName(*WebDB, user_id)
                                                    : GeneratedOwnerName(*WebDB, *names);
  if (!chosen) return chosen;
  owner = std::move(*chosen);
  if (!ValidLinuxName(owner)) return core::Fail("could not allocate a valid owner name");

  auto identity = ensureSystemUser(owner);
  if (!identity) return std::unexpected(identity.error());
  const std::string home = OwnerHome(owner);
  auto account = installer::lookupSiteAccount(owner);
  if (!account || !*account || (*account)->home != home) {
    return core::Fail("unexpected Linux owner home directory");
  }
  if (auto st = CheckOwnerHomePath(home); !st) return std::unexpected(st.error());
  if (auto st = installer::secureDirectory(home, identity->uid, identity->gid, 0750); !st) {
    return std::unexpected(st.error());
  }

  // The rows are not tied to any request: a client that went away must not
  // leave a Linux owner without its account.
  auto tx = WebDB->Begin();
  if (!tx) return std::unexpected(tx.error());
  const core::Time now = clock->Now();
  if (auto st = tx->Exec("INSERT INTO hosting_accounts (user_id, owner_username) VALUES (?, ?)",
                         user_id, owner);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = tx->Exec(
          "INSERT INTO hosting_owner_names (owner_username, original_user_id) VALUES (?, ?)", owner,
          user_id);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = tx->Exec(
          "INSERT INTO system_owners (username, home_dir, user_id, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT(username) DO UPDATE SET "
          "user_id = excluded.user_id, updated_at = excluded.updated_at",
          owner, home, user_id, now);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  return owner;
}

core::Result<std::string> WebHandler::reserveRuntimeName(int64_t user_id, std::string_view owner) {
  if (WebDB == nullptr) return core::Fail("web store unavailable");
  for (int attempt = 0; attempt < kRuntimeNameTries; ++attempt) {
    int64_t sequence = 0;
    if (auto st = WebDB
                      ->QueryRow("UPDATE hosting_accounts SET next_site = next_site + 1 "
                                 "WHERE user_id = ? RETURNING next_site - 1",
                                 user_id)
                      .Scan(sequence);
        !st) {
      return std::unexpected(st.error());
    }
    std::string name = fmt::format("{}_{:02d}", owner, sequence);
    if (!ValidLinuxName(name)) return core::Fail("site username sequence exhausted");
    int64_t sites = 0;
    if (auto st = WebDB
                      ->QueryRow("SELECT COUNT(*) FROM domains WHERE runtime_username = ?1 OR "
                                 "owner_username = ?1",
                                 name)
                      .Scan(sites);
        !st) {
      return std::unexpected(st.error());
    }
    if (sites != 0) continue;
    auto on_host = LinuxNameTaken(name);
    if (!on_host) return std::unexpected(on_host.error());
    if (!*on_host) return name;
  }
  return core::Fail("site username allocation exhausted");
}

core::Status WebHandler::SeedAdminOwner() {
  if (SystemDB == nullptr) return core::Fail("system store unavailable");
  int64_t id = 0;
  std::string username;
  auto admin = SystemDB
                   ->QueryRow(
                       "SELECT id, username FROM users WHERE role = 'admin' "
                       "ORDER BY id LIMIT 1")
                   .Scan(id, username);
  if (!admin) {
    if (admin.error().Is(core::ErrorKind::kNoRows)) return {};
    return std::unexpected(admin.error());
  }
  // Older installations named the first administrator "admin"; it takes the
  // default name so that it gets the default owner. A failed rename (the
  // name taken) leaves it as it is.
  if (username == "admin") {
    auto renamed =
        SystemDB->Exec("UPDATE users SET username = ? WHERE id = ?", auth::kDefaultAdminName, id);
    if (renamed) {
      std::fputs("🔄 Renamed stale 'admin' account to 'yol_spark'\n", stdout);
      std::fflush(stdout);
    }
  }
  std::lock_guard lock(hostProvisioningMu);
  if (auto owner = ensureHostingAccount(id); !owner) return std::unexpected(owner.error());
  return {};
}

}  // namespace yolvanex::handlers
