#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/console.h"
#include "app/factory.h"
#include "app/headless.h"
#include "app/startup.h"
#include "app/version.h"
#include "app/windowed.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/queue.h"
#include "base/sys.h"
#include "base/win.h"
#include "desktop/controller.h"
#include "helper/helper.h"
#include "net/http.h"
#include "platform/system.h"
#include "shell/tray_shell.h"
#include "shell/windows/app_windows.h"
#include "ui/server.h"
#include "ui/service.h"
#include "update/update.h"

namespace tobrinel::app {
namespace {

constexpr const char* kDefaultServerURL = "https://api.tobrinel.app/";

int StartError(const Error& e) {
  std::fprintf(stderr, "tobrinel: %s\n", e.Text().c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

int RunWindowed(const CommandLine& cl) {
  // A second start in this session: the running agent shows its window, this one ends before
  // it touches any file of the running one.
  if (shell::win::HandOver(kAppId)) return 0;

  // Read from the program's data when it runs, never folded into the code: what the program
  // reports must be what its file says (the update tests stamp versions into built programs).
  const char* volatile version_text = kVersion;
  const std::string version(version_text);
  const std::string env_server = sys::Getenv("TOBRINEL_SERVER_URL").value_or("");
  const std::string server = env_server.empty() ? kDefaultServerURL : env_server;
  StartOptions so;
  so.version = version;
  so.server = server;
  auto started = Start(so);
  if (!started) {
    if (Is(started.error(), instance::ErrOtherSession())) {
      shell::win::ShowOtherSession();
      return 0;
    }
    if (Is(started.error(), instance::ErrAlreadyRunning())) {
      // An agent without its window (--headless) runs here; it has no window to show.
      std::fprintf(stderr, "Tobrinel läuft auf diesem Computer bereits.\n");
      return 0;
    }
    return StartError(started.error());
  }
  log::Logger logger = started->log;
  RealClock clock;
  auto close = [&] {
    (void)started->close_log();
    started->lock.Release();
  };

  auto chosen = std::make_shared<sync::ChosenFolders>(
      JoinPath(started->dirs.data, sync::ChosenFolders::kFile));
  if (Error e = chosen->Load()) logger.Warn("chosen folders unreadable", {{"err", e}});
  if (Error e = ApplyFolderChoice(*chosen, cl)) {
    logger.Error("folder choice failed", {{"err", e}});
    close();
    return StartError(e);
  }

  // The shell object first (empty), so the controller has it from the start; its calls wait
  // until the windows exist.
  auto tray = std::make_shared<shell::TrayShell>(logger);
  auto views = std::make_shared<ui::Events>();
  desktop::Options dopts;
  dopts.shell = std::make_shared<ui::ViewShell>(tray, views);
  dopts.programs = platform::NewPrograms();
  dopts.version = version;
  dopts.log_dir = started->dirs.logs;
  dopts.data_dir = started->dirs.data;
  dopts.log = logger;
  dopts.clock = &clock;
  dopts.on_folder_choice = [chosen, logger](const std::string& folder, bool added) {
    Error e = added ? chosen->Add(folder) : chosen->Remove(folder);
    if (e) logger.Warn("remembering the folder choice failed", {{"err", e}});
  };
  desktop::Controller ctl(std::move(dopts));

  // The platform, with our automation helper in its folder next to the executable.
  const bool simulate = sys::Getenv("TOBRINEL_SIMULATE_EXECUTION").value_or("") == "1";
  Base base = MakeBase(started->dirs.data, !simulate, version, logger);
  std::shared_ptr<platform::Platform> platform = base.platform;
  std::shared_ptr<net::HttpClient> http = base.http;

  update::Updater updater(UpdaterOptions(started->dirs.data, version, http, logger, clock));
  // A pending update starts before any window: the installer then replaces this process.
  if (updater.ApplyPending()) {
    close();
    return 0;
  }

  auto hooks = platform::NewRecorderHooks();
  tray->SetRecordingCommands({[&ctl] { ctl.PauseRecording(); }, [&ctl] { ctl.ResumeRecording(); },
                              [&ctl] { ctl.StopRecording(); }});

  FactoryDeps fd;
  fd.platform = platform;
  fd.http = http;
  fd.log = logger;
  fd.server = server;
  fd.data_dir = started->dirs.data;
  fd.chosen = chosen;
  fd.hooks = hooks;
  fd.execute = true;
  fd.simulate = simulate;
  fd.clock = &clock;
  fd.ctl = &ctl;
  fd.version = version;
  desktop::Factory build = MakeFactory(std::move(fd));

  auto [root, cancel_root] = WithCancel(Context());

  // The web UI's service, for the web views or, without their runtime, for the page in the
  // user's browser served on the loopback address.
  auto service = std::make_shared<ui::DesktopService>(ui::ForController(ctl), views);
  std::unique_ptr<ui::Server> window;
  std::string window_url;
  const std::string page = JoinPath(started->dirs.data, "window.html");
  auto open_ui = [&, page] {
    if (window_url.empty()) return;
    // A private file that leads on to the address keeps the secret off the browser's command
    // line, which every user of the machine can read.
    Error e = WriteFileAtomic(page,
                              "<!doctype html><meta charset=\"utf-8\"><title>Tobrinel</title>"
                              "<meta http-equiv=\"refresh\" content=\"0;url=" +
                                  window_url + "\">");
    if (!e) e = OpenInBrowser(page);
    if (e) logger.Warn("opening the window failed", {{"err", e}});
  };

  // Quit: the controller winds down within `budget` on a task of its own (the UI thread stays
  // free for the windows it still changes), then the application ends on the UI thread.
  std::shared_ptr<shell::win::App> app;
  std::jthread quitter;
  std::atomic<bool> quitting{false};  // the first quit, from the menu or the session's end, wins
  auto start_quit = [&](Duration budget) {
    if (quitting.exchange(true)) return;
    quitter = std::jthread([&, budget] {
      auto [c, cancel] = WithTimeout(Context(), clock, budget);
      ctl.Shutdown(c);
      cancel();
      cancel_root();
      app->Quit();
    });
  };
  auto quit = [&] { start_quit(std::chrono::seconds(5)); };
  // The rest of the ordered end once the controller is down (set when the tasks run): every
  // task joined, the helper closed, the log flushed.
  std::function<void()> finish;
  shell::win::AppOptions ao;
  ao.log = logger;
  ao.id = kAppId;
  ao.events = tray->Events(quit);
  // Log-off or shutdown: the same end as "Beenden", complete before the window answers. Windows
  // names a program that takes more than five seconds as holding up the log-off, so the
  // controller gets four of them.
  ao.events.session_end = [&] {
    start_quit(std::chrono::seconds(4));
    if (finish) finish();
  };
  ao.open_ui = open_ui;
  ao.web_view = true;
  {
    const std::string exe = sys::ExecutablePath().value_or("");
    const auto slash = exe.find_last_of("\\/");
    ao.web.loader =
        win::Wide((slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) +
                  "WebView2Loader.dll");
  }
  ao.web.user_data = win::Wide(JoinPath(started->dirs.data, "webview"));
#ifdef NDEBUG
  ao.web.dev_tools = false;
#else
  ao.web.dev_tools = true;
#endif
  ao.web.service = service;
  ao.web.log = logger;
  ao.run_control = [service, root](const std::string& method) {
    auto r = service->Call(root, method, nlohmann::json::array());
    (void)r;
  };
  auto made = shell::win::App::Create(std::move(ao));
  if (!made) {
    logger.Error("window shell not started", {{"err", made.error()}});
    close();
    return StartError(made.error());
  }
  app = *made;
  if (!app->HasWebView()) {
    // No web view runtime (and under Wine): the window is the page in the user's browser.
    ui::ServerOptions uio;
    uio.service = service;
    uio.log = logger;
    auto started_ui = ui::Server::Start(uio);
    if (started_ui) {
      window = std::move(*started_ui);
      window_url = window->URL();
      // For whoever started the agent from a terminal (and for the end-to-end tests); started
      // from the desktop, a windowed program prints nowhere.
      std::printf("Fenster: %s\n", window_url.c_str());
      std::fflush(stdout);
    } else {
      logger.Warn("ui server not started", {{"err", started_ui.error()}});
    }
  }
  tray->Init(app);

  // The four tasks on the root context.
  Error engine_err;
  std::jthread engine_task([&] {
    auto parts = ctl.StartEngine(root, build, std::chrono::seconds(10));
    if (!parts) return;
    std::thread exec_task;
    if (parts->executor) exec_task = std::thread([&] { (void)parts->executor->Run(root); });
    if (Error e = parts->engine->Run(root); e && !root.Err()) {
      // An engine that ends by itself ends the agent: nothing would sync or run any more.
      logger.Error("engine stopped", {{"err", e}});
      engine_err = e;
      app->Quit();
    }
    cancel_root();
    if (exec_task.joinable()) exec_task.join();
    if (Error e = parts->engine->Close(); e) logger.Warn("close outbox", {{"err", e}});
  });
  std::jthread update_task([&] { updater.Run(root); });
  auto session_events = std::make_shared<Queue<platform::SessionEvent>>(4);
  auto session = platform::NewSession();
  std::jthread session_task([&] {
    if (Error e = session->Watch(root, session_events); e && !root.Err()) {
      logger.Warn("session watcher", {{"err", e}});
    }
  });
  std::jthread pump_task([&] {
    while (true) {
      auto ev = session_events->Receive(root);
      if (!ev) return;
      ctl.OnSession(root, *ev);
    }
  });

  std::once_flag finished;
  finish = [&] {
    std::call_once(finished, [&] {
      cancel_root();
      if (quitter.joinable()) quitter.join();
      if (window) window->Stop();
      engine_task.join();
      update_task.join();
      session_task.join();
      pump_task.join();
      if (Error e = platform->Helper()->Close(); e) logger.Warn("close helper", {{"err", e}});
      logger.Info("tobrinel desktop stopped");
      close();
    });
  };

  int status = app->Run();
  finish();
  app.reset();
  if (engine_err) status = StartError(engine_err);
  return status;
}

}  // namespace tobrinel::app
