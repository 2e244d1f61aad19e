// The session watcher for real: its hidden window is sent the messages the system sends at a
// lock, a remote disconnect or the end of the session, and the events, the answers to the system
// and the acknowledgement bound are checked. The fake clock stands in for the 3-second bound.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wtsapi32.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/windows/session_windows.h"
#include "testing/testing.h"

namespace tobrinel::platform {
namespace {

using testing::WaitFor;

constexpr LPARAM kLogoffFlag = static_cast<LPARAM>(0x80000000u);  // ENDSESSION_LOGOFF

// One running Watch with its own context, queue and result.
class Watching {
 public:
  explicit Watching(Clock& clock, std::size_t capacity = 8)
      : sink(std::make_shared<Queue<SessionEvent>>(capacity)), watcher_(&clock) {
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      result_ = watcher_.Watch(ctx, sink);
      done_ = true;
    });
    EXPECT_TRUE(WaitFor([&] { return watcher_.Handle() != 0 || done_; }));
    hwnd = reinterpret_cast<HWND>(watcher_.Handle());
  }
  ~Watching() {
    cancel_();
    thread_.join();
  }

  // Cancels and waits for Watch's answer.
  Error Stop() {
    cancel_();
    thread_.join();
    thread_ = std::thread([] {});
    return result_;
  }
  bool Done() const { return done_; }
  std::uintptr_t Handle() { return watcher_.Handle(); }

  HWND hwnd = nullptr;
  std::shared_ptr<Queue<SessionEvent>> sink;

 private:
  SessionWatcher watcher_;
  CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  Error result_;
};

// SendMessage on a thread of its own, for the messages whose handling waits for the consumer.
class PendingSend {
 public:
  PendingSend(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    thread_ = std::thread([=, this] {
      result_ = SendMessageW(h, msg, wp, lp);
      returned_ = true;
    });
  }
  ~PendingSend() { thread_.join(); }
  bool Returned() const { return returned_; }
  LRESULT Result() const { return result_; }

 private:
  std::thread thread_;
  std::atomic<bool> returned_{false};
  std::atomic<LRESULT> result_{-1};
};

std::optional<SessionEvent> NextEvent(Queue<SessionEvent>& q) {
  std::optional<SessionEvent> ev;
  WaitFor([&] { return (ev = q.TryReceive()).has_value(); });
  return ev;
}

// Takes the event that a pending end-session message gave, checks that the window procedure is
// now held on the 3-second bound, and answers the event's acknowledgement (null when it has none
// or no event came).
std::shared_ptr<Event> HeldAck(Queue<SessionEvent>& q, FakeClock& clock, const PendingSend& send,
                               const std::string& kind) {
  auto ev = NextEvent(q);
  if (!ev) {
    ADD_FAILURE() << "no " << kind << " event";
    return nullptr;
  }
  EXPECT_EQ(ev->kind, kind);
  EXPECT_TRUE(clock.WaitForTimer(std::chrono::seconds(3)));
  EXPECT_FALSE(send.Returned());
  return ev->ack;
}

TEST(SessionWatcherTest, TheHiddenWindowIsTopLevelAndNeverShown) {
  FakeClock clock;
  Watching w(clock);
  ASSERT_NE(w.hwnd, nullptr);
  wchar_t cls[64] = {};
  wchar_t title[64] = {};
  GetClassNameW(w.hwnd, cls, 64);
  GetWindowTextW(w.hwnd, title, 64);
  EXPECT_STREQ(cls, L"TobrinelSessionWatcher");
  EXPECT_STREQ(title, L"TobrinelSessionWatcher");
  EXPECT_EQ(GetAncestor(w.hwnd, GA_PARENT), GetDesktopWindow());  // not a message-only window
  EXPECT_FALSE(IsWindowVisible(w.hwnd));
}

TEST(SessionWatcherTest, SessionChangesBecomeEventsWithoutAcknowledgement) {
  FakeClock clock;
  Watching w(clock);
  ASSERT_NE(w.hwnd, nullptr);
  const struct {
    WPARAM code;
    const char* kind;  // nullptr: no event
  } cases[] = {{WTS_CONSOLE_CONNECT, "connected"},   {WTS_CONSOLE_DISCONNECT, "disconnected"},
               {WTS_REMOTE_CONNECT, "connected"},    {WTS_REMOTE_DISCONNECT, "disconnected"},
               {WTS_SESSION_LOGON, nullptr},         {WTS_SESSION_LOGOFF, nullptr},
               {WTS_SESSION_LOCK, "locked"},         {WTS_SESSION_UNLOCK, "unlocked"},
               {WTS_SESSION_REMOTE_CONTROL, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The event is on the queue by the time the window procedure returns.
    EXPECT_EQ(SendMessageW(w.hwnd, WM_WTSSESSION_CHANGE, c.code, 1), 0);
    auto ev = w.sink->TryReceive();
    if (!c.kind) {
      EXPECT_FALSE(ev.has_value());
      continue;
    }
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->kind, c.kind);
    EXPECT_EQ(ev->time, clock.Now());
    EXPECT_EQ(ev->ack, nullptr);
  }
  EXPECT_TRUE(Is(w.Stop(), ErrCanceled()));
}

TEST(SessionWatcherTest, TheSessionMayEndAndACancelledEndIsIgnored) {
  FakeClock clock;
  Watching w(clock);
  ASSERT_NE(w.hwnd, nullptr);
  EXPECT_EQ(SendMessageW(w.hwnd, WM_QUERYENDSESSION, 0, kLogoffFlag), 1);
  EXPECT_EQ(SendMessageW(w.hwnd, WM_ENDSESSION, FALSE, kLogoffFlag), 0);
  EXPECT_EQ(SendMessageW(w.hwnd, WM_ENDSESSION, FALSE, 0), 0);
  EXPECT_EQ(w.sink->Len(), 0u);
}

TEST(SessionWatcherTest, LogoffHoldsTheWindowProcedureUntilAcknowledged) {
  FakeClock clock;
  Watching w(clock);
  ASSERT_NE(w.hwnd, nullptr);
  PendingSend send(w.hwnd, WM_ENDSESSION, TRUE, kLogoffFlag);
  auto ack = HeldAck(*w.sink, clock, send, "logoff");
  ASSERT_NE(ack, nullptr);
  ack->Fire();
  EXPECT_TRUE(WaitFor([&] { return send.Returned(); }));
  EXPECT_EQ(send.Result(), 0);
}

TEST(SessionWatcherTest, AnUnacknowledgedEndIsReleasedAfterThreeSeconds) {
  // Shutdown and restart (no log-off flag, whatever else the flags say) end the session too.
  for (LPARAM flags : {LPARAM(0), LPARAM(ENDSESSION_CLOSEAPP), LPARAM(ENDSESSION_CRITICAL)}) {
    SCOPED_TRACE(flags);
    FakeClock clock;
    Watching w(clock);
    ASSERT_NE(w.hwnd, nullptr);
    PendingSend send(w.hwnd, WM_ENDSESSION, TRUE, flags);
    ASSERT_NE(HeldAck(*w.sink, clock, send, "ended"), nullptr);
    clock.Advance(std::chrono::seconds(3) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(send.Returned());
    clock.Advance(std::chrono::nanoseconds(1));
    EXPECT_TRUE(WaitFor([&] { return send.Returned(); }));
    EXPECT_EQ(send.Result(), 0);
  }
}

TEST(SessionWatcherTest, CancellingEndsWatchEvenWhileTheConsumerDoesNotTakeEvents) {
  FakeClock clock;
  Watching w(clock, 1);
  ASSERT_NE(w.hwnd, nullptr);
  HWND h = w.hwnd;
  EXPECT_EQ(SendMessageW(h, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1), 0);  // fills the queue
  PendingSend blocked(h, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 1);
  PendingSend logoff(h, WM_ENDSESSION, TRUE, kLogoffFlag);
  EXPECT_FALSE(w.Done());
  Error err = w.Stop();
  EXPECT_TRUE(Is(err, ErrCanceled())) << err;
  EXPECT_TRUE(WaitFor([&] { return blocked.Returned() && logoff.Returned(); }));
  EXPECT_EQ(w.Handle(), 0u);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(w.sink->Len(), 1u);  // what came after the cancellation was dropped
}

TEST(SessionWatcherTest, ASecondWatcherWorksAfterTheFirst) {
  FakeClock clock;
  {
    Watching first(clock);
    ASSERT_NE(first.hwnd, nullptr);
    EXPECT_TRUE(Is(first.Stop(), ErrCanceled()));
  }
  Watching second(clock);
  ASSERT_NE(second.hwnd, nullptr);
  EXPECT_EQ(SendMessageW(second.hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1), 0);
  auto ev = second.sink->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->kind, "locked");
  EXPECT_TRUE(Is(second.Stop(), ErrCanceled()));
}

TEST(SessionWatcherTest, OneWatchAtATime) {
  FakeClock clock;
  SessionWatcher watcher(&clock);
  auto sink = std::make_shared<Queue<SessionEvent>>(4);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(Is(watcher.Watch(ctx, sink), ErrCanceled())); });
  ASSERT_TRUE(WaitFor([&] { return watcher.Handle() != 0; }));
  Error second = watcher.Watch(ctx, sink);
  EXPECT_EQ(second.Text(), "session watcher: already watching");
  EXPECT_EQ(SessionWatcher(&clock).Watch(ctx, nullptr).Text(), "session watcher: no event queue");
  cancel();
  t.join();
}

}  // namespace
}  // namespace tobrinel::platform
