// Small helpers for texts that came from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tobrinel {

// At most `max` bytes of a text that came from outside (a server's answer, say), for an error
// text or a log line: longer texts are cut at a UTF-8 character boundary and marked with
// " … (N bytes)", N being the whole text's size. A reply can be megabytes long; what is kept of
// it in logs and stored errors must not be.
std::string Excerpt(std::string_view text, std::size_t max);

// Appends the code point `c` to `out` in UTF-8.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace tobrinel
