#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/select.h"

namespace tobrinel {
namespace {

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Canceled());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Canceled());
  EXPECT_TRUE(grandchild.Canceled());
  EXPECT_FALSE(parent.Canceled());
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, CauseIsKeptAndInherited) {
  const Error why("session ended");
  auto [parent, cancel] = WithCancelCause(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel(why);
  cancel(Error("second cause is ignored"));
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(parent.Cause(), why));
  EXPECT_TRUE(Is(child.Cause(), why));
  cancel_child();
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Canceled());
  cancel_child();
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), clock, std::chrono::seconds(5));
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + std::chrono::seconds(5));
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(ctx.Canceled());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ctx.Canceled());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // A child cannot extend the parent's deadline.
  auto [child, cancel_child] = WithTimeout(ctx, clock, std::chrono::hours(1));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  cancel_child();
  cancel();
}

TEST(Context, PastDeadlineIsExceededAtOnceAndCancelStopsTimer) {
  FakeClock clock;
  auto [late, c1] = WithDeadline(Context(), clock, clock.Now() - std::chrono::seconds(1));
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded()));
  auto [ctx, cancel] = WithTimeout(Context(), clock, std::chrono::seconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  c1();
}

TEST(Context, OnCancelRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context());
  int ran = 0, removed = 0;
  ctx.OnCancel([&] { ++ran; });
  auto id = ctx.OnCancel([&] { ++removed; });
  ctx.RemoveOnCancel(id);
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  ctx.OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, CancelWakesBlockedWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  Event never;
  Error got;
  std::thread t([&, ctx = ctx] { got = Wait(ctx, never); });
  cancel();
  t.join();
  EXPECT_TRUE(Is(got, ErrCanceled()));
}

TEST(Context, ConcurrentCancelAndChildCreationIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context());
    std::atomic<int> cancelled{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, root = root] {
        for (int k = 0; k < 20; ++k) {
          auto [c, cc] = WithCancel(root);
          if (c.Canceled()) cancelled++;
          cc();
        }
      });
    }
    cancel();
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace tobrinel
