/*
 * Builds the agent's parts and wires them together with callbacks. MakeBase comes first: its
 * platform and HTTP client go into the factory's dependencies and the updater's options. Each call
 * of the factory then creates an engine, attaches a recorder once if there are input hooks, and
 * adds an executor if execution is on. Messages reach the controller through the engine, while
 * recorder and executor send through the engine and report their status to the controller.
 */
#include "app/factory.h"

#include <vector>

#include "actuator/new_actuator.h"
#include "app/headless.h"
#include "app/version.h"
#include "base/files.h"
#include "base/sys.h"
#include "engine/engine.h"
#include "executor/executor.h"
#include "helper/helper.h"
#include "platform/system.h"
#include "recorder/recorder.h"

namespace tobrinel::app {

desktop::Factory MakeFactory(FactoryDeps d) {
  // Read once: the computer's name does not change while the agent runs.
  const std::string hostname = sys::Hostname().value_or("");
  // On the heap because the lambda's captures are const, and so that copies of the lambda share
  // one flag.
  auto recorder_attached = std::make_shared<bool>(false);
  // Not mutable: d is const in here, so its members are copied and a retry finds them intact.
  return [d = std::move(d), hostname, recorder_attached]() -> Result<desktop::Parts> {
    desktop::Controller& ctl = *d.ctl;
    engine::Options eo;
    eo.platform = d.platform;
    eo.http = d.http;
    eo.log = d.log;
    eo.server_url = d.server;
    eo.data_dir = d.data_dir;
    eo.chosen_folders = d.chosen;
    eo.device.hostname = hostname;
    // "CORP\anna@firm" becomes "anna": first the part up to the backslash goes, then everything
    // from the "@".
    eo.device.os_user = ShortUserName(sys::UserName().value_or(""));
    eo.device.platform = std::string(platform::OSName());
    eo.device.agent_version = d.version.empty() ? std::string(kVersion) : d.version;
    eo.device.capabilities = Capabilities(d.execute, d.hooks != nullptr);
    // ctl is itself a reference, so [&ctl] binds to the controller and stays valid after this call
    // returns. The controller must therefore outlive the parts built here too.
    eo.on_status = [&ctl](const engine::Status& s) { ctl.OnEngineStatus(s); };
    eo.on_config = [&ctl] { ctl.OnConfig(); };
    eo.status = [&ctl] { return ctl.HeartbeatStatus(); };
    eo.handle = [&ctl](const Context& ctx, const protocol::Message& m, const engine::Reply& r) {
      ctl.Handle(ctx, m, r);
    };
    // A failure returns before the recorder is attached, so the flag stays false and the next call
    // can still attach one.
    auto made = engine::Engine::New(std::move(eo));
    if (!made) return Fail(made.error());
    desktop::Parts parts;
    parts.engine = std::shared_ptr<engine::Engine>(std::move(*made));
    // Recording needs the platform's input hooks; without them the controller answers recording
    // messages as unavailable. The recorder outlives a failed build, so it is attached once.
    if (d.hooks && !*recorder_attached) {
      recorder::Deps rd;
      rd.hooks = d.hooks;
      rd.inspector = platform::NewInspector();
      rd.capture = platform::NewCapture();
      // Shares ownership: the recorder stays with the controller and keeps its engine alive.
      rd.sink.send = [eng = parts.engine](const Context& ctx, const std::string& key,
                                          const protocol::Message& m) {
        auto id = eng->Send(ctx, key, m);
        return id ? Error() : id.error();
      };
      rd.sink.upload_image = [eng = parts.engine](const Context& ctx, const std::string& key,
                                                  std::string_view jpeg) {
        return eng->UploadRecordingImage(ctx, key, jpeg);
      };
      rd.server_time = [eng = parts.engine](const Context& ctx) { return eng->ServerTime(ctx); };
      rd.log = d.log;
      rd.on_status = [&ctl](const recorder::Status& s) {
        ctl.OnRecordingStatus(desktop::RecorderStatusOf(s));
      };
      rd.learn = [&ctl](const platform::Window& w) { return ctl.LearnWindow(w); };
      rd.clock = d.clock;
      ctl.AttachRecorder(
          desktop::LinkRecorder(std::make_shared<recorder::Recorder>(std::move(rd))));
      *recorder_attached = true;
    }
    // Without execution parts.executor stays null, which callers must check before running it.
    if (d.execute) {
      executor::Options xo;
      xo.actuator = actuator::NewActuator(
          d.platform, parts.engine, d.simulate, actuator::VersionsFrom(platform::NewAppVersions()),
          d.log,
          [&ctl] {
            // Asked for through a callback, so picks changed after the build are seen. The values
            // are positional and must follow the field order of actuator::Pick.
            std::vector<actuator::Pick> out;
            for (auto& p : ctl.Picks()) {
              out.push_back({std::move(p.id), std::move(p.exe), std::move(p.name),
                             std::move(p.path), std::move(p.arguments), std::move(p.work_dir),
                             std::move(p.window_processes)});
            }
            return out;
          },
          [&ctl](const platform::Window& w) { return ctl.LearnWindow(w); }, *d.clock);
      // A raw pointer, unlike the recorder's: the engine must stay alive while the executor can
      // send.
      xo.send = [eng = parts.engine.get()](const Context& ctx, const std::string& key,
                                           const protocol::Message& m) {
        auto id = eng->Send(ctx, key, m);
        return id ? Error() : id.error();
      };
      xo.log = d.log;
      xo.on_status = [&ctl](const executor::Status& s) { ctl.OnRunStatus(s); };
      parts.executor = std::make_shared<executor::Executor>(std::move(xo));
    }
    return parts;
  };
}

Base MakeBase(const std::string& data_dir, bool with_helper, const std::string& version,
              const log::Logger& logger) {
  std::vector<platform::Option> popts{platform::WithDataDir(data_dir)};
  if (with_helper) {
    helper::HelperConfig hc;
    hc.exe = helper::HelperExeNextTo(sys::ExecutablePath().value_or(""));
    hc.logger = logger;
    popts.push_back(platform::WithHelper(helper::NewHelper(std::move(hc))));
  }
  Base b;
  b.platform = platform::New(popts);
  net::ClientOptions co;
  // Needs the finished platform, so the client is built second.
  co.proxy = b.platform->Proxy();
  co.user_agent = net::UserAgent(version);
  b.http = net::NewHttpClient(co);
  return b;
}

// Only fills in the options; the caller applies a pending update before it starts the updater's
// loop.
update::Options UpdaterOptions(const std::string& data_dir, const std::string& version,
                               std::shared_ptr<net::HttpClient> http, const log::Logger& logger,
                               Clock& clock) {
  update::Options uo;
  uo.feed_url = update::FeedURL(sys::Getenv("TOBRINEL_UPDATE_FEED").value_or(""));
  uo.current = version;
  uo.dir = JoinPath(data_dir, "updates");
  uo.http = std::move(http);
  if (platform::OSName() == "windows") uo.installer = platform::NewInstaller();
  uo.log = logger;
  uo.clock = &clock;
  return uo;
}

}  // namespace tobrinel::app
