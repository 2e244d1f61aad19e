// What the headless agent prints: server text never reaches the terminal with its control
// characters, and pairing problems are said in words.
#include <gtest/gtest.h>

#include <sstream>

#include "app/console_shell.h"
#include "desktop/controller.h"

namespace tobrinel::app {
namespace {

// No byte below 0x20 but the line break, no DEL, no C1 control in its UTF-8 form.
bool Clean(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
    // as controls, failing every umlaut.
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 also starts ordinary characters such as
    // the no-break space, C2 A0, so the second byte decides.
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      if (c >= 0x80 && c <= 0x9f) return false;
    }
  }
  return true;
}

TEST(TerminalText, StripsControlsAndKeepsText) {
  // Only the control characters are removed, so the printable rest of an escape sequence stays:
  // ESC [2J becomes [2J. Line breaks and tabs go as well. Each byte that is not valid UTF-8
  // becomes one U+FFFD (EF BF BD), so the three bytes of a surrogate give three of them.
  struct Case {
    std::string in, want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x9b1" would be one escape, not a byte and a digit.
  for (const Case& c : {
           Case{"ABCD-1234", "ABCD-1234"},
           Case{"\x1b[2J\x1b[HABCD", "[2J[HABCD"},              // screen clear
           Case{"\x1b]0;pwned\x07name", "]0;pwnedname"},        // window title
           Case{"a\r\nb\tc\x7f", "abc"},
           Case{"\xc2\x9b" "31mrot", "31mrot"},                  // C1 CSI
           Case{"\xc2\x9d" "0;t\xc2\x9c", "0;t"},                // C1 OSC ... ST
           Case{"Büro-PC „Anna“ 🖥", "Büro-PC „Anna“ 🖥"},
           Case{"\x9b" "1", "\xEF\xBF\xBD" "1"},                 // a lone byte is not UTF-8
           Case{"\xc0\x9b", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
           Case{"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           Case{"ab\xe2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},     // cut short
       }) {
    EXPECT_EQ(TerminalText(c.in), c.want) << c.in;
  }
}

// The terminal as the headless agent has it: the shell, driven by the real controller.
struct Console {
  // The stream is declared first because the shell is built on it and writes to it; members are
  // destroyed in reverse order, so it also outlives them.
  std::ostringstream out;
  std::shared_ptr<ConsoleShell> shell = std::make_shared<ConsoleShell>(out);
  std::unique_ptr<desktop::Controller> ctl;
  Console() {
    desktop::Options o;
    o.shell = shell;
    ctl = std::make_unique<desktop::Controller>(std::move(o));
  }
};

TEST(ConsoleShellText, ServerTextIsShownWithoutControls) {
  Console c;
  engine::Status s;
  s.state = std::string(engine::kPairing);
  // The escape sequences sit at the start of the code and at the end of the link, so both fields
  // are covered.
  s.pairing = engine::PairingInfo{"\x1b[2JAB12", "https://tobrinel.example/c/AB12\x1b]0;title\x07",
                                  Time(std::chrono::seconds(1767229200))};
  c.ctl->OnEngineStatus(s);
  s.pairing.reset();
  s.state = std::string(engine::kOnline);
  s.server_url = "https://api.example/";
  s.device_name = "pc\x1b[31m-1";
  s.error = engine::StatusError{"upload_failed", "bad\r\n\x1b[Htext", {}};
  c.ctl->OnEngineStatus(s);
  executor::Status run;
  run.phase = executor::Phase::kRunning;
  run.run_id = "r1";
  run.title = "Titel\x1b]0;x\x07";
  c.ctl->OnRunStatus(run);
  const std::string text = c.out.str();
  EXPECT_TRUE(Clean(text)) << text;
  EXPECT_NE(text.find("Kopplungscode: [2JAB12"), std::string::npos) << text;
  EXPECT_NE(text.find("als „pc[31m-1“"), std::string::npos) << text;
  // Clean lets line breaks pass, so this search is what shows that the CR and LF inside the error
  // text were removed.
  EXPECT_NE(text.find("Problem: bad[Htext"), std::string::npos) << text;
}

TEST(ConsoleShellText, SaysWhichServerAndWhyPairingStartsOrStalls) {
  Console c;
  engine::Status s;
  s.state = std::string(engine::kPairing);
  s.server_url = "https://env.example/";
  // The state stays at pairing while an attempt fails, so the reason can only reach the terminal
  // through this error.
  s.error = engine::StatusError{"pairing_failed", "transport: 503 Service Unavailable", {}};
  c.ctl->OnEngineStatus(s);
  // The session uses the server of the stored identity, and the terminal says so.
  s.state = std::string(engine::kConnecting);
  s.server_url = "https://stored.example/";
  // Without this the pairing error would still be in the reused status when the connection starts.
  s.error.reset();
  c.ctl->OnEngineStatus(s);
  s.state = std::string(engine::kPairing);
  // The state is pairing again, but this error code must give the message about a revoked pairing,
  // not the one about a failed attempt. The server's text goes in the brackets.
  s.error = engine::StatusError{"device_unpaired",
                                "device credentials rejected by the server: revoked", {}};
  c.ctl->OnEngineStatus(s);
  const std::string text = c.out.str();
  EXPECT_NE(text.find("Server: https://env.example/"), std::string::npos) << text;
  EXPECT_NE(text.find("Kopplung gerade nicht möglich, neuer Versuch läuft: transport: 503"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Server: https://stored.example/"), std::string::npos) << text;
  EXPECT_NE(text.find("Die Kopplung wurde aufgehoben (device credentials rejected by the server: "
                      "revoked). Ein neuer Kopplungscode folgt."),
            std::string::npos)
      << text;
}

TEST(ConsoleShellText, NamesEachRefusedScopeOnce) {
  Console c;
  engine::Status s;
  s.state = std::string(engine::kOnline);
  s.sync = engine::SyncStatus{};
  s.sync->state = "idle";
  // The second value is the path shown, and the last one selects the German reason: data_dir gives
  // "Datenordner von Tobrinel", relative gives "kein vollständiger Pfad".
  s.sync->refused = {{"own", "/data/\x1b[2J", "data_dir"}, {"rel", "Dokumente", "relative"}};
  c.ctl->OnEngineStatus(s);
  // Changing the pending count makes this a different status, so the refused folders have to be
  // recognised as already named even though something else is new.
  s.pending = 1;
  c.ctl->OnEngineStatus(s);
  const std::string text = c.out.str();
  EXPECT_TRUE(Clean(text)) << text;
  auto count = [&text](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("„/data/[2J“ wird nicht synchronisiert – Datenordner von Tobrinel"), 1u) << text;
  EXPECT_EQ(count("„Dokumente“ wird nicht synchronisiert – kein vollständiger Pfad"), 1u) << text;
}

}  // namespace
}  // namespace tobrinel::app
