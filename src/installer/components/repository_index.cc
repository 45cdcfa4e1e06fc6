/*
 * Fetches a Debian package index with libcurl and turns it into a sorted set of names. The write
 * callback gathers the body in a Download up to a fixed size and stops the transfer beyond it,
 * which libcurl reports as a write error. FetchRepositoryPackages tells that deliberate stop from
 * real failures, and only then parses the body.
 */
#include "installer/components/repository_index.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "installer/transfer_budget.h"

namespace yolvanex::installer {
namespace {

constexpr size_t kMaxIndexBytes = 4 << 20;
constexpr long kRequestTimeoutMs = 8000;

struct Download {
  std::string body;
  bool truncated = false;
};

// With 304 bytes of room and 1,000 offered, it keeps 304 and returns 304; libcurl takes a count
// below the offer as an error. A chunk that fits exactly leaves truncated false, and the next
// non-empty one ends the transfer.
size_t KeepIndexBody(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const size_t offered = size * count;
  const size_t room = kMaxIndexBytes - download->body.size();
  const size_t taken = std::min(offered, room);
  download->body.append(data, taken);
  // Declining the rest ends the transfer; what was read is the index.
  if (taken < offered) download->truncated = true;
  return taken;
}

std::set<std::string, std::less<>> PackageNames(std::string_view body) {
  constexpr std::string_view kField = "Package: ";
  std::set<std::string, std::less<>> names;
  for (;;) {
    size_t newline = body.find('\n');
    std::string_view line = body.substr(0, newline);
    // The field must start the line, and the rest is kept as it stands, including extra spaces or
    // a carriage return.
    if (line.starts_with(kField)) names.emplace(line.substr(kField.size()));
    // Tested after the line is handled, so a last line without a newline still counts.
    if (newline == std::string_view::npos) break;
    body.remove_prefix(newline + 1);
  }
  return names;
}

}  // namespace

std::string RepositoryIndexURL(std::string_view base_url, std::string_view codename,
                               std::string_view arch) {
  return fmt::format("{}/debian/dists/{}/main/binary-{}/Packages", base_url, codename, arch);
}

std::set<std::string, std::less<>> FetchRepositoryPackages(const core::Context& ctx,
                                                           const RepositorySource& source,
                                                           std::string_view url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl || ctx.Done()) return {};
  Download download;
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string target(url);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // HTTPS only, redirects included: the index decides what is offered.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TransferTimeoutMs(ctx, kRequestTimeoutMs));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepIndexBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  // libcurl calls the progress function only when this is off; without it AbortWhenDone would
  // never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  if (!source.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, source.ca_file.c_str());

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A write error counts as complete only if the size limit caused it. HTTP errors such as 404
  // still give CURLE_OK, hence the separate status test.
  const bool complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && download.truncated);
  if (!complete || status != 200) return {};
  return PackageNames(download.body);
}

}  // namespace yolvanex::installer
