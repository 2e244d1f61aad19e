// The MCP records this agent and its helper exchange: implementation info, tools and tool
// results, with their JSON forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/jsonrpc.h"

namespace tobrinel::mcp {

// The protocol revisions both sides speak, newest first. A client asks for the first; a server
// answers with the client's revision when it knows it, else with the first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions[0];
bool SupportedProtocolVersion(std::string_view v);

// "clientInfo" / "serverInfo".
struct Implementation {
  std::string name;
  std::string version;
};

struct Tool {
  std::string name;
  std::string description;
  Json input_schema = Json{{"type", "object"}};  // a JSON Schema object
};

// One content item of a tool result. Kinds other than "text" and "image" (audio, resources) are
// kept with their type only.
struct ContentItem {
  std::string type;       // "text", "image", ...
  std::string text;       // "text"
  std::string data;       // "image": the decoded bytes (base64 on the wire)
  std::string mime_type;  // "image"

  static ContentItem Text(std::string text);
  static ContentItem Image(std::string bytes, std::string mime_type);
};

struct CallToolResult {
  std::vector<ContentItem> content;
  bool is_error = false;
};

Json ToJson(const Implementation& i);
Json ToJson(const Tool& t);
Json ToJson(const CallToolResult& r);

// The readers check the shape and fail with "mcp: ..." texts; they never throw.
Result<Implementation> ImplementationFromJson(const Json& j);
Result<Tool> ToolFromJson(const Json& j);
Result<CallToolResult> CallToolResultFromJson(const Json& j);

// Standard base64 with padding; decoding also takes it without padding and fails on anything
// else.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tobrinel::mcp
