/*
 * Translates a website record from and to JSON under the same key names. Decoding fills a
 * db::Domain except for its two times, which are checked but not stored; encoding writes the times
 * in RFC 3339 form.
 */
#include "handlers/websites/domain_record.h"

#include "core/gotime.h"
#include "handlers/common.h"

namespace yolvanex::handlers {

// The bindings point into `d`, which must stay alive until Decode has run. The same `fields` is
// returned, so a caller can add keys of its own, as creation does with "dns" and "local_mail".
core::JsonFields& BindDomainFields(core::JsonFields& fields, db::Domain& d) {
  return fields.Bind("id", &d.id)
      .Bind("domain", &d.domain)
      .Bind("document_root", &d.document_root)
      .Bind("owner_username", &d.owner_username)
      .Bind("owner_home_dir", &d.owner_home_dir)
      .Bind("runtime_username", &d.runtime_username)
      .Bind("panel_username", &d.panel_username)
      .Bind("php_version", &d.php_version)
      .Bind("user_id", &d.user_id)
      .Bind("status", &d.status)
      .Bind("naming_scheme", &d.naming_scheme)
      .Bind("created_at", CheckJSONTime)
      .Bind("updated_at", CheckJSONTime);
}

core::Json DomainJson(const db::Domain& d) {
  core::Json j = {{"id", d.id},
                  {"domain", d.domain},
                  {"document_root", d.document_root},
                  {"owner_username", d.owner_username},
                  {"owner_home_dir", d.owner_home_dir},
                  {"runtime_username", d.runtime_username}};
  if (!d.panel_username.empty()) j["panel_username"] = d.panel_username;
  j["php_version"] = d.php_version;
  j["user_id"] = d.user_id;
  j["status"] = d.status;
  j["naming_scheme"] = d.naming_scheme;
  j["created_at"] = core::FormatRFC3339Nano(d.created_at);
  j["updated_at"] = core::FormatRFC3339Nano(d.updated_at);
  return j;
}

}  // namespace yolvanex::handlers
