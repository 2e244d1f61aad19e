/*
 * Drives the simulated actuator on a fake clock, so a test decides exactly when an action ends. Do
 * blocks until the action's time has passed or its context ends. The timed tests therefore call it
 * on a second thread, wait for its timer, and only then advance the clock or cancel. The thread
 * writes its result without a lock, so it is joined before the result is read.
 */
#include "executor/simulated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tobrinel::executor {
namespace {

using namespace std::chrono_literals;

protocol::Action TimedAct(const std::string& id, const std::string& kind, double seconds = 0) {
  protocol::Action a;
  a.id = id;
  a.kind = kind;
  a.seconds = seconds;
  return a;
}

TEST(Simulated, EachActionTakesItsStepOnTheClock) {
  FakeClock clock;
  Simulated sim(clock, 800ms);
  // Keyed by action id, not by kind: it hits the click with id "bad" below.
  sim.fail["bad"] = "helper_error: simulated failure";
  sim.started = std::make_shared<Queue<std::string>>(8);
  std::pair<protocol::Result, StepInfo> got;
  std::thread t([&] { got = sim.Do(Context(), BatchRef{"r", "b"}, TimedAct("s", "snapshot")); });
  // If the clock moved before Do had set its timer, the 800 ms would count from the later time and
  // the join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(sim.started->TryReceive(), std::optional<std::string>("s"));
  clock.Advance(799ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1ms);
  t.join();
  EXPECT_TRUE(got.first.ok);
  EXPECT_EQ(got.first.id, "s");
  EXPECT_EQ(got.first.output, nlohmann::json::parse(R"({"simulated":true})"));
  EXPECT_FALSE(got.second.target);

  // A wait takes its own seconds; a failing action is still carried out (and listed as done).
  t = std::thread([&] { got = sim.Do(Context(), BatchRef{"r", "b"}, TimedAct("w", "wait", 2.5)); });
  // Still pending at 2499 ms, so the 800 ms step plays no part in a wait.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2499ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1ms);
  t.join();
  EXPECT_TRUE(got.first.ok);
  EXPECT_FALSE(got.first.output);

  t = std::thread([&] { got = sim.Do(Context(), BatchRef{"r", "b"}, TimedAct("bad", "click")); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(800ms);
  t.join();
  EXPECT_FALSE(got.first.ok);
  EXPECT_EQ(got.first.error, "helper_error: simulated failure");

  std::vector<std::string> done;
  for (const auto& a : sim.Done()) done.push_back(a.id);
  EXPECT_THAT(done, ::testing::ElementsAre("s", "w", "bad"));
}

TEST(Simulated, CancelledActionFailsWithTheContextErrorAndIsNotDone) {
  FakeClock clock;
  Simulated sim(clock, 800ms);
  auto [ctx, cancel] = WithCancel(Context());
  std::pair<protocol::Result, StepInfo> got;
  std::thread t([&, c = ctx] { got = sim.Do(c, BatchRef{"r", "b"}, TimedAct("a", "click")); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_FALSE(got.first.ok);
  EXPECT_EQ(got.first.error, "context canceled");
  EXPECT_TRUE(sim.Done().empty());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Simulated, HandingOverTheStartWaitsForRoomOrTheContext) {
  FakeClock clock;
  Simulated sim(clock, 0ms);
  sim.started = std::make_shared<Queue<std::string>>(1);
  // With a step of 0 ms nobody has to advance the clock; this id fills the queue's only place.
  EXPECT_TRUE(sim.Do(Context(), BatchRef{}, TimedAct("a", "click")).first.ok);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The queue is full and the context over: the id is not handed over and the action fails.
  auto got = sim.Do(ctx, BatchRef{}, TimedAct("b", "wait", 1));
  EXPECT_EQ(got.first.error, "context canceled");
  EXPECT_EQ(sim.started->Len(), 1u);
}

}  // namespace
}  // namespace tobrinel::executor
