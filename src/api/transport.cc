/*
 * Builds the API client and turns a response's status into either no error or an error that says
 * what went wrong. CheckStatus on a record only unwraps the response and hands it on with its
 * body; the other overload does the judging. There an accepted status returns before the body is
 * parsed, and a 401 is split off next, through NewAuthError, so that callers can find it by type
 * and not by text.
 */
#include "api/transport.h"

#include <algorithm>

#include "base/text.h"
#include "net/url.h"

namespace tobrinel::api {

tobrinel::Error NewAuthError(std::string code) {
  // The text copies the code, so it must be built before the code is moved into the detail.
  std::string text = "transport: unauthorized (" + code + ")";
  return tobrinel::Error::Typed(std::move(text), std::make_shared<AuthError>(std::move(code)));
}

Result<ClientWithResponses> NewAPIClient(std::string server, std::shared_ptr<net::HttpClient> http,
                                         std::string token) {
  std::vector<ClientOption> options{WithHTTPClient(std::move(http))};
  if (!token.empty()) options.push_back(WithRequestEditorFn(Bearer(std::move(token))));
  return NewClientWithResponses(std::move(server), options);
}

namespace {
constexpr std::size_t kMaxErrorField = 512;
}  // namespace

tobrinel::Error CheckStatus(const net::Response& resp, std::string_view body,
                            std::initializer_list<int> accepted) {
  if (std::find(accepted.begin(), accepted.end(), resp.status_code) != accepted.end()) {
    return tobrinel::Error();
  }
  Error e;
  if (auto decoded = FromJSON<Error>(body)) e = *decoded;
  if (resp.status_code == 401) return NewAuthError(e.code.empty() ? "unauthorized" : e.code);
  std::string path = net::RedactUrl(resp.url);
  // RedactUrl's text stays only when the URL does not parse; otherwise the message names just the
  // path.
  if (auto u = net::ParseUrl(resp.url)) path = u->DecodedPath();
  std::string where = "transport: " + resp.method + " " + path + ": ";
  if (!e.code.empty()) {
    // The server's words end up in logs and in stored errors: a few hundred bytes say enough.
    return tobrinel::Error(where + std::to_string(resp.status_code) + " " +
                           Excerpt(e.code, kMaxErrorField) + ": " +
                           Excerpt(e.message, kMaxErrorField));
  }
  return tobrinel::Error(where + "unexpected status " + std::to_string(resp.status_code));
}

tobrinel::Error CheckStatus(const ResponseRecord& rec, std::initializer_list<int> accepted) {
  if (!rec.HTTPResponse) return tobrinel::Error("transport: no response to judge");
  return CheckStatus(*rec.HTTPResponse, rec.Body, accepted);
}

}  // namespace tobrinel::api
