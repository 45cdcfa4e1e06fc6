#pragma once

// A sandboxed host as the host's mail installation leaves it for the panel
// (the virtual mail account, the storage root and the managed marker), with
// its real Postfix and Dovecot started. Only ever use it inside the sandbox
// (the sandbox, yol_sandbox_run, with a private /etc, /run, network and Postfix trees).

#include <pwd.h>

#include <optional>
#include <string>

#include "core/files.h"
#include "mailserver/mailserver.h"
#include "peers/mail_host.h"
#include "sandbox/sandbox.h"
#include "support/test_ca.h"

namespace yolvanex::peers {

// `dir` keeps the servers' logs, which a failure to start carries.
inline core::Status StartManagedMailHost(const std::string& dir, std::optional<MailHost>& host) {
  if (sandbox::Shell("useradd --system -M " + std::string(mailserver::kVirtualUser)).status != 0) {
    return core::Fail(core::Error("useradd " + std::string(mailserver::kVirtualUser) + " failed"));
  }
  if (::getpwnam("dovecot") == nullptr) {
    return core::Fail(core::Error("the dovecot package is missing (make deps)"));
  }
  if (!core::MkdirAll(std::string(mailserver::kStorageRoot), 0755) ||
      !core::WriteFile(std::string(mailserver::kManagedMarker), "", 0644)) {
    return core::Fail(core::Error("prepare the mail storage root and the managed marker"));
  }
  const auto pair = testing::TestCA::SelfSigned({.dns_names = {"mail.example.test"}});
  host.emplace(MailHostOptions{
      .dir = dir,
      .cert_pem = pair.chain,
      .key_pem = pair.key,
      .first_valid_uid = ::getpwnam(std::string(mailserver::kVirtualUser).c_str())->pw_uid});
  if (auto started = host->Start(); !started) {
    return core::Fail(
        core::Error(started.error().message() + "\n" +
                    sandbox::Shell("cat " + host->postfix_log() + " " + host->dovecot_log()).out));
  }
  return core::Ok();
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
