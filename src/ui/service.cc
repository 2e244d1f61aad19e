/*
 * Turns a method name with JSON arguments into one backend call, and copies the shell's events to
 * the subscribed views. A page's message is decoded by ParseBridgeMessage, run by
 * DesktopService::Call and encoded again by BridgeAnswer; events go the other way, from
 * ViewShell::Emit through Events::Emit to the sinks. A view that subscribes through
 * DesktopService::events() hears the shell only if both hold the same Events object. Failures
 * travel as Error values, and the first two functions supply the causes for calls refused before
 * they reach the backend.
 */
#include "ui/service.h"

#include <utility>
#include <vector>

namespace tobrinel::ui {

const Error& ErrUnknownMethod() {
  static const Error e("ui: unknown method");
  return e;
}

const Error& ErrBadArguments() {
  static const Error e("ui: bad arguments");
  return e;
}

// ---- Events ----

std::uint64_t Events::Subscribe(Sink sink) {
  std::lock_guard l(mu_);
  // Ids count up from 1 and are not handed out again after Unsubscribe, so a stale id cannot
  // remove a newer sink.
  std::uint64_t id = next_++;
  // Held by shared_ptr so that an Emit already under way keeps the sink alive while Unsubscribe
  // drops it from the map.
  sinks_.emplace(id, std::make_shared<Sink>(std::move(sink)));
  return id;
}

// An unknown id does nothing. An Emit that has already copied the list may still call the sink
// after this returns, so whatever the sink uses must outlive that call.
void Events::Unsubscribe(std::uint64_t id) {
  std::lock_guard l(mu_);
  sinks_.erase(id);
}

std::string Events::Text(const std::string& event, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json m;
  m["event"] = event;
  m["data"] = data;
  // Text from the server (titles, names) may hold broken UTF-8; it is replaced, not thrown on.
  return m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Events::Emit(const std::string& event, const nlohmann::ordered_json& data) {
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard l(mu_);
    // With no view open the event is dropped before any JSON is built; nothing is kept for later
    // subscribers.
    if (sinks_.empty()) return;
    for (auto& [id, s] : sinks_) sinks.push_back(s);
  }
  // Built once for all sinks and outside the lock. A sink may therefore call Subscribe or
  // Unsubscribe itself, which would deadlock on this non-recursive mutex if it were still held.
  const std::string text = Text(event, data);
  for (auto& s : sinks) (*s)(text);
}

// ---- ViewShell ----

void ViewShell::Emit(const std::string& event, const nlohmann::ordered_json& data) {
  // The wrapped shell hears the event before the views do. Only inner_ may be null; events_ is
  // used unchecked.
  if (inner_) inner_->Emit(event, data);
  events_->Emit(event, data);
}

Error ViewShell::OpenPath(const std::string& path) {
  // Without a wrapped shell this reports success although nothing was opened.
  return inner_ ? inner_->OpenPath(path) : Error();
}

Result<std::string> ViewShell::PickFolder(const std::string& title) {
  // No shell means an empty path and no error, so the caller has to handle an empty string.
  if (!inner_) return std::string();
  return inner_->PickFolder(title);
}

void ViewShell::SetOverlayVisible(bool visible) {
  if (inner_) inner_->SetOverlayVisible(visible);
}

void ViewShell::SetRecordingControls(const std::string& state) {
  if (inner_) inner_->SetRecordingControls(state);
}

void ViewShell::SetTray(const desktop::TrayIcon& icon, const std::string& tooltip) {
  if (inner_) inner_->SetTray(icon, tooltip);
}

void ViewShell::ShowMain() {
  if (inner_) inner_->ShowMain();
}

// ---- the controller as backend ----

namespace {

class ControllerBackend final : public Backend {
 public:
  explicit ControllerBackend(desktop::Controller& c) : c_(c) {}
  desktop::State GetState() override { return c_.GetState(); }
  void Pause(const Context& ctx) override { c_.Pause(ctx); }
  void Resume(const Context& ctx) override { c_.Resume(ctx); }
  void Stop(const Context& ctx) override { c_.Stop(ctx); }
  Error Unpair(const Context& ctx) override { return c_.Unpair(ctx); }
  Error OpenLogs() override { return c_.OpenLogs(); }
  void PauseRecording() override { c_.PauseRecording(); }
  void ResumeRecording() override { c_.ResumeRecording(); }
  void StopRecording() override { c_.StopRecording(); }
  Result<std::vector<desktop::ProgramChoice>> Programs(const Context& ctx) override {
    return c_.Programs(ctx);
  }
  Error SetProgram(const Context& ctx, const std::string& key, bool selected) override {
    return c_.SetProgram(ctx, key, selected);
  }
  Error PickFolder() override { return c_.PickFolder(); }
  void RemoveFolder(const std::string& path) override { c_.RemoveFolder(path); }

 private:
  desktop::Controller& c_;
};

using Json = nlohmann::ordered_json;

// Keeps ErrBadArguments as the cause, so callers can tell the kind of failure without reading the
// text. For RemoveFolder the text is "ui: bad arguments: RemoveFolder takes (folder path)".
Error BadArguments(std::string_view method, std::string_view want) {
  return Error::WrapText("ui: bad arguments: " + std::string(method) + " takes " + std::string(want),
                         ErrBadArguments());
}

// Maps a backend call without a value to an answer: an error fails the call, and success becomes
// JSON null.
Result<Json> Done(const Error& e) {
  if (e) return Fail(e);
  return Json();
}

}  // namespace

std::shared_ptr<Backend> ForController(desktop::Controller& ctl) {
  return std::make_shared<ControllerBackend>(ctl);
}

// Uses the same Events::Text as Emit, so a view reads its first state exactly as it reads later
// ones.
std::string DesktopService::StateEvent() {
  return Events::Text("state", desktop::ToJson(backend_->GetState()));
}

Result<Json> DesktopService::Call(const Context& ctx, std::string_view method,
                                  const nlohmann::json& args_in) {
  if (!args_in.is_null() && !args_in.is_array()) {
    return Fail(BadArguments(method, "its arguments as an array"));
  }
  // From here on args is an array, so the size checks below are enough to make indexing valid.
  const nlohmann::json args = args_in.is_null() ? nlohmann::json::array() : args_in;
  // Run only once the name is found, so an unknown method with arguments is still reported as
  // unknown.
  auto none = [&]() -> Error {
    return args.empty() ? Error() : BadArguments(method, "no arguments");
  };
  // Handed to the table's functions as a parameter, not captured: the table is static, built on
  // the first call and shared by every DesktopService, so a capture would tie it to the first
  // one's backend.
  Backend& b = *backend_;
  // The methods without arguments and what each does.
  static const std::map<std::string_view, std::function<Result<Json>(Backend&, const Context&)>>
      plain = {
          {"GetState", [](Backend& b, const Context&) -> Result<Json> {
             return desktop::ToJson(b.GetState());
           }},
          {"Pause", [](Backend& b, const Context& c) -> Result<Json> { b.Pause(c); return Json(); }},
          {"Resume", [](Backend& b, const Context& c) -> Result<Json> { b.Resume(c); return Json(); }},
          {"Stop", [](Backend& b, const Context& c) -> Result<Json> { b.Stop(c); return Json(); }},
          {"Unpair", [](Backend& b, const Context& c) { return Done(b.Unpair(c)); }},
          {"OpenLogs", [](Backend& b, const Context&) { return Done(b.OpenLogs()); }},
          {"PauseRecording", [](Backend& b, const Context&) -> Result<Json> {
             b.PauseRecording();
             return Json();
           }},
          {"ResumeRecording", [](Backend& b, const Context&) -> Result<Json> {
             b.ResumeRecording();
             return Json();
           }},
          {"StopRecording", [](Backend& b, const Context&) -> Result<Json> {
             b.StopRecording();
             return Json();
           }},
          {"Programs", [](Backend& b, const Context& c) -> Result<Json> {
             auto list = b.Programs(c);
             if (!list) return Fail(list.error());
             // Starts as an array so that an empty catalogue answers [] and not null.
             Json out = Json::array();
             for (const auto& p : *list) out.push_back(desktop::ToJson(p));
             return out;
           }},
          {"PickFolder", [](Backend& b, const Context&) { return Done(b.PickFolder()); }},
      };
  if (auto it = plain.find(method); it != plain.end()) {
    if (Error e = none()) return Fail(e);
    return it->second(b, ctx);
  }
  if (method == "SetProgram") {
    // The size is tested first because the other tests index into the array. Types are not
    // converted: ["x", 1] is refused, since 1 is not a boolean.
    if (args.size() != 2 || !args[0].is_string() || !args[1].is_boolean()) {
      return Fail(BadArguments(method, "(program id, selected)"));
    }
    return Done(b.SetProgram(ctx, args[0].get<std::string>(), args[1].get<bool>()));
  }
  if (method == "RemoveFolder") {
    if (args.size() != 1 || !args[0].is_string()) {
      return Fail(BadArguments(method, "(folder path)"));
    }
    b.RemoveFolder(args[0].get<std::string>());
    return Json();
  }
  return Fail(Error::WrapText("ui: unknown method " + std::string(method), ErrUnknownMethod()));
}

BridgeMessage ParseBridgeMessage(std::string_view json) {
  BridgeMessage out;
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so leaves
  // the message ignored.
  auto m = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!m.is_object()) return out;
  // Tested before the call form, so a message with both "window": "close" and a method only
  // closes. Any other "window" value is passed over and the message may still be a call.
  if (auto w = m.find("window"); w != m.end() && w->is_string() && *w == "close") {
    out.kind = BridgeMessage::Kind::kClose;
    return out;
  }
  auto id = m.find("id");
  auto method = m.find("method");
  // The id must be a JSON integer: 7 passes, while 7.0 and "7" leave the message ignored, with no
  // error reported.
  if (id == m.end() || !id->is_number_integer() || method == m.end() || !method->is_string()) {
    return out;
  }
  out.kind = BridgeMessage::Kind::kCall;
  out.id = *id;
  out.method = method->get<std::string>();
  // Taken whatever its type; Call is what refuses arguments that are neither an array nor null.
  if (auto a = m.find("args"); a != m.end()) out.args = std::move(*a);
  return out;
}

std::string BridgeAnswer(const nlohmann::json& id, const Result<nlohmann::ordered_json>& result) {
  nlohmann::ordered_json answer{{"id", id}};
  if (result) {
    // A method without a value still gets "result": null, so the key that is present tells success
    // from failure.
    answer["result"] = *result;
  } else {
    answer["error"] = result.error().Text();
  }
  // Texts from the file system need not be UTF-8; the page gets replacement characters for them.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tobrinel::ui
