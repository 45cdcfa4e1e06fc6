// A website's mailboxes through the running daemon over HTTPS, on a host of
// its own inside the host-path sandbox with the host's real Postfix and
// Dovecot reading the files the daemon writes (the service manager is a
// recording fake): a change reaches the mail servers as one unit with the
// Mail store, and every failure leaves both as they were.

#include <gmock/gmock.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/identity.h"
#include "core/files.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/mail/handlers.h"
#include "http/in_process_server.h"
#include "http/test_client.h"
#include "mailserver/mailserver.h"
#include "peers/managed_mail_host.h"
#include "sandbox/sandbox.h"
#include "support/mail_daemon_fixture.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using db::testing::One;
using nlohmann::json;
using testing::Browser;
using ::testing::Contains;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Sends mailbox requests for website 1 and checks each outcome from several sides: the JSON
// answer, the rows in the Mail store, the users and recipients files the mail servers read, the
// storage directories, and real logins and deliveries. Within a test the steps build on each
// other, so mailbox ids and revision numbers depend on the accepted changes before them. Three
// tests go through the daemon, which has to be started first; the last one calls the handler in
// process with a slowed rebuild. Small helpers look up a recipient, count delivered messages and
// hold an IMAP session open, so that its end can be observed.
const std::string kUsers = std::string(mailserver::kConfigDir) + "/users";
constexpr std::string_view kInfo =
    R"({"local_part":"  Info ","display_name":"Info desk","password":"correct horse battery",)"
    R"("quota_mb":50,"active":true})";

// Counts regular files directly in `dir`, not in its subdirectories. A directory that cannot be
// opened sets `ec` and yields an empty range, so the result is 0 and a caller can poll before
// anything has been delivered.
int FilesIn(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// Asks Postfix's own lookup tool, which exits with 0 when the key is in the map. A map that cannot
// be read gives false as well, so a false result says most beside a true one for another address.
bool Recipient(const std::string& address) {
  return sandbox::Shell("postmap -q " + address + " hash:" + std::string(mailserver::kConfigDir) +
                        "/recipients")
             .status == 0;
}

// An IMAPS session of `email` held open until the server ends it.
class OpenImapSession {
 public:
  // Both arguments are pasted unescaped into single-quoted Python strings, so they must hold no
  // quote or backslash. Output to a pipe is block-buffered, hence the flush: without it "signed
  // in" would not arrive while the session is open. An empty read or a socket error both mean that
  // the server ended the connection. `timeout` bounds the whole script to 60 s, and stderr is
  // merged so that a failed login shows its traceback through Line().
  OpenImapSession(const std::string& email, const std::string& password) {
    const std::string script =
        "import imaplib, ssl\n"
        "c = imaplib.IMAP4_SSL('127.0.0.1', 993, ssl_context=ssl._create_unverified_context())\n"
        "c.login('" +
        email + "', '" + password +
        "')\n"
        "print('signed in', flush=True)\n"
        "try:\n"
        "    while c.readline():\n"
        "        pass\n"
        "except OSError:\n"
        "    pass\n"
        "print('closed', flush=True)\n";
    const std::string path = sandbox::StateDir() + "/imap-session.py";
    EXPECT_TRUE(core::WriteFile(path, script, 0644));
    pipe_ = ::popen(("timeout 60 python3 " + path + " 2>&1").c_str(), "r");
  }
  // pclose waits for the script to exit. If the server never closes the session, that wait ends
  // when the script's 60 s limit does.
  ~OpenImapSession() {
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  // Blocks until the script prints a line or exits. An empty string stands for end of output, for
  // a script that could not be started and for a blank line. A line of more than 511 characters
  // would come back in pieces over several calls.
  std::string Line() {
    char buf[512] = {};
    if (pipe_ == nullptr || ::fgets(buf, sizeof buf, pipe_) == nullptr) return "";
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

 private:
  // Owned by this object; null when popen failed, in which case Line() returns an empty string and
  // the destructor does nothing.
  FILE* pipe_ = nullptr;
};

class WebsiteMailboxesTest : public testing::MailDaemonTest {};

// Mailbox 1 is created as info, renamed to sales and deleted; mailbox 2 stays quiet until its
// deletion. Each accepted edit raises the revision by one, and the next request has to send the
// current value: 0 for the rename, 1 for the new display name, 2 for the deletion.
TEST_F(WebsiteMailboxesTest, MailboxesAreMadeChangedAndDeletedWithTheMailServers) {
  Start();
  auto created = Call("POST", "/api/domains/1/mailboxes", admin_, kInfo);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, R"({"success":true,"data":{"applied":true,"id":1,"warning":""}})"
                          "\n");
  EXPECT_EQ(created.Header("cache-control"), "no-store");
  // The mail domain belongs to the website's owner, not to the administrator.
  EXPECT_EQ(One(Mail(), "SELECT domain || ' ' || user_id FROM mail_domains"), "example.com 2");
  // The fields are id, address, active flag and revision, so a new active mailbox starts at
  // revision 0.
  EXPECT_EQ(Mailboxes(), "1 info@example.com 1 0");
  // Only the scheme and the start of the hash can be compared, because bcrypt salts each hash
  // differently.
  EXPECT_THAT(core::ReadFile(kUsers).value_or(""), HasSubstr("info@example.com:{BLF-CRYPT}$2"));
  // In Dovecot's passwd-file format the home is followed by the shell, empty here, and then the
  // extra fields, which explains the two colons. The trailing newline in the pattern makes the
  // quota the last field of the entry.
  EXPECT_THAT(core::ReadFile(kUsers).value_or(""),
              HasSubstr(":" + mailserver::Home(1) + "::userdb_quota_storage_size=50M\n"));
  const passwd* yolmail = ::getpwnam("yolmail");
  ASSERT_NE(yolmail, nullptr);
  for (const char* rel : {"", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp"}) {
    // lstat does not follow links, so a link to a directory would fail the S_ISDIR check. The mask
    // 07777 includes the setuid, setgid and sticky bits, so 0700 has to match exactly, with none
    // of them set.
    struct stat st {};
    ASSERT_EQ(::lstat((mailserver::Home(1) + rel).c_str(), &st), 0) << rel;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
    EXPECT_EQ(st.st_uid, yolmail->pw_uid) << rel;
  }
  auto signed_in = peers::ImapsLogin("info@example.com", "correct horse battery");
  EXPECT_EQ(signed_in.status, 0) << signed_in.out;
  EXPECT_EQ(peers::SendFromOutside("info@example.com").status, 0);
  const std::string inbox = mailserver::Home(1) + "/Maildir/new";
  // Delivery goes on after the sending command has returned, so the test polls for up to 30 s (300
  // times 100 ms). The check after it also catches a message delivered twice.
  for (int i = 0; i < 300 && FilesIn(inbox) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(FilesIn(inbox), 1);
  EXPECT_EQ(One(System(),
                "SELECT group_concat(action || ' ' || entity || ' ' || entity_id) FROM "
                "audit_logs WHERE action LIKE 'mailbox%'"),
            "mailbox_post mailbox example.com");

  // Without "active" the mailbox is made inactive: storage, but no mail.
  json quiet = Expect(bob_, "POST", "/api/domains/1/mailboxes",
                      R"({"local_part":"quiet","password":"correct horse battery","quota_mb":5})",
                      200)["data"];
  EXPECT_EQ(quiet["id"], 2);
  EXPECT_TRUE(fs::is_directory(mailserver::Home(2) + "/Maildir/new"));
  // The active address is found in the same map, which shows that the next line's miss is about
  // the inactive mailbox and not about an unreadable map.
  EXPECT_TRUE(Recipient("info@example.com"));
  EXPECT_FALSE(Recipient("quiet@example.com"));
  // The message is checked and not only the exit status, so a connection that failed for another
  // reason does not pass as a refused login.
  EXPECT_THAT(peers::ImapsLogin("quiet@example.com", "correct horse battery").out,
              HasSubstr("Login denied"));

  // The list, in address order, with the storage figures.
  auto listed = Call("GET", "/api/domains/example.com/mailboxes", bob_);
  EXPECT_EQ(listed.Header("cache-control"), "no-store");
  json list = json::parse(listed.body, nullptr, false)["data"];
  EXPECT_EQ(list["total"], 2) << listed.body;
  // Parsing the expected text and dumping it again puts its keys in the same sorted order as the
  // answer's. The one file in the inbox supplies used_bytes. No client has opened the inbox since
  // the delivery, so the message is still in new/ and counts as unread.
  EXPECT_EQ(list["items"][0].dump(),
            json::parse(R"({"id":1,"email":"info@example.com","display_name":"Info desk",)"
                        R"("quota_mb":50,"active":true,"revision":0,"used_bytes":)" +
                        std::to_string(fs::file_size(fs::directory_iterator(inbox)->path())) +
                        R"(,"messages":1,"unread":1})")
                .dump());
  EXPECT_EQ(list["ready"], true);
  EXPECT_EQ(list["mode"], "local_only");
  EXPECT_EQ(list["limit"], 200);

  // Refused, each with nothing changed.
  const std::string before = Mailboxes();
  // Mailboxes() does not show the hash, so it is kept separately to prove that a refused password
  // change did not reach the row.
  const std::string hash = One(Mail(), "SELECT password_hash FROM mailboxes WHERE id = 1");
  struct Refusal {
    std::string method, path, body, error;
  };
  const std::string put = "/api/domains/1/mailboxes/1";
  // Quota and password are valid here, so the local part or `extra` is what gets refused. `extra`
  // must start with its own comma, and both are inserted without JSON escaping.
  auto post = [](std::string_view local, std::string extra = "") {
    return R"({"local_part":")" + std::string(local) +
           R"(","password":"correct horse battery","quota_mb":5)" + extra + "}";
  };
  // Values sit just past their limits: a local part of 65 bytes, quotas of 0 and 102401, passwords
  // of 11 and 73 bytes. A PUT without a quota is refused like a quota of 0 and does not keep the
  // old one. A PUT without a revision is refused although the mailbox is at revision 0, so a
  // missing revision does not count as 0. The \n in the display name is a JSON escape inside a raw
  // string, and becomes a control character only when the body is parsed.
  const Refusal refusals[] = {
      {"POST", "/api/domains/1/mailboxes", post("a..b"), "invalid mailbox name"},
      {"POST", "/api/domains/1/mailboxes", post(".a"), "invalid mailbox name"},
      {"POST", "/api/domains/1/mailboxes", post("a."), "invalid mailbox name"},
      {"POST", "/api/domains/1/mailboxes", post(std::string(65, 'a')), "invalid mailbox name"},
      {"POST", "/api/domains/1/mailboxes", post("a+b"),
       "mailbox name supports letters, digits, dots, underscores and hyphens"},
      {"POST", "/api/domains/1/mailboxes", post("x", R"(,"display_name":"a\nb")"),
       "display name must be at most 100 bytes without control characters"},
      {"POST", "/api/domains/1/mailboxes",
       R"({"local_part":"x","password":"correct horse battery","quota_mb":0})",
       "quota must be between 1 and 102400 MB"},
      {"POST", "/api/domains/1/mailboxes",
       R"({"local_part":"x","password":"correct horse battery","quota_mb":102401})",
       "quota must be between 1 and 102400 MB"},
      {"PUT", put, R"({"local_part":"info","revision":0})",
       "quota must be between 1 and 102400 MB"},
      {"POST", "/api/domains/1/mailboxes",
       R"({"local_part":"x","password":"elevenbytes","quota_mb":5})",
       "password must contain 12 to 72 bytes"},
      {"PUT", put,
       R"({"local_part":"info","quota_mb":5,"revision":0,"password":")" + std::string(73, 'p') +
           "\"}",
       "password must contain 12 to 72 bytes"},
      {"POST", "/api/domains/1/mailboxes", R"({"local_part":"x","quota_mb":5})",
       "a strong password is required"},
      {"DELETE", put, "", "invalid mailbox request"},
      {"DELETE", put, R"({"revision":0,"confirmation":"INFO@example.com"})",
       "type the exact email address to confirm deletion"},
      {"PUT", put, R"({"local_part":"info","quota_mb":5})",
       "mailbox changed; refresh before editing"},
      {"PUT", put, R"({"local_part":"info","quota_mb":5,"revision":7})",
       "mailbox changed; refresh before editing"},
      {"PUT", "/api/domains/1/mailboxes/99", R"({"local_part":"info","quota_mb":5,"revision":0})",
       "mailbox not found in this domain"},
  };
  // All of these are sent as the administrator, so none is turned away for lack of ownership
  // before its fault is reached.
  for (const Refusal& c : refusals) {
    json answer = json::parse(Call(c.method, c.path, admin_, c.body).body, nullptr, false);
    EXPECT_EQ(answer["error"], c.error) << c.method << " " << c.body;
  }
  EXPECT_EQ(Mailboxes(), before);
  EXPECT_EQ(One(Mail(), "SELECT password_hash FROM mailboxes WHERE id = 1"), hash);

  // A rename keeps the storage (homes go by id) and closes the old
  // address's open session; an empty password keeps the hash.
  {
    OpenImapSession session("info@example.com", "correct horse battery");
    // The session has to be established before the rename is sent; otherwise the later "closed"
    // would say nothing about the rename.
    ASSERT_EQ(session.Line(), "signed in");
    Expect(bob_, "PUT", put,
           R"({"local_part":"sales","display_name":"Sales","quota_mb":50,"active":true,)"
           R"("revision":0,"password":""})",
           200);
    // Waits for the server to end the connection. A script killed by its time limit prints nothing
    // more, so Line() would return an empty string and the check would fail.
    EXPECT_EQ(session.Line(), "closed");
  }
  EXPECT_EQ(Mailboxes(), "1 sales@example.com 1 1, 2 quiet@example.com 0 0");
  EXPECT_EQ(One(Mail(), "SELECT password_hash FROM mailboxes WHERE id = 1"), hash);
  // The session above signed in but selected no mailbox, so the delivered message was not moved
  // from new/ to cur/.
  EXPECT_EQ(FilesIn(inbox), 1);
  EXPECT_TRUE(Recipient("sales@example.com"));
  EXPECT_FALSE(Recipient("info@example.com"));
  EXPECT_EQ(peers::ImapsLogin("sales@example.com", "correct horse battery").status, 0);
  // Nobody signed in: Dovecot kicks no one, and the change stands.
  Expect(bob_, "PUT", put,
         R"({"local_part":"sales","display_name":"Sales desk","quota_mb":50,"active":true,)"
         R"("revision":1})",
         200);
  EXPECT_EQ(One(Mail(), "SELECT display_name || ' ' || revision FROM mailboxes WHERE id = 1"),
            "Sales desk 2");

  // Deleted with its exact address: the row with its reader sessions and
  // snapshot, then its storage.
  ASSERT_TRUE(Mail().Exec(
      "INSERT INTO mailbox_reader_sessions (token_hash, panel_session_hash, mailbox_id, "
      "identity_hash, origin, expires_at, last_seen) VALUES ('t', 'p', 1, 'i', 'o', 1, 1)"));
  // The send worker may have recorded one already.
  ASSERT_TRUE(Mail().Exec(
      "INSERT OR REPLACE INTO mail_control_snapshots (mailbox_id, messages, unread, used_bytes, "
      "updated_at, detail) VALUES (1, 1, 1, 1, 1, '')"));
  EXPECT_EQ(Expect(bob_, "DELETE", put, R"({"revision":2,"confirmation":"sales@example.com"})",
                   200)["data"]
                .dump(),
            R"({"applied":true,"id":1,"warning":""})");
  EXPECT_EQ(Mailboxes(), "2 quiet@example.com 0 0");
  // A row for mailbox 1 was put into each of the two tables before the deletion, so the zeros show
  // that it removed them.
  EXPECT_EQ(One(Mail(), "SELECT COUNT(*) FROM mailbox_reader_sessions"), "0");
  EXPECT_EQ(One(Mail(), "SELECT COUNT(*) FROM mail_control_snapshots"), "0");
  EXPECT_FALSE(fs::exists(mailserver::Home(1)));
  EXPECT_FALSE(Recipient("sales@example.com"));

  // A home that cannot be removed: the deletion stands, with a warning.
  const std::string held = mailserver::Home(2) + "/Maildir/cur/held";
  fs::create_directories(held);
  fs::create_directories(host_dir_ / "empty");
  // A directory that is a mount point cannot be removed, not even by root, so the cleanup fails at
  // this spot however the permissions are set.
  ASSERT_EQ(sandbox::Shell("mount --bind " + (host_dir_ / "empty") + " " + held).status, 0);
  EXPECT_EQ(Expect(admin_, "DELETE", "/api/domains/1/mailboxes/2",
                   R"({"revision":0,"confirmation":"quiet@example.com"})", 200)["data"]["warning"],
            "Mailbox deleted and access revoked, but storage cleanup failed. Contact the "
            "administrator.");
  EXPECT_EQ(Mailboxes(), "");
  // The subquery fixes the order by id before the names are joined. Six records for six accepted
  // changes also show that the refused requests left no mailbox record.
  EXPECT_EQ(One(System(),
                "SELECT group_concat(action) FROM (SELECT action FROM audit_logs WHERE "
                "action LIKE 'mailbox%' ORDER BY id)"),
            "mailbox_post,mailbox_post,mailbox_put,mailbox_put,mailbox_delete,mailbox_delete");
  (void)sandbox::Shell("umount " + held);
  // None of the changes so far, the one with the failed cleanup included, asked the service
  // manager to stop the mail servers.
  EXPECT_THAT(StopCalls(), ::testing::IsEmpty());

  // Dovecot gone: changes are refused before their body is read; the list
  // still answers.
  host_->StopDovecot();
  EXPECT_EQ(Expect(bob_, "POST", "/api/domains/1/mailboxes", "{not json", 503)["error"],
            "managed Postfix/Dovecot services are unavailable; no changes were made");
  json down = Expect(bob_, "GET", "/api/domains/1/mailboxes", "", 200)["data"];
  EXPECT_EQ(down["ready"], false);
  EXPECT_EQ(down["mode"], "local_only");
  EXPECT_EQ(down["delivery_notice"],
            "Mailboxes and local SMTP/IMAP are live. Public sending and receiving remain disabled "
            "until mail hostname, trusted TLS, MX/SPF/DKIM/DMARC and PTR/outbound delivery are "
            "configured.");
}

// Breaks a change at three points in turn: while the files are rebuilt from it, while they can be
// rebuilt from neither the change nor the store, and at the commit. `before` is the same reference
// for all three, since none of them may leave a trace.
TEST_F(WebsiteMailboxesTest, AFailedChangeLeavesTheStoreAndTheMailServersAsTheyWere) {
  Start();
  Expect(bob_, "POST", "/api/domains/1/mailboxes",
         R"({"local_part":"info","password":"correct horse battery","quota_mb":5,"active":true})",
         200);
  Expect(bob_, "POST", "/api/domains/1/mailboxes",
         R"({"local_part":"quiet","password":"correct horse battery","quota_mb":5})", 200);
  const std::string users = core::ReadFile(kUsers).value_or("<unreadable>");
  const std::string before = Mailboxes();

  // Activating a mailbox whose home became a link: the rebuild from the
  // change fails, the one from the committed store does not.
  const std::string moved = std::string(mailserver::kStorageRoot) + "/moved";
  fs::rename(mailserver::Home(2), moved);
  // The storage is still reachable under the same path, but now through a link. Mailbox 2 is
  // inactive in the committed store, so its home matters only to the rebuild that would activate
  // it.
  fs::create_directory_symlink(moved, mailserver::Home(2));
  // The file is spoiled first so that the comparison below proves a rewrite from the committed
  // store. Had the daemon merely left the file alone, it would still read "stale".
  ASSERT_TRUE(core::WriteFile(kUsers, "stale\n", 0640));
  EXPECT_EQ(
      Expect(bob_, "PUT", "/api/domains/1/mailboxes/2",
             R"({"local_part":"quiet","quota_mb":5,"active":true,"revision":0})", 500)["error"],
      "mail runtime could not be updated; mailbox change was not saved");
  EXPECT_EQ(Mailboxes(), before);
  EXPECT_EQ(core::ReadFile(kUsers).value_or("<unreadable>"), users);
  EXPECT_THAT(StopCalls(), ::testing::IsEmpty());
  // The failed activation neither replaced the link with a directory nor removed it.
  EXPECT_TRUE(fs::is_symlink(mailserver::Home(2)));

  // The rebuild impossible either way: the mail servers are stopped rather
  // than left serving files that disagree with the store.
  const std::string config(mailserver::kConfigDir);
  // Binding the directory onto itself gives it a mount of its own, which can be made read-only
  // without touching the rest of the file system. Unlike file permissions, a read-only mount stops
  // root too.
  auto read_only = sandbox::Shell("mount --bind " + config + " " + config +
                                  " && mount -o remount,ro,bind " + config);
  ASSERT_EQ(read_only.status, 0) << read_only.out;
  EXPECT_EQ(Expect(bob_, "POST", "/api/domains/1/mailboxes",
                   R"({"local_part":"new","password":"correct horse battery","quota_mb":5})",
                   500)["error"],
            "mail runtime could not be updated; mailbox change was not saved");
  EXPECT_EQ(Mailboxes(), before);
  EXPECT_FALSE(fs::exists(mailserver::Home(3)));
  // Exactly one stop, naming both servers. The service manager is a fake that only records it, so
  // Postfix and Dovecot keep running and the next step can use them.
  EXPECT_EQ(StopCalls(), std::vector<std::string>{"stop postfix dovecot"});
  auto writable = sandbox::Shell("mount -o remount,rw,bind " + config);
  ASSERT_EQ(writable.status, 0) << writable.out;

  // A commit that fails (a deferred foreign key broken by a trigger) is
  // compensated: no row, no storage.
  ASSERT_TRUE(Mail().Exec(
      "CREATE TABLE commit_breaker (d INTEGER REFERENCES mail_domains(id) DEFERRABLE INITIALLY "
      "DEFERRED)"));
  // The inserted 999999 matches no mail domain, but a deferred foreign key is checked only at
  // COMMIT. The mailbox insert and the rebuild of the files therefore go through first, and the
  // commit alone fails.
  ASSERT_TRUE(Mail().Exec(
      "CREATE TRIGGER break_commit AFTER INSERT ON mailboxes BEGIN INSERT INTO commit_breaker "
      "VALUES (999999); END"));
  EXPECT_EQ(Expect(bob_, "POST", "/api/domains/1/mailboxes",
                   R"({"local_part":"later","password":"correct horse battery","quota_mb":5})",
                   503)["error"],
            "mailbox change could not be committed");
  EXPECT_EQ(Mailboxes(), before);
  // The trigger's row was rolled back together with the mailbox that caused it.
  EXPECT_EQ(One(Mail(), "SELECT COUNT(*) FROM commit_breaker"), "0");
  // Covers several ids because the test does not rely on whether a rolled-back insert uses up its
  // id.
  for (int id = 3; id <= 5; ++id) EXPECT_FALSE(fs::exists(mailserver::Home(id))) << id;
  // The recipients map is still readable and still holds the active mailbox after the
  // compensation.
  EXPECT_TRUE(Recipient("info@example.com"));
}

// The rows are written straight into the store, so these mailboxes have no storage on disk and
// none of them can sign in.
TEST_F(WebsiteMailboxesTest, ListPagesOwnersAndLimits) {
  Start();
  ASSERT_TRUE(
      Mail().Exec("INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'example.com', 2)"));
  // 201 rows are one more than a page holds. Padding to three digits makes the text order of the
  // addresses equal to their number order, so m201 is certain to be last.
  ASSERT_TRUE(
      Mail().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
                  "INSERT INTO mailboxes (mail_domain_id, email, password_hash, active) "
                  "SELECT 1, printf('m%03d@example.com', i), '$2a$10$x', 0 FROM n"));
  json first = Expect(bob_, "GET", "/api/domains/1/mailboxes", "", 200)["data"];
  EXPECT_EQ(first["items"].size(), 200u);
  EXPECT_EQ(first["total"], 201);
  EXPECT_EQ(first["limit"], 200);
  EXPECT_EQ(first["items"][0]["email"], "m001@example.com");
  // The home directory was never made; missing storage counts as zero bytes and is not an error.
  EXPECT_EQ(first["items"][0]["used_bytes"], 0);
  json last = Expect(bob_, "GET", "/api/domains/1/mailboxes?offset=200", "", 200)["data"];
  ASSERT_EQ(last["items"].size(), 1u);
  EXPECT_EQ(last["items"][0]["email"], "m201@example.com");
  EXPECT_EQ(last["offset"], 200);
  // A negative offset is raised to 0 rather than refused.
  EXPECT_EQ(Expect(bob_, "GET", "/api/domains/1/mailboxes?offset=-4", "", 200)["data"]["offset"],
            0);

  // At 1000 mailboxes a new one is refused.
  ASSERT_TRUE(Mail().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 202 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO mailboxes (mail_domain_id, email, password_hash, active) "
      "SELECT 1, printf('m%04d@example.com', i), '$2a$10$x', 0 FROM n"));
  // 201 rows plus those from 202 to 1000 make 1000. All of them are inactive, so the limit counts
  // mailboxes whether or not they receive mail.
  EXPECT_EQ(Expect(bob_, "POST", "/api/domains/1/mailboxes",
                   R"({"local_part":"one-more","password":"correct horse battery","quota_mb":5})",
                   409)["error"],
            "website mailbox limit reached");

  // Another user sees no website; nor does anyone once it is marked deleted.
  EXPECT_EQ(Expect(alice_, "GET", "/api/domains/1/mailboxes", "", 404)["error"],
            "website not found");
  EXPECT_EQ(Expect(alice_, "POST", "/api/domains/1/mailboxes", "{}", 404)["error"],
            "website not found");

  // A mail domain owned by someone else than the website's owner.
  ASSERT_TRUE(Mail().Exec("UPDATE mail_domains SET user_id = 3"));
  EXPECT_EQ(Expect(bob_, "GET", "/api/domains/1/mailboxes", "", 409)["error"],
            "mail domain belongs to a different owner; administrator reconciliation is required");
  // The website is still bob's while its mail domain now belongs to user 3. Being the
  // administrator does not get a change past that mismatch.
  EXPECT_EQ(Expect(admin_, "PUT", "/api/domains/1/mailboxes/1",
                   R"({"local_part":"m001","quota_mb":5,"revision":0})", 409)["error"],
            "mail domain unavailable or assigned to another owner");

  // The mail domain's owner still differs from the website's, yet the answer turns to 404: the
  // website is looked up before its mail domain.
  ASSERT_TRUE(Web().Exec("UPDATE domains SET status = 'deleted'"));
  EXPECT_EQ(Expect(admin_, "GET", "/api/domains/1/mailboxes", "", 404)["error"],
            "website not found");
}

// In process, behind a server whose write limit is far shorter than the
// change: the answer still arrives whole.
TEST_F(WebsiteMailboxesTest, ASlowChangeIsAnsweredWhole) {
  // The server's handler uses these objects by reference. They are declared before the server, so
  // they are destroyed after it.
  handlers::DashboardHandler dash;
  dash.SystemDB = &System();
  handlers::MailHandler mail;
  mail.MailDB = &Mail();
  mail.WebDB = &Web();
  mail.Dash = &dash;
  // The pause of 3 s is three times the server's write limit of 1 s. The real rebuild runs after
  // it, so the change itself is a complete one.
  mail.SyncMail = [](const core::Context& ctx, mailserver::Querier& querier) {
    std::this_thread::sleep_for(3s);
    return mailserver::Sync(ctx, querier);
  };
  auto server = http::testing::InProcessServer::Start(
      {.handler =
           [&mail](http::ResponseWriter& w, http::Request& r) {
             // No session or router stands in front of the handler here, so the identity and the
             // website id are set by hand. User 2 is bob, the website's owner, and the expiry lies
             // decades ahead.
             auth::SetRequestIdentity(
                 r, {.claims = auth::SessionClaims(2, "bob", "user", 4'000'000'000)});
             r.SetPathValue("id", "1");
             mail.MutateWebsiteMailbox(w, r);
           },
       .read_timeout = 1s,
       .write_timeout = 1s});
  ASSERT_TRUE(server) << server.error().message();
  // A loaded machine may take long over the change itself.
  auto client = http::testing::Client::Dial((*server)->Port(), {}, 120s);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Send(
      http::testing::JSONRequest("POST", "/api/domains/1/mailboxes", std::string(kInfo))));
  auto answer = (*client)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, R"({"success":true,"data":{"applied":true,"id":1,"warning":""}})"
                          "\n");
  // The row is in the store as well, so the 200 answers a change that was really committed.
  EXPECT_EQ(Mailboxes(), "1 info@example.com 1 0");
}

}  // namespace
}  // namespace yolvanex::cmd
