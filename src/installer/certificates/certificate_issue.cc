/*
 * Obtains a certificate for one website through certbot, after proving that the local web server
 * really answers the site's HTTP challenges. IssueWebsiteCertificate runs the steps in a fixed
 * order, each returning early on failure: permission and input checks, DNS look-up, webroot
 * preparation, a preflight request, certbot, and for a live run a check of the resulting
 * certificate. The preflight writes a random token through the webroot's directory handle and
 * fetches it back over loopback. Guard objects remove the token file and the dry run's directory
 * on every return path. The context bounds the look-up and the preflight transfer.
 */
#include "installer/certificates/certificate_issue.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/gotime.h"
#include "core/paths.h"
#include "core/random.h"
#include "exec/lookpath.h"
#include "installer/certificates/acme_webroot.h"
#include "installer/certificates/website_certificate.h"
#include "installer/real_installer.h"
#include "installer/site_paths.h"
#include "installer/transfer_budget.h"
#include "installer/write_managed.h"

namespace yolvanex::installer {
namespace {

constexpr long kPreflightTimeoutMs = 10'000;
// Far more than the token needs; a longer answer is wrong anyway and is cut off here.
constexpr size_t kPreflightBodyLimit = 1024;
constexpr std::string_view kNotServing =
    "OpenLiteSpeed is not serving this site's ACME context correctly";

// A finished or abandoned look-up; shared with its thread, which may outlive
// the call.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by the mutex, like the fields below, which hold the result only once this is true.
  bool done = false;
  int rc = 0;
  // Has a meaning only when rc is EAI_SYSTEM.
  int sys_errno = 0;
  std::vector<std::string> addresses;
};

// Runs on a detached thread because getaddrinfo blocks and cannot be cancelled. It works on locals
// and takes the lock only to publish, so a caller that gives up is not held back by a slow
// resolver. The shared pointer keeps the result alive even if nobody is waiting any more.
void Resolve(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // Saved at once, since the calls below may overwrite errno.
  const int err = errno;
  std::vector<std::string> addresses;
  for (addrinfo* ai = list; rc == 0 && ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
    // Drops repeats but keeps the resolver's order, which is the order shown in the log.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  if (list != nullptr) ::freeaddrinfo(list);
  std::lock_guard lock(lookup->mu);
  lookup->rc = rc;
  lookup->sys_errno = err;
  lookup->addresses = std::move(addresses);
  lookup->done = true;
  lookup->cv.notify_all();
}

// Turns a getaddrinfo code into one message. Both "no such name" and "name without addresses" read
// as no such host, and EAI_SYSTEM defers to the saved errno, because its own text would not tell
// the cause.
core::Error LookupError(std::string_view host, int rc, int sys_errno) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
      return core::Errorf("lookup {}: no such host", host);
    case EAI_SYSTEM:
      return core::Errorf("lookup {}: {}", host, core::ErrnoText(sys_errno));
    default:
      return core::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  }
}

// Removes the preflight file when the issuance ends, however it ends.
class PreflightFile {
 public:
  // Keeps a reference to the handle, so the directory must stay open for as long as this object
  // lives.
  PreflightFile(const core::Fd& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~PreflightFile() {
    if (created_) ::unlinkat(dir_.get(), name_.c_str(), 0);
  }
  // A copy would unlink the same name a second time.
  PreflightFile(const PreflightFile&) = delete;
  PreflightFile& operator=(const PreflightFile&) = delete;

  // `shown` serves only the error messages; the file itself is reached through the directory
  // handle. A failure after the open leaves a partial file, which the destructor removes.
  core::Status Write(std::string_view content, const std::string& shown) {
    core::Fd file(::openat(dir_.get(), name_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.open()) return core::Fail(core::PathError("open", shown, errno));
    // Set only after the exclusive create succeeded, so the destructor never deletes a file that
    // was there before.
    created_ = true;
    // The mode given to openat is reduced by the umask. Under a umask of 077 the file would be
    // 0600, and a web server running as another user could not read it.
    if (::fchmod(file.get(), 0644) != 0) return core::Fail(core::PathError("chmod", shown, errno));
    if (auto st = core::WriteAll(file.get(), content, shown); !st) return st;
    // Some file systems report a failed write only on close, so the result is checked here rather
    // than left to the destructor.
    if (file.Close() != 0) return core::Fail(core::PathError("close", shown, errno));
    return core::Ok();
  }

 private:
  const core::Fd& dir_;
  std::string name_;
  bool created_ = false;
};

// Removes the dry run's directory when the issuance ends.
struct TempDirGuard {
  // Empty for a live run, where there is nothing to remove.
  std::string path;
  ~TempDirGuard() {
    if (!path.empty()) (void)core::RemoveAllNoLinks(path);
  }
};

// mkdtemp replaces the X's in the string's own buffer, so `pattern` holds the real path
// afterwards. The directory is created with mode 0700. An empty TMPDIR counts as unset.
core::Result<std::string> MakeDryRunDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string pattern = core::path::Join(base, "yolvanex-acme-dryrun-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return core::Fail(
        core::PathError("mkdirtemp", core::path::Join(base, "yolvanex-acme-dryrun-*"), errno));
  }
  return pattern;
}

struct Preflight {
  std::string body;
  bool limit_reached = false;
};

// Appends at most what still fits. With 1000 bytes held and 100 arriving, room is 24: 24 are kept
// and 0 is returned, which makes curl stop with CURLE_WRITE_ERROR. The body therefore never
// exceeds the limit, and the subtraction cannot wrap.
size_t KeepPreflightBody(char* data, size_t size, size_t count, void* user) {
  auto* preflight = static_cast<Preflight*>(user);
  const size_t n = size * count;
  const size_t room = kPreflightBodyLimit - preflight->body.size();
  preflight->body.append(data, std::min(n, room));
  if (n >= room) {
    // The rest is never read, as a reader limited to the first KiB would.
    preflight->limit_reached = true;
    return 0;
  }
  return n;
}

// GET of the preflight file from the web server on 127.0.0.1:80 under the
// site's name. Redirects are answers, not followed; of the body at most
// 1 KiB is read.
core::Status CheckChallengeServed(const core::Context& ctx, std::string_view domain,
                                  const std::string& file_name, const std::string& token) {
  const std::string url = "http://127.0.0.1:80/.well-known/acme-challenge/" + file_name;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::Fail("HTTP challenge preflight: Get \"{}\": cannot start a request", url);
  CURL* h = curl.get();
  Preflight preflight;
  // The URL names only the loopback address, so this header is what lets the server pick the site.
  const std::string host_header = "Host: " + std::string(domain);
  curl_slist* headers = curl_slist_append(nullptr, host_header.c_str());
  // curl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // loopback is never proxied
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TransferTimeoutMs(ctx, kPreflightTimeoutMs));
  // Keeps curl from using signals for timeouts, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepPreflightBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &preflight);
  // curl calls the transfer callback below only when progress reporting is on, and that callback
  // is how a finished context ends the request.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // A status of 0 means that no response came at all, so the transport's error is reported. Once a
  // status line has arrived, a later failure falls through to the check of the answer.
  if (rc != CURLE_OK && status == 0) {
    std::string cause;
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      cause = ctx.Err().error().message();
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The transfer's limit may stem from the context or from the fixed ten seconds; the
      // context's state decides which of the two is reported.
      cause = ctx.Done() ? ctx.Err().error().message()
                         : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                           "headers)";
    } else if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
      cause = "dial tcp 127.0.0.1:80: connect: " + core::ErrnoText(static_cast<int>(os_errno));
    } else {
      cause = curl_easy_strerror(rc);
    }
    return core::Fail("HTTP challenge preflight: Get \"{}\": {}", url, cause);
  }
  // A write error provoked by the limit counts as a complete read, as the body is long enough to
  // be judged. Any other curl error does not.
  const bool read_ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && preflight.limit_reached);
  // The body must equal the token exactly, so a catch-all page with status 200 or a redirect is
  // refused.
  if (!read_ok || status != 200 || preflight.body != token) return core::Fail("{}", kNotServing);
  return core::Ok();
}

// Builds the argument list, one element per argument, so no value needs shell quoting. A non-empty
// `dry_run_dir` is what selects the staging run.
std::vector<std::string> CertbotArgs(std::string_view domain, const std::string& webroot,
                                     const std::string& name, std::string_view email,
                                     const std::string& dry_run_dir) {
  // Pointing --config at /dev/null keeps settings from the host's certbot configuration files out
  // of the run. With --keep-until-expiring, repeating the issuance does not replace a certificate
  // that is not yet due for renewal.
  std::vector<std::string> args{"certonly",
                                "--config",
                                "/dev/null",
                                "--non-interactive",
                                "--agree-tos",
                                "--webroot",
                                "--webroot-path",
                                webroot,
                                "--preferred-challenges",
                                "http-01",
                                "--cert-name",
                                name,
                                "--keep-until-expiring",
                                "--no-directory-hooks"};
  if (!email.empty()) {
    args.insert(args.end(), {"--email", std::string(email)});
  } else {
    args.emplace_back("--register-unsafely-without-email");
  }
  if (!dry_run_dir.empty()) {
    // All three directories move into the temporary one, so the dry run leaves certbot's regular
    // state alone.
    args.insert(args.end(), {"--dry-run", "--config-dir", dry_run_dir + "/config", "--work-dir",
                             dry_run_dir + "/work", "--logs-dir", dry_run_dir + "/logs"});
  } else {
    // Only a live run registers the hook.
    args.insert(args.end(), {"--deploy-hook", std::string(kDeployHookPath)});
  }
  args.insert(args.end(), {"--domain", std::string(domain)});
  return args;
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

}  // namespace

// Waits for whichever comes first, the resolver or the end of the context. The look-up's thread is
// left to finish by itself if the context ends first.
core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx, std::string_view host) {
  auto lookup = std::make_shared<Lookup>();
  std::thread(Resolve, lookup, std::string(host)).detach();
  // Taking the mutex before notifying closes the gap between the waiter's check of its condition
  // and its going to sleep; a wake-up sent in that gap would be lost.
  const uint64_t wake = ctx.AfterDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || ctx.Done(); });
  // Read under the lock, and preferred over the context: a result that arrived as the context
  // ended is still used.
  const bool done = lookup->done;
  // The context's callback takes this mutex too, so it is released before the callback is removed.
  lock.unlock();
  ctx.RemoveAfterDone(wake);
  if (!done) {
    const bool timed_out = ctx.Err().error().Is(core::ErrorKind::kDeadlineExceeded);
    return core::Fail("lookup {}: {}", host, timed_out ? "i/o timeout" : "operation was canceled");
  }
  // No lock is needed from here on, because Resolve writes nothing after setting `done`.
  if (lookup->rc != 0) return core::Fail(LookupError(host, lookup->rc, lookup->sys_errno));
  return lookup->addresses;
}

core::Status IssueWebsiteCertificate(const core::Context& ctx, std::string_view domain,
                                     std::string_view document_root, std::string_view email,
                                     bool dry_run, const LogFunc& log) {
  const realInstaller runner{.ctx = ctx, .log = log, .id = ""};
  if (::geteuid() != 0 || !validWebsite(domain, document_root, "8.4")) {
    return core::Fail("root access and a safe managed website are required");
  }
  if (!exec::LookPath("certbot")) {
    return core::Fail("Certbot is not installed; install the Let's Encrypt component first");
  }

  // An empty list fails like an error does, with "<nil>" in place of the cause.
  auto addresses = LookupHost(ctx, domain);
  if (!addresses || addresses->empty()) {
    return core::Fail("public DNS lookup failed for {}: {}", domain,
                      addresses ? std::string("<nil>") : addresses.error().message());
  }
  runner.Log("info", "DNS resolves to " + Joined(*addresses, ", ") +
                         ". Every published A/AAAA address must serve this site's HTTP "
                         "challenge on port 80.");

  auto webroot = openACMEWebroot(document_root);
  if (!webroot) return std::unexpected(webroot.error());

  // The token is both part of the file's name and its whole content, so each issuance uses a fresh
  // name and a left-over file cannot pass for this one.
  const std::string token = core::RandomHex(16);
  const std::string file_name = "yolvanex-" + token;
  // Declared after `webroot`, so it is destroyed first, while the directory handle it refers to is
  // still open.
  PreflightFile preflight_file(webroot->challenge_dir, file_name);
  if (auto st = preflight_file.Write(
          token, core::path::Join(webroot->path, ".well-known/acme-challenge", file_name));
      !st) {
    return st;
  }
  // Checked before certbot starts, so a wrongly configured site fails here without an attempt at
  // the certificate authority.
  if (auto st = CheckChallengeServed(ctx, domain, file_name, token); !st) return st;
  runner.Log("ok", "HTTP challenge context verified against the real web server.");

  // Declared outside the branch so that the directory lasts until certbot has finished with it.
  TempDirGuard dry_run_dir;
  if (!dry_run) {
    // The hook has to be in place before certbot runs, as its path is passed to it.
    if (auto st = writeManaged(kDeployHookPath, kDeployHook, 0700); !st) return st;
  } else {
    auto dir = MakeDryRunDir();
    if (!dir) return std::unexpected(dir.error());
    dry_run_dir.path = *dir;
    runner.Log("info",
               "Real Let's Encrypt staging validation; no certificate or renewal settings will be "
               "installed.");
  }

  const std::string name = CertificateName(domain, document_root);
  if (auto st = runner.input("", "certbot",
                             CertbotArgs(domain, webroot->path, name, email, dry_run_dir.path));
      !st) {
    return st;
  }
  if (dry_run) {
    runner.Log("ok", "Let's Encrypt dry run succeeded. Live certificate unchanged.");
    return core::Ok();
  }

  // Certbot's success is not taken as proof: the certificate is read back, and one that is
  // missing, unreadable or in any other status ends in the error below.
  auto live = ReadWebsiteCertificate(domain, document_root);
  if (live && *live && ((*live)->status == "valid" || (*live)->status == "expiring")) {
    // Renewal is switched on only once there is a usable certificate to renew.
    if (auto st = runner.input("", "systemctl", {"enable", "--now", "certbot.timer"}); !st) {
      return st;
    }
    runner.Log("ok", "Real certificate and private key verified; expires " +
                         core::FormatRFC3339Nano((*live)->expires_at) + ".");
    return core::Ok();
  }
  return core::Fail("Certbot completed but a valid live certificate could not be verified: {}",
                    live ? std::string("<nil>") : live.error().message());
}

}  // namespace yolvanex::installer
