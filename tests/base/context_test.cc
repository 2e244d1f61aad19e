/*
 * Checks how a Context is cancelled, by hand, by deadline or through its parent, and what it then
 * reports. The With functions each return a context paired with its cancel function; cancelling
 * runs down to descendants and leaves the parent alone, and the first error and cause stay.
 * Deadline tests mostly use a FakeClock, so time moves by Advance and the results are exact. The
 * threaded tests signal through events and atomics, and join a thread before reading the plain
 * variables it wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "base/context.h"
#include "base/select.h"
#include "testing/testing.h"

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
  // Cancelling the middle of three levels shows both directions at once: the grandchild below ends
  // too, the parent above does not.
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
  // The first cause wins. Err stays the general ErrCanceled while Cause carries `why`, and the
  // child reports the same cause although its own cancel function has not been called.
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
  // The parent has ended before this child exists, so no later event would reach it: WithCancel
  // has to look at the parent's state when it makes the child.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Canceled());
  cancel_child();
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), clock, std::chrono::seconds(5));
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + std::chrono::seconds(5));
  // 4999 ms leaves the context alive and one more makes exactly 5000, so the deadline counts as
  // reached at its very instant, not just after it.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(ctx.Canceled());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ctx.Canceled());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // A child cannot extend the parent's deadline.
  auto [child, cancel_child] = WithTimeout(ctx, clock, std::chrono::hours(1));
  // The child asked for an hour, but its parent has already expired, so it starts with the
  // parent's deadline error.
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  cancel_child();
  cancel();
}

TEST(Context, PastDeadlineIsExceededAtOnceAndCancelStopsTimer) {
  FakeClock clock;
  auto [late, c1] = WithDeadline(Context(), clock, clock.Now() - std::chrono::seconds(1));
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded()));
  auto [ctx, cancel] = WithTimeout(Context(), clock, std::chrono::seconds(1));
  // The one pending timer belongs to `ctx`. The late context ended on creation and holds none,
  // even though c1 has not been called yet.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Cancelling before the second is up gives ErrCanceled, not the deadline error, and has taken
  // the timer off the clock.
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
  // The second call must find nothing left to run, or `ran` would be 2.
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
  // The thread gets its own copy of the context. `got` is written there and read after join, which
  // makes the plain variable sound to share.
  std::thread t([&, ctx = ctx] { got = Wait(ctx, never); });
  // This may happen before or after the thread enters Wait; both orders must end with ErrCanceled.
  cancel();
  t.join();
  EXPECT_TRUE(Is(got, ErrCanceled()));
}

TEST(Context, ConcurrentCancelAndChildCreationIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context());
    // Each thread appends to its own inner vector, so no lock is needed. Keeping the pairs also
    // keeps the children alive for the checks after the join.
    std::vector<std::vector<std::pair<Context, CancelFunc>>> made(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i, root = root] {
        for (int k = 0; k < 20; ++k) made[i].push_back(WithCancel(root));
      });
    }
    cancel();
    for (auto& t : threads) t.join();
    // Created before, during or after the cancel: every child ends with its parent.
    for (const auto& per_thread : made) {
      ASSERT_EQ(per_thread.size(), 20u);
      for (const auto& [child, child_cancel] : per_thread) {
        EXPECT_TRUE(child.Canceled());
        EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
      }
    }
  }
}

TEST(Context, ParentRegistrationsAreReleasedOnCancelAndOnDrop) {
  FakeClock clock;
  auto [root, cancel_root] = WithCancel(Context());
  ScopedCancel guard(cancel_root);
  // Holds cancel functions beyond the life of their contexts: keeping such a function must not
  // keep the child registered with the root.
  std::vector<CancelFunc> kept;
  struct Case {
    const char* name;
    std::function<void()> use;
  };
  // Each case makes a registration on the root and gives it up in a different way. A case that
  // leaked one per use would show 100 pending callbacks after its loop instead of 0.
  const std::vector<Case> cases = {
      {"cancelled child", [&] { WithCancel(root).second(); }},
      {"dropped child", [&] { (void)WithCancel(root); }},
      {"dropped child, cancel function kept", [&] { kept.push_back(WithCancel(root).second); }},
      {"dropped grandchild of a dropped child",
       [&] {
         auto [child, c1] = WithCancel(root);
         (void)WithCancelCause(child);
       }},
      {"dropped child with a deadline",
       [&] { (void)WithTimeout(root, clock, std::chrono::hours(1)); }},
      {"removed callback", [&] { root.RemoveOnCancel(root.OnCancel([] {})); }},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 100; ++i) c.use();
    EXPECT_EQ(root.PendingCallbacks(), 0u) << c.name;
    // The clock is never advanced here, so the one-hour timer can vanish only because dropping the
    // context stops it.
    EXPECT_EQ(clock.PendingTimers(), 0u) << c.name;
  }
  // A child that lives on stays registered until its parent ends.
  auto [child, cancel_child] = WithCancel(root);
  EXPECT_EQ(root.PendingCallbacks(), 1u);
  cancel_root();
  EXPECT_TRUE(child.Canceled());
  EXPECT_EQ(root.PendingCallbacks(), 0u);
}

TEST(Context, DoneIsReadOnlyAndTheBackgroundIsNeverSubscribedTo) {
  // The reference has to be stripped first, since is_const is false for a reference type even when
  // what it refers to is const.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(Context().Done())>>);
  EXPECT_FALSE(Context().Cancelable());
  // The id 0 means that nothing was registered; a null callback gets the same answer further down.
  EXPECT_EQ(Context().OnCancel([] {}), 0u);
  EXPECT_EQ(Context().PendingCallbacks(), 0u);
  Signal s;
  std::thread waiter([&] { EXPECT_EQ(Select(Context(), {On(s)}), 0); });
  // Once `s` has a subscriber the thread is inside Select, so the next check sees what a waiting
  // Select does with a background context.
  ASSERT_TRUE(testing::WaitFor([&] { return s.Subscribers() == 1; }));
  EXPECT_EQ(Context().Done().Subscribers(), 0u);
  s.Notify();
  waiter.join();
}

// A callback that blocks until `open` fires; it notes that it started and that it finished.
struct HeldCallback {
  Event started, open;
  std::atomic<bool> finished{false};
  // The function holds `this`, so the HeldCallback must outlive the thread that runs it; the tests
  // join their threads before it leaves scope.
  std::function<void()> fn() {
    return [this] {
      started.Fire();
      (void)Wait(Context(), open);
      // Set as the last step, so a true value proves that the callback ran to its end.
      finished = true;
    };
  }
};

TEST(Context, RemovalAndALosingCancelWaitForCallbacksInFlight) {
  // RemoveOnCancel of a callback that the cancelling thread is running returns once it finished.
  {
    auto [ctx, cancel] = WithCancel(Context());
    HeldCallback held;
    auto id = ctx.OnCancel(held.fn());
    std::thread canceller(cancel);
    // Wait returns an empty Error when the event fires. Going on only after that makes sure the
    // removal below meets a callback that is already running.
    ASSERT_FALSE(Wait(Context(), held.started));
    std::atomic<bool> removed{false};
    bool finished_when_removed = false;
    std::thread remover([&, ctx = ctx] {
      ctx.RemoveOnCancel(id);
      // Read directly after the removal returns: it is true only if RemoveOnCancel waited for the
      // callback. `removed` is atomic because the test polls it before the join.
      finished_when_removed = held.finished;
      removed = true;
    });
    // The removal must still be waiting; give it every chance to return too early.
    EXPECT_FALSE(testing::WaitFor([&] { return removed.load(); }, std::chrono::milliseconds(50)));
    held.open.Fire();
    remover.join();
    canceller.join();
    EXPECT_TRUE(finished_when_removed);
  }
  // A second cancel returns only once the first one has cancelled the children.
  {
    auto [parent, cancel] = WithCancel(Context());
    HeldCallback held;
    parent.OnCancel(held.fn());
    auto [child, cancel_child] = WithCancel(parent);
    std::thread first(cancel);
    ASSERT_FALSE(Wait(Context(), held.started));
    std::atomic<bool> returned{false};
    bool child_cancelled = false;
    std::thread second([&, cancel = cancel] {
      cancel();
      // If the second cancel returned while the first was still held in the callback, the child
      // could be found not yet cancelled here.
      child_cancelled = child.Canceled();
      returned = true;
    });
    EXPECT_FALSE(testing::WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(50)));
    held.open.Fire();
    second.join();
    first.join();
    EXPECT_TRUE(child_cancelled);
  }
  // From inside the callback neither waits for itself.
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::uint64_t id = 0;
    int ran = 0;
    // `id` is captured by reference because OnCancel returns it only after the lambda is built; it
    // is set by the time cancel runs the callback. Waiting for itself in either call would hang
    // the test.
    id = ctx.OnCancel([&, ctx = ctx, cancel = cancel] {
      ++ran;
      cancel();
      ctx.RemoveOnCancel(id);
    });
    cancel();
    EXPECT_EQ(ran, 1);
  }
}

TEST(Context, AThrowingCallbackStopsNeitherTheOthersNorTheProcess) {
  auto [parent, cancel] = WithCancel(Context());
  int ran = 0;
  // Registered ahead of the child and the counter, so both checks below show that cancelling
  // carries on past the exception.
  parent.OnCancel([] { throw std::runtime_error("a broken callback"); });
  EXPECT_EQ(parent.OnCancel(nullptr), 0u);
  auto [child, cancel_child] = WithCancel(parent);
  parent.OnCancel([&] { ++ran; });
  EXPECT_NO_THROW(cancel());
  EXPECT_TRUE(child.Canceled());
  EXPECT_EQ(ran, 1);
  // The same on the real clock's timer thread, where an escaping exception ends the process.
  RealClock clock;
  auto [ctx, cancel_ctx] = WithTimeout(Context(), clock, std::chrono::milliseconds(1));
  ctx.OnCancel([] { throw std::runtime_error("a broken callback"); });
  auto [grandchild, cancel_grandchild] = WithCancel(ctx);
  // The grandchild ends only if the timer thread got past the throwing callback and passed the
  // cancellation on.
  EXPECT_FALSE(Wait(Context(), grandchild.Done()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrDeadlineExceeded()));
  auto later = clock.NewTimer(std::chrono::milliseconds(1));
  EXPECT_FALSE(Wait(Context(), later->Done()));  // the timer thread lives on
  cancel_ctx();
}

}  // namespace
}  // namespace tobrinel
