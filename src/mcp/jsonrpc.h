// JSON-RPC 2.0 messages as MCP uses them: requests, notifications, results and errors, one JSON
// object per message. Parsing never throws and bounds the work a hostile message can cause.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace tobrinel::mcp {

using Json = nlohmann::json;

// The protocol's error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A request id: a whole number or a text; none (null) only in an error answer to a message whose
// id could not be read.
class Id {
 public:
  Id() = default;
  Id(std::int64_t n) : v_(n) {}  // NOLINT: ids are written as plain numbers
  Id(std::string s) : v_(std::move(s)) {}
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  Json ToJson() const;
  // The id in a message; false when `j` is no valid id (null is valid only with `allow_null`).
  static bool FromJson(const Json& j, Id* out, bool allow_null);
  std::string ToString() const;  // for logs: 7 or "abc"
  friend bool operator==(const Id& a, const Id& b) { return a.v_ == b.v_; }
  friend bool operator<(const Id& a, const Id& b) { return a.v_ < b.v_; }

 private:
  std::variant<std::monostate, std::int64_t, std::string> v_;
};

struct RpcError {
  int code = 0;
  std::string message;
  Json data;  // null: absent
};

struct Message {
  enum class Kind { Request, Notification, Result, Error };
  Kind kind = Kind::Notification;
  Id id;               // Request, Result, Error
  std::string method;  // Request, Notification
  Json params;         // Request, Notification: an object or array; null when absent
  Json result;         // Result
  RpcError error;      // Error

  static Message Request(Id id, std::string method, Json params = Json());
  static Message Notification(std::string method, Json params = Json());
  static Message Response(Id id, Json result);
  static Message ErrorResponse(Id id, int code, std::string message, Json data = Json());
};

// Why a line is not a message, found with As<ParseFailure>(err): the code to answer with
// (kParseError or kInvalidRequest) and the id, when one could be read.
struct ParseFailure : ErrorDetail {
  int code = kParseError;
  Id id;
};

// Limits that keep a hostile line from costing more than a small multiple of its size.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonValues = std::size_t{1} << 20;

// Parses one line. Errors start with "mcp: " and carry a ParseFailure.
Result<Message> ParseMessage(std::string_view line);
// Parses JSON text within the limits above; never throws. Errors: "mcp: invalid JSON: ...".
Result<Json> ParseJsonBounded(std::string_view text);
// The message as one line of JSON (no newline). Invalid UTF-8 in texts is replaced, not thrown.
std::string EncodeMessage(const Message& m);
// `j` as compact JSON, invalid UTF-8 replaced; never throws.
std::string DumpJson(const Json& j);

}  // namespace tobrinel::mcp
