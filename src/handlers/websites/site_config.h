#pragma once

// The records of the site configuration editor: one resolved request (a
// website and one of its three edited texts), what the editor shows of it,
// and the stored versions of the Web store in their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "installer/config_history.h"

namespace yolvanex::handlers {

// The edited kinds, in the order every website records them.
inline constexpr std::string_view kConfigKinds[] = {"vhost", "htaccess", "php"};

// One website and kind of an editor request.
struct siteConfigTarget {
  int64_t id = 0;
  std::string domain;
  std::string path;  // the path shown for the kind
  std::string root;  // document root
  std::string runtime;
  std::string version;  // the website's PHP version
  std::string kind;
};

// The factory default of a website and kind.
struct configDefault {
  std::string content;
  bool exists = false;
  std::string effective;
  std::string created_at;
};

struct configVersionSummary {
  int64_t id = 0;
  std::string action;
  int64_t user_id = 0;
  std::optional<int64_t> source_version_id;
  std::string created_at;
};

struct configVersion {
  int64_t id = 0;
  std::string content;
  bool exists = false;
  std::string effective;
  std::string action;
  int64_t user_id = 0;
  std::optional<int64_t> source_version_id;
  std::string created_at;
};

// What the editor shows of one website and kind.
struct siteConfigPayload {
  std::string content;
  std::string revision;
  std::string path;
  std::string effective;  // vhost only: the generated virtual host
  std::optional<std::string> previous;
  configDefault defaults;
  std::vector<configVersionSummary> versions;
  int64_t current_version_id = 0;
  std::vector<installer::ConfigFileVersion> file_history;
};

void to_json(core::Json& out, const configDefault& d);
void to_json(core::Json& out, const configVersionSummary& v);
void to_json(core::Json& out, const configVersion& v);
void to_json(core::Json& out, const siteConfigPayload& p);

// The revision token of a text: lower-case hex SHA-256 of "true:" or
// "false:" (whether the file exists) followed by the text.
std::string configRevision(std::string_view text, bool exists);

// The generated virtual-host file of the domain.
std::string generatedVhostPath(std::string_view domain);
// The include holding the domain's custom directives.
std::string customVhostPath(std::string_view domain);
// The domain's reverse-proxy snippet.
std::string proxyVhostPath(std::string_view domain);
// The site directory of a document root: its parent.
std::string siteDirOf(std::string_view document_root);

// The factory default of the target, from its generated virtual host.
configDefault factoryConfiguration(std::string_view generated_vhost, const siteConfigTarget& t);

// Where the kind's versions are kept in the file history (for vhost its
// custom include; otherwise the file itself).
std::string configHistoryPath(const siteConfigTarget& t);

// A stored time ("2026-12-14 14:09:29") as RFC 3339 in UTC.
std::string StoredTimeRFC3339(std::string_view stored);

}  // namespace yolvanex::handlers
