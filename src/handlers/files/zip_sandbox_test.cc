// Packing files and folders into ZIP archives on a sandboxed host, the
// archives read back with the host's unzip, zipinfo and python's zipfile.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "handlers/files/sandbox_fixture.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace files_fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What python's zipfile reads of each entry: name, Unix mode in octal, the
// system that made it (3: Unix) and the modification time.
constexpr char kListEntries[] =
    "/usr/bin/python3 -c 'import sys, zipfile\n"
    "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
    "    print(i.filename, oct(i.external_attr >> 16), i.create_system, *i.date_time)' ";

// Calls the handler's Zip method with a JSON body and looks at the resulting files from outside.
class FilesZipTest : public WebsiteFilesTest {
 protected:
  // The handler is taken by value, so a table of cases can pass its own handler without giving it
  // up.
  static Answer Zip(FilesHandler h, const nlohmann::json& body) {
    return Call(std::move(h), &FilesHandler::Zip, body.dump());
  }
  // Every archive and temporary archive file below the public folder.
  static std::string Archives() {
    // Paths are relative to the public folder and sorted, so one string comparison shows both
    // which archives exist and that no temporary file is left.
    return Output("cd " + kDocs +
                  " && find . -name '*.zip' -o -name '*.ZIP' -o -name "
                  "'.yol-archive-*' | sort");
  }
};

// Packs a folder with an empty subfolder and a single file, then checks the result with three
// independent readers.
TEST_F(FilesZipTest, PacksFoldersAndFilesWithModesAndTimes) {
  fs::create_directories(kDocs + "/docs/sub");
  Write(kDocs + "/docs/f.txt", std::string(5000, 'f'));
  Write(kDocs + "/a.txt", "a");
  // The seconds are even because MS-DOS time counts in steps of two; an odd second would come back
  // one lower from python.
  Sh("chmod 0640 " + kDocs + "/docs/f.txt && touch -d '2020-01-02 03:04:06' " + kDocs +
     "/docs/f.txt");
  const Answer got =
      Zip(Docs(), {{"item_ids", {"docs", "a.txt"}}, {"folder_id", ""}, {"name", "out.zip"}});
  // Folders count as entries too: docs/, docs/f.txt, docs/sub/ and a.txt make 4.
  ASSERT_EQ(got.body, "{\"success\":true,\"data\":{\"entries\":4,\"id\":\"out.zip\"}}\n");
  const std::string archive = kDocs + "/out.zip";
  EXPECT_THAT(Output("unzip -t " + archive), HasSubstr("No errors detected"));
  const std::string info = Output("zipinfo " + archive);
  // The 2.0 and unx come from the version and the maker system that the writer puts in the central
  // directory.
  EXPECT_THAT(info, HasSubstr("-rw-r-----  2.0 unx     5000"));
  EXPECT_THAT(info, HasSubstr("defN 20-Jan-02 03:04 docs/f.txt"));
  const std::string entries = Output(kListEntries + archive);
  // Only the type digits are compared where no chmod set the permissions; docs/f.txt was given
  // 0640, so its mode is checked in full.
  EXPECT_THAT(entries, StartsWith("docs/ 0o40"));
  EXPECT_THAT(entries, HasSubstr("docs/f.txt 0o100640 3 2020 1 2 3 4 6\n"));
  EXPECT_THAT(entries, HasSubstr("docs/sub/ 0o40"));
  EXPECT_THAT(entries, HasSubstr("a.txt 0o100"));
  // The listing shows that the empty folder docs/sub is restored from its own entry, and the last
  // line is the size of the unpacked f.txt. A plain mkdir needs the target folder not to exist
  // yet.
  EXPECT_EQ(Output("mkdir /srv/yolvanex/unpacked && cd /srv/yolvanex/unpacked && unzip -q " +
                   archive + " && find . | sort && cat docs/f.txt | wc -c"),
            ".\n./a.txt\n./docs\n./docs/f.txt\n./docs/sub\n5000\n");
  // The temporary file is created with mode 0600, so 0644 shows that the mode was widened before
  // the archive got its name.
  EXPECT_EQ(Mode(archive), 0644u);
  const passwd* site = ::getpwnam("a_site");
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(Stat(archive).st_uid, site->pw_uid);
  EXPECT_EQ(Archives(), "./out.zip\n");
}

TEST_F(FilesZipTest, NamesArePackedOnceAndNeverTwiceForDifferentFiles) {
  Write(kDocs + "/a.txt");
  Write(kDocs + "/x/a.txt");
  Write(kDocs + "/y/a.txt");
  fs::create_directories(kDocs + "/box/inner");
  Write(kDocs + "/box/inner/deep.txt");
  // The second a.txt has the same archive name and the same path as the first, so packArchive
  // skips it instead of reporting a conflict.
  Answer got =
      Zip(Docs(), {{"item_ids", {"a.txt", "a.txt"}}, {"folder_id", ""}, {"name", "twice.zip"}});
  EXPECT_THAT(got.body, HasSubstr("\"entries\":1"));
  // The folder receiving the archive is packed without it and its temporary file.
  got = Zip(Docs(), {{"item_ids", {"box"}}, {"folder_id", "box"}, {"name", "box.zip"}});
  // The entries are box/, box/inner/ and deep.txt. The temporary file lies in box during the walk
  // and is passed over by its device and inode numbers, not by its name.
  EXPECT_THAT(got.body, HasSubstr("\"entries\":3"));
  // Names are listed in archive order, which shows each folder before its contents.
  EXPECT_EQ(Output("unzip -Z1 " + kDocs + "/box/box.zip"),
            "box/\nbox/inner/\nbox/inner/deep.txt\n");
  // Without the UTF-8 flag a reader takes the name for code page 437.
  Write(kDocs + "/caf\xc3\xa9.txt");
  got = Zip(Docs(), {{"item_ids", {"caf\xc3\xa9.txt"}}, {"folder_id", ""}, {"name", "utf8.zip"}});
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_THAT(Output(kListEntries + kDocs + "/utf8.zip"), StartsWith("caf\xc3\xa9.txt 0o100"));
  // Names are relative to each item's parent folder, so both files would become a.txt although
  // their paths differ.
  got = Zip(Docs(), {{"item_ids", {"x/a.txt", "y/a.txt"}}, {"folder_id", ""}, {"name", "out.zip"}});
  EXPECT_EQ(got.body,
            Failure("archive not created: selected items have conflicting archive names"));
  // The refused out.zip is missing, while the archives made earlier in the test remain.
  EXPECT_EQ(Archives(), "./box/box.zip\n./twice.zip\n./utf8.zip\n");
}

TEST_F(FilesZipTest, RefusalsLeaveNoArchive) {
  Write(kDocs + "/a.txt");
  Write(kDocs + "/taken.zip", "old");
  fs::create_directories(kDocs + "/linked");
  fs::create_symlink("/etc/hostname", kDocs + "/linked/host");
  fs::create_directories(kDocs + "/piped");
  ASSERT_EQ(::mkfifo((kDocs + "/piped/fifo").c_str(), 0644), 0);
  fs::create_directories(kDocs + "/many");
  // The loop makes 10,001 files, and the folder itself is an entry as well, so the limit of 10,000
  // is passed during the walk.
  for (int i = 0; i <= 10000; ++i) Write(kDocs + "/many/" + std::to_string(i), "");
  nlohmann::json too_many = nlohmann::json::array();
  // The repeated id would pack as a single entry, so only the limit on the number of selected
  // items can refuse this request.
  for (int i = 0; i <= 10000; ++i) too_many.push_back("a.txt");
  const std::string select = Failure("select items and provide a .zip archive name");
  auto pack = [](nlohmann::json ids, std::string folder, std::string name) {
    return nlohmann::json{{"item_ids", std::move(ids)}, {"folder_id", folder}, {"name", name}};
  };
  // The cases follow the order of the handler's checks. Those expecting "archive not created" fail
  // after the temporary file exists, so they also test its removal.
  const struct {
    FilesHandler h;
    nlohmann::json body;
    std::string want;  // the body, or the start of the error text
  } cases[] = {
      {Docs(), pack({"a.txt"}, "", "out.tar"), select},
      {Docs(), pack({"a.txt"}, "", " out.zip"), select},
      {Docs(), pack({"a.txt"}, "", ".zip/x.zip"), select},
      {Docs(), pack(nlohmann::json::array(), "", "out.zip"), select},
      {Docs(), pack(too_many, "", "out.zip"), select},
      {Docs(), pack({"a.txt"}, "../x", "out.zip"), Failure("invalid destination folder")},
      {Sites(), pack({"a.example/public_html/a.txt"}, "", "x.zip"),
       Failure("invalid archive destination")},
      {Docs(), pack({"a.txt"}, "missing", "out.zip"), Failure("destination folder is unavailable")},
      {Docs(), pack({""}, "", "out.zip"), Failure("archive not created: invalid archive source")},
      {Docs(), pack({"out.zip"}, "", "out.zip"),
       Failure("archive not created: invalid archive source")},
      {Docs(), pack({"a.txt", "linked"}, "", "out.zip"),
       Failure("archive not created: symlinks and unreadable paths are not allowed")},
      {Docs(), pack({"piped"}, "", "out.zip"),
       Failure("archive not created: archives support only regular files and folders")},
      {Docs(), pack({"many"}, "", "out.zip"),
       Failure("archive not created: archive exceeds 10,000 entries or 512 MiB")},
      {Docs(), pack({"a.txt"}, "", "taken.zip"),
       Failure("archive not created: link " + kDocs + "/.yol-archive-")},
  };
  for (const auto& c : cases) {
    const Answer got = Zip(c.h, c.body);
    EXPECT_EQ(got.code, 400) << c.body.dump().substr(0, 100);
    // The last three characters of the expected text are dropped so that it matches as a prefix;
    // the link error goes on with a random temporary name.
    EXPECT_THAT(got.body, StartsWith(c.want.substr(0, c.want.size() - 3)))
        << c.body.dump().substr(0, 100);
  }
  // The link step fails on an existing name instead of replacing it, so the old content must
  // survive.
  EXPECT_THAT(Zip(Docs(), pack({"a.txt"}, "", "taken.zip")).body, HasSubstr(": file exists"));
  EXPECT_EQ(Output("cat " + kDocs + "/taken.zip"), "old");
  EXPECT_EQ(Archives(), "./taken.zip\n");
  // The extension is compared without regard to case. This comes after the check of leftovers
  // because it creates an archive itself.
  EXPECT_EQ(Zip(Docs(), pack({"a.txt"}, "", "out.ZIP")).code, 200);
}

// A client that goes away stops the packing at the next entry, and the
// temporary file goes with it.
TEST_F(FilesZipTest, CancelledRequestStopsAndLeavesNothing) {
  // Sparse files: 300 MiB to pack that take no memory in the sandbox's tmpfs.
  Sh("mkdir -p " + kDocs + "/big && cd " + kDocs +
     "/big && for i in $(seq 300); do truncate -s 1M f$i; done");
  const core::Context ctx = core::Context::Background().WithCancel();
  // Ends the polling if packing finishes before the temporary name is seen; otherwise the join
  // below would never return.
  std::atomic<bool> done = false;
  std::thread client([&] {
    while (!done) {
      // Waiting for the temporary name makes the cancellation arrive once the handler is past its
      // request checks.
      if (Output("ls -a " + kDocs).find(".yol-archive-") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ctx.Cancel();
  });
  http::ResponseRecorder w;
  auto r = http::NewRequest(
      "POST", "/api/files/zip",
      nlohmann::json{{"item_ids", {"big"}}, {"folder_id", ""}, {"name", "big.zip"}}.dump());
  r.set_context(ctx);
  // Runs on this thread while the other one cancels. The 300 files give many points where the
  // context is checked, and their 300 MiB stay under the size limit.
  Docs().Zip(w, r);
  done = true;
  client.join();
  EXPECT_EQ(w.body(), Failure("archive not created: context canceled"));
  EXPECT_EQ(Archives(), "");
}

}  // namespace
}  // namespace yolvanex::handlers
