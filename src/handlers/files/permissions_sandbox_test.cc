// Ownership, modes and the web server's access lists of website files on a
// sandboxed host: the runtime account made by the real useradd, the
// `domains` row in a real Web store, and the lists read back with the real
// getfacl.

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "handlers/files/ownership.h"
#include "handlers/files/sandbox_fixture.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace files_fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Outside every website, on the same file system as the sites (a hard link
// can reach it).
const std::string kOutside = "/srv/yolvanex/outside.txt";

// The whole list a repaired public file must show. With a mask present, the group digit of the
// mode is the mask, so rw-, r--, r-- reads as 0644.
const std::string kPublicFileACL =
    "user::rw-\nuser:www-data:r--\ngroup::r--\nmask::r--\nother::r--\n\n";
// The same for a folder: rwx, mask r-x and nothing for others read as 0750. The default entries
// are what new items inside inherit, so the web server keeps its access to later uploads.
const std::string kPublicFolderACL =
    "user::rwx\nuser:www-data:r-x\ngroup::r-x\nmask::r-x\nother::---\n"
    "default:user::rwx\ndefault:user:www-data:r-x\ndefault:group::r-x\ndefault:mask::r-x\n"
    "default:other::---\n\n";

// Adds to the website fixture a file outside every site with mode 0600. Tests that try to reach it
// through links compare its owner, mode and lists afterwards.
class FilesPermissionsTest : public WebsiteFilesTest {
 protected:
  void SetUp() override {
    WebsiteFilesTest::SetUp();
    // A skip in the base class ends only its own SetUp, so this one has to return by itself.
    if (IsSkipped()) return;
    Write(kOutside, "secret");
    ::chmod(kOutside.c_str(), 0600);
  }

  // The body is passed on as text, which lets a case hold something that is no JSON at all.
  static Answer Post(FilesHandler h, const std::string& body) {
    return Call(h, &FilesHandler::Permissions, body, "/api/files/permissions");
  }
};

// Spoils modes and lists in both halves of a site, repairs them in one request and compares the
// complete result, so that leftovers show as well as missing entries.
TEST_F(FilesPermissionsTest, RepairGivesEveryEntryTheTargetState) {
  fs::create_directories(kDocs + "/css");
  Write(kDocs + "/index.html");
  Write(kDocs + "/css/site.css");
  // Earlier changes by hand: an extra named entry and a wide group class,
  // which `setfacl -b` would have turned into group bits.
  Sh("chmod 0775 " + kDocs + "/css/site.css");
  Sh("setfacl -m u:nobody:rwx " + kDocs + "/css/site.css");
  // The d: entry belongs to the folder's default list, so the repair has to clear two lists here,
  // not one.
  Sh("setfacl -m u:nobody:rwx,d:u:nobody:rwx " + kDocs + "/css");
  fs::create_directories(kPrivate + "/notes");
  Write(kPrivate + "/notes/a.txt");
  // Gives the web server access to private items, which the repair must take away again.
  Sh("setfacl -m u:www-data:r,d:u:www-data:r " + kPrivate + "/notes");
  Sh("setfacl -m u:www-data:rw " + kPrivate + "/notes/a.txt");

  const Answer got = Post(
      Sites(),
      R"({"item_ids":["a.example/public_html","a.example/private"],"repair":true,"recursive":true})");
  ASSERT_EQ(got.code, 200) << got.body;
  // The count is 2 for the two selected folders, although the entries below them are repaired too.
  EXPECT_EQ(got.body, "{\"success\":true,\"data\":{\"changed\":2}}\n");

  const passwd* site = ::getpwnam("a_site");
  ASSERT_NE(site, nullptr);
  // The group is compared by number, taken from the account that was really created.
  const std::string owner = fmt::format("a_site:{}", site->pw_gid);
  for (const std::string& folder : {kDocs, kDocs + "/css"}) {
    EXPECT_EQ(Mode(folder), 0750u) << folder;
    EXPECT_EQ(Owner(folder), owner) << folder;
    // An exact comparison also proves that the entry for nobody is gone from both lists.
    EXPECT_EQ(Acl(folder), kPublicFolderACL) << folder;
  }
  for (const std::string& file : {kDocs + "/index.html", kDocs + "/css/site.css"}) {
    EXPECT_EQ(Mode(file), 0644u) << file;
    EXPECT_EQ(Owner(file), owner) << file;
    EXPECT_EQ(Acl(file), kPublicFileACL) << file;
  }
  // Private items end without any list: folders at 0750 and files at 0640, so the web server has
  // no named entry left.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {kPrivate, 0750}, {kPrivate + "/notes", 0750}, {kPrivate + "/notes/a.txt", 0640}}) {
    EXPECT_EQ(Mode(path), mode) << path;
    EXPECT_EQ(Owner(path), owner) << path;
    EXPECT_FALSE(HasLists(path)) << path;
  }
}

// Runs a table of refused requests against known modes, confirms that the file aimed at kept its
// mode, and then sends requests that must pass.
TEST_F(FilesPermissionsTest, RequestsAreCheckedBeforeAnythingChanges) {
  Write(kDocs + "/page.html");
  Write(kPrivate + "/a.txt");
  ::chmod((kDocs + "/page.html").c_str(), 0644);
  ::chmod((kPrivate + "/a.txt").c_str(), 0640);
  std::string many = "[";
  // Builds 1001 ids, "x0" to "x1000", one more than the limit. None has to exist, because the
  // count is tested before any id is resolved.
  for (int i = 0; i < 1001; ++i) many += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
  many += "]";
  const std::string select = Failure("select files or folders");
  const std::string digits =
      Failure("permissions must be three octal digits, for example 644 or 750");
  const std::string invalid = Failure("invalid permission target");
  struct Case {
    // Each case brings its own handler, as the same file has a different id under the sites root,
    // a site home and a document root.
    FilesHandler h;
    std::string body;
    int code;
    std::string want;  // the whole body for refusals
  };
  // The cases follow the handler's order of checks: body and count, mode text, target, structure,
  // privacy, existence. A site directory is refused with repair as well, while public_html is
  // refused for a plain mode alone.
  const std::vector<Case> cases = {
      {Sites(), "", 400, select},
      {Sites(), "not json", 400, select},
      {Sites(), R"({"item_ids":[],"mode":"644"})", 400, select},
      {Sites(), R"({"item_ids":)" + many + R"(,"mode":"644"})", 400, select},
      {Sites(), R"({"item_ids":"a.example","mode":"644"})", 400, select},
      {Docs(), R"({"item_ids":["page.html"],"mode":"0644"})", 400, digits},
      {Docs(), R"({"item_ids":["page.html"],"mode":"64"})", 400, digits},
      {Docs(), R"({"item_ids":["page.html"],"mode":"888"})", 400, digits},
      {Docs(), R"({"item_ids":["page.html"],"mode":"1777"})", 400, digits},
      {Docs(), R"({"item_ids":["page.html"]})", 400, digits},
      {Sites(), R"({"item_ids":[""],"mode":"644"})", 400, invalid},
      {Sites(), R"({"item_ids":["a.example"],"mode":"750"})", 400, invalid},
      {Sites(), R"({"item_ids":["a.example"],"repair":true})", 400, invalid},
      {Sites(), R"({"item_ids":["../x"],"mode":"644"})", 400, invalid},
      {Sites(), R"({"item_ids":["a.example/logs/x"],"mode":"644"})", 400, invalid},
      {Home(), R"({"item_ids":["public_html"],"mode":"755"})", 403,
       Failure("use repair for structural website folders")},
      {Home(), R"({"item_ids":["private/a.txt"],"mode":"644"})", 400,
       Failure("private files cannot grant access to others")},
      {Docs(), R"({"item_ids":["nope.html"],"mode":"644"})", 400,
       Failure("permission target is unavailable")},
      // A later target's refusal leaves the earlier one as it was.
      {Docs(), R"({"item_ids":["page.html","nope.html"],"mode":"600"})", 400,
       Failure("permission target is unavailable")},
  };
  for (const Case& c : cases) {
    const Answer got = Post(c.h, c.body);
    EXPECT_EQ(got.code, c.code) << c.h.RootDir << " " << c.body.substr(0, 80);
    EXPECT_EQ(got.body, c.want) << c.h.RootDir << " " << c.body.substr(0, 80);
  }
  // The last case asked for 600 on this file before naming a missing one; 0644 shows that no
  // change ran ahead of the checks.
  EXPECT_EQ(Mode(kDocs + "/page.html"), 0644u);

  // What passes: a private file closed further, any mode in a document
  // root, and a repair whatever its mode text.
  const std::vector<std::pair<std::string, mode_t>> passing = {
      {R"({"item_ids":["private/a.txt"],"mode":"600"})", 0600},
      {R"({"item_ids":["private/a.txt"],"mode":"640"})", 0640},
      {R"({"item_ids":["public_html/page.html"],"mode":"604"})", 0604},
  };
  // The requests run in order on the same files, so the private file goes to 0600 and then to
  // 0640, and the modes checked below are the final ones.
  for (const auto& [body, mode] : passing) {
    const Answer got = Post(Home(), body);
    EXPECT_EQ(got.code, 200) << body << got.body;
  }
  EXPECT_EQ(Mode(kPrivate + "/a.txt"), 0640u);
  EXPECT_EQ(Mode(kDocs + "/page.html"), 0604u);
  // The empty mode text would be refused without repair. The file goes from 0604 back to 0644, so
  // the result comes from the repair scheme and not from the request.
  const Answer repaired = Post(Docs(), R"({"item_ids":["page.html"],"mode":"","repair":true})");
  EXPECT_EQ(repaired.code, 200) << repaired.body;
  EXPECT_EQ(Mode(kDocs + "/page.html"), 0644u);
}

// Setting a mode must not descend into a folder, and whether access lists survive depends on where
// the file lies.
TEST_F(FilesPermissionsTest, AModeChangesOnlyTheTargetAndKeepsOnlyPublicLists) {
  fs::create_directories(kDocs + "/img");
  Write(kDocs + "/img/a.png");
  Write(kPrivate + "/b.txt");
  ::chmod((kDocs + "/img/a.png").c_str(), 0644);
  // Both files get the same entry, so a different outcome can come only from their place.
  Sh("setfacl -m u:www-data:r " + kDocs + "/img/a.png " + kPrivate + "/b.txt");

  // Sends recursive along with a mode: the folder changes to 0700 and the image inside keeps 0644.
  Answer got = Post(Home(), R"({"item_ids":["public_html/img"],"mode":"700","recursive":true})");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(Mode(kDocs + "/img"), 0700u);
  EXPECT_EQ(Mode(kDocs + "/img/a.png"), 0644u);

  got = Post(Home(), R"({"item_ids":["public_html/img/a.png","private/b.txt"],"mode":"600"})");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.body, "{\"success\":true,\"data\":{\"changed\":2}}\n");
  // Mode 600 empties the mask, so the entry grants nothing for now but is still listed and would
  // work again once the mask is widened.
  EXPECT_THAT(Acl(kDocs + "/img/a.png"), HasSubstr("user:www-data:r--"));
  EXPECT_FALSE(HasLists(kPrivate + "/b.txt"));
  EXPECT_EQ(Mode(kPrivate + "/b.txt"), 0600u);
}

// Covers the two ways a tree can lead to a foreign file: a symbolic link inside a selected folder
// and a hard link selected directly.
TEST_F(FilesPermissionsTest, ARepairStopsAtWhatItMustNotChange) {
  fs::create_directories(kDocs + "/dir");
  fs::create_symlink("/etc/passwd", kDocs + "/dir/link");
  ::chmod((kDocs + "/dir").c_str(), 0777);
  // The link is checked even where a walk that is not recursive changes
  // nothing; the folder itself was repaired first.
  Answer got = Post(Docs(), R"({"item_ids":["dir"],"repair":true})");
  // The folder passes the target checks, so the link is met only during the change and the answer
  // is 500, not 400. The selection does not count as completed even though the folder's own mode
  // has already moved from 0777 to 0750.
  EXPECT_EQ(got.code, 500);
  EXPECT_EQ(got.body, Failure("0 selection(s) completed; permission change failed: symlinks and "
                              "unreadable paths are not allowed"));
  EXPECT_EQ(Mode(kDocs + "/dir"), 0750u);
  EXPECT_THAT(Owner(kDocs + "/dir"), StartsWith("a_site:"));

  // A second name of a file outside the website: repairing it would hand
  // that file to the website.
  ASSERT_EQ(::link(kOutside.c_str(), (kDocs + "/shadow.html").c_str()), 0);
  // A hard link looks like a regular file to lstat, so the link test cannot catch it and a
  // separate check has to.
  got = Post(Docs(), R"({"item_ids":["shadow.html"],"repair":true})");
  EXPECT_EQ(got.body, Failure("0 selection(s) completed; permission change failed: only regular "
                              "files and folders are supported"));
  // Setting a mode runs through its own code rather than the repair's, so it needs the same proof.
  got = Post(Docs(), R"({"item_ids":["shadow.html"],"mode":"644"})");
  EXPECT_EQ(got.body, Failure("0 selection(s) completed; permission change failed: only regular "
                              "files and folders are supported"));
  // Both names lead to one inode, so a change made through shadow.html would be visible here.
  EXPECT_EQ(Owner(kOutside), "root:0");
  EXPECT_EQ(Mode(kOutside), 0600u);
  EXPECT_FALSE(HasLists(kOutside));
}

// Two names of one file of the website's own, as `ln` inside the site makes
// them: a repair and a move treat it as any other file.
TEST_F(FilesPermissionsTest, AHardLinkOfTheWebsitesOwnFileIsActedOnLikeAnyOther) {
  fs::create_directories(kDocs + "/hl");
  Write(kDocs + "/hl/one.txt");
  // Makes the file the site's own before it gets its second name; the counterpart owned by root is
  // refused in the test above.
  Sh("chown a_site " + kDocs + "/hl/one.txt && chmod 0600 " + kDocs + "/hl/one.txt");
  ASSERT_EQ(::link((kDocs + "/hl/one.txt").c_str(), (kDocs + "/hl/two.txt").c_str()), 0);

  Answer got = Post(Docs(), R"({"item_ids":["hl"],"repair":true,"recursive":true})");
  EXPECT_EQ(got.code, 200) << got.body;
  // The walk meets the same inode twice, so the second visit must accept what the first one left
  // behind.
  for (const char* name : {"/hl/one.txt", "/hl/two.txt"}) {
    EXPECT_EQ(Mode(kDocs + name), 0644u) << name;
    EXPECT_THAT(Owner(kDocs + name), StartsWith("a_site:")) << name;
    EXPECT_EQ(Acl(kDocs + name), kPublicFileACL) << name;
  }
  got = Post(Docs(), R"({"item_ids":["hl/two.txt"],"mode":"640"})");
  EXPECT_EQ(got.code, 200) << got.body;
  // The mode was set through two.txt and is read through one.txt.
  EXPECT_EQ(Mode(kDocs + "/hl/one.txt"), 0640u);

  // Moved into the private folder, it takes the private scheme there.
  fs::rename(kDocs + "/hl", kPrivate + "/hl");
  // A rename carries modes and lists along, so the web server's entries from public_html are still
  // present until this call removes them.
  ASSERT_TRUE(Sites().applyMovedPermissions(kPrivate + "/hl"));
  EXPECT_EQ(Mode(kPrivate + "/hl/two.txt"), 0640u);
  EXPECT_FALSE(HasLists(kPrivate + "/hl/one.txt"));

  // A second name of a file that is not the website's stops a move too.
  ASSERT_EQ(::link(kOutside.c_str(), (kPrivate + "/hl/shadow.txt").c_str()), 0);
  // The tree was accepted a moment ago; the new link alone turns the result into a failure, and
  // the outside file must stay as it was.
  auto st = Sites().applyMovedPermissions(kPrivate + "/hl");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "only regular files and folders are supported");
  EXPECT_EQ(Owner(kOutside), "root:0");
  EXPECT_EQ(Mode(kOutside), 0600u);
}

// Replaces a file by a link between its check and its change. A change made through the path would
// then land on the outside file.
TEST_F(FilesPermissionsTest, AFileSwappedForALinkAfterItsCheckLeavesTheLinkTargetAlone) {
  Write(kDocs + "/victim.html");
  // Kept in the site, where a rename can reach public_html without crossing file systems, but
  // outside the folder being repaired, so the walk does not meet it early.
  const std::string swap = kSite + "/swap";
  fs::create_symlink(kOutside, swap);
  // The hook acts on this one path only, and the rename puts the link in place of the file in a
  // single step.
  files_testing::afterEntryChecked = [&](const std::string& path) {
    if (path == kDocs + "/victim.html") fs::rename(swap, path);
  };
  const Answer got = Post(Home(), R"({"item_ids":["public_html"],"repair":true,"recursive":true})");
  // The hook is global and refers to local variables, so it is cleared before anything can end the
  // test.
  files_testing::afterEntryChecked = nullptr;
  // The request still succeeds, and the link now found at the path shows that the swap really took
  // place.
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_TRUE(fs::is_symlink(kDocs + "/victim.html"));
  EXPECT_EQ(Owner(kOutside), "root:0");
  EXPECT_EQ(Mode(kOutside), 0600u);
  EXPECT_FALSE(HasLists(kOutside));
}

// A repair needs to know which account owns the site. Each of three sites fails a different part
// of that lookup, and the message tells which.
TEST_F(FilesPermissionsTest, OwnershipNeedsTheWebsitesOwnRuntimeAccount) {
  // b.example has no row; c.example's account lives elsewhere; the third
  // is no managed site directory name.
  AddSite("c.example", "c_site", "/home/c_site");
  for (const char* site : {"b.example", "c.example", "Not_A_Site"}) {
    // The files have to exist, or the requests would be refused as unavailable before ownership is
    // looked up.
    Write(std::string(kSites) + "/" + site + "/public_html/x.html");
  }
  const std::string failed = "0 selection(s) completed; permission change failed: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b.example/public_html/x.html", "sql: no rows in result set"},
      {"c.example/public_html/x.html", "unexpected runtime identity"},
      {"Not_A_Site/public_html/x.html", "invalid managed site root"},
  };
  for (const auto& [id, want] : cases) {
    const Answer got = Post(Sites(), R"({"item_ids":[")" + id + R"("],"repair":true})");
    EXPECT_EQ(got.body, Failure(failed + want)) << id;
  }

  // Outside the sites root only the group changes, to the web server's.
  const std::string elsewhere = "/var/lib/yolvanex/files";
  Write(elsewhere + "/y.html");
  // This root lies outside the sites, so no site account applies; the owner stays root and the
  // group becomes that of www-data.
  const FilesHandler other{.RootDir = elsewhere, .WebDB = &stores_->Web()};
  ASSERT_TRUE(other.setFileOwnership(elsewhere + "/y.html"));
  EXPECT_EQ(Owner(elsewhere + "/y.html"), fmt::format("root:{}", ::getpwnam("www-data")->pw_gid));
}

// Closing private items must work even where access lists cannot be stored, while opening public
// ones to the web server cannot and has to fail.
TEST_F(FilesPermissionsTest, WithoutExtendedAttributesPrivateItemsAreStillClosed) {
  // ramfs does not support the extended attributes that hold access lists. The mount also hides
  // the site's existing tree, so the files are written after it.
  ASSERT_EQ(::mount("none", kSite.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
  Write(kPrivate + "/a.txt");
  Write(kDocs + "/b.html");
  ::chmod((kPrivate + "/a.txt").c_str(), 0666);

  // With no lists to remove, the repair goes on to the modes and brings 0666 down to 0640.
  Answer got = Post(Home(), R"({"item_ids":["private"],"repair":true,"recursive":true})");
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(Mode(kPrivate + "/a.txt"), 0640u);
  // Setting a mode on a private file clears its lists first, so that path must cope with this file
  // system too.
  got = Post(Home(), R"({"item_ids":["private/a.txt"],"mode":"600"})");
  EXPECT_EQ(got.code, 200) << got.body;

  // A public folder needs the web server's entry, so the missing support is reported as an error
  // here.
  got = Post(Home(), R"({"item_ids":["public_html"],"repair":true,"recursive":true})");
  EXPECT_EQ(got.code, 500);
  EXPECT_THAT(got.body, HasSubstr("permission change failed: web server ACL: setfacl " + kDocs +
                                  ": operation not supported"));
}

// Moves are imitated by building trees in place and applying the scheme of the folder they are in:
// public_html gains the web server's entries, private loses its lists.
TEST_F(FilesPermissionsTest, AMovedTreeTakesTheSchemeOfItsNewPlace) {
  fs::create_directories(kDocs + "/moved/sub");
  Write(kDocs + "/moved/sub/a.html");
  // A repair would drop this entry, but a move keeps it. Together with r-- for www-data and the
  // group, its rw- makes the mask rw-.
  Sh("setfacl -m u:nobody:rw " + kDocs + "/moved/sub/a.html");
  fs::create_directories(kPrivate + "/moved");
  Write(kPrivate + "/moved/b.txt");
  Sh("setfacl -m u:www-data:r,d:u:www-data:r " + kPrivate + "/moved");

  ASSERT_TRUE(Sites().applyMovedPermissions(kDocs + "/moved"));
  EXPECT_EQ(Mode(kDocs + "/moved/sub"), 0750u);
  EXPECT_THAT(Acl(kDocs + "/moved/sub"), HasSubstr("default:user:www-data:r-x"));
  // The entry is added beside what the list held.
  EXPECT_EQ(Acl(kDocs + "/moved/sub/a.html"),
            "user::rw-\nuser:www-data:r--\nuser:nobody:rw-\ngroup::r--\nmask::rw-\nother::r--\n\n");

  ASSERT_TRUE(Sites().applyMovedPermissions(kPrivate + "/moved"));
  EXPECT_EQ(Mode(kPrivate + "/moved"), 0750u);
  EXPECT_EQ(Mode(kPrivate + "/moved/b.txt"), 0640u);
  // In the private folder both the access and the default entry must go.
  EXPECT_FALSE(HasLists(kPrivate + "/moved"));

  fs::create_symlink("/etc", kPrivate + "/moved/etc");
  // The same tree passed just before, so the added link is what stops it; the message differs from
  // the one a repair gives.
  auto st = Sites().applyMovedPermissions(kPrivate + "/moved");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "symlink in moved directory");
}

// Feeds malformed lines to the group lookup to show that they are passed over rather than ending
// the search.
TEST_F(FilesPermissionsTest, TheWritableGroupIsReadFromTheGroupFile) {
  // The temporary stream closes at the end of the statement, so the lines are on disk before the
  // lookup. The first "odd" line has no numeric id, so the second one supplies 77; "short" lacks
  // the fourth field and does not count, although it has a number.
  std::ofstream(fs::path("/etc/group"), std::ios::app)
      << "odd:x:notanumber:\nodd:x:77:\nshort:x:5\n";
  auto odd = lookupGroupByName("odd");
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(*odd, 77u);
  auto short_line = lookupGroupByName("short");
  ASSERT_FALSE(short_line);
  EXPECT_EQ(short_line.error().message(), "group short not found");
  EXPECT_EQ(defaultWritableGID(), ::getpwnam("www-data")->pw_gid);
}

}  // namespace
}  // namespace yolvanex::handlers
