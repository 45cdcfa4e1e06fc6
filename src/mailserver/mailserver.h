#pragma once

// The host side of website mailboxes: the Maildir storage of each mailbox
// under /srv/yolvanex/mail, and the Dovecot users file and Postfix maps under
// /etc/yolvanex-mail rebuilt from the Mail store's active mailboxes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/pool.h"

namespace yolvanex::mailserver {

// Present only on hosts whose Postfix and Dovecot this panel runs; only its
// existence counts.
inline constexpr std::string_view kManagedMarker = "/etc/yolvanex-mail/managed-local";
inline constexpr std::string_view kConfigDir = "/etc/yolvanex-mail";
// Never created here: the host's mail installation provides it.
inline constexpr std::string_view kStorageRoot = "/srv/yolvanex/mail";
// The system account that owns every Maildir and serves every mailbox.
inline constexpr std::string_view kVirtualUser = "yolmail";

// The home of mailbox `id`: the storage root joined with "mailbox-<id>".
// Keyed by id, so renaming a mailbox never moves its storage. No check, no
// file access.
std::string Home(int64_t id);

// Runs `program` (an absolute path) with `args` and the daemon's environment
// in a process group of its own, killed when 30 s or `ctx`'s earlier
// deadline pass. Failure: "<base name> failed: <cause>: <combined output>",
// the cause "exit status N", "signal: killed" or the start failure.
core::Status Command(const core::Context& ctx, std::string_view program,
                     const std::vector<std::string>& args);

// Makes a fresh home for mailbox `id` with its Maildir tree (new, cur, tmp),
// every directory 0700 and owned by the virtual user. Fails with "mailbox
// storage already exists" when anything is at the home path. A home it made
// is removed again when a later step fails. Every step goes through handles
// that never follow a link, since the tree is the virtual user's to change.
core::Status CreateMailbox(int64_t id);

class Querier;

// A home moved aside by QuarantineStrayHomes: where it was and where it is
// now, or why it could not be moved (`to` empty).
struct QuarantinedHome {
  std::string from;
  std::string to;
  std::string error;
};

// Moves every home of the storage root whose id no `mailboxes` row has
// (left by a creation that was never committed, or a deletion whose removal
// failed) into the folder quarantine/<UTC time, as 20260102T030405Z> of the
// root, 0700 and root's; nothing in it is deleted or read. Run by the
// daemon's start-up before anything creates a mailbox, so that an id handed
// out again gets a fresh home. Fails only when the root or the rows cannot
// be read or the quarantine folder cannot be made.
core::Result<std::vector<QuarantinedHome>> QuarantineStrayHomes(Querier& querier,
                                                                const core::Time& now);

// What Sync reads the active mailboxes through: the committed store, or an
// open transaction whose uncommitted rows the files must already show.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual core::Result<db::Rows> Query(std::string_view sql) = 0;
};

// A Querier over anything with a Query(sql) of its own (db::Pool, db::DB,
// db::Tx), which must outlive it.
template <typename Store>
class QuerierOf final : public Querier {
 public:
  explicit QuerierOf(Store& store) : store_(store) {}
  core::Result<db::Rows> Query(std::string_view sql) override { return store_.Query(sql); }

 private:
  Store& store_;
};

// Rebuilds the users file and the domains and recipients maps from the
// active mailboxes, completes each one's Maildir tree, compiles the maps and
// reloads Dovecot and Postfix. Every row is checked before any file is
// written; the first failure stops it, leaving files written so far replaced
// whole and later ones as they were. Fails with "managed mail service is not
// configured" on a host without the marker file. Callers serialise calls.
core::Status Sync(const core::Context& ctx, Querier& querier);

template <typename Store>
core::Status Sync(const core::Context& ctx, Store& store) {
  QuerierOf<Store> querier(store);
  return Sync(ctx, static_cast<Querier&>(querier));
}

}  // namespace yolvanex::mailserver
