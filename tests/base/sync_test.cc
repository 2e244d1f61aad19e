/*
 * Checks the blocking primitives alone and combined: a bounded Queue, a Signal that holds at most
 * one pending wake-up, an Event that stays fired, and Select, which returns the index of the case
 * it took or -1 when only the context has ended. Threaded tests join their threads before they
 * read plain results such as an Error or an int, because the join is what orders those accesses.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/queue.h"
#include "base/select.h"

namespace tobrinel {
namespace {

TEST(Queue, FifoCapacityAndTry) {
  Queue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.TrySend(a));
  EXPECT_TRUE(q.TrySend(b));
  EXPECT_FALSE(q.TrySend(c));  // full
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(*q.Receive(Context()), 1);
  EXPECT_EQ(*q.TryReceive(), 2);
  EXPECT_FALSE(q.TryReceive().has_value());
}

TEST(Queue, CloseDrainsThenReportsClosed) {
  Queue<std::string> q(4);
  ASSERT_FALSE(q.Send(Context(), "x"));
  q.Close();
  q.Close();
  // Close refuses new items at once, but "x", queued earlier, is still delivered before Receive
  // reports ErrClosed.
  EXPECT_TRUE(Is(q.Send(Context(), "y"), ErrClosed()));
  auto first = q.Receive(Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "x");
  auto second = q.Receive(Context());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrClosed()));
}

TEST(Queue, BlockedSendAndReceiveEndWithContext) {
  Queue<int> q(1);
  ASSERT_FALSE(q.Send(Context(), 1));
  auto [ctx, cancel] = WithCancel(Context());
  Error send_err;
  // The only slot is taken and nobody receives, so cancelling is the one way out, whether it comes
  // before or after the thread blocks.
  std::thread sender([&, ctx = ctx] { send_err = q.Send(ctx, 2); });
  cancel();
  sender.join();
  EXPECT_TRUE(Is(send_err, ErrCanceled()));
  EXPECT_EQ(q.Len(), 1u);

  Queue<int> empty(1);
  auto [ctx2, cancel2] = WithCancel(Context());
  cancel2();
  auto r = empty.Receive(ctx2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(Queue, ProducersAndConsumersLoseNothing) {
  Queue<int> q(3);
  constexpr int kPer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      // Producer p sends its own range, for example 2000 to 3999 for p = 1, so together they send
      // 0 to 5999 once each.
      for (int i = 0; i < kPer; ++i) ASSERT_FALSE(q.Send(Context(), p * kPer + i));
    });
  }
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto v = q.Receive(Context());
        if (!v) return;
        sum += *v;
        count++;
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closing before the producers are joined would make their sends fail. Without any Close the
  // consumers would wait forever once the queue is drained.
  q.Close();
  for (auto& t : consumers) t.join();
  const long long n = 3 * kPer;
  EXPECT_EQ(count.load(), n);
  // For n = 6000 the sum is 17997000. The count alone would miss one item lost and another
  // delivered twice.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Signal, SendsNeverBlockAndCoalesce) {
  Signal s;
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

TEST(Event, FiresOnceAndWakesEveryWaiter) {
  Event e;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // An empty Error means the event fired. A thread that starts waiting after Fire gets the
      // same result, so no start-up handshake is needed.
      if (!Wait(Context(), e)) woke++;
    });
  }
  EXPECT_TRUE(e.Fire());
  EXPECT_FALSE(e.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
}

TEST(Select, TakesTheReadySourceAndPrefersItOverCancel) {
  Signal s;
  Event e;
  Queue<int> q(1);
  std::optional<int> item;
  bool closed = false;
  int v = 7;
  ASSERT_TRUE(q.TrySend(v));
  EXPECT_EQ(Select(Context(), {On(s), On(e), q.RecvCase(item, &closed)}), 2);
  EXPECT_EQ(item, 7);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  e.Fire();
  // The event and the cancellation are both ready here, and the event must win. With only the
  // silent signal left, the next call returns -1.
  EXPECT_EQ(Select(ctx, {On(s), On(e)}), 1);
  EXPECT_EQ(Select(ctx, {On(s)}), -1);
  q.Close();
  EXPECT_EQ(Select(Context(), {q.RecvCase(item, &closed)}), 0);
  EXPECT_TRUE(closed);
}

TEST(Select, LeavesNoWakerBehindWhenACaseThrows) {
  Signal s;
  int calls = 0;
  // Against the contract of Case: the first try passes, the one after subscribing throws.
  Case broken{&s, [&]() -> bool {
                if (++calls == 2) throw std::runtime_error("broken case");
                return false;
              }};
  EXPECT_THROW(Select(Context(), {broken}), std::runtime_error);
  // The exception left Select after it had subscribed, so a count of zero shows that unwinding
  // removed the subscription.
  EXPECT_EQ(s.Subscribers(), 0u);
  s.Notify();  // must not reach the frame of the Select that is gone
}

TEST(Select, WakesOnTimerOfFakeClock) {
  FakeClock clock;
  auto timer = clock.NewTimer(std::chrono::minutes(5));
  Signal s;
  // Select returns -1, 0 or 1 here, so -2 would show that the thread stored no result.
  int got = -2;
  std::thread t([&] { got = Select(Context(), {On(s), On(timer->Done())}); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(5));
  t.join();
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace tobrinel
