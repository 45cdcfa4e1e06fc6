// Uploading, downloading and previewing files on a sandboxed host with a real
// runtime account: where parts land and which are passed over, what a failed
// copy leaves, the form's limits and temporary files, and the headers and
// bodies of downloads and previews.

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "handlers/files/sandbox_fixture.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace files_fixture;

// Form writes the same boundary by hand into its delimiters, so the two have to change together or
// no form here can be parsed.
constexpr char kFormType[] = "multipart/form-data; boundary=b0undary";

// A part named without content carries the three bytes "new"; braces with one string, as in
// {"q.txt"}, rely on that default.
struct FilePart {
  std::string filename;
  std::string content = "new";
};

// A browser's upload form: the folder field, when given, then the files.
std::string Form(const std::vector<FilePart>& files, const std::string* folder_id = nullptr) {
  std::string body;
  // A null pointer leaves the field out altogether, while a pointer to an empty string sends an
  // empty field; the query precedence check needs that difference.
  if (folder_id != nullptr) {
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"folder_id\"\r\n\r\n" +
            *folder_id + "\r\n";
  }
  // Names go into the quoted header value unescaped, so a caller can send raw bytes but must write
  // any escaping itself.
  for (const FilePart& f : files) {
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
            f.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content +
            "\r\n";
  }
  return body + "--b0undary--\r\n";
}

// The whole reply is compared, final newline included, so ids_json must be the exact array text in
// the order the handler reports it.
std::string Uploaded(const std::string& ids_json, int count) {
  return "{\"success\":true,\"data\":{\"uploaded_count\":" + std::to_string(count) +
         ",\"uploaded_ids\":" + ids_json + "}}\n";
}

// Answer with the response headers added, which the download and preview checks read.
struct Reply {
  int code;
  std::string body;
  http::Header header;
};

class FilesTransferTest : public WebsiteFilesTest {
 protected:
  // The base fixture may skip the test, and the return keeps the rest of the setup from running
  // then. The history directory is pointed into this test's own temporary directory, where a test
  // can check whether anything was recorded.
  void SetUp() override {
    WebsiteFilesTest::SetUp();
    if (IsSkipped()) return;
    ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", (dir_.path() + "/history").c_str(), 1);
  }

  // The body picks the method: empty means GET, anything else POST. An empty type sends no
  // Content-Type at all.
  static Reply Send(FilesHandler h, Operation op, const std::string& target,
                    const std::string& body = "", const std::string& type = kFormType) {
    http::ResponseRecorder w;
    auto r = http::NewRequest(body.empty() ? "GET" : "POST", target, body);
    if (!type.empty()) r.header.Set("Content-Type", type);
    (h.*op)(w, r);
    return {w.code(), w.body(), w.result_header()};
  }
  // The query is appended as it stands, so it has to bring its own question mark.
  static Reply Upload(FilesHandler h, const std::string& body, const std::string& query = "") {
    return Send(std::move(h), &FilesHandler::Upload, "/api/files/upload" + query, body);
  }
  // The id goes into the URL as given, so callers percent-encode it: "..%2Fx" asks for ../x.
  static Reply Get(FilesHandler h, Operation op, const std::string& item_id) {
    return Send(std::move(h), op, "/api/files/x?item_id=" + item_id, "", "");
  }

  // The upload's temporary files left in a folder.
  static std::string Leftovers(const std::string& folder) {
    return Output("find " + folder + " -name '.yol-upload-*'");
  }
};

// Any number of files: past the in-memory share the rest of them wait in
// the form's one temporary file.
TEST_F(FilesTransferTest, AnUploadOfManyFilesIsTakenWhole) {
  fs::create_directories(kDocs + "/many");
  const std::string folder = "many";
  std::vector<FilePart> files;
  // 1200 files of 32 KiB make 37.5 MiB, more than the 33 MiB part that a later test relies on to
  // outgrow memory. The fill letter changes with the index, so content that lands under a
  // neighbour's name shows: file 999 holds "l", file 1000 holds "m".
  for (int i = 0; i < 1200; ++i) {
    files.push_back({.filename = "f" + std::to_string(i) + ".txt",
                     .content = std::string(32 << 10, static_cast<char>('a' + i % 26))});
  }
  const Reply got = Upload(Docs(), Form(files, &folder));
  ASSERT_EQ(got.code, 200) << got.body.substr(0, 200);
  // The comma after the number keeps a longer count that starts with 1200 from matching.
  EXPECT_NE(got.body.find("\"uploaded_count\":1200,"), std::string::npos)
      << got.body.substr(0, 200);
  for (int i : {0, 999, 1000, 1199}) {
    const std::string path = kDocs + "/many/f" + std::to_string(i) + ".txt";
    EXPECT_EQ(core::ReadFile(path).value_or(""), files[i].content) << path;
  }
}

TEST_F(FilesTransferTest, PartsLandInTheFolderOrArePassedOver) {
  // The list is read only after chmod, because on a file with an extended list chmod rewrites the
  // mask entry. A list taken before it would differ from the final one even if the upload kept
  // everything.
  Write(kDocs + "/old.txt", "old content");
  Sh("setfacl -m u:nobody:r " + kDocs + "/old.txt && chmod 0600 " + kDocs + "/old.txt");
  const std::string old_acl = Acl(kDocs + "/old.txt");
  Sh("mkfifo " + kDocs + "/pipe.txt");
  fs::create_directories(kDocs + "/sub");

  const std::string sub = "sub";
  // Four of the eight parts land. "a/b.txt" is reduced to b.txt; the four backslashes in the
  // source are two in the header, which quoted-string escaping reads as one. That name, the one
  // with a leading blank, the one that is not UTF-8 and the one held by a pipe are passed over
  // without failing the request.
  Reply got = Upload(Docs(), Form({{"a/b.txt", "bee"},
                                   {"c\\\\d.txt"},
                                   {" e.txt"},
                                   {"f\xff.txt"},
                                   {"old.txt", "replaced"},
                                   {"new.txt"},
                                   {".htaccess", "Options +Indexes\n"},
                                   {"pipe.txt"}}));
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, Uploaded(R"(["b.txt","old.txt","new.txt",".htaccess"])", 4));
  EXPECT_EQ(Output("cat " + kDocs + "/b.txt"), "bee");
  // The full listing also shows that no folder "a" was made for "a/b.txt" and that no passed-over
  // name appeared in another form.
  EXPECT_EQ(Output("ls -A " + kDocs), ".htaccess\nb.txt\nnew.txt\nold.txt\npipe.txt\nsub\n");
  // An existing file gets the new content and keeps its mode and list.
  EXPECT_EQ(Output("cat " + kDocs + "/old.txt"), "replaced");
  EXPECT_EQ(Mode(kDocs + "/old.txt"), 0600u);
  EXPECT_EQ(Acl(kDocs + "/old.txt"), old_acl);
  // A new public file belongs to the website's runtime account.
  EXPECT_EQ(Owner(kDocs + "/new.txt").substr(0, 7), "a_site:");
  EXPECT_TRUE(S_ISFIFO(Stat(kDocs + "/pipe.txt").st_mode));
  // An uploaded .htaccess is a file like any other, without history.
  EXPECT_EQ(Output("cat " + kDocs + "/.htaccess"), "Options +Indexes\n");
  EXPECT_FALSE(fs::exists(dir_.path() + "/history"));
  EXPECT_EQ(Leftovers(kDocs), "");

  // The folder from the query wins over the form's field.
  const std::string root_field;
  // The form does carry a folder_id here, an empty one, so landing in sub shows that the query
  // decided.
  got = Upload(Docs(), Form({{"q.txt"}}, &root_field), "?folder_id=sub");
  EXPECT_EQ(got.body, Uploaded(R"(["sub/q.txt"])", 1));
  got = Upload(Docs(), Form({{"r.txt"}}, &sub));
  EXPECT_EQ(got.body, Uploaded(R"(["sub/r.txt"])", 1));

  // Nothing is written among the site directories of the sites root.
  got = Upload(Sites(), Form({{"x.txt"}}));
  EXPECT_EQ(got.body, Uploaded("[]", 0));
  EXPECT_FALSE(fs::exists(std::string(kSites) + "/x.txt"));

  // The private part of a site home gets private files without lists.
  const std::string priv = "private";
  got = Upload(Home(), Form({{"p.txt"}}, &priv));
  EXPECT_EQ(got.body, Uploaded(R"(["private/p.txt"])", 1));
  EXPECT_EQ(Mode(kPrivate + "/p.txt"), 0640u);
  EXPECT_FALSE(HasLists(kPrivate + "/p.txt"));

  // The second case needs old.txt, which exists as a regular file from the steps above.
  struct Refusal {
    const char* query;
    int code;
    const char* text;
  } refusals[] = {
      {"?folder_id=../x", 400, "invalid folder_id"},
      {"?folder_id=old.txt", 400, "folder_id must be a directory"},
      {"?folder_id=missing", 400, "folder_id must be a directory"},
  };
  for (const Refusal& c : refusals) {
    got = Upload(Docs(), Form({{"z.txt"}}), c.query);
    EXPECT_EQ(got.code, c.code) << c.query;
    EXPECT_EQ(got.body, Failure(c.text)) << c.query;
  }
  EXPECT_FALSE(fs::exists(kDocs + "/z.txt"));
}

TEST_F(FilesTransferTest, AFailedCopyLeavesTheOldFileAndNoTemporaryFile) {
  const std::string full = kDocs + "/full";
  fs::create_directories(full);
  // The mount has to come before the old file is written, or it would hide that file. The 300 KiB
  // original fits into the 1 MiB file system, the 2 MiB replacement cannot.
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is refused here: " << std::strerror(errno);
  }
  const std::string old(300 << 10, 'o');
  Write(full + "/big.bin", old);
  const Reply got =
      Upload(Docs(), Form({{"big.bin", std::string(2 << 20, 'n')}, {"ok.txt"}}), "?folder_id=full");
  // ok.txt comes after the failed part, so its arrival shows that one failure does not end the
  // upload. The checks from here on are EXPECTs, which do not return, so the unmount at the end is
  // still reached.
  EXPECT_EQ(got.body, Uploaded(R"(["full/ok.txt"])", 1));
  EXPECT_EQ(fs::file_size(full + "/big.bin"), old.size());
  // Deleting every "o" leaves nothing; together with the unchanged size, this proves the old
  // content is intact byte for byte.
  EXPECT_EQ(Output("tr -d o < " + full + "/big.bin | wc -c"), "0\n");
  EXPECT_EQ(Leftovers(full), "");
  ::umount(full.c_str());
}

TEST_F(FilesTransferTest, FormsOverTheLimitsAreRefusedAndNoTemporaryFileStays) {
  // The form's temporary files go to a directory of this test's own, so the listing at the end
  // covers the refused requests as well as the accepted one.
  const std::string tmp = dir_.path() + "/tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string too_large = Failure("invalid upload or upload too large");

  http::ResponseRecorder w;
  auto declared = http::NewRequest("POST", "/api/files/upload", Form({{"a.txt"}}));
  declared.header.Set("Content-Type", kFormType);
  // The declared length is one byte over 512 MiB while the real body is tiny, so the refusal can
  // only come from the declaration. Send has no way to set it, hence the direct call.
  declared.content_length = 536870913;
  Docs().Upload(w, declared);
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(w.body(), too_large);

  // The parts' own records outgrow their memory share long before the
  // body's limit: 64000 names of 240 bytes.
  std::vector<FilePart> records(64000, FilePart{std::string(236, 'e') + ".txt", ""});
  // The cut form keeps 39 MiB of a 40 MiB part and loses its closing delimiter, so it breaks off
  // after the part has outgrown memory and has a temporary file to clean up.
  struct Case {
    const char* what;
    std::string body;
    std::string type;
  } cases[] = {
      {"not a form", Form({{"a.txt"}}), "text/plain"},
      {"cut short", Form({{"a.txt", std::string(40 << 20, 'c')}}).substr(0, 39 << 20), kFormType},
      {"records over the memory share", Form(records), kFormType},
  };
  for (const Case& c : cases) {
    const Reply got = Send(Docs(), &FilesHandler::Upload, "/api/files/upload", c.body, c.type);
    EXPECT_EQ(got.code, 413) << c.what;
    EXPECT_EQ(got.body, too_large) << c.what;
  }
  EXPECT_FALSE(fs::exists(kDocs + "/a.txt"));
  EXPECT_FALSE(fs::exists(kDocs + "/" + records[0].filename));

  // A part larger than the memory share is spooled and written whole,
  // among any number of others.
  std::vector<FilePart> many(1001, FilePart{"e.txt", ""});
  many.push_back({"big.bin", std::string(33 << 20, 'b')});
  const Reply got = Upload(Docs(), Form(many));
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(fs::file_size(kDocs + "/big.bin"), size_t{33} << 20);
  EXPECT_EQ(Output("ls -A " + tmp), "");
  ::unsetenv("TMPDIR");
}

TEST_F(FilesTransferTest, DownloadsAndPreviewsSendTheFileWithTheirHeaders) {
  Write(kDocs + "/a\"b.txt", "quoted");
  Write(kDocs + "/data.json", "{\"a\":1}");
  Write(kDocs + "/page.php", "<?php");
  Write(kDocs + "/pic.svg", "<svg/>");
  Write(kDocs + "/table.csv", "a,b");
  // The log is sparse and takes almost no disk space. The pipe has a .txt name, so its refusals
  // below depend on what the entry is and not on its extension; a blocking open of it would hang
  // the test.
  Sh("truncate -s 20M " + kDocs + "/big.log && mkfifo " + kDocs + "/x.txt");
  fs::create_directories(kDocs + "/folder");

  Reply got = Get(Docs(), &FilesHandler::Download, "a%22b.txt");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "quoted");
  // The id's %22 is a quote in the file name, which has to come back escaped or it would end the
  // filename parameter early.
  EXPECT_EQ(got.header.Get("Content-Disposition"), R"(attachment; filename="a\"b.txt")");
  EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.header.Get("Content-Length"), "6");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  got = Get(Docs(), &FilesHandler::Download, "data.json");
  EXPECT_EQ(got.body, "{\"a\":1}");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");

  got = Get(Docs(), &FilesHandler::Preview, "big.log");
  EXPECT_EQ(got.code, 200);
  // The 20 MiB log is cut to its first 10 MiB, and Content-Length must give the cut size, or the
  // client would wait for bytes that never come.
  EXPECT_EQ(got.body.size(), 10485760u);
  EXPECT_EQ(got.header.Get("Content-Length"), "10485760");
  got = Get(Docs(), &FilesHandler::Preview, "pic.svg");
  EXPECT_EQ(got.body, "<svg/>");
  EXPECT_EQ(got.header.Get("Content-Type"), "image/svg+xml");
  // An SVG can carry scripts, which the bare sandbox directive keeps from running when the preview
  // is opened as a page. Values compares every header line of that name, so a second policy would
  // fail the check too.
  EXPECT_EQ(got.header.Values("Content-Security-Policy"),
            std::vector<std::string>{
                "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:"});
  EXPECT_EQ(got.header.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  got = Get(Docs(), &FilesHandler::Preview, "table.csv");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");

  // The two operations differ on a missing file: Download answers 404, while Preview gives the
  // same 400 for a missing file, a folder and a pipe. page.php exists and is regular, so only its
  // type is refused.
  struct Refusal {
    Operation op;
    const char* item_id;
    int code;
    const char* text;
  } refusals[] = {
      {&FilesHandler::Download, "..%2Fx", 400, "invalid item_id"},
      {&FilesHandler::Download, "missing.txt", 404, "not found"},
      {&FilesHandler::Download, "folder", 400, "create a ZIP archive to download a folder"},
      {&FilesHandler::Download, "x.txt", 400, "only regular files can be downloaded"},
      {&FilesHandler::Preview, "..%2Fx", 400, "invalid item_id"},
      {&FilesHandler::Preview, "missing.txt", 400, "invalid file"},
      {&FilesHandler::Preview, "folder", 400, "invalid file"},
      {&FilesHandler::Preview, "x.txt", 400, "invalid file"},
      {&FilesHandler::Preview, "page.php", 400, "unsupported preview type"},
  };
  for (const Refusal& c : refusals) {
    got = Get(Docs(), c.op, c.item_id);
    EXPECT_EQ(got.code, c.code) << c.item_id;
    EXPECT_EQ(got.body, Failure(c.text)) << c.item_id;
  }
}

}  // namespace
}  // namespace yolvanex::handlers
