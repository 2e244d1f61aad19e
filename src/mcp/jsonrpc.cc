/*
 * Converts JSON-RPC 2.0 messages to text and back. An incoming line goes from ParseMessage to
 * ParseJsonBounded, where CheckShape measures it before the JSON library builds anything, and the
 * parsed object is then sorted into request, notification, result or error. An outgoing message
 * becomes an object holding the fields of its kind, which DumpJson turns into one line. No state
 * is kept between calls, and a line ParseMessage refuses comes back as an error with a code and
 * the id, if one was read by then.
 */
#include "mcp/jsonrpc.h"

#include <cmath>
#include <limits>
#include <memory>

#include "base/json.h"

namespace tobrinel::mcp {

Json Id::ToJson() const {
  if (auto* n = std::get_if<std::int64_t>(&v_)) return *n;
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return nullptr;
}

// Leaves `out` untouched when it returns false. Fractional numbers are refused even when whole, so
// 1 is an id and 1.0 is not.
bool Id::FromJson(const Json& j, Id* out, bool allow_null) {
  if (j.is_string()) {
    *out = Id(j.get<std::string>());
    return true;
  }
  if (j.is_number_integer()) {
    // The library holds large positive integers as unsigned, and reading one as int64 would wrap:
    // 9223372036854775808 would turn into a negative id. Such a value is refused.
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    *out = Id(j.get<std::int64_t>());
    return true;
  }
  if (j.is_null() && allow_null) {
    *out = Id();
    return true;
  }
  return false;
}

std::string Id::ToString() const {
  if (auto* n = std::get_if<std::int64_t>(&v_)) return std::to_string(*n);
  // Dumped with its quotes, so that the text id "7" and the number 7 read differently in error
  // texts.
  if (auto* s = std::get_if<std::string>(&v_)) return DumpJson(*s);
  return "null";
}

Message Message::Request(Id id, std::string method, Json params) {
  Message m;
  m.kind = Kind::Request;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Notification(std::string method, Json params) {
  Message m;
  m.kind = Kind::Notification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Response(Id id, Json result) {
  Message m;
  m.kind = Kind::Result;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message Message::ErrorResponse(Id id, int code, std::string message, Json data) {
  Message m;
  m.kind = Kind::Error;
  m.id = std::move(id);
  m.error = RpcError{code, std::move(message), std::move(data)};
  return m;
}

namespace {

// Puts "mcp: " in front itself, so `text` comes without it. The code and id travel in the typed
// detail, apart from the text.
Error ParseError(int code, const Id& id, std::string text) {
  auto d = std::make_shared<ParseFailure>();
  d->code = code;
  d->id = id;
  return Error::Typed("mcp: " + std::move(text), std::move(d));
}

// One pass over the text, outside strings, counting nesting and values, so that the JSON reader
// never sees a document that would cost far more memory than its size (a long run of "[" or of
// "0,").
Error CheckShape(std::string_view s) {
  int depth = 0;
  std::size_t values = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return Error("mcp: invalid JSON: nested too deeply");
        ++values;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case ',':
      case ':':
        ++values;
        break;
      default:
        break;
    }
    if (values > kMaxJsonValues) return Error("mcp: invalid JSON: too many values");
  }
  return Error();
}

}  // namespace

Result<Json> ParseJsonBounded(std::string_view text) {
  if (Error e = CheckShape(text)) return Fail(e);
  try {
    // The library reports malformed text by throwing; the catch turns that into an error result.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error("mcp: invalid JSON: " + JsonErrorText(e)));
  }
}

Result<Message> ParseMessage(std::string_view line) {
  auto parsed = ParseJsonBounded(line);
  // Cuts the five characters of "mcp: " from the inner error, because ParseError adds them again.
  if (!parsed) return Fail(ParseError(kParseError, Id(), parsed.error().Text().substr(5)));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(ParseError(kInvalidRequest, Id(), "message is not an object"));

  Message m;
  // Kept apart from m.id, since an absent id and an explicit null both leave that null: the first
  // makes a notification, the second is refused as a request.
  bool has_id = j.contains("id");
  if (has_id && !Id::FromJson(j["id"], &m.id, /*allow_null=*/true)) {
    return Fail(ParseError(kInvalidRequest, Id(), "invalid id"));
  }
  auto jsonrpc = j.find("jsonrpc");
  if (jsonrpc == j.end() || !jsonrpc->is_string() || jsonrpc->get<std::string>() != "2.0") {
    return Fail(ParseError(kInvalidRequest, m.id, "not a JSON-RPC 2.0 message"));
  }

  // A method decides the kind first, so any result or error beside it is ignored.
  if (auto method = j.find("method"); method != j.end()) {
    if (!method->is_string()) return Fail(ParseError(kInvalidRequest, m.id, "method is no text"));
    m.method = method->get<std::string>();
    if (auto params = j.find("params"); params != j.end()) {
      if (!params->is_object() && !params->is_array()) {
        return Fail(ParseError(kInvalidRequest, m.id, "params are neither object nor array"));
      }
      m.params = *params;
    }
    if (!has_id) {
      m.kind = Message::Kind::Notification;
    } else if (m.id.IsNull()) {
      return Fail(ParseError(kInvalidRequest, m.id, "request with a null id"));
    } else {
      m.kind = Message::Kind::Request;
    }
    return m;
  }

  if (!has_id) return Fail(ParseError(kInvalidRequest, m.id, "answer without id"));
  auto result = j.find("result");
  auto error = j.find("error");
  // Equal truth values mean that both are present or both are missing.
  if ((result != j.end()) == (error != j.end())) {
    return Fail(ParseError(kInvalidRequest, m.id, "answer needs exactly one of result and error"));
  }
  if (result != j.end()) {
    // Only results are held to this; an error answer may carry null, which JSON-RPC uses when the
    // request's id could not be read.
    if (m.id.IsNull()) return Fail(ParseError(kInvalidRequest, m.id, "result with a null id"));
    m.kind = Message::Kind::Result;
    m.result = *result;
    return m;
  }
  const Json& e = *error;
  auto code = e.is_object() ? e.find("code") : e.end();
  auto msg = e.is_object() ? e.find("message") : e.end();
  if (!e.is_object() || code == e.end() || !code->is_number_integer() || msg == e.end() ||
      !msg->is_string()) {
    return Fail(ParseError(kInvalidRequest, m.id, "malformed error object"));
  }
  std::int64_t c = code->get<std::int64_t>();
  if (c < std::numeric_limits<int>::min() || c > std::numeric_limits<int>::max()) {
    return Fail(ParseError(kInvalidRequest, m.id, "malformed error object"));
  }
  m.kind = Message::Kind::Error;
  m.error.code = static_cast<int>(c);
  m.error.message = msg->get<std::string>();
  if (auto data = e.find("data"); data != e.end()) m.error.data = *data;
  return m;
}

std::string DumpJson(const Json& j) {
  // Compact output has no line breaks, and those inside strings are escaped, so the client can end
  // each message with "\n". Invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string EncodeMessage(const Message& m) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  switch (m.kind) {
    case Message::Kind::Request:
      j["id"] = m.id.ToJson();
      [[fallthrough]];
    case Message::Kind::Notification:
      j["method"] = m.method;
      // Null stands for no params and is left out, as ParseMessage would refuse "params": null.
      if (!m.params.is_null()) j["params"] = m.params;
      break;
    case Message::Kind::Result:
      j["id"] = m.id.ToJson();
      // Written even when null, because an answer without the key would be refused by
      // ParseMessage.
      j["result"] = m.result;
      break;
    case Message::Kind::Error: {
      j["id"] = m.id.ToJson();
      Json e = {{"code", m.error.code}, {"message", m.error.message}};
      if (!m.error.data.is_null()) e["data"] = m.error.data;
      j["error"] = std::move(e);
      break;
    }
  }
  return DumpJson(j);
}

}  // namespace tobrinel::mcp
