// JSON helpers shared by the readers of outside input.
#pragma once

#include <exception>
#include <string>

namespace tobrinel {

// The JSON reader's complaint about a document, without the input it quotes: the reader ends its
// message with the text it read last ("; last read: '...'"), which may be a token, a password
// being typed or any other secret, and error texts reach logs and the server.
// "parse error at line 1, column 9: syntax error while parsing value - invalid literal"
std::string JsonErrorText(const std::exception& e);

}  // namespace tobrinel
