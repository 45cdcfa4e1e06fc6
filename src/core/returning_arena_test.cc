#include "core/returning_arena.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <string>
#include <thread>

// Linked with jemalloc, as the daemon is.
namespace yolvanex::core {
namespace {

unsigned ThreadArena() {
  unsigned arena = 0;
  size_t len = sizeof arena;
  EXPECT_EQ(mallctl("thread.arena", &arena, &len, nullptr, 0), 0);
  return arena;
}

bool ThreadCacheOn() {
  bool on = false;
  size_t len = sizeof on;
  EXPECT_EQ(mallctl("thread.tcache.enabled", &on, &len, nullptr, 0), 0);
  return on;
}

ssize_t DirtyDecayOf(unsigned arena) {
  ssize_t ms = -2;
  size_t len = sizeof ms;
  const std::string name = fmt::format("arena.{}.dirty_decay_ms", arena);
  EXPECT_EQ(mallctl(name.c_str(), &ms, &len, nullptr, 0), 0);
  return ms;
}

// Inside, the thread allocates uncached from the one arena that returns
// freed pages at once; nested scopes stay there; afterwards the thread is
// back on its own arena with its cache, so requests keep their speed.
TEST(ReturningArenaScope, MovesTheThreadToTheSharedArenaAndBack) {
  const unsigned own = ThreadArena();
  ASSERT_TRUE(ThreadCacheOn());
  unsigned shared = 0;
  {
    const ReturningArenaScope scope;
    shared = ThreadArena();
    EXPECT_NE(shared, own);
    EXPECT_FALSE(ThreadCacheOn());
    EXPECT_EQ(DirtyDecayOf(shared), 0);
    {
      const ReturningArenaScope nested;
      EXPECT_EQ(ThreadArena(), shared);
    }
    EXPECT_EQ(ThreadArena(), shared) << "the nested scope gave back the outer one's arena";
    EXPECT_FALSE(ThreadCacheOn());
  }
  EXPECT_EQ(ThreadArena(), own);
  EXPECT_TRUE(ThreadCacheOn());

  std::thread other([&] {
    const unsigned others_own = ThreadArena();
    {
      const ReturningArenaScope scope;
      EXPECT_EQ(ThreadArena(), shared) << "every thread's periodic work shares one arena";
    }
    EXPECT_EQ(ThreadArena(), others_own);
  });
  other.join();
}

}  // namespace
}  // namespace yolvanex::core
