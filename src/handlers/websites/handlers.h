#pragma once

// Websites: their endpoints, certificate jobs, site controls, reverse
// proxies, configuration files and the hosting accounts that own them.
// Built once by the daemon's start-up with the store handles.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
#include "db/models.h"
#include "handlers/store_users.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "namer/namer.h"

namespace yolvanex::handlers {

struct DashboardStores;
struct DNSHandler;
struct siteConfigTarget;
struct siteConfigPayload;
struct configVersion;

struct WebHandler {
  db::DB* SystemDB = nullptr;
  db::DB* WebDB = nullptr;
  db::DB* MailDB = nullptr;
  DashboardStores* Dash = nullptr;
  // Given after construction: the DNS handler is built later in start-up.
  DNSHandler* DNS = nullptr;
  // Stamps certificate jobs and owner rows; tests pin it.
  const core::Clock* clock = &core::SystemClock();
  // Where generated owner names come from; tests script the draws.
  namer::RandomSource* names = &namer::SystemRandom();

  // Guards every /api/domains/{id} route: `{id}` is the website's number or
  // its exact domain name; an administrator or the website's own account
  // passes with `{id}` rewritten to the number. Anyone else, and a website
  // that does not exist, gets 404 "website not found", so another account's
  // website cannot be told from a missing one.
  http::Handler RequireDomainAccess(http::Handler next) const;

  // Start-up: certificate jobs that the previous process left running can
  // never finish; they are failed with a last log line saying why.
  core::Status RecoverSSLJobs();

  // Shut-down, before the stores close: every running certificate job stops
  // at once (certbot and the other commands are killed) and writes nothing
  // more, so the next start's RecoverSSLJobs closes it; they are waited for,
  // at most `limit`. False when one is still inside: the stores must stay
  // open.
  bool ReleaseStores(std::chrono::milliseconds limit);

  // Start-up on a host of our own: the first administrator gets its
  // hosting account (renamed from the old default name "admin" first).
  core::Status SeedAdminOwner();

  // GET /api/domains
  void ListDomains(http::ResponseWriter& w, http::Request& r);
  // POST /api/domains
  void CreateDomain(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}
  void GetDomain(http::ResponseWriter& w, http::Request& r);
  // PUT /api/domains/{id}
  void UpdateDomain(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/domains/{id}
  void DeleteDomain(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/ssl
  void GetSSL(http::ResponseWriter& w, http::Request& r);
  // POST /api/domains/{id}/ssl/issue
  void IssueSSL(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/php
  void GetPHP(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/usage
  void SiteUsage(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/storage
  void SiteStorage(http::ResponseWriter& w, http::Request& r);
  // PUT /api/domains/{id}/php
  void UpdatePHP(http::ResponseWriter& w, http::Request& r);
  // POST /api/domains/{id}/php/restart
  void RestartSitePHP(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/controls
  void GetSiteControls(http::ResponseWriter& w, http::Request& r);
  // PUT /api/domains/{id}/controls
  void SetSiteMaintenance(http::ResponseWriter& w, http::Request& r);
  // GET, POST /api/domains/{id}/files/{action} and .../files-home/{action}
  void SiteFiles(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/configuration/{kind}
  void GetSiteConfiguration(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/configuration/{kind}/versions/{version}
  void GetSiteConfigurationVersion(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/domains/{id}/configuration/{kind}/versions/{version}
  void DeleteSiteConfigurationVersion(http::ResponseWriter& w, http::Request& r);
  // PUT /api/domains/{id}/configuration/{kind}
  void SaveSiteConfiguration(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/reverse-proxy
  void GetReverseProxy(http::ResponseWriter& w, http::Request& r);
  // PUT /api/domains/{id}/reverse-proxy
  void SaveReverseProxy(http::ResponseWriter& w, http::Request& r);
  // GET /api/domains/{id}/config-file-history
  void GetConfigFileHistory(http::ResponseWriter& w, http::Request& r);
  // GET /api/owners
  void ListSystemOwners(http::ResponseWriter& w, http::Request& r);
  // POST /api/owners, POST /api/system/users
  void CreatePanelAccount(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/owners/{id}
  void DeleteSystemOwner(http::ResponseWriter& w, http::Request& r);

  // Certificate jobs: the status with one page of the latest job's log, and
  // the checked request that records a job and starts its task.
  void websiteSSLStatus(http::ResponseWriter& w, http::Request& r);
  void startWebsiteSSL(http::ResponseWriter& w, http::Request& r);
  // The job's task: waits for hostProvisioningMu and holds it until the job
  // has its final state; every step is logged to the store.
  void runWebsiteSSL(int64_t job_id, int64_t site_id, std::string email, bool dry_run);
  // The tasks of running certificate jobs, released at shut-down.
  std::shared_ptr<storeUsers> ssl_tasks_ = std::make_shared<storeUsers>();

  // Website creation and deletion, under hostProvisioningMu until their
  // answer is written; the host work runs to its own deadline whatever the
  // client does.
  void createIsolatedDomain(http::ResponseWriter& w, http::Request& r);
  void deleteIsolatedDomain(http::ResponseWriter& w, http::Request& r);

  // How the DNS zone of a new website came out: "skipped" when it was not
  // asked for, else the zone builder's state with its message.
  struct DNSProvisioning {
    std::string state;
    std::string message;
  };
  DNSProvisioning websiteDNSStep(const core::Context& deadline, const db::Domain& site, bool wanted,
                                 bool local_mail);

  // Records the configuration files of a new website as the first versions
  // of their history.
  core::Status snapshotNewSiteConfigurations(int64_t id, std::string_view domain,
                                             std::string_view document_root,
                                             std::string_view runtime_account, int64_t actor,
                                             std::string_view php_version);

  // The site configuration editor. Every caller holds hostProvisioningMu.
  //
  // Whether the caller is an administrator; anyone else has been answered
  // 403. Sets Cache-Control: no-store for the answer.
  bool configAdmin(http::ResponseWriter& w, http::Request& r) const;
  // The active, isolated website `{id}` names with the kind (vhost when
  // empty).
  core::Result<siteConfigTarget> configurationTarget(std::string_view id,
                                                     std::string_view kind) const;
  // The path shown for a kind of the website.
  static core::Result<std::string> configurationPath(int64_t id, std::string_view domain,
                                                     std::string_view document_root,
                                                     std::string_view runtime,
                                                     std::string_view php_version,
                                                     std::string_view kind);
  // The current text of the target, whether its file exists, what it
  // replaced last, and its file history.
  core::Status readConfiguration(const siteConfigTarget& t, siteConfigPayload& out,
                                 bool& exists) const;
  // Writes a text in place: the store for vhost, the confined file else.
  // `exists` false removes the file (an empty .htaccess only).
  core::Status setConfiguration(const siteConfigTarget& t, std::string_view text,
                                std::optional<bool> exists) const;
  // Makes the written text take effect on the host.
  core::Status applyConfiguration(const core::Context& ctx, const siteConfigTarget& t) const;

  // The stored record of the editor: defaults, versions, current state and
  // replaced texts, copied into the file history.
  core::Status snapshotConfiguration(siteConfigPayload& p, bool exists, int64_t user_id,
                                     const siteConfigTarget& t) const;
  core::Status loadConfigurationHistory(siteConfigPayload& p, const siteConfigTarget& t) const;
  core::Status archiveConfigurationHistory(const siteConfigTarget& t) const;
  core::Result<configVersion> storedConfigurationVersion(int64_t version_id,
                                                         const siteConfigTarget& t) const;
  core::Status recordAppliedConfiguration(std::string_view text, bool exists,
                                          std::string_view action, int64_t user_id,
                                          std::optional<int64_t> source, const siteConfigTarget& t,
                                          const siteConfigPayload& previous) const;

  // The owner name of the panel account's hosting account, creating the
  // account on first need: the Linux owner and its home first, then the
  // account, name reservation and owner rows in one Web transaction. Host
  // changes are kept when a later step fails; the next attempt accepts
  // them. Callers hold hostProvisioningMu.
  core::Result<std::string> ensureHostingAccount(int64_t user_id);

  // The next free runtime account name of the hosting account ("<owner>_01",
  // "<owner>_02", ...): free in the Web store and on the host. Every try uses
  // up a number. Callers hold hostProvisioningMu.
  core::Result<std::string> reserveRuntimeName(int64_t user_id, std::string_view owner);

  struct LinuxIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  // Makes sure the Linux owner user exists (useradd -m -s /bin/false). An
  // existing user is accepted only with uid and gid of at least 1000.
  core::Result<LinuxIdentity> ensureSystemUser(std::string_view owner);
};

}  // namespace yolvanex::handlers
