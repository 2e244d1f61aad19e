#include "protocol/actions.h"

#include <re2/re2.h>

#include "protocol/json_read.h"

namespace tobrinel::protocol {

using detail::OJson;
using detail::PutIf;

bool IsExecutableName(std::string_view name) {
  // A name: no path separators, no drive colon, none of the characters Windows refuses in file
  // names, not starting with white space; ".exe" at the end. The white-space rule (RE2's \s) only
  // concerns the first character.
  auto forbidden = [](char c) {
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return true;
      default:
        return false;
    }
  };
  // RE2's \s: no vertical tab.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  if (name.size() < 5 || space(name[0])) return false;
  for (char c : name) {
    if (forbidden(c)) return false;
  }
  std::string_view ext = name.substr(name.size() - 4);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return ext[0] == '.' && lower(ext[1]) == 'e' && lower(ext[2]) == 'x' && lower(ext[3]) == 'e';
}

bool IsProgramID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Compiles the expression the way window titles are matched later, only to see whether it is one.
std::string RegexProblem(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  return re.ok() ? std::string() : re.error();
}

}  // namespace

tobrinel::Error Action::Validate() const {
  if (id.empty()) return tobrinel::Error("action: missing id");
  auto bad = [this](const std::string& problem) {
    return tobrinel::Error("action " + id + " (" + kind + "): " + problem);
  };
  if ((launch || !program.empty()) && kind != kKindActivate) {
    return bad("launch and program are only valid for activate");
  }
  if (!program.empty() && !IsProgramID(program)) {
    return bad("program must be a pick id (16 hex digits)");
  }
  // "repeat" and "clicks" are compared as unsigned, so a negative count fails like a large one.
  auto above = [](std::int64_t v, std::uint64_t max) {
    return static_cast<std::uint64_t>(v) > max;
  };
  if (kind == kKindKey) {
    if (combo.empty()) return bad("combo required");
    if (above(repeat, 50)) return bad("repeat must be 1..50");
  } else if (kind == kKindType) {
    if (text.empty()) return bad("text required");
  } else if (kind == kKindWait) {
    if (!(seconds > 0) || seconds > kMaxWaitSeconds) {
      return bad("seconds must be in (0, " + std::to_string(kMaxWaitSeconds) + "]");
    }
  } else if (kind == kKindZoom) {
    if (!region) return bad("region required");
    const auto& r = *region;
    if (r[0] < 0 || r[1] < 0 || r[2] <= r[0] || r[3] <= r[1]) {
      return bad("region must be [x0, y0, x1, y1] with x1 > x0, y1 > y0");
    }
  } else if (kind == kKindClick) {
    if (!x || !y) return bad("x and y required");
    if (button != "" && button != "left" && button != "right" && button != "middle") {
      return bad("invalid button " + button);
    }
    if (above(clicks, 3)) return bad("clicks must be 1..3");
  } else if (kind == kKindScroll) {
    if (!x || !y) return bad("x and y required");
    if (direction != "up" && direction != "down" && direction != "left" && direction != "right") {
      return bad("invalid direction " + direction);
    }
    if (amount < 1) return bad("amount must be >= 1");
  } else if (kind == kKindActivate) {
    if (process.empty()) return bad("process required");
    if (!title_pattern.empty()) {
      if (std::string problem = RegexProblem(title_pattern); !problem.empty()) {
        return bad("invalid title_pattern: " + problem);
      }
    }
    if (launch && !IsExecutableName(process)) {
      return bad("launch needs an executable name such as \"msedge.exe\", not a path");
    }
  } else if (kind != kKindSnapshot && kind != kKindScreenshot) {
    return bad("unknown kind");
  }
  return {};
}

OJson ToJson(const Action& a) {
  OJson j;
  j["id"] = a.id;
  j["kind"] = a.kind;
  if (a.x) j["x"] = *a.x;
  if (a.y) j["y"] = *a.y;
  PutIf(j, "button", a.button);
  if (a.clicks != 0) j["clicks"] = a.clicks;
  if (!a.modifiers.empty()) j["modifiers"] = a.modifiers;
  PutIf(j, "text", a.text);
  PutIf(j, "combo", a.combo);
  if (a.repeat != 0) j["repeat"] = a.repeat;
  PutIf(j, "direction", a.direction);
  if (a.amount != 0) j["amount"] = a.amount;
  if (a.seconds != 0) j["seconds"] = a.seconds;
  if (a.region) j["region"] = *a.region;
  PutIf(j, "process", a.process);
  PutIf(j, "title_pattern", a.title_pattern);
  if (a.launch) j["launch"] = true;
  PutIf(j, "program", a.program);
  return j;
}

OJson ToJson(const ImageRef& r) {
  OJson j;
  j["upload_key"] = r.upload_key;
  j["width"] = r.width;
  j["height"] = r.height;
  j["scale"] = r.scale;
  return j;
}

OJson ToJson(const Result& r) {
  OJson j;
  j["id"] = r.id;
  j["ok"] = r.ok;
  if (r.skipped) j["skipped"] = true;
  PutIf(j, "error", r.error);
  if (r.output) j["output"] = OJson(*r.output);
  if (r.image) j["image"] = ToJson(*r.image);
  return j;
}

namespace detail {

void Read(Fields& f, Action& a) {
  f.Str("id", a.id);
  f.Str("kind", a.kind);
  f.OptInt("x", a.x);
  f.OptInt("y", a.y);
  f.Str("button", a.button);
  f.Int("clicks", a.clicks);
  f.Strings("modifiers", a.modifiers);
  f.Str("text", a.text);
  f.Str("combo", a.combo);
  f.Int("repeat", a.repeat);
  f.Str("direction", a.direction);
  f.Int("amount", a.amount);
  f.Float("seconds", a.seconds);
  f.Quad("region", a.region);
  f.Str("process", a.process);
  f.Str("title_pattern", a.title_pattern);
  f.Bool("launch", a.launch);
  f.Str("program", a.program);
}

void Read(Fields& f, ImageRef& r) {
  f.Str("upload_key", r.upload_key);
  f.Int("width", r.width);
  f.Int("height", r.height);
  f.Float("scale", r.scale);
}

void Read(Fields& f, Result& r) {
  f.Str("id", r.id);
  f.Bool("ok", r.ok);
  f.Bool("skipped", r.skipped);
  f.Str("error", r.error);
  f.Any("output", r.output);
  f.Object("image", r.image, [](Fields& g, ImageRef& v) { Read(g, v); });
}

}  // namespace detail

}  // namespace tobrinel::protocol
