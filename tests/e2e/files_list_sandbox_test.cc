// The administrator's file manager through the running daemon over HTTPS, on
// a host of its own, over a site tree at the fixed sites root: what the
// listing shows and hides, its records' texts and refusals, the editor's
// round trip and files uploaded and downloaded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "http/test_client.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Browser;

// Each test builds a site tree on disk, starts a daemon over it and compares the daemon's answers
// with what was put there. The tree is made before the daemon starts, and the sessions and the
// ordinary user are added once it is ready, because they need its system.db. List and Call send
// the requests, while Names and Item pick the answers apart. The two tests that write files also
// add a system account and a domains row for the site, so that new files have an owner to go to. A
// derived fixture changes only the neighbouring panel and reuses the rest.
constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";
const std::string kSite = "/srv/yolvanex/sites/a.example";
const std::string kDocs = kSite + "/public_html";

// The temporary stream is closed at the end of the statement, so the data is on file before a
// later line sets a time or owner.
void Write(const std::string& path, std::string_view data) { std::ofstream(path) << data; }

class FilesListDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    MakeSiteTree();
    // Neighbour is virtual and called from SetUp rather than a constructor, so a derived fixture's
    // answer is the one used.
    Start(Neighbour());
  }
  // The panel the daemon finds beside it.
  virtual std::string Neighbour() const { return "NATIVE"; }
  void TearDown() override {
    // Null when the test was skipped before Start ran.
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
    }
  }

  // A website's directory as host provisioning leaves it, with what a hosting
  // user may have put into it.
  static void MakeSiteTree() {
    // Only public_html and private are expected in the site's listing; the other top-level names
    // are there to be hidden. The last one ends in a lone 0xE9 byte, which is not valid UTF-8.
    for (const char* dir : {"public_html/shared", "public_html/empty", "private", "etc", "logs",
                            "tmp", ".yol-error-pages", " x", "y ", "a\\b", "caf\xe9"}) {
      fs::create_directories(kSite + "/" + dir);
    }
    // The target is a real directory outside the site, so following the link would show files that
    // do not belong to it.
    fs::create_directory_symlink("/etc", kSite + "/link");
    fs::create_directories("/srv/yolvanex/sites/b.example");
    ::chmod((kDocs + "/shared").c_str(), 02775);
    // The content is three plain letters, so a type or a binary verdict for this file can only
    // come from its name. The capitals test that the extension is matched without regard to case.
    Write(kDocs + "/backup.TAR", "tar");
    Write(kDocs + "/name.", "x");
    Write(kDocs + "/empty.txt", "");
    Write(kDocs + "/a<b.html", "<p>");
    Write(kDocs + "/epoch.log", "old");
    // Both times are set to second 0 after the file is written, since writing would move the
    // modification time forward again.
    const timespec times[2] = {{0, 0}, {0, 0}};
    ::utimensat(AT_FDCWD, (kDocs + "/epoch.log").c_str(), times, 0);
    ::chown((kDocs + "/backup.TAR").c_str(), 1001, 1002);
  }

  void Start(const std::string& neighbour) {
    fs::create_directories(kStoreDir);
    port_ = testing::FreePort();
    daemon_ = std::make_unique<testing::DaemonProcess>(
        std::vector<std::string>{testing::DaemonBinary(), "serve", "--port", std::to_string(port_)},
        std::vector<std::string>{"YOLVANEX_PANEL_NEIGHBOUR=" + neighbour}, sandbox::StateDir());
    // A fatal failure leaves only this helper, not its caller. SetUp therefore calls Start last,
    // with nothing after it that relies on a running daemon.
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    auto system = db::openSQLiteWAL(std::string(kStoreDir) + "/system.db");
    ASSERT_TRUE(system) << system.error().message();
    system_ = std::move(*system);
    ASSERT_TRUE(system_->Exec(
        "INSERT INTO users (username, password_hash, role) VALUES ('ann', 'x', 'user')"));
    admin_ = testing::SignedInBrowser(*system_, port_,
                                      "(SELECT id FROM users WHERE role = 'admin')", 'a');
    user_ = testing::SignedInBrowser(*system_, port_,
                                     "(SELECT id FROM users WHERE username = 'ann')", 'b');
  }

  http::testing::Response Call(std::string_view method, std::string_view path, const Browser& b,
                               std::string_view body = "") {
    return testing::BrowserCall(port_, method, path, b, body);
  }
  // The data of an administrator's successful listing.
  json List(std::string_view query, std::string_view method = "GET", std::string_view body = "") {
    // The query is appended as it stands, so callers pass the leading question mark and do any
    // percent-encoding themselves.
    auto answer = Call(method, "/api/files/list" + std::string(query), admin_, body);
    EXPECT_EQ(answer.status, 200) << query << " " << body << ": " << answer.body;
    json parsed = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    // An unreadable answer becomes null, which Names turns into an empty list, so the comparison
    // fails with a message instead of an exception.
    return parsed.is_object() ? parsed["data"] : json();
  }
  static std::vector<std::string> Names(const json& items) {
    std::vector<std::string> names;
    // An item without a name is kept as a question mark, so it shows up in the comparison instead
    // of vanishing.
    for (const json& item : items) names.push_back(item.value("name", "?"));
    return names;
  }
  static json Item(const json& items, std::string_view name) {
    for (const json& item : items) {
      if (item.value("name", "") == name) return item;
    }
    // Fatal assertions need a void function, so the miss is recorded here and an empty object
    // returned, on which the caller's checks can still run.
    ADD_FAILURE() << "no item " << name << " in " << items.dump();
    return json::object();
  }

  int port_ = 0;
  std::unique_ptr<testing::DaemonProcess> daemon_;
  std::unique_ptr<db::DB> system_;
  Browser admin_, user_;
};

TEST_F(FilesListDaemonTest, ShowsTheSitesAndTheirFilesAndHidesWhatIsNotTheirs) {
  // The sites root: the site directories, structural, without a parent.
  json sites = List("");
  EXPECT_EQ(Names(sites), (std::vector<std::string>{"a.example", "b.example"}));
  for (const json& site : sites) {
    EXPECT_EQ(site["readOnly"], true) << site;
    EXPECT_FALSE(site.contains("parentId")) << site;
    EXPECT_EQ(site["type"], "folder");
  }
  // Each of these also means the root. In a query a plus sign stands for a space, so the last one
  // arrives as a slash with a space on either side.
  for (std::string_view root : {"?folder_id=.", "?folder_id=/", "?folder_id=+/+"}) {
    EXPECT_EQ(List(root), sites) << root;
  }

  // A site directory shows only its public and private parts: not the folders
  // host provisioning keeps, a link, a name with a backslash, names whose ids
  // would be trimmed to another name, or a name that is no UTF-8.
  json site = List("?folder_id=a.example");
  EXPECT_EQ(Names(site), (std::vector<std::string>{"private", "public_html"}));
  for (const json& folder : site) {
    EXPECT_EQ(folder["readOnly"], true) << folder;
    EXPECT_EQ(folder["parentId"], "a.example") << folder;
  }
  // The folder may also be named in a POST body, and slashes around the id make no difference: the
  // whole answer equals the one above.
  EXPECT_EQ(List("", "POST", R"({"folder_id":"/a.example/"})"), site);

  // A document root in byte order, none of it structural.
  json docs = List("?folder_id=a.example%5Cpublic_html");
  EXPECT_EQ(Names(docs), (std::vector<std::string>{"a<b.html", "backup.TAR", "empty", "empty.txt",
                                                   "epoch.log", "name.", "shared"}));
  for (const json& item : docs) {
    EXPECT_FALSE(item.contains("readOnly")) << item;
    // The folder was requested with %5C, an encoded backslash, as separator, yet the ids that come
    // back use a slash.
    EXPECT_EQ(item["parentId"], "a.example/public_html") << item;
  }
  json shared = Item(docs, "shared");
  EXPECT_EQ(shared["id"], "a.example/public_html/shared");
  // The directory's mode is 02775. The octal text keeps only the lower nine bits, 775, and the
  // set-group-id bit appears as a g after the d, not as an s within the group's letters as ls
  // would print it.
  EXPECT_EQ(shared["permissions"], "775 dgrwxrwxr-x");
  EXPECT_EQ(shared["meta"]["mode"], "775");
  EXPECT_EQ(shared["meta"]["symbolic"], "dgrwxrwxr-x");
  // Folders leave out size and type altogether rather than sending zero or an empty text.
  EXPECT_FALSE(shared.contains("sizeBytes"));
  EXPECT_FALSE(shared.contains("mimeType"));
  json tar = Item(docs, "backup.TAR");
  EXPECT_EQ(tar["extension"], "tar");
  EXPECT_EQ(tar["mimeType"], "application/gzip");
  EXPECT_EQ(tar["sizeBytes"], 3);
  // The file belongs to 1001:1002, and the expected name is simply those two numbers. The owner's
  // id is a string here, while the uid and gid in meta are numbers.
  EXPECT_EQ(tar["owner"], json::parse(R"({"id":"1001","name":"1001:1002"})"));
  EXPECT_EQ(tar["meta"]["uid"], 1001);
  EXPECT_EQ(tar["meta"]["gid"], 1002);
  json dotted = Item(docs, "name.");
  // A name that ends in a dot has no extension: the field is left out, and the type falls back to
  // the generic one.
  EXPECT_FALSE(dotted.contains("extension")) << dotted;
  EXPECT_EQ(dotted["mimeType"], "application/octet-stream");
  // A size of zero is a real value and must still be sent, unlike the missing size of a folder.
  EXPECT_EQ(Item(docs, "empty.txt")["sizeBytes"], 0);
  // Time zero must come out as a date, not be taken for an unset time.
  EXPECT_EQ(Item(docs, "epoch.log")["updatedAt"], "1970-01-01T00:00:00Z");

  // Texts go out HTML-escaped; an empty folder is an empty list.
  auto raw = Call("GET", "/api/files/list?folder_id=a.example/public_html", admin_);
  // Checked in the raw body, because parsing the JSON would turn the escape back into a plain
  // less-than sign.
  EXPECT_NE(raw.body.find(R"("name":"a\u003cb.html")"), std::string::npos) << raw.body;
  EXPECT_EQ(Call("GET", "/api/files/list?folder_id=a.example/public_html/empty", admin_).body,
            "{\"success\":true,\"data\":[]}\n");
}

TEST_F(FilesListDaemonTest, RefusesWhatItCannotList) {
  struct Case {
    std::string folder_id;
    int status;
    std::string error;
  };
  // The first three are refused by what the path is, even though a.example/etc and a.example/link
  // exist on disk. The fourth is an allowed path with nothing there, hence 404, and the fifth
  // exists but is a file.
  const std::vector<Case> cases = {
      {"../x", 400, "invalid folder_id"},
      {"a.example/etc", 400, "invalid folder_id"},
      {"a.example/link", 400, "invalid folder_id"},
      {"a.example/public_html/missing", 404, "folder not found"},
      {"a.example/public_html/backup.TAR", 400, "folder_id must point to a directory"},
  };
  for (const Case& c : cases) {
    auto answer = Call("GET", "/api/files/list?folder_id=" + c.folder_id, admin_);
    EXPECT_EQ(answer.status, c.status) << c.folder_id;
    // The whole body is compared, closing newline included, so an extra field or a leaked path
    // would fail the test.
    EXPECT_EQ(answer.body, R"({"success":false,"error":")" + c.error + "\"}\n") << c.folder_id;
  }
  auto refused = Call("GET", "/api/files/list", user_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"success":false,"error":"admin required"})"
                          "\n");
}

TEST_F(FilesListDaemonTest, TheBodyNamesTheFolderOnlyWithADeclaredLength) {
  const std::string query = "?folder_id=a.example/public_html";
  // A declared body wins over the query, one that does not decode is ignored.
  EXPECT_EQ(Names(List(query, "POST", R"({"folder_id":"a.example"})")),
            (std::vector<std::string>{"private", "public_html"}));
  EXPECT_EQ(Names(List(query, "POST", "nope")).size(), 7u);
  // An empty folder_id in the body counts as not given. Were it read as the root, the two sites
  // would be listed instead of 7 entries.
  EXPECT_EQ(Names(List(query, "POST", R"({"folder_id":""})")).size(), 7u);

  // A chunked body has no declared length: the query decides.
  auto client = http::testing::Client::Dial(port_, {.enabled = true});
  ASSERT_TRUE(client) << client.error().message();
  const std::string body = R"({"folder_id":"a.example"})";
  // The request is written out by hand so that it can carry Transfer-Encoding and no
  // Content-Length. The chunk size is in hexadecimal: the body has 25 bytes, so the chunk starts
  // with 19, and the zero-sized chunk ends it.
  ASSERT_TRUE((*client)->Send(
      "POST /api/files/list" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nConnection: close\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Cookie: __Host-yolvanex_session=" +
      admin_.cookie + "\r\nX-Yolvanex-CSRF: " + admin_.csrf + "\r\n\r\n" +
      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body)));
  auto answer = (*client)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  // The body names the site directory, which would give 2 names, so 7 shows that it was passed
  // over.
  EXPECT_EQ(Names(json::parse(answer->body)["data"]).size(), 7u) << answer->body;
}

// The editor's round trip through the daemon: a new file, opened at its
// version, saved at that version once, and refused at the stale one.
TEST_F(FilesListDaemonTest, AnAdministratorOpensAndSavesATextFile) {
  const auto data = [](const http::testing::Response& answer) {
    json parsed = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed["data"] : json();
  };
  // What a save hands the file to: the website's row and runtime account.
  ASSERT_EQ(sandbox::Shell("useradd -M -d " + kSite + " -s /usr/sbin/nologin a_site").status, 0);
  // The row links a.example and its document root to the runtime account created above; without it
  // the test would have no expected owner for the saved file.
  auto web = db::openSQLiteWAL(std::string(kStoreDir) + "/web.db");
  ASSERT_TRUE(web) << web.error().message();
  ASSERT_TRUE(
      (*web)->Exec("INSERT INTO domains (domain, document_root, runtime_username, "
                   "user_id) VALUES ('a.example', ?, 'a_site', 1)",
                   kDocs));

  auto created =
      Call("POST", "/api/files/write", admin_,
           R"({"item_id":"a.example/public_html/new.txt","content":"one","create_only":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto opened = Call("GET", "/api/files/read?item_id=a.example/public_html/new.txt", admin_);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(data(opened)["content"], "one");
  const std::string version = data(opened)["version"];
  // Creating and opening must give the same version, as nothing changed the file in between.
  EXPECT_EQ(version, data(created)["version"]);

  // The same request is sent twice. The first save matches the version and gives the file a new
  // one, so the second, still carrying the old version, must be refused with 409.
  const json save = {
      {"item_id", "a.example/public_html/new.txt"}, {"content", "two"}, {"version", version}};
  auto saved = Call("POST", "/api/files/write", admin_, save.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(data(saved)["version"], version);
  auto stale = Call("POST", "/api/files/write", admin_, save.dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body,
            R"({"success":false,"error":"file changed since it was opened; copy your edits and )"
            R"(reopen the file before saving"})"
            "\n");
  EXPECT_EQ(
      data(Call("GET", "/api/files/read?item_id=a.example/public_html/new.txt", admin_))["content"],
      "two");
  struct stat st {};
  ASSERT_EQ(::stat((kDocs + "/new.txt").c_str(), &st), 0);
  // The file must belong to the website's account, not to the one the daemon runs as.
  EXPECT_EQ(st.st_uid, ::getpwnam("a_site")->pw_uid);
  // The mask keeps the set-id and sticky bits too, so 0644 also means that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Opening an archive in the editor is refused although its bytes are plain text.
  auto archive = Call("GET", "/api/files/read?item_id=a.example/public_html/backup.TAR", admin_);
  EXPECT_EQ(archive.status, 400);
  EXPECT_EQ(archive.body,
            R"({"success":false,"error":"this file appears to be binary and cannot be edited )"
            R"(in the browser"})"
            "\n");
}

// Files through the daemon with curl as the client: an upload of a path-named
// part and a JSON file, downloaded back whole (a range request included), a
// JSON file compressed on request, and a sandboxed SVG preview.
TEST_F(FilesListDaemonTest, FilesGoUpAndComeBackWhole) {
  // The home directory is the existing site tree, so -M keeps useradd from creating one.
  ASSERT_EQ(sandbox::Shell("useradd -M -d " + kSite + " -s /usr/sbin/nologin a_site").status, 0);
  auto web = db::openSQLiteWAL(std::string(kStoreDir) + "/web.db");
  ASSERT_TRUE(web) << web.error().message();
  ASSERT_TRUE(
      (*web)->Exec("INSERT INTO domains (domain, document_root, runtime_username, "
                   "user_id) VALUES ('a.example', ?, 'a_site', 1)",
                   kDocs));
  const std::string work = "/srv/yolvanex/transfer";
  fs::create_directories(work);
  // The blob is 3,000,000 random bytes, so a lost or altered byte would show. The JSON file is 5
  // bytes of opening, 2000 sevens and a closing brace, 2006 bytes in all, and its repetition makes
  // it compress well.
  ASSERT_EQ(sandbox::Shell("head -c 3000000 /dev/urandom > " + work +
                           "/blob && printf '{\"k\":" + std::string(2000, '7') + "}' > " + work +
                           "/data.json && " + "printf '<svg/>' > " + work + "/pic.svg")
                .status,
            0);
  // The administrator's session and CSRF token are sent along with every curl call. With -k curl
  // does not verify the daemon's certificate.
  const std::string curl = "curl -sk --http2 -H 'Cookie: __Host-yolvanex_session=" + admin_.cookie +
                           "' -H 'X-Yolvanex-CSRF: " + admin_.csrf + "' ";
  const std::string api = "https://127.0.0.1:" + std::to_string(port_) + "/api/files/";
  // Without -f curl exits with 0 even on an HTTP error, and a pipeline reports only its last
  // command. The callers therefore check the printed answer, not just this status.
  const auto run = [](const std::string& line) {
    const sandbox::ShellResult result = sandbox::Shell(line);
    EXPECT_EQ(result.status, 0) << line << ": " << result.out;
    return result.out;
  };

  // The first part claims the name a/b.bin, but the file is stored as b.bin in the requested
  // folder. The ids come back in the order the parts were sent.
  EXPECT_EQ(run(curl + "-F 'files=@" + work + "/blob;filename=a/b.bin' -F 'files=@" + work +
                "/data.json' -F 'files=@" + work + "/pic.svg' '" + api +
                "upload?folder_id=a.example/public_html'"),
            R"({"success":true,"data":{"uploaded_count":3,"uploaded_ids":)"
            R"(["a.example/public_html/b.bin","a.example/public_html/data.json",)"
            R"("a.example/public_html/pic.svg"]}})"
            "\n");
  // An uploaded file, like a saved one, must end up with the website's account.
  EXPECT_EQ(::getpwnam("a_site")->pw_uid, [&] {
    struct stat st {};
    ::stat((kDocs + "/b.bin").c_str(), &st);
    return st.st_uid;
  }());

  const std::string item = "a.example/public_html/";
  run(curl + "-D " + work + "/head -o " + work + "/back '" + api + "download?item_id=" + item +
      "b.bin'");
  // cmp prints nothing when the files match, so the echoed word makes success visible in the
  // output.
  EXPECT_EQ(run("cmp " + work + "/blob " + work + "/back && echo same"), "same\n");
  // With carriage returns removed, a pattern ending in a newline matches up to the end of a header
  // line, so a longer value would not pass.
  const std::string head = run("tr -d '\\r' < " + work + "/head");
  EXPECT_NE(head.find("HTTP/2 200"), std::string::npos) << head;
  EXPECT_NE(head.find("content-disposition: attachment; filename=\"b.bin\"\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("content-length: 3000000\n"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-store\n"), std::string::npos) << head;
  // The range is ignored: asking for 2 bytes gives the full 3,000,000 with status 200, not a 206.
  EXPECT_EQ(run(curl + "-H 'Range: bytes=0-1' -o /dev/null -w '%{http_code} %{size_download}' '" +
                api + "download?item_id=" + item + "b.bin'"),
            "200 3000000");

  // curl is not told to decompress, so json.gz holds the body as it was sent and gunzip can check
  // it below.
  const std::string gz_head =
      run(curl + "-H 'Accept-Encoding: gzip' -D - -o " + work + "/json.gz '" + api +
          "download?item_id=" + item + "data.json' | tr -d '\\r'");
  EXPECT_NE(gz_head.find("content-encoding: gzip\n"), std::string::npos) << gz_head;
  // The file's own length is dropped; HTTP/2 may count the short answer.
  EXPECT_EQ(gz_head.find("content-length: 2006\n"), std::string::npos) << gz_head;
  EXPECT_EQ(run("gunzip -c " + work + "/json.gz | cmp - " + work + "/data.json && echo same"),
            "same\n");

  // Headers and body both go to standard output, so the one string serves the header checks and
  // the check of the picture at its end.
  const std::string preview =
      run(curl + "-D - '" + api + "preview?item_id=" + item + "pic.svg' | tr -d '\\r'");
  EXPECT_NE(preview.find("content-type: image/svg+xml\n"), std::string::npos) << preview;
  EXPECT_NE(preview.find("content-security-policy: sandbox; default-src 'none'; style-src "
                         "'unsafe-inline'; img-src data:\n"),
            std::string::npos)
      << preview;
  // A search passes even when a header is sent twice, so the two security headers are counted as
  // well.
  const auto count = [&](std::string_view what) {
    size_t n = 0;
    // Each search starts one character past the last hit; otherwise it would find the same place
    // forever.
    for (size_t at = preview.find(what); at != std::string::npos; at = preview.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("content-security-policy:"), 1u) << preview;
  EXPECT_EQ(count("x-content-type-options: nosniff"), 1u) << preview;
  EXPECT_TRUE(preview.ends_with("<svg/>")) << preview;
}

// Runs the same setup with the daemon told that another panel manages the host.
class FilesBesideAnotherPanelTest : public FilesListDaemonTest {
 protected:
  std::string Neighbour() const override { return "CPANEL"; }
};

TEST_F(FilesBesideAnotherPanelTest, EvenReadingIsRefused) {
  for (std::string_view method : {"GET", "POST"}) {
    // The caller is the signed-in administrator, so the 409 comes from the neighbouring panel and
    // not from missing rights. Both ways of asking for a listing are tried, and only POST carries
    // a body.
    auto answer = Call(method, "/api/files/list", admin_, method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, 409) << method;
    EXPECT_EQ(answer.body,
              R"({"success":false,"error":"Read-only coexistence: the existing panel still owns )"
              R"(host services. Native changes and component installation are blocked."})")
        << method;
  }
}

}  // namespace
}  // namespace yolvanex::cmd
