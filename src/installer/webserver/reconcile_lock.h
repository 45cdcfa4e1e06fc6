#pragma once

// The host-wide lock of the web-server reconcile. The daemon serialises its
// own reconciles with hostProvisioningMu, but the installation worker runs
// its website step in another process without it: two runs at once would
// interleave their writes, undo each other's commits and race for history
// numbers. Every reconcile therefore holds an exclusive flock(2) on one file
// of the state directory for the whole run and its rollback.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace yolvanex::installer {

inline constexpr std::string_view kWebsiteReconcileLockName = "website-reconcile.lock";

// Held while alive; the lock goes with its descriptor.
class WebsiteReconcileLock {
 public:
  explicit WebsiteReconcileLock(core::Fd fd) : fd_(std::move(fd)) {}

 private:
  core::Fd fd_;
};

// The state directory of a store file: the parent of the directory that
// holds it. A "file:" data source and its query are accepted.
std::string storeStateDir(std::string_view store_path);

// Takes <state_dir>/website-reconcile.lock (created 0600 when missing, never
// removed), waiting while another reconcile holds it until the context ends,
// whose error is then returned.
core::Result<WebsiteReconcileLock> lockWebsiteReconcile(const core::Context& ctx,
                                                        std::string_view state_dir);

}  // namespace yolvanex::installer
