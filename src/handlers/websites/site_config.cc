/*
 * Turns the editor's records into JSON, derives revision tokens and configuration paths, and works
 * out the factory default of a website's text. The payload is written through the conversions of
 * its default and versions, so a change to one of those also changes the payload. Nothing here
 * reads or writes a file: the generated virtual host comes in as text.
 */
#include "handlers/websites/site_config.h"

#include "core/gotime.h"
#include "core/paths.h"
#include "installer/digest.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/webserver/web_server_config.h"

namespace yolvanex::handlers {
namespace {

// Compared with a whole line, so an indented marker or one followed by other text does not end the
// factory part.
constexpr std::string_view kCustomMarker = "# yolvanex custom directives";

core::Json SourceJson(const std::optional<int64_t>& source) {
  return source ? core::Json(*source) : core::Json(nullptr);
}

}  // namespace

void to_json(core::Json& out, const configDefault& d) {
  out = core::Json::object();
  out["content"] = d.content;
  out["exists"] = d.exists;
  // Left out when empty, so readers must accept a default without this key.
  if (!d.effective.empty()) out["effective"] = d.effective;
  out["created_at"] = d.created_at;
}

void to_json(core::Json& out, const configVersionSummary& v) {
  out = core::Json{{"id", v.id},
                   {"action", v.action},
                   {"user_id", v.user_id},
                   {"source_version_id", SourceJson(v.source_version_id)},
                   {"created_at", v.created_at}};
}

void to_json(core::Json& out, const configVersion& v) {
  out = core::Json::object();
  out["id"] = v.id;
  out["content"] = v.content;
  out["exists"] = v.exists;
  if (!v.effective.empty()) out["effective"] = v.effective;
  out["action"] = v.action;
  out["user_id"] = v.user_id;
  out["source_version_id"] = SourceJson(v.source_version_id);
  out["created_at"] = v.created_at;
}

void to_json(core::Json& out, const siteConfigPayload& p) {
  out = core::Json::object();
  out["content"] = p.content;
  out["revision"] = p.revision;
  out["path"] = p.path;
  if (!p.effective.empty()) out["effective"] = p.effective;
  // Null says there is no previous text, which differs from a previous text that is empty.
  out["previous"] = p.previous ? core::Json(*p.previous) : core::Json(nullptr);
  out["default"] = p.defaults;
  out["versions"] = core::Json::array();
  for (const auto& v : p.versions) out["versions"].push_back(v);
  out["current_version_id"] = p.current_version_id;
  out["file_history"] = core::Json::array();
  for (const auto& v : p.file_history) out["file_history"].push_back(v);
}

std::string configRevision(std::string_view text, bool exists) {
  // The prefix keeps a missing file and an empty one apart: they hash "false:" and "true:".
  std::string hashed = exists ? "true:" : "false:";
  hashed += text;
  return installer::Sha256Hex(hashed);
}

// For example.com this is example.com.conf in the managed directory; the custom and reverse-proxy
// files sit beside it in example.com.d.
std::string generatedVhostPath(std::string_view domain) {
  return core::path::Join(installer::kManagedConfigDir, std::string(domain) + ".conf");
}

std::string customVhostPath(std::string_view domain) {
  return core::path::Join(installer::kManagedConfigDir, std::string(domain) + ".d", "custom.conf");
}

std::string proxyVhostPath(std::string_view domain) {
  return core::path::Join(installer::kManagedConfigDir, std::string(domain) + ".d",
                          "reverse-proxy.conf");
}

std::string siteDirOf(std::string_view document_root) { return core::path::Dir(document_root); }

// A vhost fills only effective and a php target only content; for other kinds, such as htaccess,
// the default stays empty with exists false.
configDefault factoryConfiguration(std::string_view generated_vhost, const siteConfigTarget& t) {
  configDefault d;
  if (t.kind == "vhost") {
    d.exists = true;
    // The factory part of the generated file ends where the custom
    // directives begin; a file without that line is all factory.
    size_t at = 0;
    d.effective = std::string(generated_vhost);
    // With "a\n", the marker line and more text, the first line ends at 1, at becomes 2, the
    // marker matches and effective is "a\n". After a final newline at equals the size, which
    // substr still accepts, and the loop ends on an empty line.
    while (at <= generated_vhost.size()) {
      size_t end = generated_vhost.find('\n', at);
      std::string_view line = generated_vhost.substr(
          at, end == std::string_view::npos ? std::string_view::npos : end - at);
      if (line == kCustomMarker) {
        d.effective = std::string(generated_vhost.substr(0, at));
        break;
      }
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  } else if (t.kind == "php") {
    d.content = installer::DefaultSitePHPINI(t.id, siteDirOf(t.root));
    d.exists = true;
  }
  return d;
}

std::string configHistoryPath(const siteConfigTarget& t) {
  return t.kind == "vhost" ? customVhostPath(t.domain) : t.path;
}

std::string StoredTimeRFC3339(std::string_view stored) {
  auto t = core::ParseStoredTime(stored);
  // A text that does not parse is returned unchanged, so the result is not always RFC 3339.
  return t ? core::FormatRFC3339(*t) : std::string(stored);
}

}  // namespace yolvanex::handlers
