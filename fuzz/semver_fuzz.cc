// Versions come from the release feed. The input is two versions separated by the first newline.
// Besides not crashing: Canonical and ParseVersion agree, precedence is an order (reflexive,
// antisymmetric) and a version with or without its "v" is the same version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/semver.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

int Sign(int x) { return (x > 0) - (x < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::update;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view a = text.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? a : text.substr(nl + 1);

  auto va = ParseVersion(a);
  const std::string ca = Canonical(a);
  if (ca.empty() != !va) Die("Canonical and ParseVersion disagree", text);
  if (!ca.empty() && ca[0] != 'v') Die("canonical form without v", text);
  auto vb = ParseVersion(b);
  if (va) {
    if (Compare(*va, *va) != 0) Die("not reflexive", text);
    auto again = ParseVersion(ca.empty() ? std::string(a) : ca);
    if (!again || Compare(*again, *va) != 0) Die("v changes the version", text);
  }
  if (va && vb && Sign(Compare(*va, *vb)) != -Sign(Compare(*vb, *va)))
    Die("not antisymmetric", text);
  if (Newer(a, b) && Newer(b, a)) Die("both newer", text);
  return 0;
}
