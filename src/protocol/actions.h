// The automation action vocabulary: one step of a run batch (`Action`), its check (`Validate`),
// and what the agent reports about a step (`Result`, `ImageRef`). The message records build on
// this file; nothing here knows about messages.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tobrinel::protocol {

// The "kind" of an action.
using Kind = std::string;

inline constexpr std::string_view kKindClick = "click";
inline constexpr std::string_view kKindType = "type";
inline constexpr std::string_view kKindKey = "key";
inline constexpr std::string_view kKindScroll = "scroll";
inline constexpr std::string_view kKindActivate = "activate";
inline constexpr std::string_view kKindWait = "wait";
inline constexpr std::string_view kKindZoom = "zoom";
inline constexpr std::string_view kKindSnapshot = "snapshot";
inline constexpr std::string_view kKindScreenshot = "screenshot";

// The longest wait an action may ask for, in seconds.
inline constexpr int kMaxWaitSeconds = 60;

// One step of a batch. Which fields a kind uses is noted beside them; unused ones stay empty.
struct Action {
  std::string id;
  Kind kind;
  std::optional<std::int64_t> x, y;    // click, scroll
  std::string button;                  // click: "left" (also when empty), "right", "middle"
  std::int64_t clicks = 0;             // click: 1..3, 0 meaning one click
  std::vector<std::string> modifiers;  // click
  std::string text;                    // type
  std::string combo;                   // key
  std::int64_t repeat = 0;             // key: 1..50, 0 meaning once
  std::string direction;               // scroll: "up", "down", "left", "right"
  std::int64_t amount = 0;             // scroll: 1 or more
  double seconds = 0;                  // wait: (0, 60]
  std::optional<std::array<std::int64_t, 4>> region;  // zoom: x0, y0, x1, y1
  std::string process;                                // activate: executable name
  std::string title_pattern;  // activate: RE2 expression for the window title
  bool launch = false;        // activate: start the program when no window is found
  std::string program;        // activate: id of a program the user picked

  // No error means the action may be carried out; otherwise the first problem found.
  tobrinel::Error Validate() const;

  bool operator==(const Action&) const = default;
};

// A reference to an uploaded image: the key under which the file was queued for upload.
struct ImageRef {
  std::string upload_key;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 0;

  bool operator==(const ImageRef&) const = default;
};

// The outcome of one action inside a batch result.
struct Result {
  std::string id;
  bool ok = false;
  bool skipped = false;
  std::string error;
  std::optional<nlohmann::json> output;  // what the action produced, any JSON value
  std::optional<ImageRef> image;

  bool operator==(const Result&) const = default;
};

// True for an executable file name such as "msedge.exe" or "My App.EXE": no path, no drive, no
// characters that file names cannot hold, ending in ".exe" in any letter case.
bool IsExecutableName(std::string_view name);
// True for a picked program's id: exactly 16 lower-case hex digits.
bool IsProgramID(std::string_view id);

nlohmann::ordered_json ToJson(const Action& a);
nlohmann::ordered_json ToJson(const ImageRef& r);
nlohmann::ordered_json ToJson(const Result& r);

namespace detail {
class Fields;
void Read(Fields& f, Action& a);
void Read(Fields& f, ImageRef& r);
void Read(Fields& f, Result& r);
}  // namespace detail

}  // namespace tobrinel::protocol
