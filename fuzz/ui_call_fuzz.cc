// DesktopService::Call with whatever a page of the local UI server sends: the method name from the
// path and the request body as its arguments. Input: the method, a newline, the body. No input may
// throw or crash; wrong arguments are errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "null_ui_backend.h"
#include "ui/service.h"

using namespace tobrinel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ui::DesktopService service(std::make_shared<fuzz::NullBackend>(), std::make_shared<ui::Events>());
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view method = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  auto args = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  auto r = service.Call(Context(), method, args);
  if (r) (void)r->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
