// What a page posts over the web view's message channel: the envelope and then the call it
// carries, answered as the page would get it. No input may throw or crash; a call always has an
// integer id and is answered with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "null_ui_backend.h"
#include "ui/service.h"

using namespace tobrinel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ui::DesktopService service(std::make_shared<fuzz::NullBackend>(),
                                    std::make_shared<ui::Events>());
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const ui::BridgeMessage m = ui::ParseBridgeMessage(in);
  if (m.kind != ui::BridgeMessage::Kind::kCall) return 0;
  if (!m.id.is_number_integer()) std::abort();
  const std::string answer = ui::BridgeAnswer(m.id, service.Call(Context(), m.method, m.args));
  auto back = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!back.is_object() || back["id"] != m.id) std::abort();
  return 0;
}
