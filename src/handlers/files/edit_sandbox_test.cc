// Opening and saving text files in the file manager on a sandboxed host:
// the size and text checks of the editor, the version check of a save, the
// modes and lists a saved file keeps, and the history of .htaccess saves.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "handlers/files/sandbox_fixture.h"
#include "installer/config_history.h"
#include "installer/digest.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace files_fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the editor's Read and Write handler methods in-process against real files of the sandboxed
// website, then compares the answer with what is left on disk: content, mode, owner, access list
// and configuration history. Ids are relative to the root of the handler used, so `fresh.html`
// under Docs() and `public_html/fresh.html` under Home() name one file. Handlers are passed by
// value, which lets tests call them from several threads.
class FilesEditTest : public WebsiteFilesTest {
 protected:
  void SetUp() override {
    WebsiteFilesTest::SetUp();
    // A skip raised in the base SetUp returns from that function only, so without this check the
    // rest would run on a host that was not prepared.
    if (IsSkipped()) return;
    ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", (dir_.path() + "/history").c_str(), 1);
  }

  // The query is appended unescaped, so a caller percent-encodes blanks and backslashes itself.
  static Answer Read(FilesHandler h, const std::string& query) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/api/files/read?" + query);
    h.Read(w, r);
    return {w.code(), w.body()};
  }
  // The body must hold valid UTF-8, since dump() throws on anything else.
  static Answer Save(FilesHandler h, nlohmann::json body) {
    return Call(std::move(h), &FilesHandler::Write, body.dump());
  }
  // An answer without a `data` key yields null here rather than an error, so assert the status
  // before relying on a field.
  static nlohmann::json Data(const Answer& a) { return nlohmann::json::parse(a.body)["data"]; }
};

// One text serves both refusals, by file name (logo.png) and by content (latin.txt).
std::string Binary() {
  return Failure("this file appears to be binary and cannot be edited in the browser");
}

TEST_F(FilesEditTest, OnlySmallTextFilesOpen) {
  // 2 << 20 is 2097152 bytes, the largest size that opens; one byte more is refused, and the
  // message reports 2097153.
  Write(kDocs + "/exact.txt", std::string(2 << 20, 'a'));
  Write(kDocs + "/over.txt", std::string((2 << 20) + 1, 'a'));
  // The content would pass as text, so this refusal can come from the extension alone; .svg is an
  // image too but stays editable.
  Write(kDocs + "/logo.png", "plain text in disguise");
  Write(kDocs + "/logo.svg", "<svg/>");
  Write(kDocs + "/README", "read me");
  // The NUL is the last of 9000 bytes and the file must still open: the binary check is not
  // expected to find a NUL that far in.
  std::string late_nul(9000, 'a');
  late_nul[8999] = '\0';
  Write(kDocs + "/late.txt", late_nul);
  // A lone 0xE9 is a letter in Latin-1 but an unfinished sequence in UTF-8, which makes the file
  // count as binary.
  Write(kDocs + "/latin.txt", "caf\xe9");
  fs::create_directories(kDocs + "/dir");
  // Opening a pipe that has no writer blocks a plain read-only open, so a handler that opened
  // before checking the type could hang here.
  ASSERT_EQ(::mkfifo((kDocs + "/pipe.txt").c_str(), 0644), 0);
  const struct {
    std::string query;
    int code;
    std::string body;  // empty: 200
  } cases[] = {
      {"item_id=exact.txt", 200, ""},
      {"item_id=over.txt", 400, Failure("file too large to edit (2097153 bytes; max 2 MB)")},
      {"item_id=logo.png", 400, Binary()},
      {"item_id=logo.svg", 200, ""},
      {"item_id=README", 200, ""},
      {"item_id=late.txt", 200, ""},
      {"item_id=latin.txt", 400, Binary()},
      {"item_id=dir", 400, Failure("path is a directory")},
      {"item_id=pipe.txt", 400, Failure("only regular text files can be edited")},
      {"item_id=missing.txt", 400, Failure("invalid file")},
      {"item_id=../x", 400, Failure("invalid item_id")},
  };
  for (const auto& c : cases) {
    const Answer got = Read(Docs(), c.query);
    EXPECT_EQ(got.code, c.code) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.query;
    }
  }

  // A file refused by its name is never opened for reading; a text file is.
  const auto opened_by = [this](const std::string& path, const std::string& query) {
    // Non-blocking, so that the read below returns at once with an error when no event was queued;
    // a blocking descriptor would hang in the case that expects none.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    // The watch must be in place before the handler runs, because inotify reports only what
    // happens after it is added.
    EXPECT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
    (void)Read(Docs(), query);
    char events[4096];
    const bool opened = ::read(watch, events, sizeof events) > 0;
    ::close(watch);
    return opened;
  };
  EXPECT_FALSE(opened_by(kDocs + "/logo.png", "item_id=logo.png"));
  // The counterpart proves that the watch does see an open, without which the expectation above
  // could pass for the wrong reason.
  EXPECT_TRUE(opened_by(kDocs + "/logo.svg", "item_id=logo.svg"));

  // The id comes back exactly as sent, and the version is the digest of
  // the bytes read.
  Write(kDocs + "/a/b.txt", "hello");
  // The query decodes to a blank, `a`, a backslash and `b.txt`. It resolves to a/b.txt, the blank
  // trimmed and the backslash taken as a separator, yet the answer repeats the id untouched.
  const Answer got = Read(Docs(), "item_id=%20a%5Cb.txt");
  ASSERT_EQ(got.code, 200) << got.body;
  const auto data = Data(got);
  EXPECT_EQ(data["id"], " a\\b.txt");
  EXPECT_EQ(data["name"], "b.txt");
  EXPECT_EQ(data["extension"], "txt");
  EXPECT_EQ(data["content"], "hello");
  EXPECT_EQ(data["version"], installer::Sha256Hex("hello"));
  // Compared on the raw body because parsing loses the order of the keys. The two backslashes are
  // JSON's escape for the single one in the id.
  EXPECT_THAT(got.body, HasSubstr(R"("id":" a\\b.txt","name":"b.txt","sizeBytes":5,)"
                                  R"("mimeType":"text/plain; charset=utf-8","extension":"txt",)"
                                  R"("content":"hello","updatedAt":")"));
  EXPECT_EQ(Data(Read(Docs(), "item_id=README"))["extension"], "");
}

TEST_F(FilesEditTest, ASaveChecksTheVersionItWasOpenedAt) {
  Write(kDocs + "/page.html", "old");
  // This version, the digest of "old", is used twice: it matches for the first save and is stale
  // for the second, which must get 409.
  const std::string opened = Data(Read(Docs(), "item_id=page.html"))["version"];
  Answer got = Save(Docs(), {{"item_id", "page.html"}, {"content", "new"}, {"version", opened}});
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(Data(got)["version"], installer::Sha256Hex("new"));
  EXPECT_EQ(Data(got)["written"], 3);
  got = Save(Docs(), {{"item_id", "page.html"}, {"content", "newer"}, {"version", opened}});
  EXPECT_EQ(got.code, 409);
  EXPECT_EQ(got.body, Failure("file changed since it was opened; copy your edits and reopen the "
                              "file before saving"));
  // Without a version there is nothing to compare, so the save overwrites whatever is there.
  got = Save(Docs(), {{"item_id", "page.html"}, {"content", "forced"}});
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(Output("cat " + kDocs + "/page.html"), "forced");

  got = Save(Docs(), {{"item_id", "page.html"}, {"content", "x"}, {"create_only", true}});
  EXPECT_EQ(got.body, Failure("file already exists"));
  got = Save(Docs(), {{"item_id", "fresh.html"}, {"content", "x"}, {"create_only", true}});
  EXPECT_EQ(got.code, 200) << got.body;
  // The mode of a new file depends on where it lies: 0644 in the public folder here, 0640 under
  // the private one below.
  EXPECT_EQ(Mode(kDocs + "/fresh.html"), 0644u);
  got = Save(Home(), {{"item_id", "private/fresh.txt"}, {"content", "x"}, {"create_only", true}});
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(Mode(kPrivate + "/fresh.txt"), 0640u);

  // Two handler objects of different roots over one file: the lock shared
  // by every save lets exactly one of two saves at the same version pass.
  const std::string version = installer::Sha256Hex("x");
  // Either thread may win, so only the totals are checked. Both savers start from the digest of
  // "x", the content fresh.html was created with, and the winner's write makes that version stale
  // for the other.
  std::atomic<int> passed{0}, refused{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < 2; ++i) {
    savers.emplace_back([&, i] {
      const Answer a =
          i == 0
              ? Save(Docs(), {{"item_id", "fresh.html"}, {"content", "one"}, {"version", version}})
              : Save(Home(), {{"item_id", "public_html/fresh.html"},
                              {"content", "two"},
                              {"version", version}});
      (a.code == 200 ? passed : refused)++;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(refused.load(), 1);
}

// Each case breaks one rule and expects its exact message. The size case is one byte above 10 <<
// 20 (10485760), and the last case sends a version for a file that does not exist, which must be
// refused rather than created anew.
TEST_F(FilesEditTest, SavesAreRefusedBeforeAnythingIsWritten) {
  fs::create_directories(kDocs + "/dir");
  ASSERT_EQ(::mkfifo((kDocs + "/pipe.txt").c_str(), 0644), 0);
  const struct {
    FilesHandler h;
    nlohmann::json body;
    int code;
    std::string text;
  } cases[] = {
      {Docs(), {{"content", "x"}}, 400, "item_id is required"},
      {Docs(), {{"item_id", 5}}, 400, "invalid request body"},
      {Docs(),
       {{"item_id", "big.txt"}, {"content", std::string((10 << 20) + 1, 'a')}},
       400,
       "content too large (10485761 bytes; max 10 MB)"},
      {Docs(), {{"item_id", "../x.txt"}, {"content", "x"}}, 400, "invalid item_id"},
      {Home(),
       {{"item_id", "public_html"}, {"content", "x"}},
       403,
       "managed website directory is protected"},
      {Docs(),
       {{"item_id", "no/such.txt"}, {"content", "x"}},
       400,
       "parent directory does not exist"},
      {Docs(), {{"item_id", "dir"}, {"content", "x"}}, 400, "cannot write to a directory"},
      // The manager's root is a folder like any other.
      {Docs(), {{"item_id", "/"}, {"content", "x"}}, 400, "cannot write to a directory"},
      {Docs(),
       {{"item_id", "/"}, {"content", "x"}, {"create_only", true}},
       409,
       "file already exists"},
      {Docs(),
       {{"item_id", "pipe.txt"}, {"content", "x"}},
       400,
       "only regular files can be written"},
      {Docs(),
       {{"item_id", "gone.txt"}, {"content", "x"}, {"version", "abc"}},
       409,
       "file is no longer editable; reopen it before saving"},
  };
  for (const auto& c : cases) {
    const Answer got = Save(c.h, c.body);
    // The body is cut to 80 characters because one case carries more than 10 MB of content.
    EXPECT_EQ(got.code, c.code) << c.body.dump().substr(0, 80);
    EXPECT_EQ(got.body, Failure(c.text)) << c.body.dump().substr(0, 80);
  }
  EXPECT_FALSE(fs::exists(kDocs + "/gone.txt"));
}

TEST_F(FilesEditTest, ASavedFileKeepsItsModeAndListAndBelongsToTheWebsite) {
  Write(kDocs + "/secret.html");
  ::chmod((kDocs + "/secret.html").c_str(), 0600);
  // On a file with an extended access list the group bits of chmod set the list's mask, so the
  // chmod has to follow setfacl for the file to start at exactly this mode.
  Write(kDocs + "/odd.html");
  Sh("setfacl -m u:www-data:r " + kDocs + "/odd.html");
  ::chmod((kDocs + "/odd.html").c_str(), 0044);
  Write(kPrivate + "/notes.txt");
  Sh("setfacl -m u:www-data:r " + kPrivate + "/notes.txt");
  ::chmod((kPrivate + "/notes.txt").c_str(), 0664);
  for (const std::string id :
       {"public_html/secret.html", "public_html/odd.html", "private/notes.txt"}) {
    const Answer got = Save(Home(), {{"item_id", id}, {"content", "saved"}});
    EXPECT_EQ(got.code, 200) << id << got.body;
    EXPECT_THAT(Owner(kSite + "/" + id), StartsWith("a_site:")) << id;
  }
  EXPECT_EQ(Mode(kDocs + "/secret.html"), 0600u);
  // The save adds read and write for the owner, turning 0044 into 0644, and keeps the www-data
  // entry.
  EXPECT_EQ(Mode(kDocs + "/odd.html"), 0644u);
  EXPECT_THAT(Acl(kDocs + "/odd.html"), HasSubstr("user:www-data:r--"));
  // Private files are held to a tighter rule: 0664 drops to 0640 and the access list goes.
  EXPECT_EQ(Mode(kPrivate + "/notes.txt"), 0640u);
  EXPECT_FALSE(HasLists(kPrivate + "/notes.txt"));

  // A replace that fails once the temporary file is written leaves the
  // target and no temporary name behind.
  files_testing::afterTemporaryWritten = [] { return core::Status(core::Fail("injected")); };
  const Answer got = Save(Docs(), {{"item_id", "secret.html"}, {"content", "lost"}});
  // The hook is a global, so it is cleared right after the call; left set, it would make later
  // saves in this process fail as well.
  files_testing::afterTemporaryWritten = nullptr;
  EXPECT_EQ(got.body, Failure("write failed"));
  EXPECT_EQ(Output("cat " + kDocs + "/secret.html"), "saved");
  for (const auto& entry : fs::directory_iterator(kDocs)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".yol-save-")));
  }
}

TEST_F(FilesEditTest, HtaccessSavesAreCheckedAndKeptInTheHistory) {
  const std::string path = kDocs + "/.htaccess";
  Write(path, "RewriteEngine Off\n");
  Answer got = Save(Docs(), {{"item_id", ".htaccess"}, {"content", "Options +Indexes\n"}});
  EXPECT_EQ(got.code, 400);
  EXPECT_THAT(got.body, HasSubstr("\"error\":\"V2: "));
  EXPECT_THAT(got.body, HasSubstr(" (failed candidate retained)\"}"));
  EXPECT_EQ(Output("cat " + path), "RewriteEngine Off\n");
  // Entries come newest first. The first save through the editor stores the existing content as
  // the baseline and then the candidate, so a refused save already leaves two.
  auto history = installer::ConfigFileHistory(path);
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[1].action, "baseline");
  EXPECT_EQ((*history)[0].action, "file_manager_write");
  ASSERT_EQ((*history)[0].events.size(), 1u);
  EXPECT_EQ((*history)[0].events[0].status, "text_failed");

  got = Save(Docs(), {{"item_id", ".htaccess"}, {"content", "RewriteEngine On\n"}});
  EXPECT_EQ(got.code, 200) << got.body;
  history = installer::ConfigFileHistory(path);
  // The baseline is not stored again, so this save adds one entry: 2 + 1 = 3. Its events run in
  // order, the text check first and then the write, while a refused candidate stops after the
  // check.
  ASSERT_TRUE(history && history->size() == 3u);
  ASSERT_EQ((*history)[0].events.size(), 2u);
  EXPECT_EQ((*history)[0].events[0].status, "text_passed");
  EXPECT_EQ((*history)[0].events[1].status, "written");

  // Only the exact name is checked and recorded.
  for (const char* id : {".HTACCESS", "x.htaccess"}) {
    // The same line was refused for .htaccess above; it passes here because the name differs in
    // case or has a prefix.
    got = Save(Docs(), {{"item_id", id}, {"content", "Options +Indexes\n"}});
    EXPECT_EQ(got.code, 200) << id << got.body;
    auto none = installer::ConfigFileHistory(kDocs + "/" + id);
    EXPECT_TRUE(none && none->empty()) << id;
  }
  // 200 << 10 is 204800 bytes, above the limit of 128 KiB (131072), and the content is otherwise
  // plain ASCII.
  got = Save(Docs(), {{"item_id", ".htaccess"}, {"content", std::string(200 << 10, '#')}});
  // An oversized one is a failed candidate like any other.
  EXPECT_EQ(got.code, 400);
  EXPECT_EQ(got.body,
            Failure("V4: configuration must be UTF-8 text without NUL bytes, at most 128 KiB "
                    "(failed candidate retained)"));
  EXPECT_EQ(Output("cat " + path), "RewriteEngine On\n");
  history = installer::ConfigFileHistory(path);
  ASSERT_TRUE(history && history->size() == 4u);
  ASSERT_EQ((*history)[0].events.size(), 1u);
  EXPECT_EQ((*history)[0].events[0].status, "text_failed");
}

}  // namespace
}  // namespace yolvanex::handlers
