// DesktopService::Call with whatever a page of the local UI server sends: the method name from the
// path and the request body as its arguments. Input: the method, a newline, the body. No input may
// throw or crash; wrong arguments are errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/service.h"

namespace {

using namespace tobrinel;

class NullBackend final : public ui::Backend {
 public:
  desktop::State GetState() override { return {}; }
  void Pause(const Context&) override {}
  void Resume(const Context&) override {}
  void Stop(const Context&) override {}
  Error Unpair(const Context&) override { return Error(); }
  Error OpenLogs() override { return Error(); }
  void PauseRecording() override {}
  void ResumeRecording() override {}
  void StopRecording() override {}
  Result<std::vector<desktop::ProgramChoice>> Programs(const Context&) override {
    return std::vector<desktop::ProgramChoice>{{"0123456789abcdef", "Editor", "notepad.exe", "", true}};
  }
  Error SetProgram(const Context&, const std::string&, bool) override { return Error(); }
  Error PickFolder() override { return Error(); }
  void RemoveFolder(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ui::DesktopService service(std::make_shared<NullBackend>(), std::make_shared<ui::Events>());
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
