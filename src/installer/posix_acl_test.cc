#include "installer/posix_acl.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fd.h"
#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class PosixACLTest : public sandbox::SandboxTest {};

// Whether an entry is in place is whether the real setfacl would change the
// lists: each case's answer is checked against getfacl before and after it.
TEST_F(PosixACLTest, AnEntryIsInPlaceExactlyWhenSetfaclWouldChangeNothing) {
  struct Case {
    const char* name;
    const char* prepare;  // setfacl arguments before the path, or empty
    ACLList list;
    mode_t perms;
    const char* setfacl;  // what the entry's setfacl -m would be
    bool in_place;
  };
  const Case cases[] = {
      {"no list", "", ACLList::kAccess, 07, "u:nobody:rwx", false},
      {"the entry as asked", "-m u:nobody:rwx", ACLList::kAccess, 07, "u:nobody:rwx", true},
      {"other permissions", "-m u:nobody:r-x", ACLList::kAccess, 07, "u:nobody:rwx", false},
      {"a mask narrower than the class", "-m u:nobody:rwx -n -m m::r-x", ACLList::kAccess, 07,
       "u:nobody:rwx", false},
      {"search only", "-m u:nobody:--x", ACLList::kAccess, 01, "u:nobody:--x", true},
      {"both lists", "-m u:nobody:rwx,d:u:nobody:rwx", ACLList::kDefault, 07, "d:u:nobody:rwx",
       true},
      {"no default list yet", "-m u:nobody:rwx", ACLList::kDefault, 07, "d:u:nobody:rwx", false},
      {"another user's default", "-m d:u:root:rwx", ACLList::kDefault, 07, "d:u:nobody:rwx", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "/srv/acl/" + std::to_string(++n);
    fs::create_directories(dir);
    if (*c.prepare) {
      ASSERT_EQ(sandbox::Shell(std::string("setfacl ") + c.prepare + " " + dir).status, 0);
    }

    core::Fd entry(::open(dir.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(entry.open());
    EXPECT_EQ(HoldsUserACLEntry(entry, c.list, kNobody, c.perms), c.in_place);

    const std::string before = sandbox::Shell("getfacl -cp " + dir).out;
    ASSERT_EQ(sandbox::Shell(std::string("setfacl -m ") + c.setfacl + " " + dir).status, 0);
    EXPECT_EQ(sandbox::Shell("getfacl -cp " + dir).out == before, c.in_place);
  }
}

}  // namespace
}  // namespace yolvanex::installer
