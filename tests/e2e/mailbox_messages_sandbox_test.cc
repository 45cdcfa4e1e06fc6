// The mailbox reader's messages through the running daemon over HTTPS, on a
// host of its own inside the host-path sandbox with the host's real Postfix
// delivering to the real Dovecot: a panel user logged in to a mailbox reads
// its folders and messages, and nothing in the Maildir changes.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base64url.h"
#include "core/files.h"
#include "core/json.h"
#include "mailserver/mailserver.h"
#include "support/mail_daemon_fixture.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
// Key order matters: the answers have theirs.
using core::Json;
using testing::Browser;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The body text the reader answers for a message without a text part. The "only files" message
// below, whose single part is a PDF, must read as exactly this sentence.
constexpr std::string_view kNoText =
    "No readable text body. Download the original message to inspect other content.";

// Reads a sample message below YOL_SOURCE_DIR, or below the working directory when that is unset.
// A file that cannot be read gives an empty string and no failure here, so a wrong directory shows
// up only later, in the subjects and sizes compared.
std::string Fixture(const std::string& name) {
  const char* root = std::getenv("YOL_SOURCE_DIR");
  return core::ReadFile(std::string(root ? root : ".") + "/src/mailreader/testdata/" + name)
      .value_or("");
}

// Builds a message id as the daemon does: folder, bucket and file name joined by NUL bytes, then
// base64url. The name goes in without its ":2," flags, so "cur/1700000003.M1.desk:2,S" has the id
// of "1700000003.M1.desk" and keeps it when a mail client changes the flags.
std::string Id(std::string_view folder, std::string_view bucket, std::string_view name) {
  return core::Base64URL(std::string(folder) + '\0' + std::string(bucket) + '\0' +
                         std::string(name));
}

// Every entry below `dir` with its size, mode and modification time, but for
// Dovecot's own index and list files: Dovecot goes on writing those after a
// delivery has been answered, whatever the panel does.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keyed by full path, so a file renamed to gain a flag or moved between new and cur shows as one
  // entry gone and another added, even if its content is the same.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("dovecot")) continue;
    // lstat describes a link itself and not its target. The mode holds the file type too, so a
    // pipe or link replaced by a plain file would show. Access times are left out, since reading a
    // message may change them.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mode) +
                                 " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// The process's peak resident set (VmHWM) in KiB; 0 when unknown.
int64_t PeakResidentKiB(pid_t pid) {
  const std::string status =
      core::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  // The number follows the six characters of "VmHWM:"; atoll skips the blanks before it and stops
  // at the unit after it.
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 6);
}

// Tests call OpenMailbox first: it starts the daemon, makes the mailbox and fills reader_, which
// Get and Data then send with each request. Put writes straight into the Maildir behind the
// daemon's back.
class MailboxMessagesTest : public testing::MailDaemonTest {
 protected:
  // A skip in the base class's SetUp returns only from that function, so it has to be checked
  // again here. The path is worked out before the mailbox exists and relies on the first mailbox
  // made getting id 1.
  void SetUp() override {
    MailDaemonTest::SetUp();
    if (IsSkipped()) return;
    maildir_ = mailserver::Home(1) + "/Maildir";
  }
  // The mailbox info@example.com of bob's website, logged in to.
  void OpenMailbox() {
    Start();
    Expect(bob_, "POST", "/api/domains/1/mailboxes",
           R"({"local_part":"info","password":"correct horse battery","quota_mb":50,)"
           R"("active":true})",
           200);
    // Kept as a whole "name=value" pair, ready to be sent as the request's extra cookie beside the
    // panel session's own.
    reader_ =
        "__Host-yolvanex_mailbox_1=" +
        ReaderLogIn(bob_, R"({"email":"info@example.com","password":"correct horse battery"})");
  }
  // A message file written as a mail client leaves it, modified at `ns`.
  void Put(const std::string& rel, std::string_view content, int64_t ns) {
    // The parent directory is made when missing, which is how a test brings a folder such as .Sent
    // into being.
    const std::string path = maildir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(core::WriteFile(path, content, 0600));
    // Nanoseconds are split into the two fields of a timespec: 1'700'000'001'000'000'007 becomes
    // 1700000001 seconds and 7 nanoseconds. The time is set after the write, which would otherwise
    // replace it with the present.
    const timespec t{ns / 1'000'000'000, ns % 1'000'000'000};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Asks as bob unless another browser is given; the reader cookie goes along either way.
  http::testing::Response Get(const std::string& path, const Browser* b = nullptr) {
    return Call("GET", path, b ? *b : bob_, "", reader_);
  }
  // Returns the envelope's "data" when 200 is expected and its "error" otherwise, so one call
  // checks the status and hands back the part worth comparing. The choice follows the expected
  // status, not the one received.
  Json Data(const std::string& path, int status = 200) {
    auto answer = Get(path);
    EXPECT_EQ(answer.status, status) << path << ": " << answer.body;
    Json envelope = Json::parse(answer.body, nullptr, false);
    return status == 200 ? envelope["data"] : envelope["error"];
  }
  // Keeps the page's order, so that comparing with ElementsAre also checks the sorting.
  std::vector<std::string> Subjects(const Json& page) {
    std::vector<std::string> out;
    for (const Json& m : page["items"]) out.push_back(m["subject"]);
    return out;
  }

  // The inbox's own directory, with new, cur and tmp in it; the other folders lie below it under a
  // leading dot, as in ".Sent".
  std::string maildir_;
  std::string reader_;
};

// Two real deliveries and a set of hand-written files are listed and read in every way the reader
// offers, between two snapshots of the Maildir that must be equal. Only after the second snapshot
// does a mail client connect, because that by itself may move files and change flags.
TEST_F(MailboxMessagesTest, FoldersAndMessagesAreReadAndLeftAsTheyWere) {
  OpenMailbox();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(peers::SendFromOutside("info@example.com").status, 0);
  // Delivery goes on after the sender has been answered, so the listing is polled for up to 300
  // times 100 ms, about 30 seconds. Running out of time does not fail here; the total of 7 checked
  // below would then be wrong.
  for (int i = 0; i < 300 && Data("/api/mailbox/1/messages")["total"] != 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // The times lie in the past so that both deliveries sort before these files. Each file is set s
  // nanoseconds, one second, apart where its place in the listing has to be certain.
  const int64_t s = 1'000'000'000, t0 = 1'700'000'000 * s;
  Put("cur/1700000003.M1.desk:2,S", Fixture("mixed_alternative_pdf.eml"), t0 + 3 * s);
  // Replied and flagged but without "S": this message must still be listed as unread, which shows
  // that having flags is not enough to count as seen.
  Put("cur/1700000002.M1.desk:2,RF", Fixture("attachment_names.eml"), t0 + 2 * s);
  // Equal times: names in descending order.
  Put("cur/1700000001.M2.desk",
      "Subject: only files\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: application/pdf; name=scan.pdf\r\n\r\n%PDF\r\n--b--\r\n",
      t0 + 1 * s + 7);
  Put("cur/1700000001.M1.desk:2,", "Subject: plain\r\n\r\nJust text.\r\n", t0 + 1 * s + 7);
  // This file has no header at all. It carries the oldest time, so it takes the last place of the
  // folder.
  Put("cur/1700000000.M1.junk:2,S", "\x01\x02 not a message", t0);
  Put(".Sent/cur/1700000000.M1.sent:2,S", "Subject: sent one\r\n\r\nbye\r\n", t0);
  Put("tmp/1700000004.M1.partial", "Subject: in delivery\r\n\r\n", t0 + 4 * s);
  // The link is named like a seen message but leads out of the mailbox, so a reader that followed
  // it would show a foreign file.
  fs::create_symlink("/etc/shadow", maildir_ + "/cur/1700000005.M1.link:2,S");
  fs::create_directory(maildir_ + "/new/1700000006.M1.dir");
  ASSERT_EQ(::mkfifo((maildir_ + "/cur/1700000007.M1.fifo").c_str(), 0600), 0);
  // Taken once both deliveries have arrived and all files are in place, since a later arrival
  // would look like a change made by the reader.
  const auto before = Snapshot(maildir_);

  Json inbox = Data("/api/mailbox/1/messages");
  std::vector<std::string> keys;
  for (const auto& [key, value] : inbox.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("folder", "folders", "items", "limit", "mailbox", "offset", "total"));
  EXPECT_EQ(inbox["folder"], "INBOX");
  EXPECT_EQ(inbox["folders"].dump(), R"(["INBOX","Sent","Drafts","Archive","Junk","Trash"])");
  EXPECT_EQ(inbox["mailbox"]["email"], "info@example.com");
  EXPECT_EQ(inbox["limit"], 50);
  EXPECT_EQ(inbox["offset"], 0);
  // The unparsable file counts but is not shown; links, directories, named
  // pipes and deliveries in progress are not messages at all.
  EXPECT_EQ(inbox["total"], 7);
  // The total of 7 is the two deliveries and five files in cur; without the unparsable one, six
  // are shown. This stops the test on a mismatch because ids[2], ids[4] and ids[5] are used below.
  ASSERT_EQ(inbox["items"].size(), 6u);
  std::map<std::string, bool> unread;
  std::vector<std::string> ids;
  for (const Json& m : inbox["items"]) {
    unread[m["subject"]] = m["unread"];
    ids.push_back(m["id"]);
  }
  // The two delivered just now are the newest, then the files put in cur.
  EXPECT_THAT(Subjects(inbox), ElementsAre("hello", "hello", "Quarterly report élève", "files",
                                           "only files", "plain"));
  // The map is keyed by subject, so the two "hello" messages share one entry and six items make
  // five.
  EXPECT_EQ(unread, (std::map<std::string, bool>{{"hello", true},
                                                 {"Quarterly report élève", false},
                                                 {"files", true},
                                                 {"only files", true},
                                                 {"plain", true}}));
  const Json expected = {{"id", Id("INBOX", "cur", "1700000003.M1.desk")},
                         {"subject", "Quarterly report élève"},
                         {"from", "Ana Novak <ana@example.org>"},
                         {"to", "Ben <ben@example.com>"},
                         {"date", "Tue, 15 Dec 2026 09:30:00 +0000"},
                         {"size", Fixture("mixed_alternative_pdf.eml").size()},
                         {"unread", false}};
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(inbox["items"][2].dump(), expected.dump());
  // An empty folder parameter means the inbox, while "inbox" is refused: folder names are matched
  // with their case.
  EXPECT_EQ(Data("/api/mailbox/1/messages?folder="), inbox);
  EXPECT_EQ(Data("/api/mailbox/1/messages?folder=inbox", 400), "invalid mailbox folder");
  EXPECT_THAT(Subjects(Data("/api/mailbox/1/messages?folder=Sent")), ElementsAre("sent one"));
  EXPECT_THAT(Subjects(Data("/api/mailbox/1/messages?folder=Trash")), ElementsAre());
  // An offset beyond the end is no error: the page is empty, and the total and the offset asked
  // for are still answered.
  Json far = Data("/api/mailbox/1/messages?offset=9999");
  EXPECT_EQ(far["items"], Json::array());
  EXPECT_EQ(far["total"], 7);
  EXPECT_EQ(far["offset"], 9999);
  // Of seven files sorted by time, offset 5 leaves the plain message and the unparsable one, and
  // only the first can be shown.
  EXPECT_EQ(Data("/api/mailbox/1/messages?offset=5")["items"].size(), 1u);

  // One message at a time.
  auto read = [&](const std::string& id, std::string_view more = "") {
    // Gives the whole response, for the checks of headers and raw bodies that Data would drop.
    return Get("/api/mailbox/1/message?message_id=" + id + std::string(more));
  };
  Json report = Data("/api/mailbox/1/message?message_id=" + ids[2]);
  EXPECT_EQ(report["id"], ids[2]);
  EXPECT_EQ(report["unread"], false);
  // The plain text and the HTML alternative's, without its script.
  const std::string text = report["body"];
  EXPECT_THAT(text, HasSubstr("Hello Ben,"));
  // The first and last places of "attached." differ only if it occurs twice, once from each
  // alternative. A text without it fails too, as both searches then give npos.
  EXPECT_NE(text.find("attached."), text.rfind("attached.")) << text;
  EXPECT_THAT(text, Not(HasSubstr("alert")));
  EXPECT_EQ(report["attachments"].dump(), R"(["report.pdf"])");
  EXPECT_EQ(Data("/api/mailbox/1/message?message_id=" + ids[4])["body"], kNoText);
  EXPECT_EQ(Data("/api/mailbox/1/message?message_id=" + ids[4])["attachments"].dump(),
            R"(["scan.pdf"])");
  Json plain = Data("/api/mailbox/1/message?message_id=" + ids[5]);
  // The "attachments" key is absent, not an empty list, when a message has none.
  keys.clear();
  for (const auto& [key, value] : plain.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "subject", "from", "to", "date", "size", "unread", "body"));
  // "Subject: plain" is 14 bytes, two line ends add 4, "Just text." 10 and the last line end 2: 30
  // in all. The size is that of the whole file and not of the body.
  EXPECT_EQ(plain["size"], 30);
  EXPECT_THAT(plain["body"].get<std::string>(), HasSubstr("Just text."));
  // The download must be the file byte for byte. Its headers make a browser save it and keep it
  // from guessing another type, since the content comes from whoever sent the mail.
  auto original = read(ids[2], "&download=1");
  EXPECT_EQ(original.status, 200);
  EXPECT_EQ(original.body, Fixture("mixed_alternative_pdf.eml"));
  EXPECT_EQ(original.Header("content-type"), "message/rfc822");
  EXPECT_EQ(original.Header("content-disposition"), "attachment; filename=\"message.eml\"");
  EXPECT_EQ(original.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(original.Header("cache-control"), "no-store");
  // Only the value "1" asks for a download; "true" gives the ordinary reading answer.
  EXPECT_EQ(read(ids[2], "&download=true").body, read(ids[2]).body);
  // A file the listing leaves out can still be asked for by its id, and then gets an answer of its
  // own instead of "not found".
  EXPECT_EQ(
      Data("/api/mailbox/1/message?message_id=" + Id("INBOX", "cur", "1700000000.M1.junk"), 422),
      "message format could not be parsed");
  // In turn: a link, two names with a slash, too few parts, too many parts, an unknown folder,
  // text that is not base64, and nothing. All get the same 404. The "s" suffix is needed because a
  // plain literal would end at its first NUL when turned into a string.
  for (const std::string& bad :
       {Id("INBOX", "cur", "1700000005.M1.link"), core::Base64URL("INBOX\0cur\0../x"s),
        core::Base64URL("INBOX\0cur\0a/b"s), core::Base64URL("INBOX\0cur"s),
        core::Base64URL("INBOX\0cur\0x\0y"s), core::Base64URL("Spam\0cur\0x"s),
        std::string("not*base64"), std::string("")}) {
    EXPECT_EQ(Data("/api/mailbox/1/message?message_id=" + bad, 404),
              "message not found in this mailbox")
        << bad;
  }
  // Neither the listings nor the readings changed a thing.
  for (const char* folder : {"INBOX", "Sent", "Drafts", "Archive", "Junk", "Trash"}) {
    for (const Json& m : Data("/api/mailbox/1/messages?folder="s + folder)["items"]) {
      EXPECT_EQ(Get("/api/mailbox/1/message?message_id=" + m["id"].get<std::string>()).status, 200);
    }
  }
  EXPECT_EQ(Snapshot(maildir_), before);

  // A mail client still finds the delivered messages unseen. Then they are
  // seen and moved to cur, and their ids still find them.
  fs::remove(maildir_ + "/cur/1700000007.M1.fifo");
  fs::remove(maildir_ + "/cur/1700000005.M1.link:2,S");
  // Asking for FLAGS does not mark a message as seen, so the answer shows the state the panel's
  // readings left behind.
  auto flags = sandbox::Shell(
      "curl -sS -k --max-time 60 -u 'info@example.com:correct horse battery' "
      "imaps://127.0.0.1:993/INBOX -X 'FETCH 1:* (FLAGS)'");
  EXPECT_EQ(flags.status, 0) << flags.out;
  // Counts occurrences by searching again from one character past the last hit.
  auto count = [&](std::string_view what) {
    int n = 0;
    for (size_t at = 0; (at = flags.out.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // They are the report and the unparsable file. The message flagged "RF" and both deliveries do
  // not count, so a reading that had marked one of them would raise the number.
  EXPECT_EQ(count("\\Seen"), 2) << flags.out;  // the two files put in cur with "S"
  // Both directories are walked because the mail client's visit may already have moved the
  // deliveries to cur. Files of this test are known by their "1700000" prefix and left alone.
  for (const char* bucket : {"/new", "/cur"}) {
    for (const auto& entry : fs::directory_iterator(maildir_ + bucket)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("1700000")) continue;
      // A name without ":2," is taken whole, as substr stops at the end for npos. A file met a
      // second time in cur is renamed to the name it already has, which changes nothing.
      const std::string base = name.substr(0, name.find(":2,"));
      fs::rename(entry.path(), maildir_ + "/cur/" + base + ":2,S");
    }
  }
  // The ids were taken from the listing before the move, so the lookup must depend on neither the
  // bucket nor the flags of that moment.
  EXPECT_EQ(Data("/api/mailbox/1/message?message_id=" + ids[0])["subject"], "hello");
  EXPECT_EQ(Data("/api/mailbox/1/message?message_id=" + ids[1])["subject"], "hello");
}

// Any sender can deliver HTML whose paragraphs each re-open 900 formatting
// elements: its text reads as any other, in bounded memory, read after read.
TEST_F(MailboxMessagesTest, HostileHTMLReadsInBoundedMemory) {
  OpenMailbox();
  std::string html = "<p>";
  // Each tag has an attribute value of its own because an HTML parser keeps at most three
  // identical formatting elements open for later paragraphs. With 900 different ones, 4000
  // paragraphs would make 3.6 million elements.
  for (int i = 0; i < 900; ++i) html += "<b x=" + std::to_string(i) + ">";
  std::string text = "x";
  for (int i = 0; i < 4000; ++i) html += "</p><p>x";
  // The first paragraph holds no text, so the 4000 later ones give 4000 times "x" with 3999
  // separators between them.
  for (int i = 1; i < 4000; ++i) text += " \nx";
  Put("new/1700000010.M1.html",
      "Subject: formatting\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html,
      1'700'000'010'000'000'000);
  const std::string id = Id("INBOX", "new", "1700000010.M1.html");
  // The peak never falls, so the difference taken after the readings is what they added to it. It
  // may grow by less than 128 MiB. A 0 here would mean the peak could not be read, hence the check
  // that follows.
  const int64_t before = PeakResidentKiB(daemon_->pid());
  ASSERT_GT(before, 0);
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(Data("/api/mailbox/1/message?message_id=" + id)["body"], text) << read;
  }
  // A tree of it took some 700 MB a read.
  EXPECT_LT(PeakResidentKiB(daemon_->pid()) - before, 128 * 1024);
  EXPECT_THAT(Subjects(Data("/api/mailbox/1/messages")), ElementsAre("formatting"));
}

TEST_F(MailboxMessagesTest, WhatTheReaderRefuses) {
  OpenMailbox();
  // 33554433 bytes is 32 times 1024 times 1024 plus one, the smallest size over the limit. Growing
  // the file with truncate leaves a hole, so no 32 MB are written.
  const std::string big = "cur/1700000009.M1.big:2,S";
  Put(big, "Subject: big\r\n\r\n", 1'700'000'009'000'000'000);
  ASSERT_EQ(::truncate((maildir_ + "/" + big).c_str(), 33554433), 0);
  const std::string big_id = Id("INBOX", "cur", "1700000009.M1.big");
  for (std::string_view more : {"", "&download=1"}) {
    EXPECT_EQ(Data("/api/mailbox/1/message?message_id=" + big_id + std::string(more), 413),
              "message is unavailable or exceeds the 32 MB reading limit")
        << more;
  }
  // The limit holds for reading alone: the listing still shows the message with its full size.
  EXPECT_EQ(Data("/api/mailbox/1/messages")["items"][0]["size"], 33554433);

  // The website's side of the same reader.
  const std::string site = "/api/domains/1/mailboxes/1/";
  auto listed = Get(site + "messages");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Header("cache-control"), "no-store");
  auto read = Get(site + "message?message_id=" + big_id);
  EXPECT_EQ(read.status, 413);
  EXPECT_EQ(read.Header("x-content-type-options"), "nosniff");
  // The second website is bob's as well, and its mailbox gets id 2. Asking for mailbox 2 through
  // website 1 therefore tests that the mailbox belongs to the website named, not merely to the
  // user.
  ASSERT_TRUE(Web().Exec(
      "INSERT INTO domains (id, domain, document_root, user_id, status) VALUES (2, 'other.test', "
      "'/srv/yolvanex/sites/other.test/public_html', 2, 'active')"));
  Expect(bob_, "POST", "/api/domains/2/mailboxes",
         R"({"local_part":"desk","password":"correct horse battery","quota_mb":5,"active":true})",
         200);
  struct Refusal {
    const Browser* who;
    std::string path;
    bool reader_cookie;
    int status;
    std::string error;
  };
  // Alice gets 404 even with a valid reader cookie, so the owner of the website is checked
  // whatever the cookie says. Bob without the cookie gets 401 on both sides of the reader: owning
  // the website does not open the mail.
  for (const Refusal& c : {
           Refusal{&alice_, site + "messages", true, 404, "website not found"},
           {&alice_, site + "message", true, 404, "website not found"},
           {&bob_, "/api/domains/1/mailboxes/2/messages", true, 404, "mailbox not found"},
           {&bob_, "/api/domains/1/mailboxes/2/message", true, 404, "mailbox not found"},
           {&bob_, site + "messages", false, 401, "Mailbox email and password required"},
           {&bob_, "/api/mailbox/1/messages", false, 401, "Mailbox email and password required"},
           {&bob_, "/api/mailbox/1/message", false, 401, "Mailbox email and password required"},
       }) {
    auto answer = Call("GET", c.path, *c.who, "", c.reader_cookie ? reader_ : "");
    EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.body;
    EXPECT_EQ(Json::parse(answer.body, nullptr, false).value("error", ""), c.error) << c.path;
  }

  // A folder of more files than the reader takes on.
  ASSERT_TRUE(fs::create_directories(maildir_ + "/.Trash/cur"));
  // Counting from 0 to 100000 inclusive makes 100001 files. A failed open hands -1 to close, which
  // fails in turn and trips the assertion.
  for (int i = 0; i <= 100000; ++i) {
    const std::string path = maildir_ + "/.Trash/cur/" + std::to_string(i);
    ASSERT_GE(::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  }
  EXPECT_EQ(Data("/api/mailbox/1/messages?folder=Trash", 413),
            "mailbox folder is too large for the panel reader");

  // A Maildir reached through a link is not read at all.
  fs::rename(maildir_, maildir_ + ".moved");
  // The mail is complete behind the link, so only the link itself can cause the refusal. The
  // oversized message now answers 503 and no longer 413: the storage is checked before the
  // message.
  fs::create_directory_symlink(maildir_ + ".moved", maildir_);
  for (const std::string& path :
       {std::string("/api/mailbox/1/messages"), "/api/mailbox/1/message?message_id=" + big_id}) {
    EXPECT_EQ(Data(path, 503), "mailbox storage is unavailable or unsafe") << path;
  }
}

}  // namespace
}  // namespace yolvanex::cmd
