#pragma once

// The daemon's route table: every endpoint of the API with its method, its
// path, the guards that run before it, and the handler that serves it.
//
// The handler objects live in a layer above this one, so the table binds
// them through the bundle below: the daemon's start-up fills each field
// with the method of the object that serves it (and the guards those
// objects provide). A field left empty answers 501 "not implemented", so an
// endpoint whose subsystem is not built yet refuses clearly instead of
// vanishing; an empty guard refuses the same way rather than letting the
// request through.

#include <string>
#include <vector>

#include "http/handler.h"
#include "server/router.h"

namespace yolvanex::server {

struct AuthRoutes {
  http::Handler Login, LoginChallenge, Logout, Me, LoginHistory, ChangePassword;
};

struct DashboardRoutes {
  http::Handler InstallStatus, Index, ServerStatus, RealtimeStats;
};

struct WebRoutes {
  // `{id}` may be the website's number or its domain name; rewrites `{id}`
  // to the number, or answers 404 "website not found".
  http::Middleware RequireDomainAccess;
  http::Handler ListDomains, CreateDomain, GetDomain, UpdateDomain, DeleteDomain, GetSSL, IssueSSL,
      GetPHP, SiteUsage, SiteStorage, UpdatePHP, RestartSitePHP, GetSiteControls,
      SetSiteMaintenance, SiteFiles, GetSiteConfiguration, GetSiteConfigurationVersion,
      DeleteSiteConfigurationVersion, SaveSiteConfiguration, GetReverseProxy, SaveReverseProxy,
      GetConfigFileHistory, ListSystemOwners, CreatePanelAccount, DeleteSystemOwner;
};

struct DatabaseRoutes {
  http::Middleware ServerAdminRequired;
  http::Handler ListInstances, ListEngines, CreateInstance, Accounts, GetInstance, UpdateInstance,
      DeleteInstance, ListAccess, UpdateAccess, ListUsers, CreateUser, ResetPassword, DeleteUser,
      MaintenanceInfo, Maintenance, Inspector, SQLFiles, Search, ServerInspector, Tables, Table,
      Query, Operations, Export, Import, ListBackups, CreateBackup, DownloadBackup, RestoreBackup,
      DeleteBackup;
};

struct MailRoutes {
  // A `{mid}` holding "@" is a mailbox address, replaced by its number.
  http::Middleware MailboxAddressRoute;
  http::Handler MailboxLogin, MailboxChallenge, MailboxSession, MailboxLogout, ListMailboxMessages,
      ReadMailboxMessage, MailboxTemplates, MailboxSend, EmailControlDashboard,
      EmailControlSettings, EmailControlTemplate, EmailControlReview, EmailControlJob,
      ListWebsiteMailboxes, MutateWebsiteMailbox, ListWebsiteMessages, ReadWebsiteMessage,
      ListDomains, CreateDomain, GetDomain, UpdateDomain, DeleteDomain, ListMailboxes,
      CreateMailbox, DeleteMailbox, ListAliases, CreateAlias, DeleteAlias;
};

struct DNSRoutes {
  http::Handler GetWebsiteDNS, MutateWebsiteDNS, ListZones, CreateZone, GetZone, UpdateZone,
      DeleteZone, ListRecords, CreateRecord, UpdateRecord, DeleteRecord;
};

struct SystemRoutes {
  http::Handler GetServerConfig, SetServerRole, WatchdogStatus, WatchdogRun, ListUsers, GetUser,
      UpdateUser, ListAuditLogs, ListSettings, UpdateSetting, InstallComplete;
};

struct FilesRoutes {
  http::Handler List, CreateFolder, Rename, Move, Delete, Upload, Download, Preview, Read, Write,
      Zip, Unzip, Permissions;
};

struct InstallerRoutes {
  http::Handler Options, LatestRunningJob, Status, Run, Kill, Retry, Features, ChangeFeatures;
};

// The nine handler objects, as the table reaches them.
struct HandlerBundle {
  AuthRoutes AuthH;
  DashboardRoutes DashH;
  WebRoutes WebH;
  DatabaseRoutes DBH;
  MailRoutes MailH;
  DNSRoutes DNSH;
  SystemRoutes SystemH;
  FilesRoutes FilesH;
  InstallerRoutes InstallerH;
};

// What the table hangs on besides the bundle. NewRouter fills it from the
// authenticator, the hub and the application's files; the table's own test
// puts recording stand-ins here.
struct RouteGuards {
  // The browser-session verifier followed by the token check.
  http::Middleware session;
  // The administrator check.
  http::Middleware admin;
  // The WebSocket endpoint.
  http::Handler websocket;
  // The static file handler over the web application.
  http::Handler static_files;
};

// Registers the whole table on `root` (the test of the table reads it back
// through Router::Routes).
void RegisterRoutes(Router& root, const HandlerBundle& h, const RouteGuards& guards);

}  // namespace yolvanex::server
