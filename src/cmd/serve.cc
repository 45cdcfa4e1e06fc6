#include "cmd/serve.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/bootstrap_log.h"
#include "auth/environment.h"
#include "auth/first_admin.h"
#include "auth/token.h"
#include "cmd/banners.h"
#include "cmd/creds_file.h"
#include "cmd/descriptor_limit.h"
#include "cmd/host_net.h"
#include "cmd/serve_flags.h"
#include "cmd/signals.h"
#include "cmd/store_paths.h"
#include "cmd/tls_certs.h"
#include "cmd/usage.h"
#include "core/context.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "db/manager.h"
#include "handlers/auth_handlers.h"
#include "handlers/bundle.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/databases/handlers.h"
#include "handlers/dns/handlers.h"
#include "handlers/files/handlers.h"
#include "handlers/installer/handlers.h"
#include "handlers/mail/handlers.h"
#include "handlers/system/handlers.h"
#include "handlers/websites/handlers.h"
#include "http/server.h"
#include "http/tls.h"
#include "installer/site_paths.h"
#include "log/global.h"
#include "log/setup.h"
#include "mailcontrol/service.h"
#include "mailserver/mailserver.h"
#include "server/new_router.h"
#include "ui/builtin.h"
#include "watchdog/watchdog.h"
#include "ws/hub.h"

namespace yolvanex::cmd {

namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kShutdownDeadline = std::chrono::seconds(15);
constexpr auto kMailSyncDeadline = std::chrono::seconds(60);

// Banners go straight out: whoever reads standard output (a terminal, a
// journal, a test) sees them as the start-up reaches them.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Clean-ups registered during start-up, run last first at the end of an
// orderly shut-down (never after a FATAL event: the process is gone then).
class Cleanups {
 public:
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void Run() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// The listener task hands the server it bound to the main task, which
// shuts it down.
class ServerSlot {
 public:
  void Set(http::Server* server) {
    std::lock_guard lock(mu_);
    server_ = server;
    cv_.notify_all();
  }
  http::Server* Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return server_ != nullptr; });
    return server_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  http::Server* server_ = nullptr;
};

// The hub's event loop on a task of its own. The hub's connections live on
// the HTTP server's I/O threads, so the loop is ended before the server
// object goes away at the end of the command (the process ends right
// after; the hub is not part of the orderly shut-down).
class HubLoop {
 public:
  explicit HubLoop(ws::Hub& hub) : hub_(hub), task_([&hub] { hub.Run(); }) {}
  ~HubLoop() { End(); }
  HubLoop(const HubLoop&) = delete;
  HubLoop& operator=(const HubLoop&) = delete;

  void End() {
    hub_.Stop();
    if (task_.joinable()) task_.join();
  }

 private:
  ws::Hub& hub_;
  std::thread task_;
};

// One piece of start-up work that runs beside the requests instead of
// delaying them, cancelled and waited for at shut-down (or when the command
// ends early), before the stores it reads close.
class StartupTask {
 public:
  explicit StartupTask(std::function<void(const core::Context&)> work)
      : task_([work = std::move(work), ctx = ctx_] { work(ctx); }) {}
  ~StartupTask() { End(); }
  StartupTask(const StartupTask&) = delete;
  StartupTask& operator=(const StartupTask&) = delete;

  void End() {
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
  }

 private:
  core::Context ctx_ = core::Context::Background().WithCancel();
  std::thread task_;
};

std::string SignalName(int sig) {
  return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal";
}

// The administrator's sites root, on a host of our own: created for root
// alone to write and everyone to traverse (websites' runtime users reach
// their own directory through it). Failures are left to the file manager to
// report when it is used.
void EnsureSitesRoot() {
  const std::string root(installer::kSitesRoot);
  if (core::PathExists(root)) return;
  if (core::MkdirAll(root, 0711)) (void)::chown(root.c_str(), 0, 0);
}

}  // namespace

int cmdServe(const Args& args) {
  const Steady::time_point began = Steady::now();
  // Before any thread exists, so that every thread inherits the mask.
  ShutdownSignals& signals = ShutdownSignals::Install();
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  // 1. Flags, with defaults from the environment.
  const std::string neighbour = auth::PanelNeighbour();
  int exit_code = 0;
  auto parsed = ParseServeFlags(args, ServeFlagDefaults(neighbour), stderr, &exit_code);
  if (!parsed) return exit_code;
  ServeFlags flags = std::move(*parsed);
  if (flags.version) return cmdVersion();

  // 2. The neighbouring panel's own port.
  if (neighbour == "CYBERPANEL") {
    if (auto port = core::Atoi(flags.port); port && *port == 8090) {
      std::fputs("CyberPanel reserves port 8090; use YOLVANEX_PORT=2053 or another free port.\n",
                 stderr);
      return 2;
    }
  }
  // 3. Beside another panel only the host-changing ("native") steps are
  // left out.
  const bool native = neighbour == "NATIVE";

  // 4. Store and state directories.
  const std::string db_dir = resolveServeStoreDir(flags.db_dir);
  const std::string state_dir = core::path::Dir(db_dir);

  // 5. Logging.
  log::Logger logger = log::New(log::WithServiceName("yolvanex"), log::WithVersion("1.0.0"));
  log::SetGlobal(logger);
  auth::LogBootstrapState(logger);

  // 6. The signing secret.
  if (flags.jwt_secret.empty()) {
    flags.jwt_secret = auth::GenerateSecureToken(32);
    logger.Warn("auth.jwt_secret_ephemeral", "message",
                "YOLVANEX_JWT_SECRET not set; generated ephemeral secret that will invalidate "
                "sessions on restart");
  }

  // 7–8. Start banner and boot record.
  const bool plain = auth::NoTechBanner();
  const std::string scheme = flags.tls ? "https" : "http";
  Print(StartBanner(
      {.port = flags.port, .db_dir = db_dir, .tls = flags.tls, .hostname = resolveListenHostname()},
      plain));
  logger.Info("daemon.boot", "port", flags.port, "db_dir", db_dir, "tls", flags.tls, "scheme",
              scheme);

  // 9–10. Stores.
  auto opened = db::NewManager(db_dir);
  if (!opened) logger.Fatal(3, "db.manager_init_failed", "error", opened.error(), "db_dir", db_dir);
  db::Manager stores = std::move(*opened);
  Cleanups cleanups;
  cleanups.Add([&stores] { (void)stores.Close(); });
  logger.Info("db.migrate_start");
  if (auto st = stores.MigrateAll(); !st) logger.Fatal(4, "db.migrate_failed", "error", st.error());
  logger.OK("db.migrate_ok");

  // 11–12. The first administrator.
  auto admin = auth::BootstrapFirstAdmin(stores.System());
  if (!admin) logger.Fatal(6, "auth.bootstrap_admin_failed", "error", admin.error());
  if (admin->created) {
    auto creds = writeInitialAdminCreds(state_dir, admin->username, admin->password,
                                        auth::yolEnvironment() == "development");
    if (!creds) logger.Fatal(6, "auth.write_creds_failed", "error", creds.error());
    Print("\n" +
          AdminBanner({.username = admin->username,
                       .password = admin->password,
                       .creds_file = *creds,
                       .terminal = stdoutIsTTY()},
                      plain) +
          "\n");
    logger.OK("auth.admin_bootstrapped", "username", admin->username, "creds_file", *creds);
  }
  admin->password.clear();

  // 13. The authenticator.
  std::unique_ptr<auth::Auth> authenticator = auth::NewAuth(flags.jwt_secret, &stores.System());
  // 14. The WebSocket hub and its event loop.
  ws::Hub hub;
  HubLoop hub_loop(hub);

  // 15–16. Watchdog and the core handlers.
  auto watchdog = watchdog::NewWatchdog(&stores, &hub, {watchdog::WithLogger(logger)});
  handlers::DashboardHandler dash;
  dash.SystemDB = &stores.System();
  dash.WebDB = &stores.Web();
  dash.DatabaseDB = &stores.Database();
  dash.MailDB = &stores.Mail();
  dash.Watchdog = watchdog.get();
  handlers::AuthHandler auth_h;
  auth_h.SystemDB = &stores.System();
  auth_h.Auth = authenticator.get();
  handlers::WebHandler web_h;
  web_h.SystemDB = &stores.System();
  web_h.WebDB = &stores.Web();
  web_h.MailDB = &stores.Mail();
  web_h.Dash = &dash;

  // 17. Certificate jobs of the previous process cannot be running any more.
  if (auto st = web_h.RecoverSSLJobs(); !st) {
    logger.Error("ssl.recover_jobs_failed", "error", st.error());
    cleanups.Run();
    return 1;
  }
  // 18. The first administrator's hosting account, on a host of our own.
  if (native) {
    if (auto st = web_h.SeedAdminOwner(); !st) {
      logger.Warn("auth.seed_admin_owner_failed", "error", st.error());
    }
  }

  // 19–21. Databases and mail.
  handlers::DatabaseHandler db_h;
  db_h.DatabaseDB = &stores.Database();
  db_h.Dash = &dash;
  // Temporary query roles of uses that a killed process never finished
  // still log in and own their databases' objects.
  StartupTask role_recovery([&db_h](const core::Context& ctx) { db_h.RecoverQueryRoles(ctx); });
  handlers::MailHandler mail_h;
  mailcontrol::Service control;
  control.Mail = &stores.Mail();
  control.Web = &stores.Web();
  control.Transport = std::make_shared<mailcontrol::Relay>(mailcontrol::RelayFromEnv());
  control.Monitor = [&mail_h](const core::Context& ctx) {
    return mail_h.RefreshEmailSnapshots(ctx);
  };
  mail_h.MailDB = &stores.Mail();
  mail_h.WebDB = &stores.Web();
  mail_h.Dash = &dash;
  mail_h.AuthH = &auth_h;
  mail_h.Control = &control;
  if (native) {
    if (auto st = control.Start(core::Context::Background()); !st) {
      logger.Fatal(5, "mail.control_start_failed", "error", st.error());
    }
    cleanups.Add([&control] { control.Stop(); });
    if (core::PathExists(mailserver::kManagedMarker)) {
      // A home no row owns, left by a creation a crash cut short, would
      // block the next mailbox given its id, or be given to it.
      mailserver::QuerierOf<db::DB> committed(stores.Mail());
      if (auto moved = mailserver::QuarantineStrayHomes(committed, core::SystemClock().Now());
          !moved) {
        logger.Error("mail.quarantine_failed", "error", moved.error());
      } else {
        for (const auto& home : *moved) {
          if (home.error.empty()) {
            logger.Warn("mail.storage_quarantined", "from", home.from, "to", home.to);
          } else {
            logger.Error("mail.quarantine_failed", "from", home.from, "error", home.error);
          }
        }
      }
      const core::Context ctx = core::Context::Background().WithTimeout(kMailSyncDeadline);
      if (auto st = mailserver::Sync(ctx, stores.Mail()); !st) {
        logger.Error("mail.reconcile_failed", "error", st.error());
        // Serving mail from maps that disagree with the store would
        // deliver to the wrong places; better no mail than wrong mail.
        (void)mailserver::Command(ctx, "/usr/bin/systemctl", {"stop", "postfix", "dovecot"});
      }
      ctx.Cancel();
    }
  }

  // 22. DNS, administration and the administrator's file manager.
  handlers::DNSHandler dns_h;
  dns_h.SystemDB = &stores.System();
  dns_h.DNSDB = &stores.DNS();
  dns_h.WebDB = &stores.Web();
  dns_h.Dash = &dash;
  web_h.DNS = &dns_h;
  handlers::SystemHandler system_h;
  system_h.SystemDB = &stores.System();
  system_h.Dash = &dash;
  system_h.Watchdog = watchdog.get();
  if (native) EnsureSitesRoot();
  handlers::FilesHandler files_h;
  files_h.RootDir = installer::kSitesRoot;
  files_h.WebDB = &stores.Web();

  // 23. Installer, the web application and the route table over all
  // handlers.
  handlers::InstallerHandler installer_h;
  installer_h.SystemDB = &stores.System();
  installer_h.StateDir = state_dir;
  installer_h.DBDir = db_dir;
  installer_h.Dash = &dash;
  installer_h.ListenPort = flags.port;
  const server::HandlerBundle bundle = handlers::NewHandlerBundle(
      auth_h, dash, web_h, db_h, mail_h, dns_h, system_h, files_h, installer_h);
  http::Handler router = server::NewRouter(*authenticator, bundle, &hub, ui::SPA(), logger);

  // 24. Job recovery and the watchdog.
  if (native) installer_h.BootRecoveryOrResume();
  logger.Info("installer.recovery_bootstrapped", "heartbeat_seconds", "3", "stale_after_seconds",
              "12");
  watchdog->Start();
  logger.OK("watchdog.started", "tick_interval", "60s");

  // 25. The HTTP(S) server.
  http::ServerConfig config{.addr = ":" + flags.port, .handler = router};
  config.fault_log = [&logger](std::string_view what) {
    logger.Error("http.server_fault", "error", what);
  };
  if (flags.tls) {
    TLSPair pair{flags.tls_cert, flags.tls_key};
    if (pair.cert.empty() || pair.key.empty()) {
      auto made = ensureTLSCerts(state_dir);
      if (!made) logger.Fatal(5, "tls.certs_failed", "error", made.error());
      pair = *made;
      logger.Info("tls.self_signed_loaded", "cert", pair.cert, "key", pair.key);
    }
    if (auto st = http::LoadKeyPair(pair.cert, pair.key); !st) {
      logger.Fatal(5, "tls.keypair_invalid", "cert", pair.cert, "key", pair.key, "error",
                   st.error());
    }
    config.tls = http::TLSConfig{.cert_file = pair.cert, .key_file = pair.key};
  }

  // 26. The listener task.
  ServerSlot slot;
  std::unique_ptr<http::Server> server;
  std::thread listener([&] {
    const std::string address = config.addr;
    const std::string prefix = flags.tls ? "https" : "http";
    if (flags.tls) {
      logger.Info("https.listening", "address", address, "cert", config.tls->cert_file, "key",
                  config.tls->key_file);
    } else {
      logger.Info("http.listening", "address", address);
    }
    Print(URLBanner(scheme, flags.port, listReachableIPs(), plain) + "\n");
    auto bound = http::Server::Listen(config);
    if (!bound)
      logger.Fatal(5, prefix + ".listen_failed", "address", address, "error", bound.error());
    server = std::move(*bound);
    slot.Set(server.get());
    if (auto st = server->Serve(); !st && !http::IsServerClosed(st.error())) {
      logger.Fatal(5, prefix + ".listen_failed", "address", address, "error", st.error());
    }
  });

  // 27. Wait for the signal to stop.
  signals.Subscribe();
  const int sig = signals.Wait();

  // Shut-down, in order.
  logger.Info("shutdown.signal_received", "signal", SignalName(sig));
  watchdog->Stop();
  logger.Info("watchdog.stopped");
  installer_h.ShutdownHeartbeat();
  logger.Info("installer.heartbeat_stopped");

  const core::Context deadline = core::Context::Background().WithTimeout(kShutdownDeadline);
  cleanups.Add([deadline] { deadline.Cancel(); });
  http::Server* running = slot.Wait();
  const core::Status shut = running->Shutdown(deadline);
  if (!shut) {
    logger.Error("shutdown.server_error", "error", shut.error());
    running->Close();
  } else {
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - began);
    logger.OK("shutdown.complete", "uptime_seconds", static_cast<int64_t>(uptime.count()));
  }
  listener.join();
  role_recovery.End();
  // Certificate jobs and job supervisors stop writing before the stores
  // close; one still inside after the deadline keeps them open, and the
  // process ends without closing them. The next start settles the
  // interrupted jobs.
  const bool certificate_jobs_released = web_h.ReleaseStores(kShutdownDeadline);
  if (!installer_h.ReleaseStores(kShutdownDeadline) || !certificate_jobs_released) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  cleanups.Run();
  hub_loop.End();
  if (!shut) {
    // Handlers that outlived the deadline may still be running; the
    // process ends here rather than wait for them in the destructors.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}

}  // namespace yolvanex::cmd
