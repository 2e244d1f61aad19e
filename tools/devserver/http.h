// The devserver's own view of an HTTP exchange, independent of the network library: the service
// logic works on these records, and server.cc translates them to and from the wire.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tobrinel::devserver {

using Json = nlohmann::ordered_json;

struct Request {
  std::string method;  // upper case, as sent
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query without "?", still percent-encoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, empty when absent.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The credential of an "Authorization: Bearer ..." header, empty when there is none.
  std::string Bearer() const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file's bytes instead, streamed as they are sent.
  std::string body_file;

  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;

  static Response Json(int status, const devserver::Json& body);
  // The error object every device endpoint answers with: {"code": ..., "message": ...}.
  static Response Error(int status, std::string_view code, std::string_view message);
  static Response Empty(int status);
  // What the storage answers on failure: an S3-style XML document with a <Code> element.
  static Response StorageError(int status, std::string_view code, std::string_view message);
};

// 400 "invalid_request" with this message: a request the server cannot take as it is.
Response BadRequest(std::string_view message);

// Hands the answer to the connection. Callable from any thread, exactly once. Returns false when
// the connection is already gone, so that a long poll can keep its messages for the next one.
using Reply = std::function<bool(Response)>;

// Percent-decoding of one path segment or query component ("+" is a space only in queries).
// nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);
// The path's segments, each percent-decoded; empty segments (from "//" or a final "/") dropped.
std::optional<std::vector<std::string>> SplitPath(std::string_view path);
// Percent-encoding of one path segment (unreserved characters stay as they are).
std::string PercentEncode(std::string_view s);
// Text made safe inside HTML or XML elements and quoted attributes.
std::string MarkupEscape(std::string_view s);

}  // namespace tobrinel::devserver
