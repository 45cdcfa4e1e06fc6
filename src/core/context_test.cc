/*
 * Checks which way an end travels between contexts, which error it leaves behind and how often
 * hooks run, with real clocks and threads.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace yolvanex::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  // Its own deadline is an hour away, so the "context canceled" text below can only have come down
  // from child.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().error().message(), "context canceled");
  EXPECT_TRUE(grandchild.Err().error().Is(ErrorKind::kCanceled));
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineFiresAndIsInherited) {
  Context ctx = Context::Background().WithTimeout(20ms);
  Context child = ctx.WithTimeout(1h);
  // Of 20 ms and 1 h the child keeps the parent's time point itself, so the two compare equal.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  ASSERT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err().error().message(), "context deadline exceeded");
  // The child may reach the shared deadline a moment before its parent.
  ASSERT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().error().Is(ErrorKind::kDeadlineExceeded));

  // A deadline already past ends the context inside WithDeadline, so no wait is needed.
  Context past = Context::Background().WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, AfterDoneRunsOnceAndCanBeRemoved) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> runs = 0, removed_runs = 0;
  ctx.AfterDone([&] { ++runs; });
  uint64_t id = ctx.AfterDone([&] { ++removed_runs; });
  ctx.RemoveAfterDone(id);
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  // A second Cancel finds the context done and must not run the hook again.
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  ctx.AfterDone([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace yolvanex::core
