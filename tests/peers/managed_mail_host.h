#pragma once

// A sandboxed host as the host's mail installation leaves it for the panel
// (the virtual mail account, the storage root and the managed marker), with
// its real Postfix and Dovecot started. Only ever use it inside the sandbox
// (tests/sandbox/run with a private /etc, /run, network and Postfix trees).

#include <gtest/gtest.h>
#include <pwd.h>

#include <optional>
#include <string>

#include "core/files.h"
#include "mailserver/mailserver.h"
#include "peers/mail_host.h"
#include "sandbox/sandbox.h"
#include "support/test_ca.h"

namespace yolvanex::peers {

// Call it with ASSERT_NO_FATAL_FAILURE. `dir` keeps the servers' logs.
inline void StartManagedMailHost(const std::string& dir, std::optional<MailHost>& host) {
  ASSERT_EQ(sandbox::Shell("useradd --system -M " + std::string(mailserver::kVirtualUser)).status,
            0);
  ASSERT_NE(::getpwnam("dovecot"), nullptr) << "the dovecot package is missing (make deps)";
  ASSERT_TRUE(core::MkdirAll(std::string(mailserver::kStorageRoot), 0755));
  ASSERT_TRUE(core::WriteFile(std::string(mailserver::kManagedMarker), "", 0644));
  const auto pair = testing::TestCA::SelfSigned({.dns_names = {"mail.example.test"}});
  host.emplace(MailHostOptions{
      .dir = dir,
      .cert_pem = pair.chain,
      .key_pem = pair.key,
      .first_valid_uid = ::getpwnam(std::string(mailserver::kVirtualUser).c_str())->pw_uid});
  auto started = host->Start();
  ASSERT_TRUE(started)
      << started.error().message() << "\n"
      << sandbox::Shell("cat " + host->postfix_log() + " " + host->dovecot_log()).out;
}

// Signs `email` in over IMAPS and lists its folders.
inline sandbox::ShellResult ImapsLogin(const std::string& email, const std::string& password) {
  return sandbox::Shell("curl -sS -k --max-time 30 imaps://127.0.0.1:993/ -u '" + email + ":" +
                        password + "'");
}

// A message from outside to `to`, handed to Postfix over SMTP.
inline sandbox::ShellResult SendFromOutside(const std::string& to) {
  return sandbox::Shell(
      "printf 'Subject: hello\\r\\n\\r\\nhi\\r\\n' | curl -sS --max-time 30 "
      "smtp://127.0.0.1:25 --mail-from sender@outside.test --mail-rcpt " +
      to + " -T -");
}

}  // namespace yolvanex::peers
