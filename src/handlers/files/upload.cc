#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "core/confined_dir.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "http/multipart_form.h"
#include "http/response_controller.h"
#include "server/request_log.h"

namespace yolvanex::handlers {
namespace {

// Any number of files: the body's size and the memory of the form bound an
// upload, the parts' own records included, not a count.
constexpr http::MultipartLimits kUploadLimits{.max_memory = 32 << 20,
                                              .max_body = int64_t{512} << 20,
                                              .max_parts = std::numeric_limits<size_t>::max(),
                                              .max_record_memory = 32 << 20};
// How long an upload may go without a byte arriving.
constexpr auto kUploadStall = std::chrono::seconds(30);

// The name a part is written under: its file name after the last "/", when
// that is a name the listing would show as it is.
std::string uploadName(std::string_view filename) {
  const size_t slash = filename.rfind('/');
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (!safeName(name) || core::TrimSpace(name) != name || !core::ValidUTF8(name)) return {};
  return std::string(name);
}

}  // namespace

void FilesHandler::Upload(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  http::ResponseController rc(w);
  // The answer comes once every part is in place; only a body that stops
  // arriving for the stall time is cut.
  (void)rc.SetWriteDeadline({});
  auto form = http::ReadMultipartForm(r, kUploadLimits, [&] {
    (void)rc.SetReadDeadline(std::chrono::steady_clock::now() + kUploadStall);
  });
  if (!form) {
    WriteError(w, 413, "invalid upload or upload too large");
    return;
  }
  std::string folder_id = r.Query().Get("folder_id");
  if (folder_id.empty()) folder_id = form->Value("folder_id");
  auto folder = resolvePathFromID(folder_id);
  if (!folder) {
    WriteError(w, 400, "invalid folder_id");
    return;
  }
  auto tree = core::ConfinedDir::Open(root());
  const std::string folder_rel = fileIDFromPath(*folder);
  auto st =
      tree ? tree->Lstat(folder_rel) : core::Result<struct stat>(std::unexpected(tree.error()));
  auto dir = st && S_ISDIR(st->st_mode) ? tree->OpenDir(folder_rel)
                                        : core::Result<core::Fd>(std::unexpected(core::Error()));
  if (!dir) {
    WriteError(w, 400, "folder_id must be a directory");
    return;
  }

  core::Json ids = core::Json::array();
  for (const http::FormFile& part : form->files) {
    if (part.field != "files") continue;
    const std::string name = uploadName(part.filename);
    if (name.empty()) continue;
    const std::string destination = core::path::Join(*folder, name);
    auto resolved = resolvePathFromID(fileIDFromPath(destination));
    if (!resolved || *resolved != destination || fixedSiteDirectory(destination)) continue;
    auto target = core::LstatAt(*dir, name, destination);
    if (!target && !target.error().Is(core::ErrorKind::kNotExist)) continue;
    // A pipe, a folder or a link of that name is never written through.
    if (target && !S_ISREG(target->st_mode)) continue;
    const bool private_home = SiteHome && !publicPath(destination);
    const ContentWriter content = [&](int fd, std::string_view shown) {
      return part.CopyTo(fd, shown);
    };
    ReplaceOptions options{.prefix = ".yol-upload-",
                           .create_mode = static_cast<mode_t>(private_home ? 0640 : 0664),
                           .existed = static_cast<bool>(target)};
    if (target) options.mode = target->st_mode & 0777;
    if (auto written = replaceFile(*dir, destination, content, options); !written) {
      server::RequestLogger(r).Error("fm upload", "err", written.error(), "path", destination);
      continue;
    }
    ids.push_back(fileIDFromPath(destination));
  }
  const auto count = static_cast<int64_t>(ids.size());
  WriteJSON(w, 200, true, core::Json{{"uploaded_count", count}, {"uploaded_ids", std::move(ids)}},
            "");
}

}  // namespace yolvanex::handlers
