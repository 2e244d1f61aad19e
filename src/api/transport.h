// The shared rules by which callers judge the server's answers, and the client they start from.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/error.h"
#include "net/http.h"

namespace tobrinel::api {

// The device's credentials are no longer valid: the device must be paired anew. Callers find it
// with As<AuthError>, also through any wrapping. Text: "transport: unauthorized (<code>)".
struct AuthError : ErrorDetail {
  explicit AuthError(std::string code) : Code(std::move(code)) {}
  std::string Code;
};
tobrinel::Error NewAuthError(std::string code);

// A client with the given performer; with a token, every request carries it as bearer
// credential, without one no "Authorization" header is set.
Result<ClientWithResponses> NewAPIClient(std::string server, std::shared_ptr<net::HttpClient> http,
                                         std::string token);

// No error when the response's status is accepted. Otherwise the body is read as Error (a body
// that does not decode leaves it empty): 401 becomes an AuthError with the body's code, or
// "unauthorized"; other statuses read "transport: METHOD PATH: STATUS CODE: MESSAGE" when the body
// had a code, else "transport: METHOD PATH: unexpected status STATUS". With no accepted statuses,
// every status is judged.
tobrinel::Error CheckStatus(const net::Response& resp, std::string_view body,
                            std::initializer_list<int> accepted = {});
// The same for a parsed response record (an empty record has no response to judge).
tobrinel::Error CheckStatus(const ResponseRecord& rec, std::initializer_list<int> accepted = {});

// The decoded body of an accepted success answer. A success without a JSON body (an empty 200, a
// proxy's page in text/plain) is a failed call that names the operation, so that no caller acts on
// an empty record: "transport: OPERATION: status STATUS without a JSON body".
template <class T>
Result<T> RequireJSON(std::string_view operation, int status, const std::optional<T>& body) {
  if (body) return *body;
  return Fail(tobrinel::Error("transport: " + std::string(operation) + ": status " +
                              std::to_string(status) + " without a JSON body"));
}

}  // namespace tobrinel::api
