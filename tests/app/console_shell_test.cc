/*
 * Feeds engine and run statuses into a desktop::Controller and checks the German text that its
 * ConsoleShell writes to a string stream. Some statuses are sent twice, and counting the matches
 * shows that a repeat prints nothing new.
 */
#include "app/console_shell.h"

#include <gtest/gtest.h>

#include <sstream>

#include "desktop/controller.h"

namespace tobrinel::app {
namespace {

// The headless agent's terminal, driven by the real controller's projection.
TEST(ConsoleShell, PrintsWhatTheProjectionDecides) {
  std::ostringstream out;
  auto shell = std::make_shared<ConsoleShell>(out);
  desktop::Options o;
  o.shell = shell;
  desktop::Controller ctl(std::move(o));

  engine::Status s;
  s.state = "pairing";
  s.pairing = engine::PairingInfo{"K7Q2PX", "https://app.tobrinel.test/claim/K7Q2PX",
                                  Time(std::chrono::seconds(1767229200))};
  ctl.OnEngineStatus(s);
  ctl.OnEngineStatus(s);  // the same code: printed once
  // The status object is reused, so the old code must be cleared before the state moves on to
  // online.
  s.pairing.reset();
  s.state = "online";
  s.device_name = "Büro-PC";
  s.pending = 2;
  ctl.OnEngineStatus(s);
  executor::Status run;
  run.phase = executor::Phase::kRunning;
  run.run_id = "r1";
  run.title = "Rechnungen ablegen";
  ctl.OnRunStatus(run);
  ctl.OnRunStatus(run);

  const std::string text = out.str();
  // Counts every occurrence of a text, so a result of 1 proves both that it was printed and that
  // it was not repeated.
  auto count = [&text](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Kopplungscode: K7Q2PX"), 1u) << text;
  EXPECT_EQ(count("Tobrinel: Gerät noch nicht verbunden\n"), 1u) << text;
  EXPECT_EQ(count("Status: verbunden als „Büro-PC“"), 1u) << text;
  EXPECT_EQ(count("Warteschlange: 2 ausstehend, 0 fehlgeschlagen"), 1u) << text;
  EXPECT_EQ(count("Tobrinel: Verbunden\n"), 1u) << text;
  EXPECT_EQ(count("Tobrinel führt eine Automation aus\n"), 1u) << text;
  EXPECT_EQ(count("Automation läuft: Rechnungen ablegen\n"), 1u) << text;
  // A terminal has no folder dialog, so the call must fail with this particular error.
  EXPECT_TRUE(Is(shell->PickFolder("x").error(), platform::ErrUnsupported()));
}

}  // namespace
}  // namespace tobrinel::app
