/*
 * Renders the page for a domain from a constant template and installs it as index.html where that
 * name is still free. EnsureDefaultIndex looks first, then creates the file exclusively and passes
 * it to FillDefaultIndex, which sets the owner, writes, flushes and closes in that order. When one
 * of those steps fails, EnsureDefaultIndex removes the file it created and returns the error of
 * that step. An OpenFile holds the descriptor from creation on, so each way out closes it.
 */
#include "templates/welcome_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/html.h"
#include "core/paths.h"
#include "templates/brand.h"

namespace yolvanex::templates {
namespace {

constexpr std::string_view kDomainPlaceholder = "{{DOMAIN}}";

// The marker stands twice, in the title and in the badge. The brand texts are joined in without
// escaping and must be valid HTML already.
const std::string kWelcomeSource = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="color-scheme" content="light">
<title>Welcome to {{DOMAIN}} - Powered by YOL</title>
<style>
*{box-sizing:border-box}
html,body{margin:0;padding:0}
body{min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;padding:32px 20px;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:#0f172a;background-color:#f8fafc;background-image:radial-gradient(rgba(15,23,42,.08) 1px,transparent 1px);background-size:22px 22px;overflow-x:hidden}
.glow{position:fixed;top:50%;left:50%;width:640px;height:640px;transform:translate(-50%,-50%);border-radius:50%;background:radial-gradient(circle,rgba(59,130,246,.28),rgba(59,130,246,0) 68%);pointer-events:none;z-index:0}
.card{position:relative;z-index:1;width:100%;max-width:520px;padding:40px 36px 34px;text-align:center;background:rgba(255,255,255,.72);-webkit-backdrop-filter:blur(14px);backdrop-filter:blur(14px);border:1px solid rgba(148,163,184,.35);border-radius:24px;box-shadow:0 24px 60px -20px rgba(15,23,42,.25),0 2px 6px rgba(15,23,42,.06)}
.logo{display:inline-block;padding:8px 14px;font-size:22px;font-weight:800;letter-spacing:.12em;border:2px solid #0f172a;border-radius:10px;background:#fff}
.domain{display:inline-block;max-width:100%;margin:14px 0 18px;padding:6px 14px;font-size:14px;font-weight:600;color:#1d4ed8;background:rgba(219,234,254,.8);border:1px solid rgba(147,197,253,.9);border-radius:999px;overflow-wrap:anywhere}
h1{margin:0 0 12px;font-size:28px;line-height:1.25}
p{margin:0 0 22px;font-size:16px;line-height:1.6;color:#475569}
.status{display:inline-flex;align-items:center;gap:8px;padding:7px 14px;font-size:14px;font-weight:600;color:#166534;background:#dcfce7;border:1px solid #86efac;border-radius:999px}
.check{display:inline-flex;align-items:center;justify-content:center;width:18px;height:18px;font-size:12px;color:#fff;background:#16a34a;border-radius:50%}
footer{position:relative;z-index:1;margin-top:28px;text-align:center;font-size:12px;line-height:1.8;letter-spacing:.18em;text-transform:uppercase;color:#64748b}
footer div{margin:0}
</style>
</head>
<body>
<div class="glow"></div>
<main class="card">
<div class="logo">YOL</div>
<br>
<div class="domain">{{DOMAIN}}</div>
<h1>Your website is ready.</h1>
<p>Your website has been created successfully. Upload your website files or deploy your application to replace this welcome page.</p>
<div class="status"><span class="check" aria-hidden="true">&#10003;</span>Ready for your content</div>
</main>
<footer>
<div>Powered by yolVanex &middot; )" +
                                   std::string(kBrandName) + R"(</div>
<div>)" + std::string(kBrandCompany) +
                                   R"(</div>
</footer>
</body>
</html>
)";

// Closes the descriptor once; Close reports the first close's outcome.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  // A copy would close the same number a second time, by when it may belong to another open file.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Returns 0 or the errno of close. fd_ is cleared first, so the destructor does nothing
  // afterwards even if the close failed; Linux frees the number in that case too. A second call
  // would close -1 and return EBADF.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// One write may take fewer bytes than offered: if 1500 of 4000 are taken, the next round offers
// the remaining 2500. Empty data succeeds without a system call. The path serves only the error
// text.
core::Status WriteAll(int fd, std::string_view path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call that returns -1 has written nothing, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(core::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::Ok();
}

// Steps after the file exists: ownership, content, flush and close.
core::Status FillDefaultIndex(OpenFile& file, const std::string& path, std::string_view domain,
                              int uid, int gid) {
  // Works on the descriptor, so it changes the file just created even if the path has come to name
  // something else. Coming first, it fails before any content is written.
  if (::fchown(file.fd(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return core::Fail("set default index ownership: {}", core::PathError("chown", path, errno));
  }
  if (auto written = WriteAll(file.fd(), path, WelcomePage(domain)); !written) {
    return core::Fail("write default index: {}", written.error());
  }
  // Write errors the kernel has held back, such as a failing disk, surface here while the file can
  // still be removed.
  if (::fsync(file.fd()) != 0) return std::unexpected(core::PathError("sync", path, errno));
  // Closed by hand because the destructor drops the result of close.
  if (const int err = file.Close(); err != 0) {
    return std::unexpected(core::PathError("close", path, err));
  }
  return core::Ok();
}

}  // namespace

std::string WelcomePage(std::string_view domain) {
  // Escaped once for both places: "a<b&c" becomes "a&lt;b&amp;c".
  const std::string escaped = core::HtmlEscape(domain);
  std::string page;
  std::size_t pos = 0;
  // The search runs over the template and not over the page being built, so a domain that itself
  // contains the marker is not expanded again. Each round continues ten bytes on, just past the
  // marker.
  for (std::size_t at; (at = kWelcomeSource.find(kDomainPlaceholder, pos)) != std::string::npos;
       pos = at + kDomainPlaceholder.size()) {
    page.append(kWelcomeSource, pos, at - pos);
    page += escaped;
  }
  page.append(kWelcomeSource, pos);
  return page;
}

// Success means that something of that name exists, whether it was created now or was there
// before; the caller can't tell which.
core::Status EnsureDefaultIndex(std::string_view dir, std::string_view domain, int uid, int gid) {
  const std::string path = core::path::Join(dir, "index.html");
  // The system calls read the path only up to the first NUL and would act on a shorter name.
  if (core::path::HasNul(path)) return std::unexpected(core::PathError("lstat", path, EINVAL));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return core::Ok();
  // A missing directory also gives ENOENT here; the open below then fails and reports it.
  if (errno != ENOENT) return std::unexpected(core::PathError("lstat", path, errno));

  // O_EXCL also refuses a symbolic link that appeared meanwhile, dangling or not.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Something took the name between lstat and open, which counts the same as finding it there at
    // first.
    if (errno == EEXIST) return core::Ok();
    return core::Fail("create default index: {}", core::PathError("open", path, errno));
  }
  OpenFile file(fd);
  auto filled = FillDefaultIndex(file, path, domain, uid, gid);
  if (!filled) {
    // After a failed Close the descriptor is already given up, so it isn't closed twice. The
    // result is ignored because the earlier error is the one to report.
    if (file.fd() >= 0) file.Close();
    ::unlink(path.c_str());
  }
  return filled;
}

}  // namespace yolvanex::templates
