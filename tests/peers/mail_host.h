#pragma once

// The host's own Postfix and Dovecot as the panel's mail files expect them,
// for tests that run inside the host-path sandbox with a private /etc, /run,
// /var/spool/postfix, /var/lib/postfix and network (loopback only):
// - Postfix takes mail on 127.0.0.1:25 for the virtual domains and recipients
//   of the panel's maps under /etc/yolvanex-mail and hands it to Dovecot over
//   LMTP;
// - Dovecot signs mailboxes in against the panel's users file and serves
//   IMAPS on 127.0.0.1:993 with the caller's certificate.
// Both run in the foreground as children of the test and are stopped by pid.
// Start writes /etc/postfix/main.cf and /etc/dovecot/dovecot.conf: only ever
// call it inside the sandbox.

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace yolvanex::peers {

struct MailHostOptions {
  std::string dir;  // certificate, key and both servers' logs
  std::string cert_pem;
  std::string key_pem;
  // Dovecot serves no account below this uid: the mailboxes' virtual user's.
  uid_t first_valid_uid = 0;
};

class MailHost {
 public:
  static constexpr int kSmtpPort = 25;
  static constexpr int kImapsPort = 993;

  explicit MailHost(MailHostOptions options) : options_(std::move(options)) {}
  ~MailHost() { Stop(); }
  MailHost(const MailHost&) = delete;
  MailHost& operator=(const MailHost&) = delete;

  // Writes both configurations and starts both servers, returning once each
  // takes connections. The maps need not exist yet: Postfix looks them up
  // only when mail comes.
  core::Status Start();
  void Stop();
  // Stops Dovecot alone: IMAPS no longer answers, Postfix still does.
  void StopDovecot();

  std::string postfix_log() const { return options_.dir + "/postfix.log"; }
  std::string dovecot_log() const { return options_.dir + "/dovecot.log"; }

 private:
  MailHostOptions options_;
  pid_t postfix_ = -1;
  pid_t dovecot_ = -1;
};

}  // namespace yolvanex::peers
