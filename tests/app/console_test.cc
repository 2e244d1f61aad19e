// What the headless agent prints: server text never reaches the terminal with its control
// characters, and pairing problems are said in words.
#include <gtest/gtest.h>

#include <sstream>

#include "app/headless.h"

namespace tobrinel::app {
namespace {

// No byte below 0x20 but the line break, no DEL, no C1 control in its UTF-8 form.
bool Clean(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      if (c >= 0x80 && c <= 0x9f) return false;
    }
  }
  return true;
}

TEST(TerminalText, StripsControlsAndKeepsText) {
  struct Case {
    std::string in, want;
  };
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

TEST(ConsoleViewTest, ServerTextIsShownWithoutControls) {
  std::ostringstream out;
  ConsoleView view(out);
  identity::PairingCode pc;
  pc.code = "\x1b[2JAB12";
  pc.claim_url = "https://tobrinel.example/c/AB12\x1b]0;title\x07";
  view.PairingCode(pc);
  engine::Status s;
  s.state = std::string(engine::kOnline);
  s.server_url = "https://api.example/";
  s.device_name = "pc\x1b[31m-1";
  s.error = engine::StatusError{"upload_failed", "bad\r\n\x1b[Htext", {}};
  view.Status(s);
  const std::string text = out.str();
  EXPECT_TRUE(Clean(text)) << text;
  EXPECT_NE(text.find("Kopplungscode: [2JAB12"), std::string::npos) << text;
  EXPECT_NE(text.find("als „pc[31m-1“"), std::string::npos) << text;
  EXPECT_NE(text.find("Problem: bad[Htext"), std::string::npos) << text;
}

TEST(ConsoleViewTest, SaysWhichServerAndWhyPairingStartsOrStalls) {
  std::ostringstream out;
  ConsoleView view(out);
  engine::Status s;
  s.state = std::string(engine::kPairing);
  s.server_url = "https://env.example/";
  s.error = engine::StatusError{"pairing_failed", "transport: 503 Service Unavailable", {}};
  view.Status(s);
  // The session uses the server of the stored identity, and the terminal says so.
  s.state = std::string(engine::kConnecting);
  s.server_url = "https://stored.example/";
  s.error.reset();
  view.Status(s);
  s.state = std::string(engine::kPairing);
  s.error = engine::StatusError{"device_unpaired",
                                "device credentials rejected by the server: revoked", {}};
  view.Status(s);
  const std::string text = out.str();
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

}  // namespace
}  // namespace tobrinel::app
