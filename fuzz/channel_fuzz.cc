// What the control channel does with what the server sends: one WebSocket text frame, or a poll
// answer whose "messages" each go the same way. Every text must end as exactly one of a checked
// record or an "error" reply, and that reply must itself be a message the server can read.
// The first byte chooses the path: even for a frame, odd for a poll answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/schemas.h"
#include "protocol/messages.h"
#include "transport/channel.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void Check(std::string_view text) {
  using namespace tobrinel;
  transport::Received r = transport::Interpret(text);
  if (r.record.has_value() == r.reply.has_value()) Die("not exactly one outcome", std::string(text));
  if (!r.reply) return;
  if (r.reply->code != "invalid_message") Die("wrong reply code", r.reply->code);
  if (r.reply->message.rfind("protocol: ", 0) != 0) Die("reply without prefix", r.reply->message);
  std::string wire = protocol::Encode(*r.reply);
  auto back = protocol::Decode(wire);
  if (!back) Die("reply not readable", back.error().Text() + "\n" + wire);
  if (protocol::TypeOf(*back) != "error") Die("reply changed type", wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    Check(text);
    return 0;
  }
  auto answer = tobrinel::api::FromJSON<tobrinel::api::MessageList>(text);
  if (!answer) return 0;
  for (const auto& m : answer->messages) Check(m);
  return 0;
}
