/*
 * Runs pebble from a JSON configuration and a TLS pair written into the caller's directory, and
 * fetches its root certificate over HTTPS. Start returns success once both the API and the
 * management port are held by the child, and RootPEM depends on the second. Stop ends the process
 * but leaves the directory in place.
 */
#include "peers/pebble.h"

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "peers/process.h"

namespace yolvanex::peers {

core::Status Pebble::Start() {
  const std::string config = options_.dir + "/pebble-config.json";
  const std::string log = options_.dir + "/pebble.log";
  std::ofstream(options_.dir + "/cert.pem") << options_.tls_cert_pem;
  std::ofstream(options_.dir + "/key.pem") << options_.tls_key_pem;
  nlohmann::json settings = {
      {"pebble",
       {{"listenAddress", "127.0.0.1:" + std::to_string(options_.port)},
        {"managementListenAddress", "127.0.0.1:" + std::to_string(options_.management_port)},
        {"certificate", options_.dir + "/cert.pem"},
        {"privateKey", options_.dir + "/key.pem"},
        {"httpPort", options_.http_port},
        {"tlsPort", 443},
        {"ocspResponderURL", ""},
        {"externalAccountBindingRequired", false}}}};
  std::ofstream(config) << settings.dump(2);
  // Spawn lets these two settings replace inherited ones of the same name.
  auto pid = Spawn({"/usr/bin/pebble", "-config", config}, log, nullptr,
                   {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"});
  if (!pid) return core::Fail(pid.error());
  pid_ = *pid;
  if (auto st = WaitForPort(options_.port, pid_, "pebble", log); !st) return st;
  return WaitForPort(options_.management_port, pid_, "pebble", log);
}

void Pebble::Stop() { StopPid(pid_); }

namespace {

// curl takes a return value other than the byte count it passed as a write error and aborts the
// transfer, so the full size is returned.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

core::Result<std::string> Pebble::RootPEM() const {
  const std::string url =
      "https://127.0.0.1:" + std::to_string(options_.management_port) + "/roots/0";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options_.tls_ca_file.c_str());
  // An empty proxy string makes curl ignore proxy variables in the environment, which could
  // otherwise divert this loopback request.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  // Stays 0 when no response arrived, so a refused connection is reported with curl's error text
  // and status 0.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    return core::Fail("peer: GET {}: {} (status {})", url, curl_easy_strerror(rc), status);
  }
  return body;
}

}  // namespace yolvanex::peers
