#pragma once

// A sandboxed host with one managed website for the file manager's tests:
// a.example's site directory with public_html and private, its runtime
// account a_site made by the real useradd, its `domains` row in a real Web
// store, and readers of modes, owners and access lists (the real getfacl).

#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db/manager.h"
#include "db/test_support.h"
#include "handlers/files/handlers.h"
#include "http/recorder.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers::files_fixture {

inline constexpr char kSites[] = "/srv/yolvanex/sites";
inline const std::string kSite = std::string(kSites) + "/a.example";
inline const std::string kDocs = kSite + "/public_html";
inline const std::string kPrivate = kSite + "/private";

// The output of a shell command line, which must succeed.
inline std::string Output(const std::string& line) {
  const sandbox::ShellResult result = sandbox::Shell(line);
  EXPECT_EQ(result.status, 0) << line << ": " << result.out;
  return result.out;
}
inline void Sh(const std::string& line) { Output(line); }

inline std::string Acl(const std::string& path) {
  return Output("getfacl --omit-header --absolute-names -- '" + path + "'");
}

inline struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}
inline mode_t Mode(const std::string& path) { return Stat(path).st_mode & 07777; }

// "user:gid" of the entry.
inline std::string Owner(const std::string& path) {
  const struct stat st = Stat(path);
  const passwd* pw = ::getpwuid(st.st_uid);
  return std::string(pw != nullptr ? pw->pw_name : "?") + ":" + std::to_string(st.st_gid);
}

// Whether the entry carries either access-list attribute.
inline bool HasLists(const std::string& path) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::lgetxattr(path.c_str(), name, nullptr, 0) >= 0 || errno != ENODATA) return true;
  }
  return false;
}

inline void Write(const std::string& path, const std::string& data = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string Failure(std::string_view text) {
  return "{\"success\":false,\"error\":\"" + std::string(text) + "\"}\n";
}

struct Answer {
  int code;
  std::string body;
};

class WebsiteFilesTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(dir_.path(), stores_));
    std::filesystem::create_directories(kDocs);
    std::filesystem::create_directories(kPrivate);
    AddSite("a.example", "a_site", kSite);
  }

  // A website's row and its runtime account, whose home is `home`.
  void AddSite(const std::string& domain, const std::string& user, const std::string& home) {
    Sh("useradd -M -d '" + home + "' -s /usr/sbin/nologin " + user);
    auto added = stores_->Web().Exec(
        "INSERT INTO domains (domain, document_root, runtime_username, user_id) VALUES (?, ?, ?, "
        "1)",
        domain, std::string(kSites) + "/" + domain + "/public_html", user);
    ASSERT_TRUE(added) << added.error().message();
  }

  FilesHandler Sites() { return {.RootDir = kSites, .WebDB = &stores_->Web()}; }
  FilesHandler Home() { return {.RootDir = kSite, .WebDB = &stores_->Web(), .SiteHome = true}; }
  FilesHandler Docs() { return {.RootDir = kDocs, .WebDB = &stores_->Web()}; }

  // One call of the handler's operation with the request's body.
  using Operation = void (FilesHandler::*)(http::ResponseWriter&, http::Request&);
  static Answer Call(FilesHandler h, Operation op, const std::string& body,
                     const std::string& target = "/api/files/x") {
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", target, body);
    (h.*op)(w, r);
    return {w.code(), w.body()};
  }

  db::testing::TempDir dir_;
  std::optional<db::Manager> stores_;
};

}  // namespace yolvanex::handlers::files_fixture
