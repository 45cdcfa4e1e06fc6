/*
 * Pins down the item rules of the file manager by comparing exact results. Table-driven cases
 * cover names, extensions, MIME types and path classification, and literal JSON strings fix the
 * keys and order of a listing record. One test then holds the two record encoders against each
 * other, so a change to either of them has to be made in both. The last test builds handlers over
 * four kinds of root, since the same path is classified differently depending on where the handler
 * starts. The tests only compute on strings and hand-filled stat values, so no file has to exist.
 */
#include "handlers/files/items.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "handlers/files/handlers.h"

namespace yolvanex::handlers {
namespace {

TEST(FilesItems, ExtensionsAndTypes) {
  struct Case {
    std::string name;
    std::string extension;
    std::string mime;
  };
  // Each extension goes on into the MIME lookup, so one row checks both steps: "backup.TAR" gives
  // ".tar", which gives "application/gzip". ".htaccess" is all extension because its last dot is
  // its first character, and "README" has none, so both end at the fallback type.
  const std::vector<Case> cases = {
      {"backup.TAR", ".tar", "application/gzip"},
      {"name.", ".", "application/octet-stream"},
      {".htaccess", ".htaccess", "application/octet-stream"},
      {"README", "", "application/octet-stream"},
      {"photo.JPEG", ".jpeg", "image/jpeg"},
      {"app.min.js", ".js", "application/javascript; charset=utf-8"},
      {"dump.sql", ".sql", "text/sql; charset=utf-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileExtension(c.name), c.extension) << c.name;
    EXPECT_EQ(mimeGuess(fileExtension(c.name)), c.mime) << c.name;
  }
  // The types are passed with their charset parameter, as mimeGuess returns them. "image/svg+xml"
  // counts as text although it is an image type, while "image/png" below does not.
  for (const char* text :
       {"text/plain; charset=utf-8", "application/javascript; charset=utf-8",
        "application/json; charset=utf-8", "text/x-php; charset=utf-8", "text/sql; charset=utf-8",
        "image/svg+xml", "text/yaml; charset=utf-8"}) {
    EXPECT_TRUE(looksLikeTextMime(text)) << text;
  }
  for (const char* binary : {"application/gzip", "image/png", "application/octet-stream"}) {
    EXPECT_FALSE(looksLikeTextMime(binary)) << binary;
  }
}

TEST(FilesItems, TheNameRule) {
  // Only "." and ".." are refused among names made of dots, so "..." passes. " a " passes too,
  // although a listing leaves it out for its blanks.
  for (const char* good : {"a", " a ", "a.b", "...", "ünïcode"})
    EXPECT_TRUE(safeName(good)) << good;
  // The last name needs its explicit length of 3: built from the literal alone, the string would
  // end at the NUL and be just "a", a good name.
  const std::vector<std::string> bad = {"",     "  ",  ".",    "..",
                                        " .. ", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& name : bad) {
    EXPECT_FALSE(safeName(name)) << name;
  }
}

TEST(FilesItems, RecordsKeepTheirKeysInOrder) {
  // An empty file still reports "sizeBytes":0, so a zero size is not treated as missing. The
  // 120000000 nanoseconds come out as ".12", with trailing zeros dropped, and the extension loses
  // its dot.
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  file.st_uid = 1001;
  file.st_gid = 1002;
  file.st_size = 0;
  file.st_mtim = {.tv_sec = 1765000000, .tv_nsec = 120000000};
  EXPECT_EQ(core::EncodeJSON(fileItemJSON("d/backup.TAR", "backup.TAR", "d", file, false)).value(),
            R"({"id":"d/backup.TAR","name":"backup.TAR","type":"file","parentId":"d",)"
            R"("sizeBytes":0,"extension":"tar","mimeType":"application/gzip",)"
            R"("updatedAt":"2025-12-06T05:46:40.12Z","owner":{"id":"1001","name":"1001:1002"},)"
            R"("permissions":"644 -rw-r--r--",)"
            R"("meta":{"gid":1002,"mode":"644","symbolic":"-rw-r--r--","uid":1001}})");

  // No parent is given, so "parentId" is absent, as are the file-only keys. The set-group-ID bit
  // shows as "g" after the "d" in the symbolic form but not in the octal "775", which carries the
  // permission bits alone.
  struct stat folder {};
  folder.st_mode = S_IFDIR | S_ISGID | 0775;
  EXPECT_EQ(core::EncodeJSON(fileItemJSON("site", "site", std::nullopt, folder, true)).value(),
            R"({"id":"site","name":"site","type":"folder","updatedAt":"1970-01-01T00:00:00Z",)"
            R"("readOnly":true,"owner":{"id":"0","name":"0:0"},"permissions":"775 dgrwxrwxr-x",)"
            R"("meta":{"gid":0,"mode":"775","symbolic":"dgrwxrwxr-x","uid":0}})");
}

TEST(FilesItems, RecordsEncodedDirectlyMatchTheirValues) {
  // The members with defaults come last, so a row can stop after the mode and get size 0, the
  // epoch as its time and owner 0.
  struct Case {
    const char* what;
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
    mode_t mode;
    bool read_only = false;
    off_t size = 0;
    timespec mtime{};
    uid_t uid = 0;
    gid_t gid = 0;
  };
  // The rows aim at places where two encoders could drift apart: escaping of markup, control
  // characters and line separators, bytes that are not UTF-8, a bare-dot extension that becomes
  // empty, and numbers at the ends of their ranges. The time 253402300799 is the last second of
  // the year 9999, and -86400 is one day before the epoch.
  const std::vector<Case> cases = {
      {"plain file", "d/a.php", "a.php", "d", S_IFREG | 0644, false, 17, {1765000000, 5}, 33, 33},
      {"folder at the root", "site", "site", std::nullopt, S_IFDIR | S_ISGID | 0775, true},
      {"html, quotes and controls in names", "d/<a&\"b>\t\x01.X<Y", "<a&\"b>\t\x01.X<Y", "d/",
       S_IFREG | 0600},
      {"line separators and other scripts", "\u2028\u2029ü.ÄÖ", "\u2028\u2029ü.ÄÖ", std::nullopt,
       S_IFREG | 0644},
      {"invalid UTF-8", "x\xff\xc3.\xfe", "x\xff\xc3.\xfe", "p\xff", S_IFREG | 0644},
      {"name ending in a dot", "n.", "n.", std::nullopt, S_IFREG | 0644},
      {"no extension", "README", "README", std::nullopt, S_IFREG | 0644},
      {"every special bit", "s", "s", std::nullopt, S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 07777},
      {"largest ids and size",
       "big.iso",
       "big.iso",
       std::nullopt,
       S_IFREG | 0400,
       false,
       std::numeric_limits<off_t>::max(),
       {253402300799, 999999999},
       std::numeric_limits<uid_t>::max(),
       std::numeric_limits<gid_t>::max()},
      {"before the epoch", "old", "old", std::nullopt, S_IFREG | 0644, false, 0, {-86400, 0}},
      {"named pipe", "fifo", "fifo", "d", S_IFIFO | 0644},
      {"socket", "sock", "sock", "d", S_IFSOCK | 0755},
      {"character device", "tty", "tty", "d", S_IFCHR | 0620},
      {"block device", "sda", "sda", "d", S_IFBLK | 0660},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_size = c.size;
    st.st_mtim = c.mtime;
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    // Starting from a non-empty string shows that the record is appended and that what the caller
    // already wrote stays, which the listing relies on when it collects records in one buffer.
    std::string direct = "prefix";
    AppendFileItemJSON(direct, c.id, c.name, c.parent_id, st, c.read_only);
    EXPECT_EQ(
        direct,
        "prefix" +
            core::EncodeJSON(fileItemJSON(c.id, c.name, c.parent_id, st, c.read_only)).value())
        << c.what;
  }
}

TEST(FilesItems, StructuralAndPublicPathsByKindOfRoot) {
  // The roots are the folder of all sites, one site's home, a site's public folder, and a home
  // outside the sites folder.
  const std::string s = "/srv/yolvanex/sites";
  const std::string site = s + "/a.example";
  const FilesHandler sites{.RootDir = s};
  const FilesHandler home{.RootDir = site, .SiteHome = true};
  const FilesHandler docs{.RootDir = site + "/public_html"};
  const FilesHandler other_home{.RootDir = "/home/u", .SiteHome = true};
  struct Case {
    const FilesHandler* h;
    std::string path;
    bool fixed;
    bool is_public;
  };
  // Under the sites root, "public_html" counts only directly inside a site, so
  // "private/public_html" is neither fixed nor public. With the public folder itself as root,
  // nothing listed is fixed and even a subfolder named "private" is public. "public_htmlx" shows
  // that whole path elements are compared, not prefixes.
  const std::vector<Case> cases = {
      {&sites, s, true, true},
      {&sites, site, true, false},
      {&sites, site + "/public_html", true, true},
      {&sites, site + "/private", true, false},
      {&sites, site + "/public_html/x", false, true},
      {&sites, site + "/other", false, false},
      {&sites, site + "/private/public_html", false, false},
      {&home, site, true, false},
      {&home, site + "/public_html", true, true},
      {&home, site + "/private", true, false},
      {&home, site + "/public_html/private", false, true},
      {&docs, site + "/public_html", false, true},
      {&docs, site + "/public_html/private", false, true},
      {&other_home, "/home/u/public_html/x", false, true},
      {&other_home, "/home/u/public_html", true, true},
      {&other_home, "/home/u/private", true, false},
      {&other_home, "/home/u/public_htmlx", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.h->fixedSiteDirectory(c.path), c.fixed) << c.h->RootDir << " " << c.path;
    EXPECT_EQ(c.h->publicPath(c.path), c.is_public) << c.h->RootDir << " " << c.path;
  }
  // A trailing slash does not reach the id, and the root itself has the empty id, which the
  // listing uses to leave out the parent.
  EXPECT_EQ(sites.fileIDFromPath(site + "/public_html/"), "a.example/public_html");
  EXPECT_EQ(sites.fileIDFromPath(s + "/"), "");
}

}  // namespace
}  // namespace yolvanex::handlers
