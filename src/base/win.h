// Text and error helpers for the Windows backends (Windows builds only): UTF-8 to UTF-16 and
// back, and Win32 error codes as errors with the operation and path in front.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// One argument of a command line, quoted only where needed, so that CreateProcess's C runtime
// and CommandLineToArgvW read back exactly `arg`.
std::wstring QuoteArg(std::wstring_view arg);
// "op path: <the system's message>"; the code defaults to GetLastError().
Error LastError(const std::string& op, const std::string& path);
Error CodeError(const std::string& op, const std::string& path, unsigned long code);

}  // namespace tobrinel::win
