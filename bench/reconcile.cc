// Web-server reconcile benchmark driver, run inside the host-path sandbox by
// bench/reconcile.sh: a web store of BENCH_SITES (200) served websites, then
// BENCH_ROUNDS rounds of one reconcile (the server's test and restart are
// the sandbox's fakes) against `cp -a` of the generated configuration tree
// followed by `sync`, taken alternately. Prints both medians and the ratio;
// it never fails on a slow figure.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/manager.h"
#include "installer/webserver/website_reconcile.h"

namespace {

using namespace yolvanex;
namespace fs = std::filesystem;

int EnvInt(const char* name, int fallback) {
  const char* value = ::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Fn>
double Seconds(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  const int sites = EnvInt("BENCH_SITES", 200);
  const int rounds = std::max(1, EnvInt("BENCH_ROUNDS", 5));
  ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", "/var/lib/yolvanex/bench-history", 1);

  auto stores = db::NewManager("/var/lib/yolvanex/db");
  if (!stores) return Fail(stores.error().message());
  if (auto st = stores->MigrateAll(); !st) return Fail(st.error().message());
  db::Pool& web = stores->Web();
  for (int id = 1; id <= sites; ++id) {
    const std::string domain = "site-" + std::to_string(id) + ".example";
    const std::string site = "/srv/yolvanex/sites/" + domain;
    fs::create_directories(site + "/public_html");
    fs::create_directories(site + "/logs");
    auto added = web.Exec(
        "INSERT INTO domains (id, domain, document_root, runtime_username, php_version, user_id) "
        "VALUES (?, ?, ?, ?, '8.4', 1)",
        id, domain, site + "/public_html", "rt_" + std::to_string(id));
    if (!added) return Fail(added.error().message());
    if (auto ready =
            web.Exec("INSERT INTO site_provisioning (site_id, state) VALUES (?, 'ready')", id);
        !ready) {
      return Fail(ready.error().message());
    }
  }
  fs::create_directories("/usr/local/lsws/conf");
  if (FILE* f = std::fopen("/usr/local/lsws/conf/httpd_config.conf", "w")) {
    std::fputs("# yolvanex managed configuration\n", f);
    std::fclose(f);
  }
  // The first run also makes the TLS pair and every error page.
  if (auto st = installer::ReconcileWebsites(core::Context::Background(), web); !st) {
    return Fail(st.error().message());
  }

  std::vector<double> ours, copies;
  for (int round = 0; round < rounds; ++round) {
    core::Status result = core::Ok();
    ours.push_back(
        Seconds([&] { result = installer::ReconcileWebsites(core::Context::Background(), web); }));
    if (!result) return Fail(result.error().message());
    const std::string copy = "/var/lib/yolvanex/bench-copy-" + std::to_string(round);
    int rc = 0;
    copies.push_back(Seconds(
        [&] { rc = std::system(("cp -a /usr/local/lsws/conf " + copy + " && sync").c_str()); }));
    if (rc != 0) return Fail("cp -a failed");
  }
  const double a = Median(ours), b = Median(copies);
  std::printf("reconcile of %d websites: %.3f s (median of %d)\n", sites, a, rounds);
  std::printf("cp -a of the same tree + sync: %.3f s\n", b);
  std::printf("reconcile / copy: %.1fx\n", a / b);
  return 0;
}
