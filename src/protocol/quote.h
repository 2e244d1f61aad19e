// Quoting of texts inside error messages: the form that "%q" prints.
#pragma once

#include <string>
#include <string_view>

namespace tobrinel::protocol {

// `s` in double quotes with backslash escapes: \" and \\, the C escapes \a \b \f \n \r \t \v,
// \xNN for other control bytes and for bytes that are not UTF-8, \uNNNN for the C1 controls, the
// line and paragraph separators and the byte-order mark. Other characters are kept as they are.
std::string Quote(std::string_view s);

}  // namespace tobrinel::protocol
