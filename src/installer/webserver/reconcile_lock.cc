/*
 * Finds the state directory of a store and takes the reconcile lock there by polling flock. A
 * successful lock moves the open descriptor into the returned object, while each failure path
 * closes it on return.
 */
#include "installer/webserver/reconcile_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <chrono>

#include "core/paths.h"

namespace yolvanex::installer {

std::string storeStateDir(std::string_view store_path) {
  std::string_view path = store_path;
  // For example, "file:/srv/app/data/store.db?mode=rw" becomes "/srv/app/data/store.db", and the
  // two Dir calls then give "/srv/app". Without a "?", find returns npos and substr keeps the
  // rest.
  if (path.starts_with("file:")) {
    path.remove_prefix(5);
    path = path.substr(0, path.find('?'));
  }
  return core::path::Dir(core::path::Dir(path));
}

core::Result<WebsiteReconcileLock> lockWebsiteReconcile(const core::Context& ctx,
                                                        std::string_view state_dir) {
  const std::string path = core::path::Join(state_dir, kWebsiteReconcileLockName);
  core::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.open()) return core::Fail(core::PathError("open", path, errno));
  // flock has no time limit of its own: poll until the holder lets go or the
  // run's deadline passes.
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return WebsiteReconcileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return core::Fail(core::PathError("flock", path, errno));
    }
    if (ctx.WaitFor(std::chrono::milliseconds(20))) return std::unexpected(ctx.Err().error());
  }
}

}  // namespace yolvanex::installer
