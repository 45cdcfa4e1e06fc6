/*
 * Runs the Python SMTP relay as a child process and reads back what it recorded. Start puts the
 * certificate, the key and an empty record file in the options' directory, spawns the script and
 * waits until its port answers; Stop ends the process. The record file carries the results:
 * Received parses it afresh on every call, and Commands and Messages each pick their entries out
 * of that list, so no result is cached here.
 */
#include "peers/smtp_relay.h"

#include <openssl/evp.h>

#include <fstream>

#include "peers/process.h"

namespace yolvanex::peers {

namespace {

std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its length is a multiple of 3. "TWE="
  // gives 3, and taking off one for the "=" leaves the 2 bytes "Ma".
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

core::Status SmtpRelay::Start() {
  const std::string& dir = options_.dir;
  std::ofstream(dir + "/relay-cert.pem") << options_.cert_pem;
  std::ofstream(dir + "/relay-key.pem") << options_.key_pem;
  // Emptied before the relay starts, so entries of an earlier run in the same directory are not
  // taken for this one's.
  std::ofstream(dir + "/relay-record.jsonl", std::ios::trunc).close();
  const std::string log = dir + "/relay.log";
  // Debian's interpreter: the one that sees Debian's Python packages.
  auto pid =
      Spawn({"/usr/bin/python3", YOL_SMTP_RELAY_SCRIPT, "--port", std::to_string(options_.port),
             "--mode", options_.mode, "--cert", dir + "/relay-cert.pem", "--key",
             dir + "/relay-key.pem", "--record", dir + "/relay-record.jsonl", "--user",
             options_.user, "--password", options_.password},
            log, nullptr);
  if (!pid) return core::Fail(pid.error());
  // Stored before the wait, so that Stop or the destructor can still end a relay whose port never
  // opened.
  pid_ = *pid;
  return WaitForPort(options_.port, pid_, "smtp relay", log);
}

void SmtpRelay::Stop() { StopPid(pid_); }

std::vector<nlohmann::json> SmtpRelay::Received() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(options_.dir + "/relay-record.jsonl");
  for (std::string line; std::getline(in, line);) {
    // The relay may be writing the last line right now: only whole ones count.
    if (in.eof()) break;
    auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // A line that is not valid JSON is skipped rather than thrown on.
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

void SmtpRelay::ClearReceived() const {
  // The relay appends every entry on its own, so the file may be emptied.
  std::ofstream(options_.dir + "/relay-record.jsonl", std::ios::trunc).close();
}

std::vector<std::string> SmtpRelay::Commands() const {
  std::vector<std::string> out;
  for (const auto& entry : Received()) {
    if (entry.contains("command")) out.push_back(entry["command"]);
  }
  return out;
}

std::vector<std::string> SmtpRelay::Messages() const {
  std::vector<std::string> out;
  for (const auto& entry : Received()) {
    if (entry.contains("data")) out.push_back(DecodeBase64(entry["data"]));
  }
  return out;
}

}  // namespace yolvanex::peers
