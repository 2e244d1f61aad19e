#include <gtest/gtest.h>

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
  clock.AfterFunc(seconds(3), [&] { fired.push_back({3, clock.Now() - start}); });
  clock.AfterFunc(seconds(1), [&] { fired.push_back({1, clock.Now() - start}); });
  auto stopped = clock.AfterFunc(seconds(2), [&] { fired.push_back({2, clock.Now() - start}); });
  EXPECT_TRUE(stopped->Stop());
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
  std::function<void()> again = [&] {
    if (++n < 5) clock.AfterFunc(seconds(1), again);
  };
  clock.AfterFunc(seconds(1), again);
  clock.Advance(seconds(5));
  EXPECT_EQ(n, 5);
}

TEST(FakeClock, SleepWakesOnlyWhenAdvancedAndCancelEndsIt) {
  FakeClock clock;
  Error slept = Error("unset");
  std::thread t([&] { slept = Sleep(Context(), clock, std::chrono::minutes(5)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::minutes(1));
  t.join();
  EXPECT_FALSE(slept);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread t2([&, ctx = ctx] { slept = Sleep(ctx, clock, std::chrono::hours(1)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t2.join();
  EXPECT_TRUE(Is(slept, ErrCanceled()));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Ticker, TicksEveryPeriodAndCoalesces) {
  FakeClock clock;
  Ticker ticker(clock, seconds(15));
  clock.Advance(seconds(14));
  EXPECT_FALSE(ticker.C().TryTake());
  clock.Advance(seconds(1));
  EXPECT_TRUE(ticker.C().TryTake());
  clock.Advance(seconds(60));  // four ticks, one pending
  EXPECT_TRUE(ticker.C().TryTake());
  EXPECT_FALSE(ticker.C().TryTake());
  ticker.Stop();
  clock.Advance(seconds(60));
  EXPECT_FALSE(ticker.C().TryTake());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RealClock, TimersFireAndStop) {
  RealClock clock;
  std::atomic<int> fired{0};
  auto t = clock.AfterFunc(milliseconds(1), [&] { fired++; });
  auto never = clock.AfterFunc(std::chrono::hours(1), [&] { fired += 100; });
  EXPECT_FALSE(Wait(Context(), t->Done()));
  EXPECT_TRUE(never->Stop());
  EXPECT_EQ(fired.load(), 1);
  auto [ctx, cancel] = WithTimeout(Context(), clock, milliseconds(2));
  EXPECT_FALSE(Wait(Context(), ctx.Done()));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

}  // namespace
}  // namespace tobrinel
