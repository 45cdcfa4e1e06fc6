// Creating folders, renaming, moving and deleting in the file manager on a
// sandboxed host: a real runtime account and access lists, and a recording
// systemctl standing in for the web server's restart.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "handlers/files/sandbox_fixture.h"
#include "log/global.h"
#include "log/test_log.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace files_fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kSystemctl[] = "/usr/bin/systemctl";

// Splices the data in verbatim and ends with the newline the handlers send. The bodies are
// compared as text, so the JSON passed in has to match the answer's key order and have no blanks
// between tokens.
std::string Success(const std::string& data) {
  return "{\"success\":true,\"data\":" + data + "}\n";
}

class FilesFoldersTest : public WebsiteFilesTest {
 protected:
  // One request and its exact answer. The root is part of the case because the same id means
  // different things below a document root, a site home and the sites root.
  struct Case {
    FilesHandler h;
    nlohmann::json body;
    int code;
    std::string want;  // the whole body
  };
  // Runs the cases in order over the same file tree, so a case may build on what an earlier one
  // left behind. A mismatch is recorded without stopping the loop, and the root and request are
  // printed to tell the cases apart.
  static void CheckAll(Operation op, std::span<const Case> cases) {
    for (const Case& c : cases) {
      const Answer got = Call(c.h, op, c.body.dump());
      EXPECT_EQ(got.code, c.code) << c.h.RootDir << " " << c.body.dump();
      EXPECT_EQ(got.body, c.want) << c.h.RootDir << " " << c.body.dump();
    }
  }

  void SetUp() override {
    WebsiteFilesTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the code
    // below would still run on a host where the sandbox was not set up.
    if (IsSkipped()) return;
    log::SetGlobal(log::testing::CapturingLogger(logs_));
  }
  void TearDown() override {
    // The hooks are globals of the process. One left set would fire inside the next test's rename
    // or move.
    files_testing::beforeItemRenamed = nullptr;
    files_testing::beforeMovedPermissions = nullptr;
  }

  static Answer Mkdir(FilesHandler h, const nlohmann::json& body) {
    return Call(std::move(h), &FilesHandler::CreateFolder, body.dump());
  }
  static Answer Rename(FilesHandler h, const nlohmann::json& body) {
    return Call(std::move(h), &FilesHandler::Rename, body.dump());
  }
  static Answer Move(FilesHandler h, const nlohmann::json& body) {
    return Call(std::move(h), &FilesHandler::Move, body.dump());
  }
  static Answer Delete(FilesHandler h, const nlohmann::json& body) {
    return Call(std::move(h), &FilesHandler::Delete, body.dump());
  }

  // The public state a repair gives: 0644 and the web server's read entry.
  static void MakePublic(const std::string& path) {
    // The mode is set first because chmod on a file that already has an access list changes the
    // mask instead of the group entry. On a plain file this order gives group::r-- and then a mask
    // of r--, so the mode still reads 0644. The path must not contain a single quote.
    Sh("chmod 0644 '" + path + "' && setfacl -m u:www-data:r '" + path + "'");
  }

  // The owner in the form Owner() reports: account name, then numeric group. If the account does
  // not exist, -1 is converted to the unsigned group type and the text becomes
  // "a_site:4294967295", so the comparison fails instead of the test crashing on a null pointer.
  static std::string SiteOwner() {
    const passwd* pw = ::getpwnam("a_site");
    return "a_site:" + std::to_string(pw != nullptr ? pw->pw_gid : -1);
  }

  // Created anew with the fixture object, which the test framework builds per test, so the record
  // counts below start from zero.
  std::shared_ptr<log::testing::RecordStore> logs_ = std::make_shared<log::testing::RecordStore>();
};

// The success cases show how the id is joined: the parent "new" and the name "deeper" give
// "new/deeper", while a folder in the root gets its bare name and an empty parentId.
TEST_F(FilesFoldersTest, CreateFolderChecksAndAnswers) {
  fs::create_directories(kDocs + "/taken");
  // The order matters for the first two cases, as "deeper" needs the "new" made before it. A name
  // with blanks around it is refused, not trimmed, and the number 5 is refused as a malformed
  // request, not turned into text. The 403 cases use names that are structural below their root:
  // public_html and logs in a site home, a site directory in the sites root.
  const Case cases[] = {
      {Docs(),
       {{"folder_id", ""}, {"name", "new"}},
       200,
       Success(R"({"id":"new","name":"new","parentId":"","type":"folder"})")},
      {Docs(),
       {{"folder_id", "new"}, {"name", "deeper"}},
       200,
       Success(R"({"id":"new/deeper","name":"deeper","parentId":"new","type":"folder"})")},
      {Docs(), {{"folder_id", ""}, {"name", ".."}}, 400, Failure("invalid folder name")},
      {Docs(), {{"folder_id", ""}, {"name", " .. "}}, 400, Failure("invalid folder name")},
      {Docs(), {{"folder_id", ""}, {"name", " x"}}, 400, Failure("invalid folder name")},
      {Docs(), {{"folder_id", ""}, {"name", "a/b"}}, 400, Failure("invalid folder name")},
      {Docs(), {{"folder_id", ""}, {"name", 5}}, 400, Failure("invalid request")},
      {Docs(), {{"folder_id", "../x"}, {"name", "y"}}, 400, Failure("invalid folder_id")},
      {Docs(), {{"folder_id", "missing"}, {"name", "y"}}, 500, Failure("mkdir failed")},
      {Docs(), {{"folder_id", ""}, {"name", "taken"}}, 409, Failure("already exists")},
      {Home(),
       {{"folder_id", ""}, {"name", "public_html"}},
       403,
       Failure("managed website directory is protected")},
      {Home(),
       {{"folder_id", ""}, {"name", "logs"}},
       403,
       Failure("managed website directory is protected")},
      {Sites(),
       {{"folder_id", ""}, {"name", "b.example"}},
       403,
       Failure("managed website directory is protected")},
  };
  CheckAll(&FilesHandler::CreateFolder, cases);
  EXPECT_TRUE(fs::is_directory(kDocs + "/new/deeper"));
  EXPECT_FALSE(fs::exists(kSites + std::string("/b.example")));
  // One record for the whole table: the missing parent is the case that gets as far as a failing
  // mkdir. Refused names and the taken one leave no record under this message.
  const auto logged = logs_->Named("fm mkdir");
  // Has to be an ASSERT, since the next line indexes the vector and an empty one would be read out
  // of bounds. The same holds for the later size checks that precede an index.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs.at("path"), kDocs + "/missing/y");
}

TEST_F(FilesFoldersTest, NewFoldersBelongToTheWebsite) {
  // A default list on private would hand the new folder an access list.
  Sh("setfacl -d -m u:www-data:rx " + kPrivate);
  // The new folder inherits the default list set above, so finding it without lists afterwards
  // shows that the handler took them off, not that there were none.
  ASSERT_EQ(Mkdir(Home(), {{"folder_id", "private"}, {"name", "notes"}}).code, 200);
  ASSERT_EQ(Mkdir(Home(), {{"folder_id", "public_html"}, {"name", "img"}}).code, 200);
  EXPECT_EQ(Mode(kPrivate + "/notes"), 0750u);
  EXPECT_FALSE(HasLists(kPrivate + "/notes"));
  EXPECT_EQ(Owner(kPrivate + "/notes"), SiteOwner());
  EXPECT_EQ(Owner(kDocs + "/img"), SiteOwner());
}

// Covers the normalising of the item id, the refusals for either name, and what the renamed file
// keeps. The same structural folder is answered differently by role: as the item it is a 400 for
// item_id, as the new name a 403.
TEST_F(FilesFoldersTest, RenameChecksAndKeepsOwnerAndMode) {
  Write(kDocs + "/a/b.txt", "b");
  Write(kDocs + "/a.txt");
  fs::create_directories(kSite + "/old");
  Sh("chown nobody " + kDocs + "/a/b.txt && chmod 0604 " + kDocs + "/a/b.txt");
  // In the first case the blank and the backslash are normalised, so " a\b.txt" names a/b.txt and
  // becomes a/c.txt, while old_id returns the id as it was sent. Renaming a.txt to itself counts
  // as a taken destination, and so does the name of the folder "a".
  const Case cases[] = {
      {Docs(),
       {{"item_id", " a\\b.txt"}, {"new_name", "c.txt"}},
       200,
       Success(R"({"new_id":"a/c.txt","old_id":" a\\b.txt"})")},
      {Docs(), {{"item_id", "a.txt"}, {"new_name", "a.txt"}}, 409, Failure("destination exists")},
      {Docs(), {{"item_id", "a.txt"}, {"new_name", "a"}}, 409, Failure("destination exists")},
      {Docs(), {{"item_id", "a.txt"}, {"new_name", " b.txt"}}, 400, Failure("invalid new_name")},
      {Docs(), {{"item_id", "a.txt"}, {"new_name", ".."}}, 400, Failure("invalid new_name")},
      {Docs(), {{"item_id", ""}, {"new_name", "x"}}, 400, Failure("invalid item_id")},
      {Docs(), {{"item_id", "../a.txt"}, {"new_name", "x"}}, 400, Failure("invalid item_id")},
      {Home(), {{"item_id", "public_html"}, {"new_name", "x"}}, 400, Failure("invalid item_id")},
      {Home(),
       {{"item_id", "old"}, {"new_name", "private"}},
       403,
       Failure("managed website directory is protected")},
      {Docs(), {{"item_id", "gone.txt"}, {"new_name", "x"}}, 500, Failure("rename failed")},
  };
  CheckAll(&FilesHandler::Rename, cases);
  // 0604 is neither the 0644 of public files nor the 0640 of private ones, so a rename that
  // re-applied a scheme would show here.
  EXPECT_EQ(Mode(kDocs + "/a/c.txt"), 0604u);
  EXPECT_EQ(Owner(kDocs + "/a/c.txt").substr(0, 7), "nobody:");
  EXPECT_TRUE(fs::is_directory(kSite + "/old"));
  ASSERT_EQ(logs_->Named("fm rename").size(), 1u);
  // The record belongs to gone.txt, the case that passes the checks and then fails in the rename
  // itself.
  EXPECT_EQ(logs_->Named("fm rename")[0].attrs.at("dst"), kDocs + "/x");
}

// A file saved under the destination's name after the check but before the
// rename is kept, by a rename as by a move.
TEST_F(FilesFoldersTest, NameTakenDuringTheOperationIsKept) {
  Write(kDocs + "/a.txt", "mine");
  Write(kDocs + "/b.txt", "mine too");
  fs::create_directories(kDocs + "/dir");
  // Plays another writer that takes the name in the gap between the check and the rename. It
  // writes to whatever destination it is handed, so one hook serves both calls below.
  files_testing::beforeItemRenamed = [](const std::string& destination) {
    Write(destination, "saved meanwhile");
  };
  EXPECT_EQ(Rename(Docs(), {{"item_id", "a.txt"}, {"new_name", "new.txt"}}).body,
            Failure("destination exists"));
  // A rename answers a taken name with an error, but a move treats it as an item passed over: the
  // request succeeds with a count of zero.
  EXPECT_EQ(Move(Docs(), {{"item_ids", {"b.txt"}}, {"target_folder_id", "dir"}}).body,
            Success(R"({"moved_count":0,"moved_ids":[],"webserver_restarted":false})"));
  EXPECT_EQ(Output("cat " + kDocs + "/new.txt " + kDocs + "/dir/b.txt"),
            "saved meanwhilesaved meanwhile");
  // Both sources must still be there, or losing the race would cost the user the file.
  EXPECT_EQ(Output("cat " + kDocs + "/a.txt " + kDocs + "/b.txt"), "minemine too");
}

// Moves in both directions through a site home. Leaving the public part takes away the web
// server's access and restarts it to drop cached copies; entering the public part grants access
// and needs no restart.
TEST_F(FilesFoldersTest, MovingAcrossTheBoundaryInASiteHome) {
  for (const std::string name : {"one.html", "two.html"}) {
    Write(kDocs + "/" + name);
    MakePublic(kDocs + "/" + name);
  }
  Write(kPrivate + "/draft.html");
  Sh("chmod 0640 " + kPrivate + "/draft.html");
  Sh("chown a_site " + kPrivate + "/draft.html");
  // Read before the move for the comparison at the end, as a move changes mode and lists but
  // leaves the owner alone.
  const std::string draft_owner = Owner(kPrivate + "/draft.html");

  // The second id has a leading blank, which is ignored. The answer lists the new ids, in the
  // order of the request.
  Answer got = Move(Home(), {{"item_ids", {"public_html/one.html", " public_html/two.html"}},
                             {"target_folder_id", "private"}});
  EXPECT_EQ(got.body, Success(R"({"moved_count":2,"moved_ids":["private/one.html",)"
                              R"("private/two.html"],"webserver_restarted":true})"));
  for (const std::string name : {"one.html", "two.html"}) {
    EXPECT_EQ(Mode(kPrivate + "/" + name), 0640u);
    EXPECT_FALSE(HasLists(kPrivate + "/" + name));
  }
  // Two files left the public part, yet there is one restart for the request, not one per file.
  EXPECT_THAT(sandbox::CallLines(kSystemctl), ElementsAre("restart lsws"));

  // Clears the restart recorded above, which would otherwise make the final check for no calls
  // fail.
  sandbox::Reset();
  got = Move(Home(), {{"item_ids", {"private/draft.html"}}, {"target_folder_id", "public_html"}});
  EXPECT_EQ(got.body, Success(R"({"moved_count":1,"moved_ids":["public_html/draft.html"],)"
                              R"("webserver_restarted":false})"));
  EXPECT_EQ(Mode(kDocs + "/draft.html"), 0644u);
  EXPECT_THAT(Acl(kDocs + "/draft.html"), HasSubstr("user:www-data:r--"));
  EXPECT_EQ(Owner(kDocs + "/draft.html"), draft_owner);
  EXPECT_THAT(sandbox::CallLines(kSystemctl), IsEmpty());
}

// Separates two outcomes: an item that cannot be moved is passed over with a successful answer and
// a count of zero, while an empty list or a bad target refuses the whole request.
TEST_F(FilesFoldersTest, MovesThatAreNotDone) {
  // A folder holding a link is not moved out of the public part at all.
  fs::create_directories(kDocs + "/linked");
  Write(kDocs + "/linked/page.html");
  MakePublic(kDocs + "/linked/page.html");
  fs::create_symlink("/etc", kDocs + "/linked/etc");
  fs::create_directories(kDocs + "/tree/child");
  Write(kDocs + "/tree/file.txt");
  const std::string none = R"({"moved_count":0,"moved_ids":[],"webserver_restarted":false})";
  // The cases share one tree, which works because none of them is expected to change it. Moving
  // file.txt into the folder it is already in finds its own name taken.
  const struct {
    nlohmann::json body;
    std::string want;
  } cases[] = {
      {{{"item_ids", {"public_html/linked"}}, {"target_folder_id", "private"}}, Success(none)},
      {{{"item_ids", {"public_html/tree"}}, {"target_folder_id", "public_html/tree/child"}},
       Success(none)},
      {{{"item_ids", {"public_html/tree/file.txt"}}, {"target_folder_id", "public_html/tree"}},
       Success(none)},
      {{{"item_ids", {"", "  ", "public_html", "logs/x", "../x", "missing"}},
        {"target_folder_id", "private"}},
       Success(none)},
      {{{"item_ids", nlohmann::json::array()}, {"target_folder_id", "private"}},
       Failure("invalid request")},
      {{{"item_ids", {"public_html/tree"}}, {"target_folder_id", "nowhere"}},
       Failure("target_folder_id must be a directory")},
      {{{"item_ids", {"public_html/tree"}}, {"target_folder_id", "public_html/tree/file.txt"}},
       Failure("target_folder_id must be a directory")},
      {{{"item_ids", {"public_html/tree"}}, {"target_folder_id", "../x"}},
       Failure("invalid target_folder_id")},
  };
  for (const auto& c : cases) EXPECT_EQ(Move(Home(), c.body).body, c.want) << c.body.dump();
  EXPECT_TRUE(fs::is_symlink(kDocs + "/linked/etc"));
  // The full list is compared, so a move that had started to apply private permissions before it
  // met the link would be noticed.
  EXPECT_EQ(Acl(kDocs + "/linked/page.html"),
            "user::rw-\nuser:www-data:r--\ngroup::r--\nmask::r--\nother::r--\n\n");
  EXPECT_TRUE(fs::is_regular_file(kDocs + "/tree/file.txt"));
  // The folder into its own child, and the missing item.
  const auto logged = logs_->Named("fm move");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].attrs.at("src"), kDocs + "/tree");
  EXPECT_THAT(sandbox::CallLines(kSystemctl), IsEmpty());
}

// A failed restart does not undo the move. The answer is a 500 that says the files were moved, and
// the file stays in its new place.
TEST_F(FilesFoldersTest, FailedRestartIsReportedAndTheMoveStays) {
  Write(kDocs + "/page.html");
  sandbox::Answer(kSystemctl, {.err = "boom", .exit_code = 1});
  const Answer got =
      Move(Home(), {{"item_ids", {"public_html/page.html"}}, {"target_folder_id", "private"}});
  EXPECT_EQ(got.code, 500);
  EXPECT_EQ(got.body,
            Failure("Files moved, but the web server cache could not be cleared. Public URLs may "
                    "temporarily serve cached copies."));
  EXPECT_TRUE(fs::exists(kPrivate + "/page.html"));
  const auto logged = logs_->Named("fm private move cache invalidation");
  ASSERT_EQ(logged.size(), 1u);
  // The command's error output goes to the log, while the answer gives the user a general message.
  EXPECT_EQ(logged[0].attrs.at("output"), "boom");
}

// A failure after the rename has to undo both the place and the permissions of the item.
TEST_F(FilesFoldersTest, FailedPermissionsMoveTheItemBack) {
  fs::create_directories(kDocs + "/set");
  Write(kDocs + "/set/page.html");
  MakePublic(kDocs + "/set/page.html");
  files_testing::beforeMovedPermissions = [](const std::string& destination) -> core::Status {
    // The walk got halfway: the moved file already has private modes.
    Sh("setfacl -b '" + destination + "/page.html' && chmod 0600 '" + destination + "/page.html'");
    // The failure comes after the folder has arrived at its destination, so the handler has to
    // move it back.
    return core::Fail("injected");
  };
  const Answer got =
      Move(Home(), {{"item_ids", {"public_html/set"}}, {"target_folder_id", "private"}});
  EXPECT_EQ(got.body, Success(R"({"moved_count":0,"moved_ids":[],"webserver_restarted":false})"));
  EXPECT_FALSE(fs::exists(kPrivate + "/set"));
  // Moving the folder back would not be enough by itself: the hook left the file at 0600 without a
  // list, so 0644 and the web server's entry must have been put back too.
  EXPECT_EQ(Mode(kDocs + "/set/page.html"), 0644u);
  EXPECT_THAT(Acl(kDocs + "/set/page.html"), HasSubstr("user:www-data:r--"));
  EXPECT_EQ(logs_->Named("fm move permissions").size(), 1u);
  EXPECT_THAT(sandbox::CallLines(kSystemctl), IsEmpty());
}

// The first move crosses from public to private and the second into another website. Through the
// sites root neither touches mode, lists or owner, and neither restarts the web server.
TEST_F(FilesFoldersTest, AdministratorMovesChangeNoModes) {
  AddSite("b.example", "b_site", std::string(kSites) + "/b.example");
  fs::create_directories(std::string(kSites) + "/b.example/private");
  Write(kDocs + "/one.html");
  Write(kDocs + "/two.html");
  Sh("chmod 0604 " + kDocs + "/one.html " + kDocs + "/two.html");
  const Answer got = Move(Sites(), {{"item_ids", {"a.example/public_html/one.html"}},
                                    {"target_folder_id", "a.example/private"}});
  EXPECT_EQ(got.body, Success(R"({"moved_count":1,"moved_ids":["a.example/private/one.html"],)"
                              R"("webserver_restarted":false})"));
  ASSERT_EQ(Move(Sites(), {{"item_ids", {"a.example/public_html/two.html"}},
                           {"target_folder_id", "b.example/private"}})
                .code,
            200);
  for (const std::string& path :
       {kPrivate + "/one.html", std::string(kSites) + "/b.example/private/two.html"}) {
    EXPECT_EQ(Mode(path), 0604u) << path;
    EXPECT_FALSE(HasLists(path)) << path;
    // Five characters cover "root:". The file now in b.example is not handed to b_site.
    EXPECT_EQ(Owner(path).substr(0, 5), "root:") << path;
  }
  EXPECT_THAT(sandbox::CallLines(kSystemctl), IsEmpty());
}

TEST_F(FilesFoldersTest, DeleteRemovesTreesAndPassesOverTheStructure) {
  const std::string outside = "/srv/yolvanex/outside";
  Write(outside + "/keep.txt");
  fs::create_directories(kPrivate + "/tree/sub");
  Write(kPrivate + "/tree/sub/a.txt");
  // A link inside the doomed tree to a folder outside the website. Deleting has to remove the link
  // itself; following it would take keep.txt along.
  fs::create_directory_symlink(outside, kPrivate + "/tree/sub/out");
  fs::create_directories(kSite + "/logs");
  Answer got = Delete(
      Home(), {{"item_ids",
                {"private/tree", "missing.txt", "", "logs", "public_html", "private", "../x"}}});
  // Of the seven ids two count: the tree, as one however much it held, and missing.txt, which is
  // already gone. The blank id, the three structural folders and the path outside the root are
  // passed over without failing the request.
  EXPECT_EQ(got.body, Success(R"({"removed":2})"));
  EXPECT_FALSE(fs::exists(kPrivate + "/tree"));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::is_directory(kSite + "/logs"));
  EXPECT_TRUE(fs::is_directory(kDocs));

  // Below the sites root a site directory and its private folder are both structural, so the
  // request succeeds and removes nothing.
  EXPECT_EQ(Delete(Sites(), {{"item_ids", {"a.example", "a.example/private"}}}).body,
            Success(R"({"removed":0})"));
  EXPECT_TRUE(fs::is_directory(kPrivate));
  EXPECT_EQ(Delete(Sites(), {{"item_ids", nlohmann::json::array()}}).body,
            Failure("invalid request"));
}

}  // namespace
}  // namespace yolvanex::handlers
