/*
 * Checks the static file handler by calling it directly with a recorder in place of a connection.
 * One fixture serves the built-in application files, the other a temporary directory with known
 * contents and times, so status, headers and body can be compared exactly. Most tests walk a table
 * of cases and name the current one with SCOPED_TRACE, so that a failure shows which row broke.
 * The last tests call the content type and HTTP date helpers without a handler.
 */
#include "server/static_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/gotime.h"
#include "http/recorder.h"
#include "log/test_support.h"
#include "server/conditional.h"
#include "server/content_type.h"
#include "ui/dir_fs.h"
#include "ui/spa.h"
#include "ui/test_fixture.h"

namespace yolvanex::server {
namespace {

namespace fs = std::filesystem;
using log::testing::ScopedEnv;

struct Answer {
  int code;
  http::Header header;
  std::string body;
};

// Runs one GET through the handler and copies out what the recorder caught. The method is fixed,
// so a HEAD test has to build its own request.
Answer Get(const http::Handler& handler, std::string_view target,
           std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
  http::Request r = http::NewRequest("GET", target);
  for (const auto& [name, value] : headers) r.header.Set(name, value);
  http::ResponseRecorder w;
  handler(w, r);
  return {w.code(), w.result_header(), w.body()};
}

class ApplicationFilesTest : public ::testing::Test {
 protected:
  // Must stay above spa_: members are initialised in declaration order, so the environment
  // variable is dealt with before SPAFrom runs, and this guard is destroyed after the handler.
  ScopedEnv no_override_{"YOLVANEX_SPA_OVERRIDE_DIR", std::nullopt};
  http::Handler spa_ = staticFileServerNoRedirect(ui::SPAFrom(ui::FixtureFiles()));
};

// The 200 for "/no/such/page" comes from the tree that SPAFrom builds, not from the handler, which
// answers 404 when a tree reports a missing name, as the disk tests show.
TEST_F(ApplicationFilesTest, PagesAndAssetsAreServedWithoutRedirect) {
  struct Case {
    const char* target;
    std::string file;
    std::string_view type;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/dashboard", "dashboard/index.html", "text/html; charset=utf-8"},
      {"/dashboard/", "dashboard/index.html", "text/html; charset=utf-8"},
      {"/dashboard/index.html", "dashboard/index.html", "text/html; charset=utf-8"},
      // Routes without a file get the root page, typed by its own name.
      {"/no/such/page", "index.html", "text/html; charset=utf-8"},
      {"/_next/static", "index.html", "text/html; charset=utf-8"},  // never listed
      {"/_next/static/app.js", "_next/static/app.js", "text/javascript; charset=utf-8"},
      {"/_next/static/media/dot%201.png", "_next/static/media/dot 1.png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = Get(spa_, c.target);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, ui::ReadFixtureFile(c.file));
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
    EXPECT_FALSE(a.header.Has("Location"));
    // Built-in files have no time worth sending.
    EXPECT_FALSE(a.header.Has("Last-Modified"));
  }
}

TEST_F(ApplicationFilesTest, BuiltInFilesServeRanges) {
  const std::string page = ui::ReadFixtureFile("index.html");
  const Answer a = Get(spa_, "/", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(a.code, 206);
  // Both ends of a range are included, so 0-4 is five bytes.
  EXPECT_EQ(a.body, page.substr(0, 5));
  EXPECT_EQ(a.header.Get("Content-Range"), "bytes 0-4/" + std::to_string(page.size()));
}

// Files on disk: the override directory of front-end development.
class DiskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the string must be writable and root_ is taken from it
    // only after the call.
    std::string pattern = (fs::temp_directory_path() / "yol-static-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    Write("app.js", "console.log('0123456789');");
    // "notes" and "blob" have no extension, which forces the handler to judge them by their first
    // bytes.
    Write("notes", "<!DOCTYPE html><p>sniffed</p>");
    Write("blob", std::string("\x01\x02\x03", 3));
    Write("empty.txt", "");
    fs::create_directories(root_ / "assets");
    Write("assets/a.css", "a{}");
    fs::create_directories(root_ / "docs");
    Write("docs/index.html", "<p>docs</p>");
    // A fixed time, so that date conditions can be written down.
    for (const char* name : {"app.js", "notes"}) {
      // The first entry is the access time, the second the modification time. The extra half
      // second cannot be expressed in an HTTP date, so the date tests also prove that fractions
      // are ignored when comparing.
      const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 500'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / name).c_str(), times, 0), 0);
    }
    files_ = staticFileServerNoRedirect(std::make_shared<ui::DirFS>(root_.string()));
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the content is written out before
  // the next step. The parent folder must already exist.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }

  fs::path root_;
  http::Handler files_;
};

// The script is 26 bytes long, so its last byte is number 25: "12-" ends there, "-3" starts at 23
// and "20-999" is cut to 20-25. A range that misses the file reports the size in Content-Range; a
// malformed one reports nothing.
TEST_F(DiskFilesTest, RangesOfARealFile) {
  const std::string js = "console.log('0123456789');";
  const std::string size = std::to_string(js.size());
  struct Case {
    std::string range;
    int code;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=0-6", 206, js.substr(0, 7), "bytes 0-6/" + size},
      {"bytes=12-", 206, js.substr(12), "bytes 12-25/" + size},
      {"bytes=-3", 206, js.substr(js.size() - 3), "bytes 23-25/" + size},
      {"bytes=20-999", 206, js.substr(20), "bytes 20-25/" + size},
      {"bytes=0-1,4-5", 200, js, ""},  // several ranges: the whole file
      {"bytes=99-", 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Answer a = Get(files_, "/app.js", {{"Range", c.range}});
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header.Get("Content-Range"), c.content_range);
  }
  // An empty file answers a range it cannot satisfy with itself.
  EXPECT_EQ(Get(files_, "/empty.txt", {{"Range", "bytes=0-10"}}).code, 200);
}

// ServeContent sets no ETag, so a quoted tag matches nothing: If-None-Match then lets the file
// through and If-Match fails, while "*" matches any existing file. A date that cannot be parsed is
// ignored.
TEST_F(DiskFilesTest, ConditionalRequestsUseTheFileTime) {
  const std::string stamp = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1'700'000'000
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::string name, value;
    int code;
  };
  const Case cases[] = {
      {"If-Modified-Since", stamp, 304},
      {"If-Modified-Since", earlier, 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", earlier, 412},
      {"If-Unmodified-Since", stamp, 200},
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"abc\"", 200},
      {"If-Match", "\"abc\"", 412},
      {"If-Match", "*", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    const Answer a = Get(files_, "/app.js", {{c.name.c_str(), c.value}});
    EXPECT_EQ(a.code, c.code);
    // Expected on the 304 and 412 answers too, which holds ServeContent to setting the time before
    // it checks the preconditions.
    EXPECT_EQ(a.header.Get("Last-Modified"), stamp);
    // A 304 carries no body, and so no type describing one.
    if (c.code == 304) {
      EXPECT_FALSE(a.header.Has("Content-Type"));
      EXPECT_EQ(a.body, "");
    }
  }
  // A range holds only while the client's copy is current.
  EXPECT_EQ(Get(files_, "/app.js", {{"Range", "bytes=0-1"}, {"If-Range", stamp}}).code, 206);
  // An outdated If-Range drops the range and sends the whole file with 200; it is not an error.
  EXPECT_EQ(Get(files_, "/app.js", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}).code, 200);
}

// "/assets" holds a file but no index.html, so it is a 404 with or without the slash. "/app.js/x"
// asks for a name below a file, and the path with ".." must find nothing outside the directory.
TEST_F(DiskFilesTest, FoldersAndMissingNames) {
  struct Case {
    const char* target;
    int code;
    std::string body;
    std::string_view type;
  };
  const Case cases[] = {
      {"/docs", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"/docs/index.html", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"/assets", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/app.js/x", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/../../etc/passwd", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/notes", 200, "<!DOCTYPE html><p>sniffed</p>", "text/html; charset=utf-8"},
      {"/blob", 200, std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"/assets/a.css", 200, "a{}", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = Get(files_, c.target);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
  }
}

TEST_F(DiskFilesTest, HeadSendsTheHeaderOnly) {
  http::Request r = http::NewRequest("HEAD", "/app.js");
  http::ResponseRecorder w;
  files_(w, r);
  EXPECT_EQ(w.code(), 200);
  // The length of the body that GET would have sent, 26 bytes, although none follows.
  EXPECT_EQ(w.result_header().Get("Content-Length"), "26");
  EXPECT_EQ(w.body(), "");
}

// Leading white space is skipped before a tag is looked for, and the tag name must end there:
// "<html>" matches, "<htmlx>" is plain text. Empty data also counts as text, while a zero byte
// makes it binary.
TEST(ContentType, SniffedFromTheFirstBytes) {
  struct Case {
    std::string data;
    std::string_view type;
  };
  const Case cases[] = {
      {"  \n<html><body>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"wOF2rest", "font/woff2"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("a\0b", 3), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
  // Extensions match in either case. The empty answer for an unknown one is what sends
  // ServeContent on to sniffing.
  EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".unknown"), "");
}

// All three spellings name the same second, and the two-digit year 94 has to be read as 1994.
TEST(HTTPDate, TheThreeForms) {
  const int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->unix_sec, want);
  }
  // Refused in turn: empty text, a zone other than GMT, a day February does not have, hour 24, and
  // a day without its leading zero.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHTTPDate(bad));
  }
  // Formatting and parsing must be inverses for whole seconds, or a client returning our own
  // Last-Modified would not get its 304.
  EXPECT_EQ(ParseHTTPDate(core::FormatHTTPDate(core::Time::FromUnix(1'700'000'000)))->unix_sec,
            1'700'000'000);
}

}  // namespace
}  // namespace yolvanex::server
