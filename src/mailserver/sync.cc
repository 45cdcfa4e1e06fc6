/*
 * Turns the active mailboxes in the store into the mail server's three text files and makes the
 * services load them. Sync first settles the marker and both accounts, then Generate checks all
 * rows and prepares their storage while building the text in memory. Only when every row has
 * passed are files replaced, so a bad row leaves the configuration as it was. The first failure
 * ends the run, and files replaced before it stay replaced.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "installer/siteruntime/site_account.h"
#include "mailserver/internal.h"
#include "mailserver/mailserver.h"

namespace yolvanex::mailserver {

namespace {

constexpr std::string_view kDovecotUser = "dovecot";

constexpr std::string_view kActiveMailboxes =
    R"sql(SELECT m.id, m.email, m.password_hash, m.quota_mb
FROM mailboxes m JOIN mail_domains d ON d.id = m.mail_domain_id
WHERE m.active = 1 ORDER BY m.id)sql";

// Every generated line is colon- or blank-separated and ends at a line
// feed, so none of these may appear in a field we copy from the store.
constexpr std::string_view kFieldBreakers = ":\r\n\t ";

// The "$2" prefix admits bcrypt variants such as "$2b$" and "$2y$". An empty address is refused
// because it has no "@".
bool FitsGeneratedLines(std::string_view address, std::string_view hash) {
  return address.find_first_of(kFieldBreakers) == std::string_view::npos &&
         address.find('@') != std::string_view::npos && hash.starts_with("$2") &&
         hash.find_first_of(kFieldBreakers) == std::string_view::npos;
}

core::Result<gid_t> DovecotGroup() {
  auto account = installer::lookupSiteAccount(kDovecotUser);
  if (!account) return std::unexpected(account.error());
  if (!*account) return core::Fail("user: unknown user {}", kDovecotUser);
  return (*account)->gid;
}

struct Generated {
  std::string users;
  std::string recipients;
  std::set<std::string> domains;
};

// Reads and checks every active mailbox and completes its storage; nothing
// is written to the configuration directory here.
core::Result<Generated> Generate(Querier& querier, const Identity& owner) {
  auto rows = querier.Query(kActiveMailboxes);
  if (!rows) return std::unexpected(rows.error());
  Generated out;
  while (rows->Next()) {
    int64_t id = 0;
    std::string address, hash;
    int64_t quota_mb = 0;
    if (auto st = rows->Scan(id, address, hash, quota_mb); !st) return std::unexpected(st.error());
    if (!FitsGeneratedLines(address, hash)) {
      return core::Fail(core::Error("invalid managed mailbox identity or password hash",
                                    core::ErrorKind::kInvalid));
    }
    // Storage comes before the row's lines are added, so no generated line names a home that could
    // not be prepared. Homes completed for earlier rows remain if a later row fails.
    if (auto st = ensureMailbox(kStorageRoot, id, owner.uid, owner.gid); !st) {
      return core::Fail("prepare mailbox {} storage: {}", id, st.error());
    }
    out.domains.insert(address.substr(address.find('@') + 1));
    // Doubled braces are fmt's escape for single ones, so the line holds "{BLF-CRYPT}".
    out.users += fmt::format("{}:{{BLF-CRYPT}}{}:{}:{}::{}::userdb_quota_storage_size={}M\n",
                             address, hash, owner.uid, owner.gid, Home(id), quota_mb);
    out.recipients += fmt::format("{} OK\n", address);
  }
  // The loop also ends when reading fails; without this check a cut-off list would be written as
  // if complete and drop mailboxes.
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

std::string ConfigPath(std::string_view name) { return core::path::Join(kConfigDir, name); }

}  // namespace

core::Status atomicFile(std::string_view path, std::string_view content, mode_t mode, uid_t uid,
                        gid_t gid) {
  const std::string dir = core::path::Dir(path);
  auto handle = core::OpenDirNoLinks(dir);
  if (!handle) return std::unexpected(handle.error());
  return core::WriteFileAtomicAt(handle->get(), dir, core::path::Base(path), content, mode,
                                 /*sync=*/true, core::FileOwner{.uid = uid, .gid = gid},
                                 ".yol-mail-");
}

core::Status Sync(const core::Context& ctx, Querier& querier) {
  struct stat marker {};
  if (::stat(std::string(kManagedMarker).c_str(), &marker) != 0) {
    return core::Fail(core::Error("managed mail service is not configured"));
  }
  // Both accounts are looked up before Generate, so a missing one fails before any storage is
  // touched.
  auto owner = virtualIdentity();
  if (!owner) return std::unexpected(owner.error());
  auto dovecot_gid = DovecotGroup();
  if (!dovecot_gid) return std::unexpected(dovecot_gid.error());
  auto generated = Generate(querier, *owner);
  if (!generated) return std::unexpected(generated.error());

  std::string domains;
  for (const std::string& domain : generated->domains) domains += fmt::format("{} OK\n", domain);
  // postmap builds its table from the text file, so each file must be in place before its call. A
  // failure on domains leaves recipients and users as they were.
  for (const auto& [name, content] :
       {std::pair<std::string_view, const std::string&>{"domains", domains},
        {"recipients", generated->recipients}}) {
    if (auto st = atomicFile(ConfigPath(name), content, 0644, 0, 0); !st) return st;
    if (auto st = Command(ctx, "/usr/sbin/postmap", {"hash:" + ConfigPath(name)}); !st) return st;
  }
  // Group dovecot with mode 0640 lets that group read the password hashes and shuts out other
  // users.
  if (auto st = atomicFile(ConfigPath("users"), generated->users, 0640, 0, *dovecot_gid); !st) {
    return st;
  }
  // The reloads come last so that the services see the complete new set of files.
  if (auto st = Command(ctx, "/usr/bin/doveadm", {"reload"}); !st) return st;
  return Command(ctx, "/usr/sbin/postfix", {"reload"});
}

}  // namespace yolvanex::mailserver
