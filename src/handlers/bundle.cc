/*
 * Fills the route table's bundle with callables that forward a request to a method on one of nine
 * handler objects. NewHandlerBundle hands each object and its route group to a function such as
 * BindAuth, which makes the fields with Bind, or with BindGuard where a field is a middleware. The
 * callables hold a reference to the object and a member pointer, so requests act on the caller's
 * own objects and see any state left there by earlier ones. Member pointers need complete classes,
 * hence the handler headers included here while bundle.h only declares the names.
 */
#include "handlers/bundle.h"

#include "handlers/auth_handlers.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/databases/handlers.h"
#include "handlers/dns/handlers.h"
#include "handlers/files/handlers.h"
#include "handlers/installer/handlers.h"
#include "handlers/mail/handlers.h"
#include "handlers/system/handlers.h"
#include "handlers/websites/handlers.h"

namespace yolvanex::handlers {
namespace {

// The exact shape of a non-const route method. T is deduced from both the object and the member
// pointer, and the two must agree: a method inherited from a base class has the base's pointer
// type, so it would not match without a cast or a wrapper.
template <typename T>
using Method = void (T::*)(http::ResponseWriter&, http::Request&);

// The object is captured by reference and the member pointer by value, so copies of the handler
// all call the same object. A const method does not match this overload, because const is part of
// the member pointer's type; the overload below takes it.
template <typename T>
http::Handler Bind(T& object, Method<T> method) {
  return [&object, method](http::ResponseWriter& w, http::Request& r) { (object.*method)(w, r); };
}

template <typename T>
using ConstMethod = void (T::*)(http::ResponseWriter&, http::Request&) const;

// Takes const methods, whether the object passed in is const or not. For a non-const method on a
// const object neither overload matches and the build stops. The parameter would also accept a
// temporary, which would be gone before the first call, so pass only an object that lives on.
template <typename T>
http::Handler Bind(const T& object, ConstMethod<T> method) {
  return [&object, method](http::ResponseWriter& w, http::Request& r) { (object.*method)(w, r); };
}

// A guard receives the next handler and returns the one to run in its place. Only const methods
// fit this type.
template <typename T>
using Guard = http::Handler (T::*)(http::Handler) const;

// Works one step earlier than Bind: the middleware runs when it is applied to a handler, and what
// then meets the requests is the handler the guard method returned. Because next is taken by value
// and moved on, one middleware can wrap several handlers, each with its own next.
template <typename T>
http::Middleware BindGuard(const T& object, Guard<T> guard) {
  return [&object, guard](http::Handler next) { return (object.*guard)(std::move(next)); };
}

// Unlike the other groups this one takes its handler as const, so the ConstMethod overload is
// chosen throughout, and a method here that became non-const would fail to compile.
void BindAuth(server::AuthRoutes& to, const AuthHandler& a) {
  to.Login = Bind(a, &AuthHandler::Login);
  to.LoginChallenge = Bind(a, &AuthHandler::LoginChallenge);
  to.Logout = Bind(a, &AuthHandler::Logout);
  to.Me = Bind(a, &AuthHandler::Me);
  to.LoginHistory = Bind(a, &AuthHandler::LoginHistory);
  to.ChangePassword = Bind(a, &AuthHandler::ChangePassword);
}

// Bind returns the same http::Handler type for every method, so the compiler cannot notice a wrong
// pairing: to.Index bound to &DashboardHandler::ServerStatus would build and serve the wrong
// answer. Keep the two names on a line equal, here and in the other groups.
void BindDashboard(server::DashboardRoutes& to, DashboardHandler& d) {
  to.InstallStatus = Bind(d, &DashboardHandler::InstallStatus);
  to.Index = Bind(d, &DashboardHandler::Index);
  to.ServerStatus = Bind(d, &DashboardHandler::ServerStatus);
  to.RealtimeStats = Bind(d, &DashboardHandler::RealtimeStats);
}

// RequireDomainAccess goes through BindGuard because Bind would reject its signature. Filling the
// field puts no guard on the endpoints listed after it; that takes effect only where the
// middleware is applied.
void BindWeb(server::WebRoutes& to, WebHandler& h) {
  using W = WebHandler;
  to.RequireDomainAccess = BindGuard(h, &W::RequireDomainAccess);
  to.ListDomains = Bind(h, &W::ListDomains);
  to.CreateDomain = Bind(h, &W::CreateDomain);
  to.GetDomain = Bind(h, &W::GetDomain);
  to.UpdateDomain = Bind(h, &W::UpdateDomain);
  to.DeleteDomain = Bind(h, &W::DeleteDomain);
  to.GetSSL = Bind(h, &W::GetSSL);
  to.IssueSSL = Bind(h, &W::IssueSSL);
  to.GetPHP = Bind(h, &W::GetPHP);
  to.SiteUsage = Bind(h, &W::SiteUsage);
  to.SiteStorage = Bind(h, &W::SiteStorage);
  to.UpdatePHP = Bind(h, &W::UpdatePHP);
  to.RestartSitePHP = Bind(h, &W::RestartSitePHP);
  to.GetSiteControls = Bind(h, &W::GetSiteControls);
  to.SetSiteMaintenance = Bind(h, &W::SetSiteMaintenance);
  to.SiteFiles = Bind(h, &W::SiteFiles);
  to.GetSiteConfiguration = Bind(h, &W::GetSiteConfiguration);
  to.GetSiteConfigurationVersion = Bind(h, &W::GetSiteConfigurationVersion);
  to.DeleteSiteConfigurationVersion = Bind(h, &W::DeleteSiteConfigurationVersion);
  to.SaveSiteConfiguration = Bind(h, &W::SaveSiteConfiguration);
  to.GetReverseProxy = Bind(h, &W::GetReverseProxy);
  to.SaveReverseProxy = Bind(h, &W::SaveReverseProxy);
  to.GetConfigFileHistory = Bind(h, &W::GetConfigFileHistory);
  to.ListSystemOwners = Bind(h, &W::ListSystemOwners);
  to.CreatePanelAccount = Bind(h, &W::CreatePanelAccount);
  to.DeleteSystemOwner = Bind(h, &W::DeleteSystemOwner);
}

// Nothing here checks that the group is complete, so a new field in server::DatabaseRoutes needs
// its own line. A field left out keeps the value it had when the bundle was created.
void BindDatabases(server::DatabaseRoutes& to, DatabaseHandler& h) {
  using D = DatabaseHandler;
  to.ServerAdminRequired = BindGuard(h, &D::ServerAdminRequired);
  to.ListInstances = Bind(h, &D::ListInstances);
  to.ListEngines = Bind(h, &D::ListEngines);
  to.CreateInstance = Bind(h, &D::CreateInstance);
  to.Accounts = Bind(h, &D::Accounts);
  to.GetInstance = Bind(h, &D::GetInstance);
  to.UpdateInstance = Bind(h, &D::UpdateInstance);
  to.DeleteInstance = Bind(h, &D::DeleteInstance);
  to.ListAccess = Bind(h, &D::ListAccess);
  to.UpdateAccess = Bind(h, &D::UpdateAccess);
  to.ListUsers = Bind(h, &D::ListUsers);
  to.CreateUser = Bind(h, &D::CreateUser);
  to.ResetPassword = Bind(h, &D::ResetPassword);
  to.DeleteUser = Bind(h, &D::DeleteUser);
  to.MaintenanceInfo = Bind(h, &D::MaintenanceInfo);
  to.Maintenance = Bind(h, &D::Maintenance);
  to.Inspector = Bind(h, &D::Inspector);
  to.SQLFiles = Bind(h, &D::SQLFiles);
  to.Search = Bind(h, &D::Search);
  to.ServerInspector = Bind(h, &D::ServerInspector);
  to.Tables = Bind(h, &D::Tables);
  to.Table = Bind(h, &D::Table);
  to.Query = Bind(h, &D::Query);
  to.Operations = Bind(h, &D::Operations);
  to.Export = Bind(h, &D::Export);
  to.Import = Bind(h, &D::Import);
  to.ListBackups = Bind(h, &D::ListBackups);
  to.CreateBackup = Bind(h, &D::CreateBackup);
  to.DownloadBackup = Bind(h, &D::DownloadBackup);
  to.RestoreBackup = Bind(h, &D::RestoreBackup);
  to.DeleteBackup = Bind(h, &D::DeleteBackup);
}

// Names such as ListDomains and GetDomain also occur in BindWeb, but here they mean MailHandler's
// own methods. A mix-up between the groups cannot build: &WebHandler::ListDomains with this h
// gives two different types for T.
void BindMail(server::MailRoutes& to, MailHandler& h) {
  using M = MailHandler;
  to.MailboxAddressRoute = BindGuard(h, &M::MailboxAddressRoute);
  to.MailboxLogin = Bind(h, &M::MailboxLogin);
  to.MailboxChallenge = Bind(h, &M::MailboxChallenge);
  to.MailboxSession = Bind(h, &M::MailboxSession);
  to.MailboxLogout = Bind(h, &M::MailboxLogout);
  to.ListMailboxMessages = Bind(h, &M::ListMailboxMessages);
  to.ReadMailboxMessage = Bind(h, &M::ReadMailboxMessage);
  to.MailboxTemplates = Bind(h, &M::MailboxTemplates);
  to.MailboxSend = Bind(h, &M::MailboxSend);
  to.EmailControlDashboard = Bind(h, &M::EmailControlDashboard);
  to.EmailControlSettings = Bind(h, &M::EmailControlSettings);
  to.EmailControlTemplate = Bind(h, &M::EmailControlTemplate);
  to.EmailControlReview = Bind(h, &M::EmailControlReview);
  to.EmailControlJob = Bind(h, &M::EmailControlJob);
  to.ListWebsiteMailboxes = Bind(h, &M::ListWebsiteMailboxes);
  to.MutateWebsiteMailbox = Bind(h, &M::MutateWebsiteMailbox);
  to.ListWebsiteMessages = Bind(h, &M::ListWebsiteMessages);
  to.ReadWebsiteMessage = Bind(h, &M::ReadWebsiteMessage);
  to.ListDomains = Bind(h, &M::ListDomains);
  to.CreateDomain = Bind(h, &M::CreateDomain);
  to.GetDomain = Bind(h, &M::GetDomain);
  to.UpdateDomain = Bind(h, &M::UpdateDomain);
  to.DeleteDomain = Bind(h, &M::DeleteDomain);
  to.ListMailboxes = Bind(h, &M::ListMailboxes);
  to.CreateMailbox = Bind(h, &M::CreateMailbox);
  to.DeleteMailbox = Bind(h, &M::DeleteMailbox);
  to.ListAliases = Bind(h, &M::ListAliases);
  to.CreateAlias = Bind(h, &M::CreateAlias);
  to.DeleteAlias = Bind(h, &M::DeleteAlias);
}

// The assignments do not depend on each other, so a line can be added or moved freely.
void BindDNS(server::DNSRoutes& to, DNSHandler& h) {
  to.GetWebsiteDNS = Bind(h, &DNSHandler::GetWebsiteDNS);
  to.MutateWebsiteDNS = Bind(h, &DNSHandler::MutateWebsiteDNS);
  to.ListZones = Bind(h, &DNSHandler::ListZones);
  to.CreateZone = Bind(h, &DNSHandler::CreateZone);
  to.GetZone = Bind(h, &DNSHandler::GetZone);
  to.UpdateZone = Bind(h, &DNSHandler::UpdateZone);
  to.DeleteZone = Bind(h, &DNSHandler::DeleteZone);
  to.ListRecords = Bind(h, &DNSHandler::ListRecords);
  to.CreateRecord = Bind(h, &DNSHandler::CreateRecord);
  to.UpdateRecord = Bind(h, &DNSHandler::UpdateRecord);
  to.DeleteRecord = Bind(h, &DNSHandler::DeleteRecord);
}

// ListUsers here is SystemHandler's method, separate from the one of the same name in the database
// group.
void BindSystem(server::SystemRoutes& to, SystemHandler& h) {
  using S = SystemHandler;
  to.GetServerConfig = Bind(h, &S::GetServerConfig);
  to.SetServerRole = Bind(h, &S::SetServerRole);
  to.WatchdogStatus = Bind(h, &S::WatchdogStatus);
  to.WatchdogRun = Bind(h, &S::WatchdogRun);
  to.ListUsers = Bind(h, &S::ListUsers);
  to.GetUser = Bind(h, &S::GetUser);
  to.UpdateUser = Bind(h, &S::UpdateUser);
  to.ListAuditLogs = Bind(h, &S::ListAuditLogs);
  to.ListSettings = Bind(h, &S::ListSettings);
  to.UpdateSetting = Bind(h, &S::UpdateSetting);
  to.InstallComplete = Bind(h, &S::InstallComplete);
}

void BindFiles(server::FilesRoutes& to, FilesHandler& h) {
  using F = FilesHandler;
  to.List = Bind(h, &F::List);
  to.CreateFolder = Bind(h, &F::CreateFolder);
  to.Rename = Bind(h, &F::Rename);
  to.Move = Bind(h, &F::Move);
  to.Delete = Bind(h, &F::Delete);
  to.Upload = Bind(h, &F::Upload);
  to.Download = Bind(h, &F::Download);
  to.Preview = Bind(h, &F::Preview);
  to.Read = Bind(h, &F::Read);
  to.Write = Bind(h, &F::Write);
  to.Zip = Bind(h, &F::Zip);
  to.Unzip = Bind(h, &F::Unzip);
  to.Permissions = Bind(h, &F::Permissions);
}

// The methods named here must be accessible from this function, as forming a member pointer is
// subject to the usual access check.
void BindInstaller(server::InstallerRoutes& to, InstallerHandler& h) {
  using I = InstallerHandler;
  to.Options = Bind(h, &I::Options);
  to.LatestRunningJob = Bind(h, &I::LatestRunningJob);
  to.Status = Bind(h, &I::Status);
  to.Run = Bind(h, &I::Run);
  to.Kill = Bind(h, &I::Kill);
  to.Retry = Bind(h, &I::Retry);
  to.Features = Bind(h, &I::Features);
  to.ChangeFeatures = Bind(h, &I::ChangeFeatures);
}

}  // namespace

// Builds the bundle in a local and returns it by value. Moving it does no harm, because the
// handlers made here refer to the caller's objects and not to b. No handler method runs during the
// build, and the calls fill separate groups, so their order is free.
server::HandlerBundle NewHandlerBundle(AuthHandler& auth, DashboardHandler& dash, WebHandler& web,
                                       DatabaseHandler& databases, MailHandler& mail,
                                       DNSHandler& dns, SystemHandler& system, FilesHandler& files,
                                       InstallerHandler& installer) {
  server::HandlerBundle b;
  BindAuth(b.AuthH, auth);
  BindDashboard(b.DashH, dash);
  BindWeb(b.WebH, web);
  BindDatabases(b.DBH, databases);
  BindMail(b.MailH, mail);
  BindDNS(b.DNSH, dns);
  BindSystem(b.SystemH, system);
  BindFiles(b.FilesH, files);
  BindInstaller(b.InstallerH, installer);
  return b;
}

}  // namespace yolvanex::handlers
