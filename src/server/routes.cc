/*
 * Fills the router with the daemon's HTTP table: RegisterRoutes puts the top-level paths and two
 * sub-routers on the root, and APIGroup spreads the "/api" areas over the helpers above it. Bundle
 * handlers pass through Bound and checks through Guard or With, so an unset one turns into a fixed
 * answer while its route stays in the table. The session check sits on a group around the areas
 * other than the installer; narrower checks are added per router, group or single route.
 */
#include "server/routes.h"

#include "server/fixed_answers.h"

namespace yolvanex::server {
namespace {

// A route with an unset handler is still registered, so its path gets this answer and not the
// not-found one.
http::Handler Bound(const http::Handler& h) { return h ? h : http::Handler(notImplementedAnswer); }

// A guard that is not there refuses: a missing check must never let a
// request through.
http::Middleware Guard(const http::Middleware& m) {
  if (m) return m;
  // The wrapped handler is dropped here, so no request can get to it.
  return [](http::Handler) { return http::Handler(notImplementedAnswer); };
}

http::Handler With(const http::Middleware& m, const http::Handler& h) { return Guard(m)(Bound(h)); }

void AuthGroup(Router& r, const HandlerBundle& h, const RouteGuards& o) {
  // The login steps stand outside the session group, as a caller has no session yet.
  r.Post("/login", Bound(h.AuthH.Login));
  r.Post("/login-challenge", Bound(h.AuthH.LoginChallenge));
  // A group has no prefix, so an unknown path under "/api/auth" gets the not-found answer without
  // a session check.
  r.Group([&](Router& g) {
    g.Use(Guard(o.session));
    g.Post("/logout", Bound(h.AuthH.Logout));
    g.Get("/me", Bound(h.AuthH.Me));
    g.Get("/login-history", Bound(h.AuthH.LoginHistory));
    g.Post("/change-password", Bound(h.AuthH.ChangePassword));
  });
}

void InstallerGroup(Router& r, const HandlerBundle& h, const RouteGuards& o) {
  const auto& i = h.InstallerH;
  // These three ask for no session, as the installer is mounted outside the session group of
  // APIGroup.
  r.Get("/options", Bound(i.Options));
  r.Get("/latest", Bound(i.LatestRunningJob));
  r.Get("/status/{job_id}", Bound(i.Status));
  r.Group([&](Router& g) {
    g.Use(Guard(o.session));
    g.Use(Guard(o.admin));
    g.Post("/run", Bound(i.Run));
    g.Post("/kill/{job_id}", Bound(i.Kill));
    g.Post("/retry/{job_id}", Bound(i.Retry));
    g.Get("/features", Bound(i.Features));
    g.Post("/features", Bound(i.ChangeFeatures));
  });
}

void MailboxGroup(Router& r, const MailRoutes& m) {
  // Set on the router itself, so it also covers unknown paths; {mid} is set by the parent before
  // it runs.
  r.Use(Guard(m.MailboxAddressRoute));
  r.Post("/login", Bound(m.MailboxLogin));
  r.Post("/login-challenge", Bound(m.MailboxChallenge));
  r.Get("/session", Bound(m.MailboxSession));
  r.Post("/logout", Bound(m.MailboxLogout));
  r.Get("/messages", Bound(m.ListMailboxMessages));
  r.Get("/message", Bound(m.ReadMailboxMessage));
  r.Get("/templates", Bound(m.MailboxTemplates));
  r.Post("/send", Bound(m.MailboxSend));
}

void MailControlGroup(Router& r, const MailRoutes& m, const RouteGuards& o) {
  r.Get("/", Bound(m.EmailControlDashboard));
  // The admin check is per route here: "/templates" and its review get only the session check of
  // the enclosing group.
  r.Post("/settings", With(o.admin, m.EmailControlSettings));
  r.Post("/templates", Bound(m.EmailControlTemplate));
  r.Post("/templates/{tid}/review", Bound(m.EmailControlReview));
  r.Post("/jobs/{jid}", With(o.admin, m.EmailControlJob));
}

void WebsiteGroup(Router& r, const HandlerBundle& h, const RouteGuards& o) {
  const auto& web = h.WebH;
  const auto& dns = h.DNSH;
  const auto& mail = h.MailH;
  // {id} comes from the mount in APIGroup, so it is already on the request when this guard runs.
  r.Use(Guard(web.RequireDomainAccess));
  r.Get("/", Bound(web.GetDomain));
  r.Put("/", Bound(web.UpdateDomain));
  r.Delete("/", Bound(web.DeleteDomain));
  r.Get("/ssl", Bound(web.GetSSL));
  r.Post("/ssl/issue", Bound(web.IssueSSL));
  r.Get("/php", Bound(web.GetPHP));
  r.Get("/usage", Bound(web.SiteUsage));
  r.Get("/storage", Bound(web.SiteStorage));
  r.Put("/php", Bound(web.UpdatePHP));
  r.Post("/php/restart", Bound(web.RestartSitePHP));
  r.Get("/controls", Bound(web.GetSiteControls));
  r.Put("/controls", Bound(web.SetSiteMaintenance));
  r.Get("/files/{action}", Bound(web.SiteFiles));
  r.Post("/files/{action}", Bound(web.SiteFiles));
  // The literal matters: a plain {scope} would take any two segments, and GET "/php/restart" would
  // reach SiteFiles where it now gets 405.
  r.Get("/{scope:files-home}/{action}", Bound(web.SiteFiles));
  r.Post("/{scope:files-home}/{action}", Bound(web.SiteFiles));
  r.Get("/dns", Bound(dns.GetWebsiteDNS));
  r.Post("/dns", Bound(dns.MutateWebsiteDNS));
  r.Delete("/dns", Bound(dns.MutateWebsiteDNS));
  r.Post("/dns/records", Bound(dns.MutateWebsiteDNS));
  r.Put("/dns/records/{rid}", Bound(dns.MutateWebsiteDNS));
  r.Delete("/dns/records/{rid}", Bound(dns.MutateWebsiteDNS));
  r.Get("/mailboxes", Bound(mail.ListWebsiteMailboxes));
  r.Post("/mailboxes", Bound(mail.MutateWebsiteMailbox));
  r.Put("/mailboxes/{mid}", Bound(mail.MutateWebsiteMailbox));
  r.Delete("/mailboxes/{mid}", Bound(mail.MutateWebsiteMailbox));
  r.Get("/mailboxes/{mid}/messages", Bound(mail.ListWebsiteMessages));
  r.Get("/mailboxes/{mid}/message", Bound(mail.ReadWebsiteMessage));
  // The website check comes first, so that a caller who does not own the
  // site learns nothing more than "website not found".
  r.Group([&](Router& g) {
    // Group middleware wraps the single routes, so it runs inside the router's website guard.
    // Unknown paths and methods without a route never meet it.
    g.Use(Guard(o.admin));
    g.Get("/configuration/{kind}", Bound(web.GetSiteConfiguration));
    g.Get("/configuration/{kind}/versions/{version}", Bound(web.GetSiteConfigurationVersion));
    g.Delete("/configuration/{kind}/versions/{version}", Bound(web.DeleteSiteConfigurationVersion));
    g.Put("/configuration/{kind}", Bound(web.SaveSiteConfiguration));
    g.Get("/reverse-proxy", Bound(web.GetReverseProxy));
    g.Put("/reverse-proxy", Bound(web.SaveReverseProxy));
    g.Get("/config-file-history", Bound(web.GetConfigFileHistory));
  });
}

void DatabaseGroup(Router& r, const DatabaseRoutes& d) {
  const auto& dba = d.ServerAdminRequired;
  r.Get("/", Bound(d.ListInstances));
  r.Get("/engines", Bound(d.ListEngines));
  r.Post("/", Bound(d.CreateInstance));
  // GET takes this static path before "/{id}". PUT and DELETE on "/accounts" fall back to "/{id}"
  // with "accounts" as the id, so those handlers must cope with such a value.
  r.Get("/accounts", With(dba, d.Accounts));
  r.Get("/{id}", Bound(d.GetInstance));
  r.Put("/{id}", Bound(d.UpdateInstance));
  r.Delete("/{id}", Bound(d.DeleteInstance));
  r.Get("/{id}/access", With(dba, d.ListAccess));
  r.Put("/{id}/access", With(dba, d.UpdateAccess));
  r.Get("/{id}/users", Bound(d.ListUsers));
  r.Post("/{id}/users", Bound(d.CreateUser));
  r.Put("/{id}/users/{uid}/password", Bound(d.ResetPassword));
  r.Delete("/{id}/users/{uid}", Bound(d.DeleteUser));
  r.Get("/{id}/maintenance", Bound(d.MaintenanceInfo));
  r.Post("/{id}/maintenance", Bound(d.Maintenance));
  r.Get("/{id}/inspect", Bound(d.Inspector));
  r.Get("/{id}/sql-files", Bound(d.SQLFiles));
  r.Post("/{id}/sql-files", Bound(d.SQLFiles));
  r.Get("/{id}/sql-files/{file}", Bound(d.SQLFiles));
  r.Put("/{id}/sql-files/{file}", Bound(d.SQLFiles));
  r.Delete("/{id}/sql-files/{file}", Bound(d.SQLFiles));
  r.Post("/{id}/search", Bound(d.Search));
  r.Get("/{id}/server", With(dba, d.ServerInspector));
  r.Get("/{id}/tables", Bound(d.Tables));
  r.Get("/{id}/tables/{table}", Bound(d.Table));
  r.Post("/{id}/query", Bound(d.Query));
  r.Get("/{id}/operations", Bound(d.Operations));
  r.Get("/{id}/export", Bound(d.Export));
  r.Post("/{id}/import", Bound(d.Import));
  r.Get("/{id}/backups", Bound(d.ListBackups));
  r.Post("/{id}/backups", Bound(d.CreateBackup));
  r.Get("/{id}/backups/{backup}/download", Bound(d.DownloadBackup));
  r.Post("/{id}/backups/{backup}/restore", Bound(d.RestoreBackup));
  r.Delete("/{id}/backups/{backup}", Bound(d.DeleteBackup));
}

// Adds no guard of its own, as the "/mail" router that holds it carries them.
void LegacyMailDomainGroup(Router& r, const MailRoutes& m) {
  r.Get("/", Bound(m.ListDomains));
  r.Post("/", Bound(m.CreateDomain));
  r.Get("/{id}", Bound(m.GetDomain));
  r.Put("/{id}", Bound(m.UpdateDomain));
  r.Delete("/{id}", Bound(m.DeleteDomain));
  r.Get("/{id}/mailboxes", Bound(m.ListMailboxes));
  r.Post("/{id}/mailboxes", Bound(m.CreateMailbox));
  r.Delete("/{id}/mailboxes/{mid}", Bound(m.DeleteMailbox));
  r.Get("/{id}/aliases", Bound(m.ListAliases));
  r.Post("/{id}/aliases", Bound(m.CreateAlias));
  r.Delete("/{id}/aliases/{aid}", Bound(m.DeleteAlias));
}

void ZoneGroup(Router& r, const DNSRoutes& d, const RouteGuards& o) {
  // Covers the zone paths alone; other paths under "/dns" meet only the session check.
  r.Use(Guard(o.admin));
  r.Get("/", Bound(d.ListZones));
  r.Post("/", Bound(d.CreateZone));
  r.Get("/{id}", Bound(d.GetZone));
  r.Put("/{id}", Bound(d.UpdateZone));
  r.Delete("/{id}", Bound(d.DeleteZone));
  r.Get("/{id}/records", Bound(d.ListRecords));
  r.Post("/{id}/records", Bound(d.CreateRecord));
  r.Put("/{id}/records/{rid}", Bound(d.UpdateRecord));
  r.Delete("/{id}/records/{rid}", Bound(d.DeleteRecord));
}

void SystemGroup(Router& r, const HandlerBundle& h, const RouteGuards& o) {
  const auto& s = h.SystemH;
  r.Use(Guard(o.admin));
  r.Get("/watchdog", Bound(s.WatchdogStatus));
  r.Post("/watchdog/run", Bound(s.WatchdogRun));
  r.Get("/users", Bound(s.ListUsers));
  // The same handler serves POST "/owners", so a change to it shows on both paths.
  r.Post("/users", Bound(h.WebH.CreatePanelAccount));
  r.Get("/users/{id}", Bound(s.GetUser));
  r.Put("/users/{id}", Bound(s.UpdateUser));
  r.Delete("/users/{id}", deleteSystemUserAnswer);
  r.Get("/audit-logs", Bound(s.ListAuditLogs));
  r.Get("/settings", Bound(s.ListSettings));
  // PUT on "/settings/server-role" lands here with "server-role" as the key, since the static
  // route below takes POST alone.
  r.Put("/settings/{key}", Bound(s.UpdateSetting));
  r.Post("/install-complete", Bound(s.InstallComplete));
  r.Post("/settings/server-role", Bound(s.SetServerRole));
}

void FilesGroup(Router& r, const FilesRoutes& f, const RouteGuards& o) {
  // Set on the router, so the check covers each path under "/files", served or not.
  r.Use(Guard(o.admin));
  r.Get("/list", Bound(f.List));
  r.Post("/list", Bound(f.List));
  r.Post("/mkdir", Bound(f.CreateFolder));
  r.Post("/rename", Bound(f.Rename));
  r.Post("/move", Bound(f.Move));
  r.Post("/delete", Bound(f.Delete));
  r.Post("/upload", Bound(f.Upload));
  r.Get("/download", Bound(f.Download));
  r.Get("/preview", Bound(f.Preview));
  r.Get("/read", Bound(f.Read));
  r.Post("/read", Bound(f.Read));
  r.Post("/write", Bound(f.Write));
  r.Post("/zip", Bound(f.Zip));
  r.Post("/unzip", Bound(f.Unzip));
  r.Post("/permissions", Bound(f.Permissions));
}

void APIGroup(Router& api, const HandlerBundle& h, const RouteGuards& o) {
  // The lambdas here may capture by reference, since Route and Group call them before they return.
  api.Route("/installer", [&](Router& r) { InstallerGroup(r, h, o); });
  api.Group([&](Router& g) {
    // Wraps each mount below, unknown paths under it included. A path such as "/api/nothing"
    // matches no mount and gets the not-found answer without this check.
    g.Use(Guard(o.session));
    g.Route("/mailbox/{mid}", [&](Router& r) { MailboxGroup(r, h.MailH); });
    g.Route("/mail-control/{id}", [&](Router& r) { MailControlGroup(r, h.MailH, o); });
    // The root serves "/api/settings/install-status" and "/api/settings/server-config" itself;
    // other paths under the prefix come here.
    g.Route("/settings",
            [&](Router& r) { r.Post("/server-role", With(o.admin, h.SystemH.SetServerRole)); });
    g.Route("/dashboard", [&](Router& r) {
      r.Get("/", Bound(h.DashH.Index));
      r.Get("/server-status", Bound(h.DashH.ServerStatus));
      r.Get("/realtime-stats", Bound(h.DashH.RealtimeStats));
    });
    g.Route("/domains", [&](Router& r) {
      r.Get("/", Bound(h.WebH.ListDomains));
      r.Post("/", Bound(h.WebH.CreateDomain));
      r.Route("/{id}", [&](Router& site) { WebsiteGroup(site, h, o); });
    });
    g.Route("/owners", [&](Router& r) {
      r.Get("/", Bound(h.WebH.ListSystemOwners));
      r.Post("/", With(o.admin, h.WebH.CreatePanelAccount));
      r.Delete("/{id}", With(o.admin, h.WebH.DeleteSystemOwner));
    });
    g.Route("/databases", [&](Router& r) { DatabaseGroup(r, h.DBH); });
    // Both checks guard every path of the group, the ones no route serves
    // too: nothing under /mail changes anything any more.
    g.Route("/mail", [&](Router& r) {
      r.Use(Guard(o.admin));
      // Runs inside the admin check, because the first middleware added is the outermost.
      r.Use(legacyMailGetOnly);
      r.Route("/domains", [&](Router& d) { LegacyMailDomainGroup(d, h.MailH); });
    });
    g.Route("/dns",
            [&](Router& r) { r.Route("/zones", [&](Router& z) { ZoneGroup(z, h.DNSH, o); }); });
    g.Route("/system", [&](Router& r) { SystemGroup(r, h, o); });
    g.Route("/files", [&](Router& r) { FilesGroup(r, h.FilesH, o); });
  });
}

}  // namespace

// Call it once, before Build. The order of these lines does not decide which one serves a path: a
// matching route goes first, then the deepest mount, then the catch-all.
void RegisterRoutes(Router& root, const HandlerBundle& h, const RouteGuards& o) {
  root.Get("/healthz", healthAnswer);
  root.Route("/api/auth", [&](Router& r) { AuthGroup(r, h, o); });
  root.Get("/api/settings/install-status", Bound(h.DashH.InstallStatus));
  root.Get("/api/settings/server-config", Bound(h.SystemH.GetServerConfig));
  root.Get("/api/env", envAnswer);
  root.Route("/api", [&](Router& api) { APIGroup(api, h, o); });
  // "*" leaves the method to the handler; the session check goes first.
  root.Handle("*", "/ws", With(o.session, o.websocket));
  root.Get("/api", apiAnswer);
  root.NotFound(notFoundAnswer(o.static_files));
  // Only GET is registered, so another method on a path nothing else takes gets 405 with "Allow:
  // GET".
  root.Get("/*", Bound(o.static_files));
}

}  // namespace yolvanex::server
