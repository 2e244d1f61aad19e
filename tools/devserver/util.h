// Small checks shared by the service's endpoints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http.h"

namespace tobrinel::devserver {

// Compares secrets without revealing through timing how much of them matched.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Standard Base64 with "=" fill; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view s);
bool IsLowerOrUpperHex(std::string_view s, std::size_t len);
std::string Lower(std::string_view s);
// The body as a JSON object; nullopt when it is not one.
std::optional<Json> ParseObject(std::string_view body);
// A file name without any folder part or unusual character: [A-Za-z0-9._-], not "." or "..".
bool IsSafeName(std::string_view s);
// Checks one message a device delivers; returns the problem, empty when it is acceptable.
std::string CheckAgentMessage(const Json& m);

// The device setup ("folders", "programs") checked and in its stored key order; nullopt with
// `problem` set when it is malformed.
std::optional<Json> NormalizeSetup(const Json& body, std::string* problem);

}  // namespace tobrinel::devserver
