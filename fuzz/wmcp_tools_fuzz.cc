// The helper's tools take their arguments from the MCP client: any JSON object. Besides not
// crashing or throwing: every failure is an error result whose text begins with "Error: ", and
// the keyboard parsers accept or refuse any bytes without throwing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "windows-mcp/keys.h"
#include "windows-mcp/tools.h"
#include "wmcp/fake_desktop.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::wmcp;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)TypeStrokes(rest);
  (void)ParseShortcut(rest);

  const auto& all = AllTools();
  const std::string name = data[0] < all.size() ? all[data[0]].name : "Unknown";
  auto args = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  testing::FakeDesktop desktop;
  Toolbox tools(desktop, {});
  const auto r = tools.Call(name, args);
  if (r.is_error && r.Text().rfind("Error: ", 0) != 0) Die("error without prefix", r.Text());
  if (!r.is_error && r.content.empty()) Die("empty result", name);
  return 0;
}
