/*
 * Checks the JSON arguments of seven desktop tools, carries the calls out through a Desktop and
 * words the results. Toolbox::Call picks a private method by name; that method reads its arguments
 * with the small readers at the top, calls the desktop and returns a result or an error, which
 * Call turns into a result marked as failed. The table in AllTools fixes the names, their order
 * and the published schemas, but the schemas aren't applied here: the readers do the real
 * checking. Screenshots also pass through shrinking and PNG encoding until they fit the byte
 * limit.
 */
#include "windows-mcp/tools.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "image/png.h"
#include "image/scale.h"
#include "protocol/quote.h"
#include "windows-mcp/keys.h"

namespace tobrinel::wmcp {

using nlohmann::json;
using platform::Rect;
using platform::ToolResult;

namespace {

// A scroll of any amount goes out in steps of this many notches, and typing in chunks of this
// many characters, each step checking whether the call was cancelled: neither holds the helper
// longer than the caller wants.
constexpr int kWheelStep = 10;
constexpr std::size_t kTypeChunk = 64;
// The largest wheel amount read (the numbers the arguments may carry at all).
constexpr int kMaxWheelTimes = 1000000000;

// The schema of a two-number position. It only informs the caller; position() does the checking,
// and it rounds fractions instead of refusing them.
json Loc(const std::string& what) {
  return {{"type", "array"},
          {"items", {{"type", "integer"}}},
          {"minItems", 2},
          {"maxItems", 2},
          {"description", what}};
}

// Leaves "required" out when no argument is mandatory, as for Snapshot and Screenshot.
json Schema(json properties, json required) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// A result holding one text item. The two empty fields are the data and the MIME type, which only
// image items fill.
ToolResult TextResult(std::string text) {
  ToolResult r;
  r.content.push_back({"text", std::move(text), "", ""});
  return r;
}

// Reads a whole number from a JSON number; fractions of a pixel are rounded.
Result<int> Int(const json& v, const std::string& what) {
  if (!v.is_number()) return Fail(Error(what + " must be a number"));
  const double d = v.get<double>();
  // The bound is tested on the double, before the conversion, because 1e9 fits an int and a larger
  // value might not. lround rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  if (!std::isfinite(d) || std::fabs(d) > 1e9) return Fail(Error(what + " is out of range"));
  return static_cast<int>(std::lround(d));
}

// Reads an array of `n` numbers.
Result<std::vector<int>> Ints(const json& args, const char* key, size_t n) {
  const std::string what = std::string(key);
  auto it = args.find(key);
  // A missing key, null and a wrong length all fail alike, so a caller with an optional array has
  // to test for its presence first, as screenshot() does for "region".
  if (it == args.end() || !it->is_array() || it->size() != n) {
    return Fail(Error(what + " must be an array of " + std::to_string(n) + " numbers"));
  }
  std::vector<int> out;
  for (const json& v : *it) {
    // out.size() is the index of the element being read, so a bad second number is reported as
    // "loc[1]".
    auto i = Int(v, what + "[" + std::to_string(out.size()) + "]");
    if (!i) return Fail(i.error());
    out.push_back(*i);
  }
  return out;
}

// An optional text argument with a default; `allowed` lists the accepted values when not empty.
Result<std::string> Text(const json& args, const char* key, const std::string& def,
                         std::vector<std::string> allowed = {}) {
  auto it = args.find(key);
  // Null counts as not given. The default is returned without being compared with `allowed`.
  if (it == args.end() || it->is_null()) return def;
  if (!it->is_string()) return Fail(Error(std::string(key) + " must be a text"));
  std::string v = it->get<std::string>();
  if (allowed.empty()) return v;
  for (const std::string& a : allowed) {
    if (a == v) return v;
  }
  std::string list;
  for (const std::string& a : allowed) list += (list.empty() ? "" : ", ") + protocol::Quote(a);
  return Fail(Error(std::string(key) + " must be one of " + list + ", not " + protocol::Quote(v)));
}

// Reads an optional whole number from lo to hi. The default skips the range check, which lets
// screenshot() use 0 for "not given" although the smallest value it accepts is 1.
Result<int> Count(const json& args, const char* key, int def, int lo, int hi) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return def;
  // A number written as a fraction passes when nothing follows the point: 3.0 is taken as 3, while
  // 3.5 is refused.
  if (!it->is_number_integer() &&
      !(it->is_number() && std::floor(it->get<double>()) == it->get<double>())) {
    return Fail(Error(std::string(key) + " must be a whole number"));
  }
  // Compared as a double so that a huge integer is refused instead of wrapping: 4294967297 cast
  // straight to a 32-bit int would typically become 1.
  const double d = it->get<double>();
  if (d < lo || d > hi) {
    return Fail(Error(std::string(key) + " must be between " + std::to_string(lo) + " and " +
                      std::to_string(hi)));
  }
  return static_cast<int>(d);
}

// "(a,b,...)". Built by appending: GCC 12 warns falsely about "(" + std::string at -O3.
std::string Tuple(std::initializer_list<int> values) {
  std::string out = "(";
  for (int v : values) {
    if (out.size() > 1) out += ',';
    out += std::to_string(v);
  }
  out += ')';
  return out;
}

std::string Pos(int x, int y) { return Tuple({x, y}); }

std::string Box(const Rect& r) { return Tuple({r.x0, r.y0, r.x1, r.y1}); }

// The count with its noun: "1 notch", but "2 notches" and "0 characters".
std::string Times(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One window as text, with the class and process parts left out when empty, for example "Notes"
// class "Main" at (0,0,800,600).
std::string NodeLine(const Node& n) {
  std::string line = protocol::Quote(n.name);
  if (!n.kind.empty()) line += " class " + protocol::Quote(n.kind);
  if (!n.process.empty()) line += " process " + protocol::Quote(n.process);
  return line + " at " + Box(n.rect);
}

}  // namespace

// Built once, on first use, and shared by reference afterwards. OfferedTools and List walk this
// table, so its order is the order callers see. A new entry also needs a branch in Toolbox::Call,
// or calling it reports an unknown tool.
const std::vector<ToolSpec>& AllTools() {
  static const std::vector<ToolSpec> tools = {
      {"Snapshot",
       "Describes the desktop: the foreground window, the visible windows and the foreground "
       "window's interactive elements, with their rectangles in screen pixels as (x,y,x2,y2).",
       Schema({{"use_vision",
                {{"type", "boolean"},
                 {"default", false},
                 {"description", "Also return a screenshot of the whole desktop."}}}},
              json::array())},
      {"Screenshot", "Captures the whole virtual desktop, or a region of it, as a PNG image.",
       Schema(
           {{"region",
             {{"type", "array"},
              {"items", {{"type", "integer"}}},
              {"minItems", 4},
              {"maxItems", 4},
              {"description", "[x0, y0, x1, y1] in screen pixels; right and bottom exclusive."}}},
            {"max_edge",
             {{"type", "integer"},
              {"minimum", 1},
              {"description",
               "Shrinks the image (Catmull-Rom) so that its longer edge is at most this many "
               "pixels; the text then gives the original size."}}}},
           json::array())},
      {"Click", "Moves the pointer to a position and clicks.",
       Schema({{"loc", Loc("[x, y] in screen pixels.")},
               {"button",
                {{"type", "string"}, {"enum", {"left", "right", "middle"}}, {"default", "left"}}},
               {"clicks", {{"type", "integer"}, {"minimum", 1}, {"maximum", 3}, {"default", 1}}}},
              {"loc"})},
      {"Type", "Types text into the focused window; line feeds press Enter.",
       Schema({{"text", {{"type", "string"}}}}, {"text"})},
      {"Scroll", "Turns the mouse wheel at a position.",
       Schema(
           {{"loc", Loc("[x, y] in screen pixels.")},
            {"type",
             {{"type", "string"}, {"enum", {"vertical", "horizontal"}}, {"default", "vertical"}}},
            {"direction",
             {{"type", "string"}, {"enum", {"up", "down", "left", "right"}}, {"default", "down"}}},
            {"wheel_times", {{"type", "integer"}, {"minimum", 1}, {"default", 1}}}},
           {"loc"})},
      {"Shortcut", "Presses a key combination such as ctrl+shift+s, alt+f4 or win+r.",
       Schema({{"shortcut", {{"type", "string"}}}}, {"shortcut"})},
      {"Move", "Moves the pointer to a position.",
       Schema({{"loc", Loc("[x, y] in screen pixels.")}}, {"loc"})},
  };
  return tools;
}

// Splits the names first and then filters the table by them, so the result follows the table and
// holds no duplicates: "Type, Click,Foo" gives Click, Type and adds "Foo" to `unknown`. Names must
// match exactly, including case.
std::vector<std::string> OfferedTools(std::string_view names, std::vector<std::string>* unknown) {
  std::vector<std::string> wanted;
  // The last piece sets start to size + 1, which ends the loop. For "a,b" start goes 0, 2, 4
  // against a size of 3.
  for (size_t start = 0; start <= names.size();) {
    size_t comma = names.find(',', start);
    if (comma == names.npos) comma = names.size();
    std::string_view n = names.substr(start, comma - start);
    while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
    while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
    // Empty pieces are dropped, so a value of only commas and spaces counts as empty and selects
    // all tools.
    if (!n.empty()) wanted.emplace_back(n);
    start = comma + 1;
  }
  std::vector<std::string> out;
  for (const ToolSpec& t : AllTools()) {
    bool want = wanted.empty();
    for (const std::string& w : wanted) want = want || w == t.name;
    if (want) out.push_back(t.name);
  }
  // A caller that doesn't care about unknown names passes null, as the Toolbox constructor does.
  if (unknown) {
    for (const std::string& w : wanted) {
      bool known = false;
      for (const ToolSpec& t : AllTools()) known = known || w == t.name;
      if (!known) unknown->push_back(w);
    }
  }
  return out;
}

Toolbox::Toolbox(Desktop& desktop, Options opts) : desktop_(desktop), opts_(std::move(opts)) {
  // Spelling out the full list here means that List and Call can simply search `offered`, with no
  // special case for an empty one.
  if (opts_.offered.empty()) opts_.offered = OfferedTools("", nullptr);
}

std::vector<ToolSpec> Toolbox::List() const {
  std::vector<ToolSpec> out;
  // The table is the outer loop, so the order in `offered` doesn't matter. A name in `offered`
  // that matches no entry is skipped.
  for (const ToolSpec& t : AllTools()) {
    for (const std::string& o : opts_.offered) {
      if (o == t.name) out.push_back(t);
    }
  }
  return out;
}

ToolResult Toolbox::Call(std::string_view name, const json& args_in, const Context& ctx) {
  // A call without arguments may arrive as null; it is treated as an empty object so that tools
  // with only optional arguments still run.
  const json args = args_in.is_null() ? json::object() : args_in;
  // Starts as a failure, which stands when the name isn't offered. A real tool that is switched
  // off therefore gets the same answer as a name that doesn't exist.
  Result<ToolResult> r = Fail(Error("unknown tool " + protocol::Quote(name)));
  bool offered = false;
  for (const std::string& o : opts_.offered) offered = offered || o == name;
  if (offered && !args.is_object()) {
    r = Fail(Error("arguments must be an object"));
  } else if (offered) {
    // The names differ, so at most one of these branches runs a tool.
    if (name == "Click") r = click(args);
    if (name == "Move") r = move(args);
    if (name == "Type") r = type(ctx, args);
    if (name == "Scroll") r = scroll(ctx, args);
    if (name == "Shortcut") r = shortcut(args);
    if (name == "Screenshot") r = screenshot(args);
    if (name == "Snapshot") r = snapshot(args);
  }
  if (r) return std::move(*r);
  // The one place where an Error becomes a result: the methods below only return their failures,
  // and the prefix and the mark are added here.
  ToolResult failed = TextResult("Error: " + r.error().Text());
  failed.is_error = true;
  return failed;
}

// The "loc" argument, which must lie on the desktop: the OS would move the pointer to the nearest
// edge instead, and the click would land somewhere nobody asked for.
Result<std::vector<int>> Toolbox::position(const json& args) {
  auto loc = Ints(args, "loc", 2);
  if (!loc) return Fail(loc.error());
  // The desktop's rectangle is asked for on each call, so a change of monitors between calls is
  // taken into account.
  auto screen = desktop_.Screen();
  if (!screen) return Fail(screen.error());
  if (!screen->Contains((*loc)[0], (*loc)[1])) {
    return Fail(Error("position " + Pos((*loc)[0], (*loc)[1]) + " lies outside the desktop " +
                      Box(*screen)));
  }
  return loc;
}

// Reads and checks all arguments before touching the desktop, so a bad button or count leaves the
// pointer where it was.
Result<ToolResult> Toolbox::click(const json& args) {
  auto loc = position(args);
  if (!loc) return Fail(loc.error());
  auto button = Text(args, "button", "left", {"left", "right", "middle"});
  if (!button) return Fail(button.error());
  auto clicks = Count(args, "clicks", 1, 1, 3);
  if (!clicks) return Fail(clicks.error());
  // Text() has already limited the value to three names, so the last case can only be "left".
  const Button b = *button == "right"    ? Button::Right
                   : *button == "middle" ? Button::Middle
                                         : Button::Left;
  if (Error err = desktop_.Click((*loc)[0], (*loc)[1], b, *clicks)) return Fail(err);
  return TextResult("Clicked the " + *button + " button " + Times(*clicks, "time", "times") +
                    " at " + Pos((*loc)[0], (*loc)[1]) + ".");
}

Result<ToolResult> Toolbox::move(const json& args) {
  auto loc = position(args);
  if (!loc) return Fail(loc.error());
  if (Error err = desktop_.Move((*loc)[0], (*loc)[1])) return Fail(err);
  return TextResult("Moved the pointer to " + Pos((*loc)[0], (*loc)[1]) + ".");
}

Result<ToolResult> Toolbox::type(const Context& ctx, const json& args) {
  auto it = args.find("text");
  if (it == args.end() || !it->is_string()) return Fail(Error("text must be a text"));
  // The whole text is converted before the first key goes out, so a text that can't be converted
  // fails without being half typed.
  auto strokes = TypeStrokes(it->get_ref<const std::string&>());
  if (!strokes) return Fail(strokes.error());
  if (opts_.type_interval.count() > 0) {
    // Paced typing waits between characters, and every wait ends with the call.
    if (Error err = desktop_.Type(ctx, *strokes, opts_.type_interval)) return Fail(err);
  } else {
    // All at once would be one input batch of any length that nothing can stop; in chunks, the
    // call ends at the next one. A chunk never splits the two halves of one character.
    for (size_t begin = 0; begin < strokes->size();) {
      // A cancelled call ends with an error, but the chunks sent before it stay typed.
      if (ctx.Canceled()) return Fail(ctx.Err());
      // The size counts keystrokes, and a chunk grows past it while the next stroke continues a
      // character. 130 plain strokes go out as 64, 64 and 2; if the stroke at index 64 continues
      // the one before, the first chunk takes 65.
      size_t end = std::min(strokes->size(), begin + kTypeChunk);
      while (end < strokes->size() && (*strokes)[end].continues) ++end;
      const std::vector<Keystroke> chunk(strokes->begin() + static_cast<std::ptrdiff_t>(begin),
                                         strokes->begin() + static_cast<std::ptrdiff_t>(end));
      if (Error err = desktop_.Type(ctx, chunk, opts_.type_interval)) return Fail(err);
      begin = end;
    }
  }
  // The typed text itself is never repeated: it may be a password.
  size_t chars = 0;
  // Strokes that continue a character aren't counted, so a character sent as two strokes is
  // reported as one.
  for (const Keystroke& k : *strokes) chars += k.continues ? 0 : 1;
  return TextResult("Typed " + Times(static_cast<int>(chars), "character", "characters") + ".");
}

Result<ToolResult> Toolbox::scroll(const Context& ctx, const json& args) {
  auto loc = position(args);
  if (!loc) return Fail(loc.error());
  auto kind = Text(args, "type", "vertical", {"vertical", "horizontal"});
  if (!kind) return Fail(kind.error());
  const bool horizontal = *kind == "horizontal";
  // The accepted directions depend on the wheel's axis: "up" with horizontal scrolling is an
  // error, not ignored. Without a direction, horizontal scrolling goes right and vertical
  // scrolling goes down.
  auto dir = horizontal ? Text(args, "direction", "right", {"left", "right"})
                        : Text(args, "direction", "down", {"up", "down"});
  if (!dir) return Fail(Error(dir.error().Text() + " for " + *kind + " scrolling"));
  auto times = Count(args, "wheel_times", 1, 1, kMaxWheelTimes);
  if (!times) return Fail(times.error());
  // Up and right are positive amounts, down and left negative.
  const int sign = (*dir == "up" || *dir == "right") ? 1 : -1;
  // Scrolling 25 notches down sends -10, -10 and -5. A cancellation or failure in between returns
  // an error, and the steps already sent aren't turned back.
  for (int left = *times; left > 0;) {
    if (ctx.Canceled()) return Fail(ctx.Err());
    const int step = std::min(left, kWheelStep);
    if (Error err = desktop_.Scroll((*loc)[0], (*loc)[1], horizontal, sign * step)) {
      return Fail(err);
    }
    left -= step;
  }
  return TextResult("Scrolled " + *dir + " " + Times(*times, "notch", "notches") + " at " +
                    Pos((*loc)[0], (*loc)[1]) + ".");
}

Result<ToolResult> Toolbox::shortcut(const json& args) {
  auto it = args.find("shortcut");
  if (it == args.end() || !it->is_string()) return Fail(Error("shortcut must be a text"));
  // A reference into args, which outlives its use here; the result repeats the shortcut as the
  // caller wrote it.
  const std::string& text = it->get_ref<const std::string&>();
  auto keys = ParseShortcut(text);
  if (!keys) return Fail(keys.error());
  if (Error err = desktop_.Press(*keys)) return Fail(err);
  return TextResult("Pressed " + text + ".");
}

// Settles the area, captures it, shrinks it to max_edge if asked and then halves it until the PNG
// fits. The steps after the capture change the image only; `area` keeps the original size for the
// text.
Result<ToolResult> Toolbox::screenshot(const json& args) {
  auto screen = desktop_.Screen();
  if (!screen) return Fail(screen.error());
  Rect area = *screen;
  // The presence test must come first, because [] on a const JSON object requires the key to
  // exist.
  if (args.contains("region") && !args["region"].is_null()) {
    auto r = Ints(args, "region", 4);
    if (!r) return Fail(r.error());
    const Rect want{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
    if (want.Empty()) return Fail(Error("region " + Box(want) + " is empty"));
    // A region that sticks out is cut to the desktop: [1800,1000,2000,1200] on (0,0,1920,1080)
    // becomes (1800,1000,1920,1080). The text then reports the cut size, 120 by 80.
    area = {std::max(want.x0, screen->x0), std::max(want.y0, screen->y0),
            std::min(want.x1, screen->x1), std::min(want.y1, screen->y1)};
    if (area.Empty()) {
      return Fail(Error("region " + Box(want) + " lies outside the desktop " + Box(*screen)));
    }
  }
  // Without the argument this is 0, a value that no caller can pass.
  auto max_edge = Count(args, "max_edge", 0, 1, std::numeric_limits<int>::max());
  if (!max_edge) return Fail(max_edge.error());
  auto monitors = desktop_.Monitors();
  if (!monitors) return Fail(monitors.error());
  auto image = desktop_.Capture(area);
  if (!image) return Fail(image.error());
  bool shrunk = false;
  // Shrunk here, where the pixels are, the shot costs the agent neither decoding nor a second
  // encoding, and a smaller PNG is also quicker to encode and to send.
  if (const image::Fit fit = image::FitWithin(image->width, image->height, *max_edge);
      fit.width != image->width || fit.height != image->height) {
    auto small = image::ScaleRGBA(image->width, image->height, image->rgba, fit.width, fit.height,
                                  image::Filter::kCatmullRom);
    if (!small) return Fail(small.error());
    // Width, height and pixels have to change together, since the encoder and HalfSize read the
    // pixels by these dimensions.
    image->width = fit.width;
    image->height = fit.height;
    image->rgba = std::move(*small);
    shrunk = true;
  }
  // The byte size is known only after encoding, so each round encodes, compares and halves:
  // 3840x2160, then 1920x1080, then 960x540. A failed encoding also ends the loop and is reported
  // after it.
  auto png = image::EncodePNG(image->width, image->height, image->rgba);
  // The agent reads the area's size from the text and scales by the image it gets, so a smaller
  // image serves it as well (it shrinks every screenshot anyway).
  while (png && png->size() > opts_.max_image_bytes) {
    if (image->width <= 1 && image->height <= 1) {
      return Fail(
          Error("screenshot of " + std::to_string(png->size()) + " bytes is too large to send"));
    }
    *image = HalfSize(*image);
    shrunk = true;
    png = image::EncodePNG(image->width, image->height, image->rgba);
  }
  if (!png) return Fail(png.error());
  ToolResult r = TextResult(ScreenshotText(area, *monitors, shrunk));
  // The text goes in before the image; snapshot() picks the image out by its type, not by its
  // place.
  r.content.push_back({"image", "", std::move(*png), "image/png"});
  return r;
}

Result<ToolResult> Toolbox::snapshot(const json& args) {
  auto it = args.find("use_vision");
  if (it != args.end() && !it->is_null() && !it->is_boolean()) {
    return Fail(Error("use_vision must be true or false"));
  }
  auto state = desktop_.Describe();
  if (!state) return Fail(state.error());
  ToolResult r = TextResult(SnapshotText(*state));
  if (it != args.end() && it->is_boolean() && it->get<bool>()) {
    // With no arguments this is the whole desktop without an edge limit, so only the byte limit
    // can shrink it. If the screenshot fails, the whole call fails and the finished description is
    // dropped.
    auto shot = screenshot(json::object());
    if (!shot) return Fail(shot.error());
    for (platform::Content& c : shot->content) {
      if (c.type == "image") r.content.push_back(std::move(c));
    }
  }
  return r;
}

platform::Image HalfSize(const platform::Image& img) {
  platform::Image out;
  // Rounding up keeps the last column and row of an odd size: 5x3 becomes 3x2. The minimum of 1
  // keeps the result from having no pixels.
  out.width = std::max(1, (img.width + 1) / 2);
  out.height = std::max(1, (img.height + 1) / 2);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      unsigned sum[4] = {0, 0, 0, 0};
      unsigned n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const int sx = 2 * x + dx, sy = 2 * y + dy;
          // At an odd edge part of the 2x2 block lies outside the image. Halving 5x3, the bottom
          // right pixel has only (4,2) to read, and n makes the mean use just the samples found.
          if (sx >= img.width || sy >= img.height) continue;
          const size_t i = (static_cast<size_t>(sy) * img.width + sx) * 4;
          for (int c = 0; c < 4; ++c) sum[c] += img.rgba[i + c];
          ++n;
        }
      }
      const size_t o = (static_cast<size_t>(y) * out.width + x) * 4;
      // The division rounds down: 10, 11, 11 and 11 add up to 43 and give 10. The lower bound on n
      // avoids dividing by zero when the source has no pixels.
      for (int c = 0; c < 4; ++c)
        out.rgba[o + c] = static_cast<std::uint8_t>(sum[c] / std::max(1u, n));
    }
  }
  return out;
}

// Gives the size of the captured area, not of the image sent, and lists the monitors in full even
// when the area covers only a part of them.
std::string ScreenshotText(const Rect& area, const std::vector<Rect>& monitors, bool shrunk) {
  std::string text = shrunk ? "Screenshot Original Size: " : "Screenshot Size: ";
  text += Tuple({area.Width(), area.Height()});
  text += "\nVisible Displays:";
  for (const Rect& m : monitors) {
    text += ' ';
    text += Box(m);
  }
  return text;
}

// Empty lists and a missing foreground window are written as "none", so the headings are present
// in each description.
std::string SnapshotText(const DesktopState& s) {
  std::string text = "Desktop described through " + s.source + ".\nForeground Window: ";
  text += s.has_foreground ? NodeLine(s.foreground) : std::string("none");
  text += "\n\nOpen Windows:\n";
  if (s.windows.empty()) text += "none\n";
  for (const Node& w : s.windows) text += "- " + NodeLine(w) + "\n";
  text += "\nInteractive Elements:\n";
  if (s.elements.empty()) text += "none\n";
  for (const Node& e : s.elements) {
    // Here the kind leads the line without quotes, unlike in NodeLine: - Button "OK" at
    // (10,10,90,40). An element without a kind is called "Element".
    text += "- " + (e.kind.empty() ? std::string("Element") : e.kind) + " " +
            protocol::Quote(e.name) + " at " + Box(e.rect) + "\n";
  }
  return text;
}

}  // namespace tobrinel::wmcp
