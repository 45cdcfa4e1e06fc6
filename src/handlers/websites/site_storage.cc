// GET /api/domains/{id}/storage: the document root of an isolated website,
// walked through directory handles.

#include "handlers/websites/site_storage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "core/confined_dir.h"
#include "core/fd.h"
#include "core/gotime.h"
#include "handlers/common.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/ssl_site.h"
#include "installer/site_paths.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// When this time is up the walk stops, and what it has counted so far is still answered, marked
// incomplete.
constexpr auto kStorageDeadline = 2s;

// Adds what it finds to the caller's siteStorage. Two flags record why a total may fall short:
// incomplete_ means something was skipped and the walk went on, stopped_ means it ended early and
// stays ended.
class StorageWalk {
 public:
  StorageWalk(const core::Context& ctx, siteStorage& out) : ctx_(ctx), out_(out) {}

  void Top(std::string_view dir) {
    if (!Visit()) return;
    auto top = core::OpenDirNoLinks(dir);
    if (!top) {
      incomplete_ = true;
      return;
    }
    // Opens the same directory again for reading. Going through "." on the handle keeps to the
    // directory already checked for links instead of resolving the path a second time.
    core::Fd readable(::openat(top->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.open()) {
      Unreadable();
      return;
    }
    Directory(readable, dir);
  }

  bool complete() const { return !incomplete_ && !stopped_; }

 private:
  // Counts one visit; false once the walk must stop.
  bool Visit() {
    // The context is asked at each visit, so a slow tree is left between two entries, without
    // waiting for the end of a directory.
    if (stopped_ || visited_ >= kStorageEntryLimit || ctx_.Done()) {
      stopped_ = true;
      return false;
    }
    ++visited_;
    return true;
  }

  // A directory whose entries cannot be read is visited once more with the
  // error, as WalkDir reports it.
  void Unreadable() {
    // This extra visit can itself hit the limit; then stopped_ is set instead, and complete() is
    // false either way.
    if (Visit()) incomplete_ = true;
  }

  void Directory(const core::Fd& dir, std::string_view shown) {
    auto names = core::ReadDirNames(dir, shown);
    if (!names) {
      Unreadable();
      return;
    }
    for (const std::string& name : *names) {
      if (!Visit()) return;
      struct stat st;
      // Looks at the entry itself and not at a link's target. A link is therefore neither a file
      // nor a directory below: it counts as a visit but adds no bytes.
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        incomplete_ = true;
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        out_.bytes += st.st_size;
        ++out_.files;
      } else if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW is needed although the entry was just seen to be a directory, because it may
        // have been replaced by a link since; the open then fails and the result is marked
        // incomplete.
        core::Fd child(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.open()) {
          Unreadable();
        } else {
          Directory(child, name);
        }
        // Carries a stop inside the child up through every level of the recursion.
        if (stopped_) return;
      }
    }
  }

  const core::Context& ctx_;
  siteStorage& out_;
  int64_t visited_ = 0;
  bool incomplete_ = false;
  bool stopped_ = false;
};

}  // namespace

core::Json siteStorageJSON(const siteStorage& s) {
  return core::Json{{"bytes", s.bytes},
                    {"files", s.files},
                    {"complete", s.complete},
                    {"sampled_at", core::FormatRFC3339Nano(s.sampled_at)}};
}

siteStorage countSiteStorage(const core::Context& ctx, std::string_view dir,
                             const core::Clock& clock) {
  siteStorage out;
  StorageWalk walk(ctx, out);
  walk.Top(dir);
  // Asked once more because the deadline may have passed after the last visit.
  out.complete = walk.complete() && !ctx.Done();
  out.sampled_at = clock.Now();
  return out;
}

void WebHandler::SiteStorage(http::ResponseWriter& w, http::Request& r) {
  auto site = lookupSSLSite(*WebDB, r.context(), r.PathValue("id"));
  if (!site || site->status == "deleted") {
    WriteError(w, 404, "website not found");
    return;
  }
  if (!installer::IsSiteDocumentRoot(site->id, site->domain, site->document_root)) {
    WriteError(w, 409, "storage accounting requires an isolated website");
    return;
  }
  std::unique_ptr<char, decltype(&::free)> resolved(
      ::realpath(site->document_root.c_str(), nullptr), ::free);
  // realpath resolves links in every part of the path, so the two are equal only when the stored
  // path has none. A missing directory gives null and the same 503.
  if (!resolved || site->document_root != resolved.get()) {
    WriteError(w, 503, "website storage is unavailable or unsafe");
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  // Derived from the request's context, so the walk also ends when the request does.
  const core::Context deadline = r.context().WithTimeout(kStorageDeadline);
  const siteStorage counted = countSiteStorage(deadline, site->document_root, *clock);
  deadline.Cancel();
  WriteJSON(w, 200, true, siteStorageJSON(counted), "");
}

}  // namespace yolvanex::handlers
