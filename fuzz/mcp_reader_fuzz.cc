// The message reader takes whatever the automation helper writes on its standard output. Besides
// not crashing: lines stay within the cap, every error carries the "mcp: " prefix, and a message
// that was read survives our own writer: encoded and read again it is the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.h"
#include "mcp/stream.h"
#include "mcp/types.h"

namespace {

using namespace tobrinel::mcp;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Hands the input out in reads of varying size, so that lines cross read boundaries.
class InputReader final : public ByteReader {
 public:
  explicit InputReader(std::string_view in) : in_(in) {}
  tobrinel::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, in_.size(), std::size_t{1} + (step_++ % 7) * 13});
    in_.copy(buf, k);
    in_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view in_;
  std::size_t step_ = 0;
};

void CheckError(const tobrinel::Error& e) {
  if (e.Text().rfind("mcp: ", 0) != 0) Die("error without prefix", e.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kCap = 512;
  InputReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  LineReader lines(in, kCap);
  for (int guard = 0; guard < 100000; ++guard) {
    auto line = lines.ReadLine();
    if (!line) {
      if (!tobrinel::Is(line.error(), ErrLineTooLong())) Die("read error", line.error().Text());
      continue;
    }
    if (!*line) return 0;
    if ((*line)->size() > kCap) Die("line over the cap", std::to_string((*line)->size()));
    auto m = ParseMessage(**line);
    if (!m) {
      CheckError(m.error());
      continue;
    }
    std::string once = EncodeMessage(*m);
    auto again = ParseMessage(once);
    if (!again) Die("own encoding unreadable", once);
    if (EncodeMessage(*again) != once) Die("round trip changed the message", once);
    if (m->kind == Message::Kind::Result) {
      if (auto r = CallToolResultFromJson(m->result); !r) CheckError(r.error());
      if (auto t = ToolFromJson(m->result); !t) CheckError(t.error());
      if (auto i = ImplementationFromJson(m->result); !i) CheckError(i.error());
    }
  }
  return 0;
}
