// Helpers shared by the WinHTTP backend and the Windows proxy discovery.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel::net::win {

std::wstring ToWide(std::string_view utf8);
std::string FromWide(std::wstring_view wide);
// The OS error code behind an error, for As<WinCode>.
struct WinCode : ErrorDetail {
  explicit WinCode(unsigned long c) : code(c) {}
  unsigned long code;
};

// "<op>: <message> (<code>)", with WinHTTP's own error names where the system has no text.
Error ErrorFromCode(std::string_view op, unsigned long code);

}  // namespace tobrinel::net::win
