/*
 * Converts the MCP records to and from JSON, and image bytes to and from base64. The writers leave
 * out an empty description and a false error flag, and the readers take the missing member as that
 * same default. The readers test a member's JSON type before taking its value and return the first
 * problem they meet as an error. Image bytes stay raw in memory: ToJson encodes them and
 * CallToolResultFromJson decodes them.
 */
#include "mcp/types.h"

#include <sodium.h>

namespace tobrinel::mcp {

bool SupportedProtocolVersion(std::string_view v) {
  for (auto known : kProtocolVersions) {
    if (known == v) return true;
  }
  return false;
}

ContentItem ContentItem::Text(std::string text) {
  ContentItem c;
  c.type = "text";
  c.text = std::move(text);
  return c;
}

ContentItem ContentItem::Image(std::string bytes, std::string mime_type) {
  ContentItem c;
  c.type = "image";
  c.data = std::move(bytes);
  c.mime_type = std::move(mime_type);
  return c;
}

Json ToJson(const Implementation& i) { return Json{{"name", i.name}, {"version", i.version}}; }

Json ToJson(const Tool& t) {
  Json j{{"name", t.name}, {"inputSchema", t.input_schema}};
  if (!t.description.empty()) j["description"] = t.description;
  return j;
}

Json ToJson(const CallToolResult& r) {
  Json content = Json::array();
  // Items of other kinds are skipped, since only their type was kept: a result holding one "audio"
  // item is written with an empty content list.
  for (const auto& c : r.content) {
    if (c.type == "text") {
      content.push_back({{"type", "text"}, {"text", c.text}});
    } else if (c.type == "image") {
      content.push_back(
          {{"type", "image"}, {"data", Base64Encode(c.data)}, {"mimeType", c.mime_type}});
    }
  }
  Json j{{"content", std::move(content)}};
  if (r.is_error) j["isError"] = true;
  return j;
}

namespace {

// The text member `key` of object `j`; false when missing or not a text.
bool TextField(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

Result<Implementation> ImplementationFromJson(const Json& j) {
  Implementation i;
  if (!j.is_object() || !TextField(j, "name", &i.name) || !TextField(j, "version", &i.version)) {
    return Fail(Error("mcp: malformed implementation info"));
  }
  return i;
}

Result<Tool> ToolFromJson(const Json& j) {
  Tool t;
  if (!j.is_object() || !TextField(j, "name", &t.name)) return Fail(Error("mcp: malformed tool"));
  // A missing description is fine, but one of another type, null included, fails the whole tool.
  if (j.contains("description") && !TextField(j, "description", &t.description)) {
    return Fail(Error("mcp: malformed tool " + DumpJson(t.name)));
  }
  auto schema = j.find("inputSchema");
  // Only the outer shape is checked; whether the object is a valid JSON Schema is not.
  if (schema == j.end() || !schema->is_object()) {
    return Fail(Error("mcp: tool " + DumpJson(t.name) + " has no input schema"));
  }
  t.input_schema = *schema;
  return t;
}

Result<CallToolResult> CallToolResultFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("mcp: tool result is not an object"));
  CallToolResult r;
  if (auto e = j.find("isError"); e != j.end()) {
    if (!e->is_boolean()) return Fail(Error("mcp: tool result isError is not a boolean"));
    r.is_error = e->get<bool>();
  }
  auto content = j.find("content");
  if (content == j.end() || !content->is_array()) {
    return Fail(Error("mcp: tool result has no content list"));
  }
  for (const auto& item : *content) {
    ContentItem c;
    if (!item.is_object() || !TextField(item, "type", &c.type)) {
      return Fail(Error("mcp: malformed content item"));
    }
    if (c.type == "text") {
      if (!TextField(item, "text", &c.text)) return Fail(Error("mcp: text item without text"));
    } else if (c.type == "image") {
      std::string b64;
      if (!TextField(item, "data", &b64) || !TextField(item, "mimeType", &c.mime_type)) {
        return Fail(Error("mcp: image item without data or mimeType"));
      }
      auto bytes = Base64Decode(b64);
      if (!bytes) return Fail(bytes.error());
      c.data = std::move(*bytes);
    }
    // An item of another kind gets here with only its type set, so it keeps its place in the list.
    r.content.push_back(std::move(c));
  }
  return r;
}

std::string Base64Encode(std::string_view bytes) {
  // The length libsodium gives includes the terminating NUL: one byte needs 4 characters, so 5
  // here. Empty input gives 1, which pop_back turns into an empty string.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // An upper bound that also covers unpadded text: 7 characters give 6 bytes of room for the 5
  // they decode to.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  // Each variant accepts one form only: "QQ==" passes the first round, "QQ" the second.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t n = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops at a foreign character.
    // Without the comparison, "QUJD!" would pass as "ABC".
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &n, &end, variant) == 0 &&
        end == text.data() + text.size()) {
      out.resize(n);
      return out;
    }
  }
  return Fail(Error("mcp: invalid base64 image data"));
}

}  // namespace tobrinel::mcp
