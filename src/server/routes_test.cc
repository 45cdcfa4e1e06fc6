/*
 * Drives requests through the registered route table with stub handlers and guards, and reads from
 * the X-Trace header which of them each request met and in what order. The fixture registers the
 * stubs on a router, builds one handler from it, and sends each request through that handler into
 * a fresh recorder. One list of expected rows feeds two tests: the first requests a sample path
 * for each row, the second compares the rows with the routes the router reports. The other tests
 * pin exact statuses and bodies, paths that could be taken for another route, answers that depend
 * on environment variables, and the refusal when handlers and guards are left empty.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/recorder.h"

namespace yolvanex::server {
namespace {

// Every stub writes its name into X-Trace and every guard its name and ">",
// so one header shows the guards a request passed and the handler it met.
void Append(http::ResponseWriter& w, const std::string& text) {
  // Set replaces the header, so the old text is read back and extended. With nothing written yet
  // the trace starts from an empty string: "session>", then "admin>", then "FilesH.List" gives
  // "session>admin>FilesH.List".
  w.Header().Set("X-Trace", w.Header().Get("X-Trace") + text);
}

// Builds a handler that proves it was reached by leaving its name at the end of the trace. The
// name is captured by value because the handler runs long after this call has returned.
http::Handler Stub(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) {
    Append(w, name);
    // Only patterns with a {scope:...} parameter yield a value here, so X-Scope is absent on the
    // other routes. This is how a test sees that the router passes the matched segment on to the
    // handler.
    if (!r.PathValue("scope").empty()) w.Header().Set("X-Scope", r.PathValue("scope"));
    // The status comes last because headers have to be in place before the response head is
    // written.
    w.WriteHeader(200);
  };
}

// Builds a guard that lets every request through and only records that it ran. The outer function
// wraps the next handler once, when the route is put together; the inner one runs for each request
// and holds its own copies of the name and the next handler.
http::Middleware StubGuard(std::string name) {
  return [name](http::Handler next) -> http::Handler {
    return [name, next](http::ResponseWriter& w, http::Request& r) {
      // Writing before calling next puts the outermost guard first in the trace, so
      // "session>website>" means the session check surrounds the website check. Appending after
      // next would reverse the order and put the names behind the handler's.
      Append(w, name + ">");
      next(w, r);
    };
  };
}

// The session guards refuse a request without a cookie; the administrator
// check one without the administrator's role, with their plain refusals.
http::Middleware SessionGuard() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      // Only the presence of a cookie counts, not its content. That is enough to tell a signed-in
      // request from an anonymous one in these tests.
      if (!r.header.Has("Cookie")) {
        w.WriteHeader(401);
        (void)w.Write("Unauthorized\n");
        // Returning without calling next is what stops the request: no inner guard and no handler
        // runs.
        return;
      }
      // The name is added only after the check has passed, so a refused request carries no
      // "session>" and the trace lists the guards that let it through.
      Append(w, "session>");
      next(w, r);
    };
  };
}

http::Middleware AdminGuard() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      // The role travels in a plain request header, which keeps the test free of user accounts. A
      // request without the header is refused like one with another role.
      if (r.header.Get("X-Role") != "admin") {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(403);
        (void)w.Write(R"({"success":false,"error":"admin required"})"
                      "\n");
        return;
      }
      // As with the session guard, the mark is left only on success, so "admin>" in a trace means
      // the role was accepted and not merely looked at.
      Append(w, "admin>");
      next(w, r);
    };
  };
}

// Gives every field of the bundle a stub named after the field itself, so a handler bound to the
// wrong route shows up as a wrong name in the trace. The expected rows repeat these strings
// exactly. A field added to the bundle but not here stays empty, and its route answers 501 in
// these tests.
HandlerBundle StubBundle() {
  HandlerBundle b;
  b.AuthH.Login = Stub("AuthH.Login");
  b.AuthH.LoginChallenge = Stub("AuthH.LoginChallenge");
  b.AuthH.Logout = Stub("AuthH.Logout");
  b.AuthH.Me = Stub("AuthH.Me");
  b.AuthH.LoginHistory = Stub("AuthH.LoginHistory");
  b.AuthH.ChangePassword = Stub("AuthH.ChangePassword");
  b.DashH.InstallStatus = Stub("DashH.InstallStatus");
  b.DashH.Index = Stub("DashH.Index");
  b.DashH.ServerStatus = Stub("DashH.ServerStatus");
  b.DashH.RealtimeStats = Stub("DashH.RealtimeStats");
  // Guards get short names without a prefix; this one appears in traces as "website>". It passes
  // every request and does not rewrite {id}, so a handler behind it sees the path value as it was
  // sent.
  b.WebH.RequireDomainAccess = StubGuard("website");
  b.WebH.ListDomains = Stub("WebH.ListDomains");
  b.WebH.CreateDomain = Stub("WebH.CreateDomain");
  b.WebH.GetDomain = Stub("WebH.GetDomain");
  b.WebH.UpdateDomain = Stub("WebH.UpdateDomain");
  b.WebH.DeleteDomain = Stub("WebH.DeleteDomain");
  b.WebH.GetSSL = Stub("WebH.GetSSL");
  b.WebH.IssueSSL = Stub("WebH.IssueSSL");
  b.WebH.GetPHP = Stub("WebH.GetPHP");
  b.WebH.SiteUsage = Stub("WebH.SiteUsage");
  b.WebH.SiteStorage = Stub("WebH.SiteStorage");
  b.WebH.UpdatePHP = Stub("WebH.UpdatePHP");
  b.WebH.RestartSitePHP = Stub("WebH.RestartSitePHP");
  b.WebH.GetSiteControls = Stub("WebH.GetSiteControls");
  b.WebH.SetSiteMaintenance = Stub("WebH.SetSiteMaintenance");
  // One handler serves four rows of the table: GET and POST under files/{action}, and GET and POST
  // under {scope:files-home}/{action}.
  b.WebH.SiteFiles = Stub("WebH.SiteFiles");
  b.WebH.GetSiteConfiguration = Stub("WebH.GetSiteConfiguration");
  b.WebH.GetSiteConfigurationVersion = Stub("WebH.GetSiteConfigurationVersion");
  b.WebH.DeleteSiteConfigurationVersion = Stub("WebH.DeleteSiteConfigurationVersion");
  b.WebH.SaveSiteConfiguration = Stub("WebH.SaveSiteConfiguration");
  b.WebH.GetReverseProxy = Stub("WebH.GetReverseProxy");
  b.WebH.SaveReverseProxy = Stub("WebH.SaveReverseProxy");
  b.WebH.GetConfigFileHistory = Stub("WebH.GetConfigFileHistory");
  b.WebH.ListSystemOwners = Stub("WebH.ListSystemOwners");
  // Bound to two routes, POST /api/owners and POST /api/system/users, so the second row names a
  // handler from this group although its path lies under system.
  b.WebH.CreatePanelAccount = Stub("WebH.CreatePanelAccount");
  b.WebH.DeleteSystemOwner = Stub("WebH.DeleteSystemOwner");
  // A second kind of administrator check, separate from the general one, and recorded as
  // "db-admin>". Only the accounts, access and server routes of the databases expect it; the other
  // database routes expect the session guard alone.
  b.DBH.ServerAdminRequired = StubGuard("db-admin");
  b.DBH.ListInstances = Stub("DBH.ListInstances");
  b.DBH.ListEngines = Stub("DBH.ListEngines");
  b.DBH.CreateInstance = Stub("DBH.CreateInstance");
  b.DBH.Accounts = Stub("DBH.Accounts");
  b.DBH.GetInstance = Stub("DBH.GetInstance");
  b.DBH.UpdateInstance = Stub("DBH.UpdateInstance");
  b.DBH.DeleteInstance = Stub("DBH.DeleteInstance");
  b.DBH.ListAccess = Stub("DBH.ListAccess");
  b.DBH.UpdateAccess = Stub("DBH.UpdateAccess");
  b.DBH.ListUsers = Stub("DBH.ListUsers");
  b.DBH.CreateUser = Stub("DBH.CreateUser");
  b.DBH.ResetPassword = Stub("DBH.ResetPassword");
  b.DBH.DeleteUser = Stub("DBH.DeleteUser");
  b.DBH.MaintenanceInfo = Stub("DBH.MaintenanceInfo");
  b.DBH.Maintenance = Stub("DBH.Maintenance");
  b.DBH.Inspector = Stub("DBH.Inspector");
  b.DBH.SQLFiles = Stub("DBH.SQLFiles");
  b.DBH.Search = Stub("DBH.Search");
  b.DBH.ServerInspector = Stub("DBH.ServerInspector");
  b.DBH.Tables = Stub("DBH.Tables");
  b.DBH.Table = Stub("DBH.Table");
  b.DBH.Query = Stub("DBH.Query");
  b.DBH.Operations = Stub("DBH.Operations");
  b.DBH.Export = Stub("DBH.Export");
  b.DBH.Import = Stub("DBH.Import");
  b.DBH.ListBackups = Stub("DBH.ListBackups");
  b.DBH.CreateBackup = Stub("DBH.CreateBackup");
  b.DBH.DownloadBackup = Stub("DBH.DownloadBackup");
  b.DBH.RestoreBackup = Stub("DBH.RestoreBackup");
  b.DBH.DeleteBackup = Stub("DBH.DeleteBackup");
  // Recorded as "mailbox>" on the /api/mailbox/{mid} routes. The stub does not turn an address
  // into a number, so these tests show only that the guard is in the chain.
  b.MailH.MailboxAddressRoute = StubGuard("mailbox");
  b.MailH.MailboxLogin = Stub("MailH.MailboxLogin");
  b.MailH.MailboxChallenge = Stub("MailH.MailboxChallenge");
  b.MailH.MailboxSession = Stub("MailH.MailboxSession");
  b.MailH.MailboxLogout = Stub("MailH.MailboxLogout");
  b.MailH.ListMailboxMessages = Stub("MailH.ListMailboxMessages");
  b.MailH.ReadMailboxMessage = Stub("MailH.ReadMailboxMessage");
  b.MailH.MailboxTemplates = Stub("MailH.MailboxTemplates");
  b.MailH.MailboxSend = Stub("MailH.MailboxSend");
  b.MailH.EmailControlDashboard = Stub("MailH.EmailControlDashboard");
  b.MailH.EmailControlSettings = Stub("MailH.EmailControlSettings");
  b.MailH.EmailControlTemplate = Stub("MailH.EmailControlTemplate");
  b.MailH.EmailControlReview = Stub("MailH.EmailControlReview");
  b.MailH.EmailControlJob = Stub("MailH.EmailControlJob");
  b.MailH.ListWebsiteMailboxes = Stub("MailH.ListWebsiteMailboxes");
  b.MailH.MutateWebsiteMailbox = Stub("MailH.MutateWebsiteMailbox");
  b.MailH.ListWebsiteMessages = Stub("MailH.ListWebsiteMessages");
  b.MailH.ReadWebsiteMessage = Stub("MailH.ReadWebsiteMessage");
  b.MailH.ListDomains = Stub("MailH.ListDomains");
  // The create, update and delete stubs for mail domains, mailboxes and aliases are filled
  // although the table is expected to answer 410 in their place. If one of them were reached, its
  // name would appear in the trace and the test would fail.
  b.MailH.CreateDomain = Stub("MailH.CreateDomain");
  b.MailH.GetDomain = Stub("MailH.GetDomain");
  b.MailH.UpdateDomain = Stub("MailH.UpdateDomain");
  b.MailH.DeleteDomain = Stub("MailH.DeleteDomain");
  b.MailH.ListMailboxes = Stub("MailH.ListMailboxes");
  b.MailH.CreateMailbox = Stub("MailH.CreateMailbox");
  b.MailH.DeleteMailbox = Stub("MailH.DeleteMailbox");
  b.MailH.ListAliases = Stub("MailH.ListAliases");
  b.MailH.CreateAlias = Stub("MailH.CreateAlias");
  b.MailH.DeleteAlias = Stub("MailH.DeleteAlias");
  b.DNSH.GetWebsiteDNS = Stub("DNSH.GetWebsiteDNS");
  // Serves five rows: POST and DELETE on a website's dns path, POST on dns/records, and PUT and
  // DELETE on a single record. The handler has to tell them apart by method and path.
  b.DNSH.MutateWebsiteDNS = Stub("DNSH.MutateWebsiteDNS");
  b.DNSH.ListZones = Stub("DNSH.ListZones");
  b.DNSH.CreateZone = Stub("DNSH.CreateZone");
  b.DNSH.GetZone = Stub("DNSH.GetZone");
  b.DNSH.UpdateZone = Stub("DNSH.UpdateZone");
  b.DNSH.DeleteZone = Stub("DNSH.DeleteZone");
  b.DNSH.ListRecords = Stub("DNSH.ListRecords");
  b.DNSH.CreateRecord = Stub("DNSH.CreateRecord");
  b.DNSH.UpdateRecord = Stub("DNSH.UpdateRecord");
  b.DNSH.DeleteRecord = Stub("DNSH.DeleteRecord");
  b.SystemH.GetServerConfig = Stub("SystemH.GetServerConfig");
  // Reached through two paths, /api/settings/server-role and /api/system/settings/server-role,
  // both by POST and both behind the session and administrator guards.
  b.SystemH.SetServerRole = Stub("SystemH.SetServerRole");
  b.SystemH.WatchdogStatus = Stub("SystemH.WatchdogStatus");
  b.SystemH.WatchdogRun = Stub("SystemH.WatchdogRun");
  b.SystemH.ListUsers = Stub("SystemH.ListUsers");
  b.SystemH.GetUser = Stub("SystemH.GetUser");
  b.SystemH.UpdateUser = Stub("SystemH.UpdateUser");
  b.SystemH.ListAuditLogs = Stub("SystemH.ListAuditLogs");
  b.SystemH.ListSettings = Stub("SystemH.ListSettings");
  b.SystemH.UpdateSetting = Stub("SystemH.UpdateSetting");
  b.SystemH.InstallComplete = Stub("SystemH.InstallComplete");
  b.FilesH.List = Stub("FilesH.List");
  b.FilesH.CreateFolder = Stub("FilesH.CreateFolder");
  b.FilesH.Rename = Stub("FilesH.Rename");
  b.FilesH.Move = Stub("FilesH.Move");
  b.FilesH.Delete = Stub("FilesH.Delete");
  b.FilesH.Upload = Stub("FilesH.Upload");
  b.FilesH.Download = Stub("FilesH.Download");
  b.FilesH.Preview = Stub("FilesH.Preview");
  b.FilesH.Read = Stub("FilesH.Read");
  b.FilesH.Write = Stub("FilesH.Write");
  b.FilesH.Zip = Stub("FilesH.Zip");
  b.FilesH.Unzip = Stub("FilesH.Unzip");
  b.FilesH.Permissions = Stub("FilesH.Permissions");
  b.InstallerH.Options = Stub("InstallerH.Options");
  b.InstallerH.LatestRunningJob = Stub("InstallerH.LatestRunningJob");
  b.InstallerH.Status = Stub("InstallerH.Status");
  b.InstallerH.Run = Stub("InstallerH.Run");
  b.InstallerH.Kill = Stub("InstallerH.Kill");
  b.InstallerH.Retry = Stub("InstallerH.Retry");
  b.InstallerH.Features = Stub("InstallerH.Features");
  b.InstallerH.ChangeFeatures = Stub("InstallerH.ChangeFeatures");
  return b;
}

// Holds one complete table wired to the stubs. The test framework constructs a new fixture for
// each test, so no router state passes from one test to the next.
class RoutesTest : public ::testing::Test {
 protected:
  // The guards are set first, then the table is registered, then the router is built, because the
  // handler can only serve what was registered before Build.
  RoutesTest() {
    options_.session = SessionGuard();
    options_.admin = AdminGuard();
    options_.websocket = Stub("ws");
    options_.static_files = Stub("static");
    // The bundle is a temporary that ends with this statement, while requests arrive later, so the
    // registered routes have to own copies of its handlers and guards and may not refer back to
    // it.
    RegisterRoutes(root_, StubBundle(), options_);
    handler_ = root_.Build();
  }

  // Sends one request and returns what was recorded. The defaults describe a signed-in
  // administrator, so a test that says nothing about identity gets past both refusing guards, and
  // the tests about refusals switch the flags off.
  http::ResponseRecorder Serve(std::string_view method, std::string_view target,
                               bool signed_in = true, bool admin = true) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest(method, target);
    if (signed_in) r.header.Set("Cookie", "yol_session=1");
    // The two flags are independent. A request with the role but no cookie is still refused with
    // 401 wherever the session guard is in the chain, since that guard surrounds the administrator
    // check.
    if (admin) r.header.Set("X-Role", "admin");
    handler_(w, r);
    return w;
  }

  RouteGuards options_;
  Router root_;
  // Declared after the router, so it is destroyed before it.
  http::Handler handler_;
};

// A path that the pattern matches: {id} 5, {mid} 9, any other parameter x1.
std::string SamplePath(std::string pattern) {
  // The catch-all pattern has no braces and would otherwise be returned with its star. It needs a
  // concrete path that no other row matches.
  if (pattern == "/*") return "/dashboard";
  std::string out;
  size_t pos = 0;
  // Copies literal text and replaces parameters from left to right.
  // "/api/domains/{id}/dns/records/{rid}" gives "/api/domains/5" after the first round and
  // "/api/domains/5/dns/records/x1" after the second.
  while (pos < pattern.size()) {
    const size_t open = pattern.find('{', pos);
    // With no further parameter the rest of the pattern is literal. A pattern without braces, such
    // as "/api/domains", takes this branch at once and comes back unchanged.
    if (open == std::string::npos) {
      out += pattern.substr(pos);
      break;
    }
    // Every opening brace in a pattern needs a closing one after it; the name and the next start
    // position are both computed from where it is found.
    const size_t close = pattern.find('}', open);
    out += pattern.substr(pos, open - pos);
    // Takes the text between the braces, without them. In "/api/domains/{id}" the braces are at 13
    // and 16, so two characters are taken from position 14: "id".
    const std::string name = pattern.substr(open + 1, close - open - 1);
    // The whole text between the braces is compared, constraint included. {scope:files-home} needs
    // its own case because it matches only that literal segment, and "x1" there would miss the
    // route.
    out += name == "id"                 ? "5"
           : name == "mid"              ? "9"
           : name == "scope:files-home" ? "files-home"
                                        : "x1";
    // Continues just behind the closing brace, so the text up to the next parameter is copied on
    // the next round.
    pos = close + 1;
  }
  return out;
}

// One expected route. The method "*" stands for a route that takes any method, and the trace is
// the guards from the outside in followed by the handler. The traces ending in "health", "env",
// "api" or "409" mark answers the table gives itself, for which no stub runs.
struct Row {
  std::string method, pattern, trace;
};

const std::vector<Row>& Table() {
  // Built on the first call and shared by the tests that read it. The order of the rows carries no
  // meaning, because one test checks them singly and the other sorts them. A new route needs a row
  // here, or the comparison with the router's own list fails.
  static const std::vector<Row> rows = {
      {"GET", "/healthz", "health"},
      {"POST", "/api/auth/login", "AuthH.Login"},
      {"POST", "/api/auth/login-challenge", "AuthH.LoginChallenge"},
      {"POST", "/api/auth/logout", "session>AuthH.Logout"},
      {"GET", "/api/auth/me", "session>AuthH.Me"},
      {"GET", "/api/auth/login-history", "session>AuthH.LoginHistory"},
      {"POST", "/api/auth/change-password", "session>AuthH.ChangePassword"},
      {"GET", "/api/settings/install-status", "DashH.InstallStatus"},
      {"GET", "/api/settings/server-config", "SystemH.GetServerConfig"},
      {"GET", "/api/env", "env"},
      {"GET", "/api/installer/options", "InstallerH.Options"},
      {"GET", "/api/installer/latest", "InstallerH.LatestRunningJob"},
      {"GET", "/api/installer/status/{job_id}", "InstallerH.Status"},
      {"POST", "/api/installer/run", "session>admin>InstallerH.Run"},
      {"POST", "/api/installer/kill/{job_id}", "session>admin>InstallerH.Kill"},
      {"POST", "/api/installer/retry/{job_id}", "session>admin>InstallerH.Retry"},
      {"GET", "/api/installer/features", "session>admin>InstallerH.Features"},
      {"POST", "/api/installer/features", "session>admin>InstallerH.ChangeFeatures"},
      {"POST", "/api/mailbox/{mid}/login", "session>mailbox>MailH.MailboxLogin"},
      {"POST", "/api/mailbox/{mid}/login-challenge", "session>mailbox>MailH.MailboxChallenge"},
      {"GET", "/api/mailbox/{mid}/session", "session>mailbox>MailH.MailboxSession"},
      {"POST", "/api/mailbox/{mid}/logout", "session>mailbox>MailH.MailboxLogout"},
      {"GET", "/api/mailbox/{mid}/messages", "session>mailbox>MailH.ListMailboxMessages"},
      {"GET", "/api/mailbox/{mid}/message", "session>mailbox>MailH.ReadMailboxMessage"},
      {"GET", "/api/mailbox/{mid}/templates", "session>mailbox>MailH.MailboxTemplates"},
      {"POST", "/api/mailbox/{mid}/send", "session>mailbox>MailH.MailboxSend"},
      {"GET", "/api/mail-control/{id}", "session>MailH.EmailControlDashboard"},
      {"POST", "/api/mail-control/{id}/settings", "session>admin>MailH.EmailControlSettings"},
      {"POST", "/api/mail-control/{id}/templates", "session>MailH.EmailControlTemplate"},
      {"POST", "/api/mail-control/{id}/templates/{tid}/review", "session>MailH.EmailControlReview"},
      {"POST", "/api/mail-control/{id}/jobs/{jid}", "session>admin>MailH.EmailControlJob"},
      {"POST", "/api/settings/server-role", "session>admin>SystemH.SetServerRole"},
      {"GET", "/api/dashboard", "session>DashH.Index"},
      {"GET", "/api/dashboard/server-status", "session>DashH.ServerStatus"},
      {"GET", "/api/dashboard/realtime-stats", "session>DashH.RealtimeStats"},
      {"GET", "/api/domains", "session>WebH.ListDomains"},
      {"POST", "/api/domains", "session>WebH.CreateDomain"},
      {"GET", "/api/domains/{id}", "session>website>WebH.GetDomain"},
      {"PUT", "/api/domains/{id}", "session>website>WebH.UpdateDomain"},
      {"DELETE", "/api/domains/{id}", "session>website>WebH.DeleteDomain"},
      {"GET", "/api/domains/{id}/ssl", "session>website>WebH.GetSSL"},
      {"POST", "/api/domains/{id}/ssl/issue", "session>website>WebH.IssueSSL"},
      {"GET", "/api/domains/{id}/php", "session>website>WebH.GetPHP"},
      {"GET", "/api/domains/{id}/usage", "session>website>WebH.SiteUsage"},
      {"GET", "/api/domains/{id}/storage", "session>website>WebH.SiteStorage"},
      {"PUT", "/api/domains/{id}/php", "session>website>WebH.UpdatePHP"},
      {"POST", "/api/domains/{id}/php/restart", "session>website>WebH.RestartSitePHP"},
      {"GET", "/api/domains/{id}/controls", "session>website>WebH.GetSiteControls"},
      {"PUT", "/api/domains/{id}/controls", "session>website>WebH.SetSiteMaintenance"},
      {"GET", "/api/domains/{id}/files/{action}", "session>website>WebH.SiteFiles"},
      {"POST", "/api/domains/{id}/files/{action}", "session>website>WebH.SiteFiles"},
      {"GET", "/api/domains/{id}/{scope:files-home}/{action}", "session>website>WebH.SiteFiles"},
      {"POST", "/api/domains/{id}/{scope:files-home}/{action}", "session>website>WebH.SiteFiles"},
      {"GET", "/api/domains/{id}/dns", "session>website>DNSH.GetWebsiteDNS"},
      {"POST", "/api/domains/{id}/dns", "session>website>DNSH.MutateWebsiteDNS"},
      {"DELETE", "/api/domains/{id}/dns", "session>website>DNSH.MutateWebsiteDNS"},
      {"POST", "/api/domains/{id}/dns/records", "session>website>DNSH.MutateWebsiteDNS"},
      {"PUT", "/api/domains/{id}/dns/records/{rid}", "session>website>DNSH.MutateWebsiteDNS"},
      {"DELETE", "/api/domains/{id}/dns/records/{rid}", "session>website>DNSH.MutateWebsiteDNS"},
      {"GET", "/api/domains/{id}/mailboxes", "session>website>MailH.ListWebsiteMailboxes"},
      {"POST", "/api/domains/{id}/mailboxes", "session>website>MailH.MutateWebsiteMailbox"},
      {"PUT", "/api/domains/{id}/mailboxes/{mid}", "session>website>MailH.MutateWebsiteMailbox"},
      {"DELETE", "/api/domains/{id}/mailboxes/{mid}", "session>website>MailH.MutateWebsiteMailbox"},
      {"GET", "/api/domains/{id}/mailboxes/{mid}/messages",
       "session>website>MailH.ListWebsiteMessages"},
      {"GET", "/api/domains/{id}/mailboxes/{mid}/message",
       "session>website>MailH.ReadWebsiteMessage"},
      {"GET", "/api/domains/{id}/configuration/{kind}",
       "session>website>admin>WebH.GetSiteConfiguration"},
      {"GET", "/api/domains/{id}/configuration/{kind}/versions/{version}",
       "session>website>admin>WebH.GetSiteConfigurationVersion"},
      {"DELETE", "/api/domains/{id}/configuration/{kind}/versions/{version}",
       "session>website>admin>WebH.DeleteSiteConfigurationVersion"},
      {"PUT", "/api/domains/{id}/configuration/{kind}",
       "session>website>admin>WebH.SaveSiteConfiguration"},
      {"GET", "/api/domains/{id}/reverse-proxy", "session>website>admin>WebH.GetReverseProxy"},
      {"PUT", "/api/domains/{id}/reverse-proxy", "session>website>admin>WebH.SaveReverseProxy"},
      {"GET", "/api/domains/{id}/config-file-history",
       "session>website>admin>WebH.GetConfigFileHistory"},
      {"GET", "/api/owners", "session>WebH.ListSystemOwners"},
      {"POST", "/api/owners", "session>admin>WebH.CreatePanelAccount"},
      {"DELETE", "/api/owners/{id}", "session>admin>WebH.DeleteSystemOwner"},
      {"GET", "/api/databases", "session>DBH.ListInstances"},
      {"GET", "/api/databases/engines", "session>DBH.ListEngines"},
      {"POST", "/api/databases", "session>DBH.CreateInstance"},
      {"GET", "/api/databases/accounts", "session>db-admin>DBH.Accounts"},
      {"GET", "/api/databases/{id}", "session>DBH.GetInstance"},
      {"PUT", "/api/databases/{id}", "session>DBH.UpdateInstance"},
      {"DELETE", "/api/databases/{id}", "session>DBH.DeleteInstance"},
      {"GET", "/api/databases/{id}/access", "session>db-admin>DBH.ListAccess"},
      {"PUT", "/api/databases/{id}/access", "session>db-admin>DBH.UpdateAccess"},
      {"GET", "/api/databases/{id}/users", "session>DBH.ListUsers"},
      {"POST", "/api/databases/{id}/users", "session>DBH.CreateUser"},
      {"PUT", "/api/databases/{id}/users/{uid}/password", "session>DBH.ResetPassword"},
      {"DELETE", "/api/databases/{id}/users/{uid}", "session>DBH.DeleteUser"},
      {"GET", "/api/databases/{id}/maintenance", "session>DBH.MaintenanceInfo"},
      {"POST", "/api/databases/{id}/maintenance", "session>DBH.Maintenance"},
      {"GET", "/api/databases/{id}/inspect", "session>DBH.Inspector"},
      {"GET", "/api/databases/{id}/sql-files", "session>DBH.SQLFiles"},
      {"POST", "/api/databases/{id}/sql-files", "session>DBH.SQLFiles"},
      {"GET", "/api/databases/{id}/sql-files/{file}", "session>DBH.SQLFiles"},
      {"PUT", "/api/databases/{id}/sql-files/{file}", "session>DBH.SQLFiles"},
      {"DELETE", "/api/databases/{id}/sql-files/{file}", "session>DBH.SQLFiles"},
      {"POST", "/api/databases/{id}/search", "session>DBH.Search"},
      {"GET", "/api/databases/{id}/server", "session>db-admin>DBH.ServerInspector"},
      {"GET", "/api/databases/{id}/tables", "session>DBH.Tables"},
      {"GET", "/api/databases/{id}/tables/{table}", "session>DBH.Table"},
      {"POST", "/api/databases/{id}/query", "session>DBH.Query"},
      {"GET", "/api/databases/{id}/operations", "session>DBH.Operations"},
      {"GET", "/api/databases/{id}/export", "session>DBH.Export"},
      {"POST", "/api/databases/{id}/import", "session>DBH.Import"},
      {"GET", "/api/databases/{id}/backups", "session>DBH.ListBackups"},
      {"POST", "/api/databases/{id}/backups", "session>DBH.CreateBackup"},
      {"GET", "/api/databases/{id}/backups/{backup}/download", "session>DBH.DownloadBackup"},
      {"POST", "/api/databases/{id}/backups/{backup}/restore", "session>DBH.RestoreBackup"},
      {"DELETE", "/api/databases/{id}/backups/{backup}", "session>DBH.DeleteBackup"},
      {"GET", "/api/mail/domains", "session>admin>MailH.ListDomains"},
      {"POST", "/api/mail/domains", "session>admin>MailH.CreateDomain"},
      {"GET", "/api/mail/domains/{id}", "session>admin>MailH.GetDomain"},
      {"PUT", "/api/mail/domains/{id}", "session>admin>MailH.UpdateDomain"},
      {"DELETE", "/api/mail/domains/{id}", "session>admin>MailH.DeleteDomain"},
      {"GET", "/api/mail/domains/{id}/mailboxes", "session>admin>MailH.ListMailboxes"},
      {"POST", "/api/mail/domains/{id}/mailboxes", "session>admin>MailH.CreateMailbox"},
      {"DELETE", "/api/mail/domains/{id}/mailboxes/{mid}", "session>admin>MailH.DeleteMailbox"},
      {"GET", "/api/mail/domains/{id}/aliases", "session>admin>MailH.ListAliases"},
      {"POST", "/api/mail/domains/{id}/aliases", "session>admin>MailH.CreateAlias"},
      {"DELETE", "/api/mail/domains/{id}/aliases/{aid}", "session>admin>MailH.DeleteAlias"},
      {"GET", "/api/dns/zones", "session>admin>DNSH.ListZones"},
      {"POST", "/api/dns/zones", "session>admin>DNSH.CreateZone"},
      {"GET", "/api/dns/zones/{id}", "session>admin>DNSH.GetZone"},
      {"PUT", "/api/dns/zones/{id}", "session>admin>DNSH.UpdateZone"},
      {"DELETE", "/api/dns/zones/{id}", "session>admin>DNSH.DeleteZone"},
      {"GET", "/api/dns/zones/{id}/records", "session>admin>DNSH.ListRecords"},
      {"POST", "/api/dns/zones/{id}/records", "session>admin>DNSH.CreateRecord"},
      {"PUT", "/api/dns/zones/{id}/records/{rid}", "session>admin>DNSH.UpdateRecord"},
      {"DELETE", "/api/dns/zones/{id}/records/{rid}", "session>admin>DNSH.DeleteRecord"},
      {"GET", "/api/system/watchdog", "session>admin>SystemH.WatchdogStatus"},
      {"POST", "/api/system/watchdog/run", "session>admin>SystemH.WatchdogRun"},
      {"GET", "/api/system/users", "session>admin>SystemH.ListUsers"},
      {"POST", "/api/system/users", "session>admin>WebH.CreatePanelAccount"},
      {"GET", "/api/system/users/{id}", "session>admin>SystemH.GetUser"},
      {"PUT", "/api/system/users/{id}", "session>admin>SystemH.UpdateUser"},
      {"DELETE", "/api/system/users/{id}", "session>admin>409"},
      {"GET", "/api/system/audit-logs", "session>admin>SystemH.ListAuditLogs"},
      {"GET", "/api/system/settings", "session>admin>SystemH.ListSettings"},
      {"PUT", "/api/system/settings/{key}", "session>admin>SystemH.UpdateSetting"},
      {"POST", "/api/system/install-complete", "session>admin>SystemH.InstallComplete"},
      {"POST", "/api/system/settings/server-role", "session>admin>SystemH.SetServerRole"},
      {"GET", "/api/files/list", "session>admin>FilesH.List"},
      {"POST", "/api/files/list", "session>admin>FilesH.List"},
      {"POST", "/api/files/mkdir", "session>admin>FilesH.CreateFolder"},
      {"POST", "/api/files/rename", "session>admin>FilesH.Rename"},
      {"POST", "/api/files/move", "session>admin>FilesH.Move"},
      {"POST", "/api/files/delete", "session>admin>FilesH.Delete"},
      {"POST", "/api/files/upload", "session>admin>FilesH.Upload"},
      {"GET", "/api/files/download", "session>admin>FilesH.Download"},
      {"GET", "/api/files/preview", "session>admin>FilesH.Preview"},
      {"GET", "/api/files/read", "session>admin>FilesH.Read"},
      {"POST", "/api/files/read", "session>admin>FilesH.Read"},
      {"POST", "/api/files/write", "session>admin>FilesH.Write"},
      {"POST", "/api/files/zip", "session>admin>FilesH.Zip"},
      {"POST", "/api/files/unzip", "session>admin>FilesH.Unzip"},
      {"POST", "/api/files/permissions", "session>admin>FilesH.Permissions"},
      {"*", "/ws", "session>ws"},
      {"GET", "/api", "api"},
      {"GET", "/*", "static"},
  };
  return rows;
}

TEST_F(RoutesTest, EveryRouteReachesItsHandlerThroughItsGuards) {
  for (const auto& row : Table()) {
    // A copy, because the expected trace is cut or replaced below while the shared row must stay
    // as it is.
    std::string want = row.trace;
    int want_code = 200;
    // Picks the seven POST, PUT and DELETE rows under /api/mail/domains. The GET rows there still
    // reach their handlers, and /api/mail-control does not share the prefix.
    const bool legacy_change = row.pattern.starts_with("/api/mail/domains") && row.method != "GET";
    // The answers of the table itself leave no handler name behind.
    for (const char* fixed : {"health", "env", "api", "409"}) {
      // The word must be the whole trace or follow a ">", so a handler whose name merely ends in
      // the same letters is left alone. "session>admin>409" is cut from 17 characters to the 14 of
      // "session>admin>", and "health" is cut to an empty trace.
      if (want.ends_with(fixed) &&
          (want.size() == strlen(fixed) || want.ends_with(std::string(">") + fixed))) {
        want.resize(want.size() - strlen(fixed));
        // Of the four fixed answers only this one is a refusal; the others keep the expected
        // status 200.
        if (std::string(fixed) == "409") want_code = 409;
      }
    }
    // Replaces the trace that names the handler. Both guards are still expected, so the 410 is
    // given only to a caller who has passed the session and administrator checks.
    if (legacy_change) {
      want = "session>admin>";
      want_code = 410;
    }
    // A route for any method is tried with GET and with PATCH. No row of the table names PATCH, so
    // success with it shows that the method is not being checked.
    const std::vector<std::string> methods =
        row.method == "*" ? std::vector<std::string>{"GET", "PATCH"} : std::vector{row.method};
    for (const std::string& method : methods) {
      const std::string path = SamplePath(row.pattern);
      auto w = Serve(method, path);
      // One comparison covers the guards, their order and the handler. A missing guard, an extra
      // one or two in the wrong order all change the string.
      EXPECT_EQ(w.result_header().Get("X-Trace"), want) << method << " " << path;
      // The status is checked as well because the trace alone cannot tell a fixed answer from a
      // refusal: both end after the last guard that passed.
      EXPECT_EQ(w.code(), want_code) << method << " " << path;
    }
  }
}

// Catches what requests cannot show, namely a route that is registered but has no row. The lists
// are compared as sorted vectors and not as sets, so a route registered twice fails too.
TEST_F(RoutesTest, RegistersTheTableAndNothingElse) {
  std::vector<std::string> want;
  // The router reports a route as its method, a space and its pattern, with "*" for any method;
  // the wanted strings take the same form.
  for (const auto& row : Table()) want.push_back(row.method + " " + row.pattern);
  std::vector<std::string> got = root_.Routes();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Pins exact statuses and bodies, including the order in which refusals win when more than one
// could apply.
TEST_F(RoutesTest, FixedAnswersAndRefusals) {
  struct Case {
    std::string method, target;
    bool signed_in, admin;
    int code;
    std::string body;
  };
  // The pairs matter most. PATCH on /api/domains gives 405 when signed in but 401 when not, so the
  // session check precedes the method check. An unknown path directly under /api gives 404 without
  // a session, while one below a website gives 401. "files-homes" is refused because the
  // constraint must match the whole segment. Bodies are compared to the last byte: the 404 ends
  // without a newline, while the 401, 403, 409 and 410 end with one.
  const std::vector<Case> cases = {
      {"PATCH", "/api/domains", true, true, 405, ""},
      {"PATCH", "/api/domains", false, false, 401, "Unauthorized\n"},
      {"POST", "/api/mail/domains", true, true, 410,
       R"({"success":false,"error":"Legacy mail metadata changes are disabled. Manage real mailboxes from the website Emails tab."})"
       "\n"},
      {"POST", "/api/mail/domains", true, false, 403,
       R"({"success":false,"error":"admin required"})"
       "\n"},
      {"DELETE", "/api/system/users/99", true, true, 409,
       R"({"success":false,"error":"delete the hosting account through User Management after removing its websites"})"
       "\n"},
      {"GET", "/api/nothing-here", false, false, 404, R"({"success":false,"error":"not found"})"},
      {"GET", "/api/auth/nothing", false, false, 404, R"({"success":false,"error":"not found"})"},
      {"GET", "/api/domains/5/unknown", false, false, 401, "Unauthorized\n"},
      {"GET", "/api/domains/7/files-homes/list", true, true, 404,
       R"({"success":false,"error":"not found"})"},
      {"GET", "/ws", false, false, 401, "Unauthorized\n"},
      {"POST", "/api/env", false, false, 405, ""},
      {"POST", "/healthz", false, false, 405, ""},
      {"POST", "/dashboard", false, false, 405, ""},
      {"GET", "/api", false, false, 200,
       R"({"success":true,"data":{"api":true,"name":"yolvanex","version":"0.1.0"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.target, c.signed_in, c.admin);
    EXPECT_EQ(w.code(), c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
  }
  // The methods registered for the path come back as separate header values in this order, not as
  // one comma-separated value. PATCH itself is not among them.
  EXPECT_EQ(Serve("PATCH", "/api/domains").result_header().Values("Allow"),
            (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(Serve("POST", "/api/env").result_header().Values("Allow"),
            std::vector<std::string>{"GET"});
  // The 404 under /api is typed as JSON, in keeping with its body.
  EXPECT_EQ(Serve("GET", "/api/nothing-here").result_header().Get("Content-Type"),
            "application/json");
  // A caller learns nothing about a website it may not see, not even which
  // of its paths exist: the website check runs before the 404.
  auto unknown = Serve("GET", "/api/domains/5/unknown");
  // The trace ends after the website guard with no handler name, so the 404 came from inside the
  // guarded group.
  EXPECT_EQ(unknown.result_header().Get("X-Trace"), "session>website>");
  EXPECT_EQ(unknown.code(), 404);
}

// Checks near misses and overlaps between patterns, where a small change in matching would send a
// request to another handler.
TEST_F(RoutesTest, PathsThatReachTheSameHandler) {
  struct Case {
    std::string method, target, trace;
  };
  // PUT on settings/server-role lands on the {key} route, because the literal route of that path
  // takes only POST: a literal match with the wrong method must not hide the parameter route.
  // "/ws/extra" goes to the static files, as "/ws" matches only the exact path. A mailbox segment
  // may hold an address with "@" and still match {mid}.
  const std::vector<Case> cases = {
      {"GET", "/dashboard", "static"},
      {"GET", "/ws/extra", "static"},
      {"GET", "/api/mail-control/7", "session>MailH.EmailControlDashboard"},
      {"PUT", "/api/system/settings/server-role", "session>admin>SystemH.UpdateSetting"},
      {"GET", "/api/mailbox/a@example.com/session", "session>mailbox>MailH.MailboxSession"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serve(c.method, c.target).result_header().Get("X-Trace"), c.trace) << c.target;
  }
  // The constrained segment reaches the handler as the value "scope". The plain files/{action}
  // routes have no such parameter, which lets the shared handler tell the two apart.
  EXPECT_EQ(Serve("GET", "/api/domains/7/files-home/list").result_header().Get("X-Scope"),
            "files-home");
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // The last argument makes setenv replace a value that is already set. Only the pointer to the
  // name is kept for the destructor, so the name must outlive the object; the string literals used
  // here do.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  // Removes the variable whatever it held before, so later tests in the same process find it
  // unset.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// The table was registered in the fixture's constructor, before these variables are set, yet the
// answers follow them. The values are therefore read when a request is served and not once at
// registration.
TEST_F(RoutesTest, HealthAndEnvironment) {
  {
    // The inner braces end this setting before the next one begins. With "1" the health answer
    // leaves out the "startup" field.
    ScopedEnv hide("YOLVANEX_NO_TECH_BANNER", "1");
    EXPECT_EQ(Serve("GET", "/healthz", false, false).body(),
              R"({"success":true,"data":{"app":"yolvanex","ok":true}})"
              "\n");
  }
  {
    // With "0" the field is present, so the value of the variable decides and not merely whether
    // it is set.
    ScopedEnv show("YOLVANEX_NO_TECH_BANNER", "0");
    EXPECT_EQ(Serve("GET", "/healthz", false, false).body(),
              R"({"success":true,"data":{"app":"yolvanex","ok":true,"startup":"ok"}})"
              "\n");
  }
  // These three stay set until the end of the test, because a single request has to see them
  // together.
  ScopedEnv staging("YOLVANEX_ENVIRONMENT", "staging");
  ScopedEnv neighbour("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE");
  ScopedEnv banner("YOLVANEX_NO_TECH_BANNER", "0");
  // The environment name is echoed as given, and "staging" counts as production: is_production is
  // true and is_development false. The neighbour's name keeps its capitals. The comparison is on
  // the whole text, so the alphabetical order of the keys is part of what is checked.
  EXPECT_EQ(
      Serve("GET", "/api/env", false, false).body(),
      R"({"success":true,"data":{"coexistence_read_only":false,"cyberpanel_api_enabled":false,)"
      R"("environment":"staging","is_development":false,"is_production":true,)"
      R"("no_tech_banner":false,"panel_neighbour":"NATIVE"}})"
      "\n");
}

// Uses its own router instead of the fixture, whose stubs would fill the fields that have to be
// empty here.
TEST(RegisterRoutesTest, MissingHandlersAndGuardsRefuseWith501) {
  Router root;
  // Registration itself must accept empty fields; the refusal comes only when a request arrives.
  RegisterRoutes(root, HandlerBundle{}, RouteGuards{});
  auto h = root.Build();
  // One target from each of three areas: a website route, an account route and the WebSocket
  // endpoint. Their guards and handlers are all empty, and none of the requests carries a cookie,
  // so an answer of 501 and not 401 shows that no session check was in place to refuse first.
  for (const char* target : {"/api/domains", "/api/auth/me", "/ws"}) {
    // A new recorder for each target, so the status and body of one request cannot carry over into
    // the next check.
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", target);
    h(w, r);
    EXPECT_EQ(w.code(), 501) << target;
    EXPECT_EQ(w.body(), R"({"success":false,"error":"not implemented"})"
                        "\n");
  }
}

}  // namespace
}  // namespace yolvanex::server
