// Extracting ZIP archives on a sandboxed host with a real runtime account:
// hostile archives made by testdata/make_archive.py refused with the new
// folder gone, the modes and owners of what was extracted, and archives of
// our own packing and of the host's zip extracted to the same tree.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "handlers/files/sandbox_fixture.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace files_fixture;
using ::testing::StartsWith;

// Each test puts an archive under the site, sends its id to the handler and then looks at the
// disk, so a right answer with wrong files behind it still fails.
class FilesUnzipTest : public WebsiteFilesTest {
 protected:
  // The archive of that kind at the path.
  static void MakeArchive(const std::string& kind, const std::string& path) {
    // A fatal assertion returns from this helper only, so the calling test goes on without the
    // archive it asked for.
    const char* source = std::getenv("YOL_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run through ctest, which sets YOL_SOURCE_DIR";
    // The single quotes carry the backslashes of a kind such as ..\..\x through the shell
    // unchanged; a kind or path holding a single quote would break the command.
    Sh(std::string("/usr/bin/python3 ") + source +
       "/src/handlers/files/testdata/make_archive.py '" + kind + "' '" + path + "'");
  }
  static Answer Unzip(FilesHandler h, const nlohmann::json& body) {
    return Call(std::move(h), &FilesHandler::Unzip, body.dump());
  }
  // The whole body is compared, its closing newline included, so the key order matters too.
  static std::string Extracted(const std::string& id, int entries) {
    return "{\"success\":true,\"data\":{\"entries\":" + std::to_string(entries) + ",\"id\":\"" +
           id + "\"}}\n";
  }
  // Names, kinds, modes and sizes below a folder, then the files' contents.
  static std::string Tree(const std::string& dir) {
    // Folders are kept out of the sized listing, as their size depends on the file system, and are
    // listed by name alone so that an empty one still counts. A file shows as "a b/c d.txt f 12".
    // The filter drops a line with " d " anywhere in it, so no test file may have that in its
    // name. xargs splits at newlines only, which keeps names with blanks whole.
    return Output("cd '" + dir +
                  "' && find . -mindepth 1 -printf '%P %y %s\\n' | grep -v ' d ' | sort && find . "
                  "-mindepth 1 -type d -printf '%P\\n' | sort && find . -type f | sort | xargs "
                  "-d '\\n' cat");
  }
};

// The cases share a.zip and the folder name out. A folder left by one case would make the next
// fail for another reason, since an existing folder is refused with "extraction folder must be
// new".
TEST_F(FilesUnzipTest, HostileArchivesAreRefusedAndTheNewFolderGoes) {
  struct Case {
    const char* kind;
    const char* text;  // after "extraction cancelled: "
  } cases[] = {
      {"../x", "unsafe archive entry"},
      {"/x", "unsafe archive entry"},
      {"..\\..\\x", "unsafe archive entry"},
      {"\\x", "unsafe archive entry"},
      {"a:b", "unsafe archive entry"},
      {"nul", "unsafe archive entry"},
      {"symlink", "unsafe archive entry"},
      {"fifo", "unsafe archive entry"},
      // Declared sizes stop the entry that crosses the limit before it is
      // written; actual ones stop a lying entry while it is written.
      {"declared", "archive exceeds 512 MiB expanded size"},
      {"bomb", "zip: not a valid zip file"},
      {"twice", "open /srv/yolvanex/sites/a.example/public_html/out/same.txt: file exists"},
      {"bzip2", "zip: unsupported compression algorithm"},
      {"encrypted", "zip: unsupported compression algorithm"},
  };
  for (const Case& c : cases) {
    MakeArchive(c.kind, kDocs + "/a.zip");
    const Answer got = Unzip(Docs(), {{"item_id", "a.zip"}, {"folder_id", ""}, {"name", "out"}});
    EXPECT_EQ(got.code, 400) << c.kind;
    EXPECT_EQ(got.body, Failure(std::string("extraction cancelled: ") + c.text)) << c.kind;
    EXPECT_FALSE(fs::exists(kDocs + "/out")) << c.kind;
    // Places where escaping names could land: ../x beside out, the backslash form one level higher
    // if its separators were honoured, and /x at the file system's root.
    EXPECT_FALSE(fs::exists(kDocs + "/x") || fs::exists(kSite + "/x") || fs::exists("/x"))
        << c.kind;
  }

  // Kept out of the table because this answer has no "extraction cancelled: " prefix.
  MakeArchive("many", kDocs + "/a.zip");
  Answer got = Unzip(Docs(), {{"item_id", "a.zip"}, {"folder_id", ""}, {"name", "out"}});
  EXPECT_EQ(got.body, Failure("archive exceeds 10,000 entries"));
  EXPECT_FALSE(fs::exists(kDocs + "/out"));

  // A client that went away stops the work.
  MakeArchive("clean", kDocs + "/a.zip");
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/api/files/unzip",
                            R"({"item_id":"a.zip","folder_id":"","name":"out"})");
  const core::Context gone = core::Context::Background().WithCancel();
  // Cancelling before the handler is called keeps the outcome free of timing.
  gone.Cancel();
  r.set_context(gone);
  Docs().Unzip(w, r);
  EXPECT_EQ(w.body(), Failure("extraction cancelled: context canceled"));
  EXPECT_FALSE(fs::exists(kDocs + "/out"));
}

TEST_F(FilesUnzipTest, EntriesGetTheirPartsModesAndOwner) {
  MakeArchive("clean", kDocs + "/a.zip");
  Answer got = Unzip(Docs(), {{"item_id", "a.zip"}, {"folder_id", ""}, {"name", "out"}});
  // The "./" entry is passed over and counted.
  ASSERT_EQ(got.body, Extracted("out", 5));
  // Five items lie below out while the count of 5 includes the "./" entry, so at least one folder
  // was made for what lies inside it, without an entry of its own.
  EXPECT_EQ(Output("cd " + kDocs + "/out && find . | sort"),
            ".\n./b\n./dir\n./dir/sub\n./dir/win.txt\n./stored.txt\n");
  EXPECT_EQ(
      Output("cat " + kDocs + "/out/b " + kDocs + "/out/dir/win.txt " + kDocs + "/out/stored.txt"),
      "beewinstored");
  for (const char* rel : {"", "/dir", "/dir/sub"}) {
    const std::string path = kDocs + "/out" + rel;
    // 0750 gives others nothing, so the web server gets in by its named entry. With a list present
    // the group digit shows the list's mask, which at 5 leaves that entry its r-x.
    EXPECT_EQ(Mode(path), 0750u) << path;
    EXPECT_THAT(Owner(path), StartsWith("a_site:")) << path;
    EXPECT_NE(Acl(path).find("user:www-data:r-x"), std::string::npos) << path;
  }
  for (const char* rel : {"/b", "/dir/win.txt", "/stored.txt"}) {
    const std::string path = kDocs + "/out" + rel;
    EXPECT_EQ(Mode(path), 0644u) << path;
    EXPECT_THAT(Owner(path), StartsWith("a_site:")) << path;
    EXPECT_NE(Acl(path).find("user:www-data:r--"), std::string::npos) << path;
  }

  // The private part of a site home: private modes, no lists.
  Sh("cp " + kDocs + "/a.zip " + kPrivate + "/a.zip");
  // Ids are relative to the handler's own root, so the answer names private/out here and not out.
  got = Unzip(Home(), {{"item_id", "private/a.zip"}, {"folder_id", "private"}, {"name", "out"}});
  ASSERT_EQ(got.body, Extracted("private/out", 5));
  EXPECT_EQ(Mode(kPrivate + "/out/dir"), 0750u);
  EXPECT_EQ(Mode(kPrivate + "/out/dir/win.txt"), 0640u);
  EXPECT_FALSE(HasLists(kPrivate + "/out/dir"));
  EXPECT_FALSE(HasLists(kPrivate + "/out/dir/win.txt"));

  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test.
  Sh("mkfifo " + kDocs + "/pipe.zip");
  // These cases lean on what was extracted above: out must exist for the first, and out/b is a
  // regular file that is no archive.
  struct Refusal {
    FilesHandler h;
    nlohmann::json body;
    int code;
    const char* text;
  } refusals[] = {
      {Docs(),
       {{"item_id", "a.zip"}, {"folder_id", ""}, {"name", "out"}},
       409,
       "extraction folder must be new"},
      {Docs(),
       {{"item_id", "a.zip"}, {"folder_id", "missing"}, {"name", "out"}},
       409,
       "extraction folder must be new"},
      {Docs(),
       {{"item_id", "pipe.zip"}, {"folder_id", ""}, {"name", "p"}},
       400,
       "cannot open ZIP archive"},
      {Docs(),
       {{"item_id", "out/b"}, {"folder_id", ""}, {"name", "p"}},
       400,
       "cannot open ZIP archive"},
      {Docs(), {{"item_id", "../x.zip"}, {"folder_id", ""}, {"name", "p"}}, 400, "invalid archive"},
      {Docs(),
       {{"item_id", "a.zip"}, {"folder_id", "../.."}, {"name", "p"}},
       400,
       "invalid destination folder"},
      {Docs(),
       {{"item_id", "a.zip"}, {"folder_id", ""}, {"name", " p"}},
       400,
       "provide an archive and a new extraction folder name"},
      {Docs(),
       {{"item_id", "a.zip"}, {"folder_id", ""}, {"name", "a/b"}},
       400,
       "provide an archive and a new extraction folder name"},
      {Home(),
       {{"item_id", "private/a.zip"}, {"folder_id", ""}, {"name", "private"}},
       400,
       "invalid extraction destination"},
      {Sites(),
       {{"item_id", "a.example/public_html/a.zip"}, {"folder_id", ""}, {"name", "new"}},
       400,
       "invalid extraction destination"},
  };
  for (const Refusal& c : refusals) {
    got = Unzip(c.h, c.body);
    EXPECT_EQ(got.code, c.code) << c.body;
    EXPECT_EQ(got.body, Failure(c.text)) << c.body;
  }
  EXPECT_FALSE(fs::exists(kDocs + "/p"));
  EXPECT_FALSE(fs::exists(std::string(kSites) + "/new"));
}

TEST_F(FilesUnzipTest, OurArchivesAndTheHostsExtractToTheSameTree) {
  const std::string source = kDocs + "/src";
  for (const char* dir : {"a b", "caf\xc3\xa9/\xc3\xbc", "empty"})
    fs::create_directories(source + "/" + dir);
  Write(source + "/a b/c d.txt", "blank inside");
  Write(source + "/caf\xc3\xa9/\xc3\xbc/n.txt", std::string(100000, 'n'));
  // The count is given because a literal of NUL bytes would be read as an empty string.
  Write(source + "/top.bin", std::string(3, '\0'));
  // Taken before packing. Both archives are written beside src and not in it, so neither can
  // contain itself.
  const std::string tree = Tree(source);

  Answer got =
      Call(Docs(), &FilesHandler::Zip, R"({"item_ids":["src"],"folder_id":"","name":"ours.zip"})");
  ASSERT_THAT(got.body, StartsWith("{\"success\":true")) << got.body;
  got = Unzip(Docs(), {{"item_id", "ours.zip"}, {"folder_id", ""}, {"name", "ours"}});
  ASSERT_THAT(got.body, StartsWith("{\"success\":true")) << got.body;
  // Zip was given the folder src, so its entries lie below src/. The host's zip packs "." from
  // inside that folder, and its tree starts right at host.
  EXPECT_EQ(Tree(kDocs + "/ours/src"), tree);

  // -fz forces ZIP64 records, which files this small would not otherwise need.
  Sh("cd " + source + " && zip -qr -fz " + kDocs + "/host.zip .");
  got = Unzip(Docs(), {{"item_id", "host.zip"}, {"folder_id", ""}, {"name", "host"}});
  ASSERT_THAT(got.body, StartsWith("{\"success\":true")) << got.body;
  EXPECT_EQ(Tree(kDocs + "/host"), tree);
}

}  // namespace
}  // namespace yolvanex::handlers
