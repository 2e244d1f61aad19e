/*
 * Checks timers, sleeps and tickers on a FakeClock, whose time moves only through Advance, and on
 * the RealClock. Tests with a sleeping thread keep one order: start the thread, wait until its
 * timer is registered, advance, join. Advancing too early would move the time before the timer
 * exists and leave the thread asleep. A timer's Done() also fires when its clock is destroyed, so
 * a waiter is not left hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/select.h"
#include "testing/testing.h"

namespace tobrinel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClock, TimersFireInDueOrderWithNowAtTheirDueTime) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  // The timers are added as 3, 1, 2 seconds, so the expected result depends on due time and not on
  // insertion order.
  clock.AfterFunc(seconds(3), [&] { fired.push_back({3, clock.Now() - start}); });
  clock.AfterFunc(seconds(1), [&] { fired.push_back({1, clock.Now() - start}); });
  auto stopped = clock.AfterFunc(seconds(2), [&] { fired.push_back({2, clock.Now() - start}); });
  EXPECT_TRUE(stopped->Stop());
  // Stop reports whether this call prevented the callback, so a second call gives false.
  EXPECT_FALSE(stopped->Stop());
  clock.Advance(seconds(10));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(seconds(1))));
  EXPECT_EQ(fired[1], std::make_pair(3, Duration(seconds(3))));
  EXPECT_EQ(clock.Now() - start, Duration(seconds(10)));
}

TEST(FakeClock, TimerSetFromACallbackFiresInTheSameAdvance) {
  FakeClock clock;
  int n = 0;
  // The function captures itself by reference and must outlive the Advance. It runs at 1, 2, 3, 4
  // and 5 seconds, the last exactly at the end of the step, which therefore counts as due.
  std::function<void()> again = [&] {
    if (++n < 5) clock.AfterFunc(seconds(1), again);
  };
  clock.AfterFunc(seconds(1), again);
  clock.Advance(seconds(5));
  EXPECT_EQ(n, 5);
}

TEST(FakeClock, SleepWakesOnlyWhenAdvancedAndCancelEndsIt) {
  FakeClock clock;
  // Success is an empty error, so starting with a set one proves that Sleep really returned and
  // assigned its result.
  Error slept = Error("unset");
  std::thread t([&] { slept = Sleep(Context(), clock, std::chrono::minutes(5)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::minutes(1));
  t.join();
  EXPECT_FALSE(slept);

  auto [ctx, cancel] = WithCancel(Context());
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread t2([&, ctx = ctx] { slept = Sleep(ctx, clock, std::chrono::hours(1)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t2.join();
  EXPECT_TRUE(Is(slept, ErrCanceled()));
  // A cancelled sleep must also remove its timer.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, ATimerDueAtOnceWaitsForTheNextAdvanceLikeOnTheRealClock) {
  FakeClock clock;
  std::vector<std::int64_t> fired;
  for (Duration d : {Duration(0), Duration(-seconds(5)), Duration(1)}) {
    clock.AfterFunc(d, [&, d] { fired.push_back(d.count()); });
  }
  EXPECT_TRUE(fired.empty());  // never inside AfterFunc, on the caller's thread
  EXPECT_EQ(clock.PendingTimers(), 3u);
  clock.Advance(Duration(0));
  // Durations count nanoseconds. The timer set 5 seconds in the past runs before the one set at 0,
  // and the 1 ns timer is still waiting.
  EXPECT_EQ(fired, (std::vector<std::int64_t>{-5000000000, 0}));
  clock.Advance(Duration(1));
  EXPECT_EQ(fired.size(), 3u);
}

TEST(FakeClock, ATimerAddedWhileAnotherThreadAdvancesIsNeverLeftBehind) {
  // A timer is due after the time it was added at; once Advance returns, nothing that is due by
  // then may still be pending, whichever thread added it and when.
  for (int round = 0; round < 5; ++round) {
    FakeClock clock;
    std::atomic<int> fired{0}, added{0};
    std::atomic<bool> stop{false};
    // Bounded: where the advancing thread gets little CPU (under Wine) an unbounded adder would
    // fill the memory with timers.
    std::thread adder([&] {
      while (!stop && added.load() < 50000) {
        clock.AfterFunc(Duration(1), [&] { ++fired; });
        ++added;
      }
    });
    // Otherwise all the steps below could be over before the other thread adds its first timer.
    ASSERT_TRUE(testing::WaitFor([&] { return added.load() > 0; }));
    for (int i = 0; i < 2000; ++i) clock.Advance(milliseconds(1));
    stop = true;
    adder.join();
    int before = fired.load();
    // A timer added after the last step is due 1 ns later and may stay pending; only one that was
    // already overdue would run now and raise the count.
    clock.Advance(Duration(0));
    EXPECT_EQ(fired.load(), before) << "timers were overdue after Advance returned";
  }
}

TEST(FakeClock, WaitForTimerWaitsForOneSleepWhateverElseIsPending) {
  FakeClock clock;
  Ticker ticker(clock, seconds(15));
  auto [ctx, cancel] = WithTimeout(Context(), clock, std::chrono::hours(1));
  ScopedCancel guard(cancel);
  EXPECT_TRUE(clock.WaitForTimers(1));  // counts the ticker and the deadline: no use here
  Error slept = Error("unset");
  std::thread t([&, ctx = ctx] { slept = Sleep(ctx, clock, std::chrono::minutes(5)); });
  // Waits for the timer of exactly this length, which only the sleeping thread sets.
  ASSERT_TRUE(clock.WaitForTimer(std::chrono::minutes(5)));
  clock.Advance(std::chrono::minutes(5));
  t.join();
  EXPECT_FALSE(slept);
}

TEST(FakeClock, DestroyingTheClockSettlesItsTimers) {
  auto clock = std::make_unique<FakeClock>();
  int ran = 0;
  auto t = clock->AfterFunc(seconds(1), [&] { ++ran; });
  clock.reset();
  // Done fires although the callback never ran, and the handle stays usable after its clock is
  // gone.
  EXPECT_TRUE(t->Done().Fired());
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(ran, 0);
}

TEST(Ticker, TicksEveryPeriodAndCoalesces) {
  FakeClock clock;
  Ticker ticker(clock, seconds(15));
  clock.Advance(seconds(14));
  EXPECT_FALSE(ticker.C().TryTake());
  clock.Advance(seconds(1));
  EXPECT_TRUE(ticker.C().TryTake());
  // Ticks fall due at 30, 45, 60 and 75 seconds, but the channel holds only one.
  clock.Advance(seconds(60));  // four ticks, one pending
  EXPECT_TRUE(ticker.C().TryTake());
  EXPECT_FALSE(ticker.C().TryTake());
  ticker.Stop();
  clock.Advance(seconds(60));
  EXPECT_FALSE(ticker.C().TryTake());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Ticker, ResetRacingATickKeepsOneChainOfTimers) {
  FakeClock clock;
  Ticker ticker(clock, milliseconds(1));
  std::atomic<bool> done{false};
  std::atomic<int> moved{0};
  std::thread mover([&] {
    while (!done) {
      clock.Advance(milliseconds(1));
      ++moved;
    }
  });
  ASSERT_TRUE(testing::WaitFor([&] { return moved.load() > 0; }));
  // Each Reset may meet a tick that is just setting its next timer. If both timers survived, the
  // ticker would run twice as often and the count below would exceed 1.
  for (int i = 0; i < 100000; ++i) ticker.Reset(milliseconds(1));
  done = true;
  mover.join();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  ticker.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RealClock, TimersOutliveTheirClockAndAreSettledByItsEnd) {
  auto clock = std::make_unique<RealClock>();
  std::atomic<int> ran{0};
  auto pending = clock->AfterFunc(std::chrono::hours(1), [&] { ++ran; });
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> woke{false};
  std::thread waiter([&, ctx = ctx] {
    (void)Wait(ctx, pending->Done());
    woke = true;
  });
  // One subscriber means the thread is already waiting, so the clock is destroyed under a real
  // waiter.
  ASSERT_TRUE(testing::WaitFor([&] { return pending->Done().Subscribers() == 1; }));
  clock.reset();
  EXPECT_TRUE(testing::WaitFor([&] { return woke.load(); }, seconds(5)));
  cancel();  // in case it did not wake
  waiter.join();
  EXPECT_FALSE(pending->Stop());
  EXPECT_EQ(ran.load(), 0);
}

TEST(RealClock, MayBeDestroyedFromItsOwnTimer) {
  auto* clock = new RealClock();
  auto pending = clock->NewTimer(std::chrono::hours(1));
  Event destroyed;
  // The callback deletes the clock that is running it, so the destructor must not wait for this
  // callback to finish, or it would never return.
  clock->AfterFunc(Duration(0), [&] {
    delete clock;
    destroyed.Fire();
  });
  EXPECT_FALSE(Wait(Context(), destroyed));
  EXPECT_TRUE(pending->Done().Fired());
}

TEST(RealClock, TimersFireAndStop) {
  RealClock clock;
  std::atomic<int> fired{0};
  auto t = clock.AfterFunc(milliseconds(1), [&] { fired++; });
  // Adding 100 makes a wrong run of this timer visible in the final count.
  auto never = clock.AfterFunc(std::chrono::hours(1), [&] { fired += 100; });
  // fired is read soon after this, so Done may fire only once the callback has run.
  EXPECT_FALSE(Wait(Context(), t->Done()));
  EXPECT_TRUE(never->Stop());
  EXPECT_EQ(fired.load(), 1);
  auto [ctx, cancel] = WithTimeout(Context(), clock, milliseconds(2));
  // Waits under a fresh Context, so the expired deadline counts as the awaited event and not as an
  // error of the wait; the reason is then read from ctx.Err().
  EXPECT_FALSE(Wait(Context(), ctx.Done()));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

}  // namespace
}  // namespace tobrinel
