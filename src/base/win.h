// Text and error helpers for the Windows backends (Windows builds only): UTF-8 to UTF-16 and
// back, and Win32 error codes as errors with the operation and path in front.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// "op path: <the system's message>"; the code defaults to GetLastError().
Error LastError(const std::string& op, const std::string& path);
Error CodeError(const std::string& op, const std::string& path, unsigned long code);

}  // namespace tobrinel::win
