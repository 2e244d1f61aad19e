// Reading records out of a parsed JSON document. The rules are the same for every record: keys a
// record does not know are ignored, null reads as the empty value (as absent for optional fields),
// and a value of the wrong JSON type is an error that says where it sits ("actions[1].x").
// Internal to the protocol module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tobrinel::protocol::detail {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The place of a value in the document, as a chain on the stack; only turned into text when an
// error needs it.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // member name; empty for a list element
  std::size_t index = 0;
  std::string Text() const;
};

// Keeps the first reading error; every later read is skipped.
class Reader {
 public:
  bool ok() const { return !err_; }
  const tobrinel::Error& err() const { return err_; }
  void Fail(const Path& at, const std::string& problem);

 private:
  tobrinel::Error err_;
};

// The members of one JSON object. Null stands for an object without members; any other non-object
// value is an error.
class Fields {
 public:
  Fields(Reader& r, Json& v, const Path& at);

  void Str(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, std::int64_t& out);
  void Float(std::string_view key, double& out);
  void OptBool(std::string_view key, std::optional<bool>& out);
  void OptInt(std::string_view key, std::optional<std::int64_t>& out);
  void OptStr(std::string_view key, std::optional<std::string>& out);
  void Strings(std::string_view key, std::vector<std::string>& out);
  // Exactly four integers (a rectangle or region); absent when the key is missing or null.
  void Quad(std::string_view key, std::optional<std::array<std::int64_t, 4>>& out);
  // An RFC 3339 time in any offset; `offset` (when given) receives the offset in seconds.
  void Time(std::string_view key, tobrinel::Time& out, int* offset = nullptr);
  // Any JSON value, taken over as it is; absent when missing or null.
  void Any(std::string_view key, std::optional<Json>& out);

  // A nested object read by `read(Fields&, T&)`; absent when missing or null.
  template <class T, class F>
  void Object(std::string_view key, std::optional<T>& out, F read) {
    Json* v = Find(key);
    if (v == nullptr) return;
    Path at{&at_, key};
    Fields f(r_, *v, at);
    if (!r_.ok()) return;
    read(f, out.emplace());
  }

  // A list of objects, each read by `read(Fields&, T&)`; empty when missing or null.
  template <class T, class F>
  void List(std::string_view key, std::vector<T>& out, F read) {
    Json* v = Find(key);
    if (v == nullptr) return;
    Path at{&at_, key};
    if (!v->is_array()) return Mismatch(at, "an array", *v);
    auto& items = v->get_ref<Json::array_t&>();
    out.clear();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size() && r_.ok(); ++i) {
      Path item{&at, {}, i};
      Fields f(r_, items[i], item);
      if (!r_.ok()) return;
      read(f, out.emplace_back());
    }
  }

 private:
  // The member's value, or nullptr when it is missing or null or an error has happened.
  Json* Find(std::string_view key);
  void Mismatch(const Path& at, const char* want, const Json& got);
  bool ReadInt(const Path& at, const Json& v, std::int64_t& out);

  Reader& r_;
  Json::object_t* obj_ = nullptr;
  const Path& at_;
};

// Writing: members that are left out when empty.
inline void PutIf(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace tobrinel::protocol::detail
