// Every answer body of the device REST API goes through its reader here, as the server (or a
// proxy in between) might send it. Besides not crashing, what a reader accepts must be stable:
// written out and read again it gives the same text. CheckStatus judges the same body as an
// error answer, and a 401 stays an AuthError whatever the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/schemas.h"
#include "api/transport.h"
#include "net/http.h"

namespace {

using namespace tobrinel;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

template <class T>
void RoundTrip(std::string_view text, const char* type) {
  auto v = api::FromJSON<T>(text);
  if (!v) return;
  auto once = api::ToJSON(*v);
  if (!once) Die(type, "own value not written: " + once.error().Text());
  auto again = api::FromJSON<T>(*once);
  if (!again) Die(type, "own text refused: " + again.error().Text() + "\n" + *once);
  auto twice = api::ToJSON(*again);
  if (!twice || *twice != *once) Die(type, "round trip changed the text: " + *once);
}

void MessagesKeepTheirText(std::string_view text) {
  auto v = api::FromJSON<api::MessageList>(text);
  if (!v) return;
  for (const auto& m : v->messages) {
    if (!nlohmann::json::accept(m)) Die("MessageList", "a message is not one JSON value: " + m);
  }
  auto once = api::ToJSON(*v);
  if (!once) Die("MessageList", "own list not written: " + once.error().Text());
  auto again = api::FromJSON<api::MessageList>(*once);
  if (!again || again->messages != v->messages) Die("MessageList", "messages changed: " + *once);
}

void Judge(std::string_view text, int status) {
  net::Response resp;
  resp.status_code = status;
  resp.method = "GET";
  resp.url = "https://api.example/v1/device/config/";
  Error e = api::CheckStatus(resp, text, {200});
  if (!e) Die("CheckStatus", "an error status passed");
  if ((status == 401) != (As<api::AuthError>(e) != nullptr)) Die("CheckStatus", e.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  MessagesKeepTheirText(text);
  RoundTrip<api::DeviceConfig>(text, "DeviceConfig");
  RoundTrip<api::DeviceSetup>(text, "DeviceSetup");
  RoundTrip<api::PairingStarted>(text, "PairingStarted");
  RoundTrip<api::PairingStatus>(text, "PairingStatus");
  RoundTrip<api::ServerTime>(text, "ServerTime");
  RoundTrip<api::Upload>(text, "Upload");
  RoundTrip<api::PresignedParts>(text, "PresignedParts");
  RoundTrip<api::CompletedUpload>(text, "CompletedUpload");
  RoundTrip<api::Error>(text, "Error");
  Judge(text, 401);
  Judge(text, 400);
  return 0;
}
