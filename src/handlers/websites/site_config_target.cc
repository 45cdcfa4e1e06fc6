// The site configuration editor's view of one website and kind: which file
// it is, what it holds now, and how a text is written and made to take
// effect.

#include <optional>
#include <string>

#include "auth/identity.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/site_config.h"
#include "installer/config_history.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_account.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/webserver/site_config_file.h"
#include "installer/webserver/website_reconcile.h"

namespace yolvanex::handlers {

// Turns a website and a kind of configuration into one host file, reads what is stored and in
// effect there, writes a new text and makes it take effect. A request passes the administrator
// check, the id and kind become a target, and the read, write and apply steps then work from that
// target. The vhost kind keeps its text in the database and treats the file as generated output,
// while htaccess and php live directly in their files. Writing and applying are separate, so a
// vhost text reaches the host only with the reconcile that follows.
bool WebHandler::configAdmin(http::ResponseWriter& w, http::Request& r) const {
  // A request without a role counts as an empty role and is refused too. The error answer is
  // already written when this returns false, so the caller must return without writing another.
  if (auth::RoleFromContext(r).value_or("") != "admin") {
    WriteError(w, 403, "website configuration editors are administrator-only");
    return false;
  }
  w.Header().Set("Cache-Control", "no-store");
  return true;
}

// The path comes from the domain or the document root alone; the unnamed parameters take no part.
// An unlisted kind fails here, which is how configurationTarget catches a bad kind from a URL.
core::Result<std::string> WebHandler::configurationPath(int64_t, std::string_view domain,
                                                        std::string_view document_root,
                                                        std::string_view, std::string_view,
                                                        std::string_view kind) {
  if (kind == "vhost") return generatedVhostPath(domain);
  if (kind == "htaccess") return core::path::Join(document_root, ".htaccess");
  if (kind == "php") return core::path::Join(siteDirOf(document_root), "etc", "php.ini");
  return core::Fail("unknown configuration type");
}

core::Result<siteConfigTarget> WebHandler::configurationTarget(std::string_view id,
                                                               std::string_view kind) const {
  siteConfigTarget t;
  // Callers that need only the website, such as GetConfigFileHistory, pass an empty kind and get
  // the vhost target.
  t.kind = kind.empty() ? "vhost" : std::string(kind);
  std::optional<std::string> runtime;
  std::string status;
  // The id is compared as text so that one argument can be either form: "12" finds website 12 and
  // "example.com" finds it by domain.
  if (auto st = WebDB
                    ->QueryRow("SELECT id, domain, document_root, runtime_username, php_version, "
                               "status FROM domains WHERE CAST(id AS TEXT)=? OR domain=?",
                               id, id)
                    .Scan(t.id, t.domain, t.root, runtime, t.version, status);
      !st) {
    return std::unexpected(st.error());
  }
  t.runtime = runtime.value_or("");
  // The domain becomes part of file paths, so it is checked here even though it comes from the
  // store.
  if (status != "active" || !installer::validDomain(t.domain)) {
    return core::Fail("configuration editing requires an active website");
  }
  if (!installer::IsSiteDocumentRoot(t.id, t.domain, t.root) || t.runtime.empty()) {
    return core::Fail("recreate this legacy website before using isolated configuration editing");
  }
  auto path = configurationPath(t.id, t.domain, t.root, t.runtime, t.version, t.kind);
  if (!path) return std::unexpected(path.error());
  t.path = std::move(*path);
  return t;
}

core::Status WebHandler::readConfiguration(const siteConfigTarget& t, siteConfigPayload& out,
                                           bool& exists) const {
  out.path = t.path;
  if (t.kind == "vhost") {
    std::optional<std::string> text;
    auto st =
        WebDB->QueryRow("SELECT template FROM vhost_configs WHERE domain_id = ?", t.id).Scan(text);
    // No row means that no template was ever stored, which reads as an empty text; other errors
    // end the read.
    if (!st && !st.error().Is(core::ErrorKind::kNoRows)) return st;
    out.content = text.value_or("");
    auto generated = installer::ReadSiteConfigFile(t.path);
    if (!generated) return std::unexpected(generated.error());
    out.effective = generated->content;
    // A vhost text counts as existing even when empty, since its absence is not a state that can
    // be restored.
    exists = true;
  } else {
    auto file = installer::ReadSiteConfigFile(t.path);
    if (!file) return std::unexpected(file.error());
    out.content = file->content;
    exists = file->exists;
  }
  // Existence goes in with the content, because the content alone does not tell whether the file
  // was there.
  out.revision = configRevision(out.content, exists);
  std::string previous;
  auto st = WebDB
                ->QueryRow(
                    "SELECT content FROM site_config_history WHERE domain_id = ? AND "
                    "kind = ? ORDER BY id DESC LIMIT 1",
                    t.id, t.kind)
                .Scan(previous);
  if (st) {
    out.previous = std::move(previous);
  } else if (!st.error().Is(core::ErrorKind::kNoRows)) {
    return st;
  }
  auto history = installer::ConfigFileHistory(configHistoryPath(t));
  if (!history) return std::unexpected(history.error());
  out.file_history = std::move(*history);
  return core::Ok();
}

// For file kinds, a missing or true `exists` writes the text and false removes the file. The vhost
// kind ignores it and only stores the template.
core::Status WebHandler::setConfiguration(const siteConfigTarget& t, std::string_view text,
                                          std::optional<bool> exists) const {
  if (t.kind == "vhost") {
    auto st = WebDB->Exec(
        "INSERT INTO vhost_configs (domain_id, config_path, template) VALUES (?, ?, ?) "
        "ON CONFLICT(domain_id) DO UPDATE SET template = excluded.template, "
        "config_path = excluded.config_path, updated_at = CURRENT_TIMESTAMP",
        t.id, generatedVhostPath(t.domain), std::string(text));
    if (!st) return std::unexpected(st.error());
    return core::Ok();
  }
  auto account = installer::lookupSiteAccount(t.runtime);
  if (!account) return std::unexpected(account.error());
  // The account is looked up again at each write and its home must be this site's directory, so a
  // file is not handed to the account of another site.
  if (!account->has_value() || (*account)->home != siteDirOf(t.root)) {
    return core::Fail("unexpected site runtime identity");
  }
  if ((*account)->uid < 1000) return core::Fail("invalid site UID");
  if ((*account)->gid < 1000) return core::Fail("invalid site GID");
  // php.ini belongs to root and .htaccess to the site's own user; the group is the site's in both
  // cases.
  const uid_t owner = t.kind == "php" ? 0 : (*account)->uid;
  if (exists.value_or(true)) {
    return installer::WriteSiteConfigFile(t.path, text, owner, (*account)->gid);
  }
  // Removal is refused when there is text, which would otherwise be lost, and for php.ini, which
  // cannot be restored to absence.
  if (t.kind != "htaccess" || !text.empty()) {
    return core::Fail("only an empty .htaccess configuration may restore file absence");
  }
  return installer::RemoveSiteConfigFile(t.path);
}

core::Status WebHandler::applyConfiguration(const core::Context& ctx,
                                            const siteConfigTarget& t) const {
  // The stored version is passed unchanged: the call serves to bring the runtime up again with the
  // new php.ini, not to switch versions.
  if (t.kind == "php") return installer::ChangeSitePHP(ctx, t.id, t.runtime, t.version);
  return installer::ReconcileWebsites(ctx, *WebDB);
}

}  // namespace yolvanex::handlers
