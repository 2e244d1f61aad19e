// Helpers shared by the engine's source files.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "api/schemas.h"

namespace tobrinel::engine {

// Exact, case-sensitive membership tests that walk a list from the front; an empty list holds
// nothing.
inline bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Lets callers test a list of string enums against plain text.
template <class Tag>
inline bool Has(const std::vector<api::StringEnum<Tag>>& list, std::string_view v) {
  return std::any_of(list.begin(), list.end(), [v](const auto& e) { return e.value == v; });
}

}  // namespace tobrinel::engine
