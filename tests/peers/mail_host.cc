#include "peers/mail_host.h"

#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "peers/process.h"

namespace yolvanex::peers {

namespace {

// The virtual domains and recipients come from the panel's maps, and every
// message goes to Dovecot's LMTP socket inside Postfix's queue directory.
constexpr std::string_view kMainCf =
    "compatibility_level = 3.6\n"
    "myhostname = mail.example.test\n"
    "mydestination =\n"
    "inet_interfaces = loopback-only\n"
    "inet_protocols = ipv4\n"
    "maillog_file = /dev/stdout\n"
    "virtual_mailbox_domains = hash:/etc/yolvanex-mail/domains\n"
    "virtual_mailbox_maps = hash:/etc/yolvanex-mail/recipients\n"
    "virtual_transport = lmtp:unix:private/dovecot-lmtp\n";

std::string DovecotConf(const MailHostOptions& o) {
  return fmt::format(
      "protocols = imap lmtp\n"
      "listen = 127.0.0.1\n"
      "log_path = /dev/stderr\n"
      "ssl = required\n"
      "ssl_cert = <{0}/mail-cert.pem\n"
      "ssl_key = <{0}/mail-key.pem\n"
      "first_valid_uid = {1}\n"
      // A refused sign-in answers at once: tests refuse several.
      "auth_failure_delay = 0\n"
      "mail_location = maildir:~/Maildir\n"
      "passdb {{\n"
      "  driver = passwd-file\n"
      "  args = scheme=BLF-CRYPT /etc/yolvanex-mail/users\n"
      "}}\n"
      "userdb {{\n"
      "  driver = passwd-file\n"
      "  args = /etc/yolvanex-mail/users\n"
      "}}\n"
      "service imap-login {{\n"
      "  inet_listener imap {{\n"
      "    port = 0\n"
      "  }}\n"
      "  inet_listener imaps {{\n"
      "    address = 127.0.0.1\n"
      "    port = {2}\n"
      "  }}\n"
      "}}\n"
      "service lmtp {{\n"
      "  unix_listener /var/spool/postfix/private/dovecot-lmtp {{\n"
      "    mode = 0600\n"
      "    user = postfix\n"
      "    group = postfix\n"
      "  }}\n"
      "}}\n",
      o.dir, o.first_valid_uid, MailHost::kImapsPort);
}

// Postfix's queue and its directories: owned by its account (or root), the
// two that its set-group-id tools write into by the group postdrop.
struct QueueDir {
  std::string_view name;
  mode_t mode;
  bool root = false;
  bool postdrop = false;
};
constexpr QueueDir kQueueDirs[] = {
    {"", 0755, true},
    {"active", 0700},
    {"bounce", 0700},
    {"corrupt", 0700},
    {"defer", 0700},
    {"deferred", 0700},
    {"flush", 0700},
    {"hold", 0700},
    {"incoming", 0700},
    {"private", 0700},
    {"saved", 0700},
    {"trace", 0700},
    {"maildrop", 0730, false, true},
    {"public", 0710, false, true},
    {"pid", 0755, true},
};

}  // namespace

core::Status MailHost::Start() {
  const std::string& d = options_.dir;
  std::ofstream(d + "/mail-cert.pem") << options_.cert_pem;
  std::ofstream(d + "/mail-key.pem") << options_.key_pem;
  std::ofstream("/etc/postfix/main.cf") << kMainCf;
  std::ofstream("/etc/dovecot/dovecot.conf") << DovecotConf(options_);

  // Postfix's data directory is a fresh tree of the sandbox: it must be its.
  auto postfix = LookUp("postfix");
  if (!postfix) return core::Fail(postfix.error());
  if (::chown("/var/lib/postfix", postfix->uid, postfix->gid) != 0) {
    return core::Fail(core::PathError("mail host: chown", "/var/lib/postfix", errno));
  }
  // The queue's layout (as Postfix's own list of its files has it), then a
  // start without the integrity checks: they create that layout, walk the
  // queue and Postfix's program directories and run its tools one by one,
  // tens of seconds on a loaded machine, to find nothing on a queue that
  // this start has just made.
  auto postdrop = ::getgrnam("postdrop");
  if (postdrop == nullptr) return core::Fail("mail host: no group postdrop");
  for (const QueueDir& dir : kQueueDirs) {
    const std::string path = "/var/spool/postfix/" + std::string(dir.name);
    const uid_t owner = dir.root ? 0 : postfix->uid;
    const gid_t group = dir.postdrop ? postdrop->gr_gid : 0;
    if ((::mkdir(path.c_str(), dir.mode) != 0 && errno != EEXIST) ||
        ::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), dir.mode) != 0) {
      return core::Fail(core::PathError("mail host: lay out the queue", path, errno));
    }
  }
  std::ofstream("/var/spool/postfix/quick-start");
  // Dovecot starts first, with its LMTP socket in the queue's private
  // directory, where Postfix hands mail to it.
  auto dovecot = Spawn({"/usr/sbin/dovecot", "-F"}, dovecot_log(), nullptr);
  if (!dovecot) return core::Fail(dovecot.error());
  dovecot_ = *dovecot;
  if (auto st = WaitForPort(kImapsPort, dovecot_, "dovecot", dovecot_log()); !st) return st;

  auto master = Spawn({"/usr/sbin/postfix", "start-fg"}, postfix_log(), nullptr);
  if (!master) return core::Fail(master.error());
  postfix_ = *master;
  return WaitForPort(kSmtpPort, postfix_, "postfix", postfix_log());
}

void MailHost::Stop() {
  // start-fg runs Postfix's master as a child of its script, in a session of
  // its own: a signal to the script would leave the master and its daemons
  // running. Postfix's own stop reaches the master by its pid file; the
  // script then ends with it.
  if (postfix_ > 0) (void)RunToEnd({"/usr/sbin/postfix", "stop"}, postfix_log(), nullptr);
  StopPid(postfix_);
  StopPid(dovecot_);
}

void MailHost::StopDovecot() { StopPid(dovecot_); }

}  // namespace yolvanex::peers
