// The storage's error bodies come from outside: the code read from one must be exactly the text
// between the first "<Code>" and the first "</Code>", and nothing may throw or crash. Stored
// upload payloads go through the same target, since a damaged database hands them back as they
// are: what decodes must encode and decode again to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upload/upload.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::upload;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  std::string code = StorageCode(body);
  std::size_t open = body.find("<Code>");
  std::size_t close = body.find("</Code>");
  if (!code.empty()) {
    if (open == std::string_view::npos || body.substr(open + 6, code.size()) != code ||
        open + 6 + code.size() != close) {
      Die("code is not the text between the first tags", code);
    }
  } else if (open != std::string_view::npos && close != std::string_view::npos &&
             close > open + 6) {
    Die("code missed", std::string(body));
  }
  if (NewStorageError(403, code).Text() != "storage responded 403 " + code) {
    Die("error text", code);
  }

  auto p = DecodePayload(body);
  if (!p) return 0;
  auto once = EncodePayload(*p);
  if (!once) Die("decoded payload does not encode", once.error().Text());
  auto again = DecodePayload(*once);
  if (!again) Die("own payload refused", again.error().Text() + "\n" + *once);
  auto twice = EncodePayload(*again);
  if (!twice || *twice != *once) Die("round trip changed the payload", *once);
  return 0;
}
