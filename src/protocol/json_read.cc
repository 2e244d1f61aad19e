#include "protocol/json_read.h"

#include <limits>

#include "base/timefmt.h"

namespace tobrinel::protocol::detail {

std::string Path::Text() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->parent == nullptr) continue;  // the document itself
    if (p->key.empty()) {
      out += '[' + std::to_string(p->index) + ']';
    } else {
      if (!out.empty()) out += '.';
      out += p->key;
    }
  }
  return out.empty() ? std::string("message") : out;
}

void Reader::Fail(const Path& at, const std::string& problem) {
  if (err_) return;
  err_ = tobrinel::Error(at.Text() + ": " + problem);
}

Fields::Fields(Reader& r, Json& v, const Path& at) : r_(r), at_(at) {
  if (v.is_object()) {
    obj_ = &v.get_ref<Json::object_t&>();
  } else if (!v.is_null()) {
    Mismatch(at, "an object", v);
  }
}

Json* Fields::Find(std::string_view key) {
  if (obj_ == nullptr || !r_.ok()) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->second.is_null()) return nullptr;
  return &it->second;
}

void Fields::Mismatch(const Path& at, const char* want, const Json& got) {
  std::string what = got.type_name();
  if (got.is_number()) what += ' ' + got.dump();
  r_.Fail(at, std::string("expected ") + want + ", got " + what);
}

bool Fields::ReadInt(const Path& at, const Json& v, std::int64_t& out) {
  if (!v.is_number_integer()) {
    Mismatch(at, "an integer", v);
    return false;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      r_.Fail(at, "integer " + v.dump() + " out of range");
      return false;
    }
    out = static_cast<std::int64_t>(u);
    return true;
  }
  out = v.get<std::int64_t>();
  return true;
}

void Fields::Str(std::string_view key, std::string& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Mismatch(Path{&at_, key}, "a string", *v);
  // The document is thrown away after reading: take the text instead of copying it.
  out = std::move(v->get_ref<std::string&>());
}

void Fields::Bool(std::string_view key, bool& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Mismatch(Path{&at_, key}, "a boolean", *v);
  out = v->get<bool>();
}

void Fields::Int(std::string_view key, std::int64_t& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  ReadInt(Path{&at_, key}, *v, out);
}

void Fields::Float(std::string_view key, double& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_number()) return Mismatch(Path{&at_, key}, "a number", *v);
  out = v->get<double>();
}

void Fields::OptBool(std::string_view key, std::optional<bool>& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Mismatch(Path{&at_, key}, "a boolean", *v);
  out = v->get<bool>();
}

void Fields::OptInt(std::string_view key, std::optional<std::int64_t>& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  std::int64_t n = 0;
  if (ReadInt(Path{&at_, key}, *v, n)) out = n;
}

void Fields::OptStr(std::string_view key, std::optional<std::string>& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Mismatch(Path{&at_, key}, "a string", *v);
  out = std::move(v->get_ref<std::string&>());
}

void Fields::Strings(std::string_view key, std::vector<std::string>& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  Path at{&at_, key};
  if (!v->is_array()) return Mismatch(at, "an array", *v);
  auto& items = v->get_ref<Json::array_t&>();
  out.clear();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    Json& item = items[i];
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(std::move(item.get_ref<std::string&>()));
    } else {
      return Mismatch(Path{&at, {}, i}, "a string", item);
    }
  }
}

void Fields::Quad(std::string_view key, std::optional<std::array<std::int64_t, 4>>& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  Path at{&at_, key};
  if (!v->is_array() || v->size() != 4) {
    std::string what = v->is_array() ? "an array of " + std::to_string(v->size()) : v->type_name();
    return r_.Fail(at, "expected an array of four integers, got " + what);
  }
  std::array<std::int64_t, 4> q{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!ReadInt(Path{&at, {}, i}, (*v)[i], q[i])) return;
  }
  out = q;
}

void Fields::Time(std::string_view key, tobrinel::Time& out, int* offset) {
  Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Mismatch(Path{&at_, key}, "an RFC 3339 time", *v);
  auto t = ParseRFC3339Offset(v->get_ref<const std::string&>());
  if (!t) return r_.Fail(Path{&at_, key}, t.error().Text());
  out = t->time;
  if (offset != nullptr) *offset = t->offset_seconds;
}

void Fields::Any(std::string_view key, std::optional<Json>& out) {
  Json* v = Find(key);
  if (v == nullptr) return;
  out = std::move(*v);
}

}  // namespace tobrinel::protocol::detail
