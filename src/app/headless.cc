#include "app/headless.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "actuator/new_actuator.h"
#include "app/console.h"
#include "app/console_shell.h"
#include "app/factory.h"
#include "app/startup.h"
#include "app/version.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/select.h"
#include "base/sys.h"
#include "desktop/controller.h"
#include "engine/engine.h"
#include "executor/executor.h"
#include "helper/helper.h"
#include "net/http.h"
#include "platform/system.h"
#include "recorder/recorder.h"
#include "ui/server.h"
#include "ui/service.h"
#include "update/update.h"

namespace tobrinel::app {
namespace {

// The service this build talks to when TOBRINEL_SERVER_URL is not set.
constexpr const char* kDefaultServerURL = "https://api.tobrinel.app/";

}  // namespace

std::string ShortUserName(std::string raw) {
  if (auto slash = raw.rfind('\\'); slash != std::string::npos) raw.erase(0, slash + 1);
  if (auto at = raw.find('@'); at != std::string::npos && at > 0) raw.erase(at);
  return raw;
}

std::vector<std::string> Capabilities(bool execute, bool record) {
  std::vector<std::string> caps{"sync"};
  if (execute) caps.push_back("execute");
  if (record) caps.push_back("record");
  return caps;
}

bool CanExecute(bool simulate) { return simulate || platform::OSName() == "windows"; }

Error ApplyFolderChoice(sync::ChosenFolders& chosen, const CommandLine& cl) {
  // Typed by the person at this PC: a folder relative to where they are is what they mean.
  auto absolute = [](const std::string& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(ToPath(p), ec);
    return ec ? p : FromPath(abs);
  };
  for (const auto& f : cl.unsync_folders) {
    if (Error e = chosen.Remove(absolute(f))) return e;
  }
  for (const auto& f : cl.sync_folders) {
    if (Error e = chosen.Add(absolute(f))) return e;
  }
  return Error();
}

int RunHeadless(const CommandLine& cl) {
  PrepareConsole();
  const std::string env_server = sys::Getenv("TOBRINEL_SERVER_URL").value_or("");
  const std::string server = env_server.empty() ? kDefaultServerURL : env_server;
  const bool simulate = sys::Getenv("TOBRINEL_SIMULATE_EXECUTION").value_or("") == "1";
  const bool execute = CanExecute(simulate);

  StartOptions so;
  so.version = kVersion;
  so.server = server;
  auto started = Start(so);
  if (!started) {
    if (Is(started.error(), instance::ErrOtherSession())) {
      std::fprintf(stderr, "Tobrinel läuft bereits in einer anderen Sitzung.\n");
      return 0;
    }
    if (Is(started.error(), instance::ErrAlreadyRunning())) {
      std::fprintf(stderr, "Tobrinel läuft auf diesem Computer bereits.\n");
      return 0;
    }
    std::fprintf(stderr, "tobrinel: %s\n", started.error().Text().c_str());
    return 1;
  }
  log::Logger logger = started->log;
  auto shell = std::make_shared<ConsoleShell>(std::cout);
  // The server goes out with the status: the stored identity may name another than this one.
  shell->Line("Tobrinel Desktop " + std::string(kVersion));

  // The folders the person at this PC chose: the only ones the sync may read, whatever the
  // service asks for.
  auto chosen = std::make_shared<sync::ChosenFolders>(
      JoinPath(started->dirs.data, sync::ChosenFolders::kFile));
  if (Error e = chosen->Load()) {
    logger.Warn("chosen folders unreadable", {{"err", e}});
    shell->Line("Problem: " + e.Text());
  }
  if (Error e = ApplyFolderChoice(*chosen, cl)) {
    logger.Error("folder choice failed", {{"err", e}});
    std::fprintf(stderr, "tobrinel: %s\n", e.Text().c_str());
    (void)started->close_log();
    started->lock.Release();
    return 2;
  }
  {
    const auto folders = chosen->List();
    if (folders.empty()) {
      shell->Line("Ordner-Sync: kein Ordner ausgewählt (tobrinel-desktop --sync-folder ORDNER)");
    }
    for (const auto& f : folders) shell->Line("Ordner-Sync: " + f);
  }

  auto [root, cancel_root] = WithCancel(Context());
  // The interrupt only asks for the end; the main thread says goodbye to the server first.
  Event quit;
  auto watcher = InterruptWatcher::Install([&quit](int n) {
    if (n > 1) {
      // A second Ctrl-C while the orderly shutdown hangs: leave at once.
      std::fprintf(stderr, "\nTobrinel wird sofort beendet.\n");
      std::fflush(nullptr);
      std::_Exit(130);
    }
    quit.Fire();
  });
  if (!watcher) logger.Warn("interrupts not handled", {{"err", watcher.error()}});

  RealClock clock;
  // Our automation helper program only where it acts for real.
  Base base = MakeBase(started->dirs.data, execute && !simulate, kVersion, logger);
  std::shared_ptr<platform::Platform> platform = base.platform;
  std::shared_ptr<net::HttpClient> http = base.http;

  // A pending update is started before anything else runs; the installer then replaces this
  // process, which ends here.
  update::Updater updater(UpdaterOptions(started->dirs.data, kVersion, http, logger, clock));
  if (updater.ApplyPending()) {
    shell->Line("Update wird installiert – Tobrinel startet danach neu.");
    if (watcher) (*watcher)->Done();
    (void)started->close_log();
    started->lock.Release();
    return 0;
  }
  std::thread update_task([&updater, &root] { updater.Run(root); });

  // The window: every state goes to the terminal and to the views in the browser.
  auto views = std::make_shared<ui::Events>();
  desktop::Options dopts;
  dopts.shell = std::make_shared<ui::ViewShell>(shell, views);
  dopts.programs = platform::NewPrograms();
  dopts.version = kVersion;
  dopts.log_dir = started->dirs.logs;
  dopts.data_dir = started->dirs.data;
  dopts.log = logger;
  dopts.clock = &clock;
  // A folder the user picks or removes in the window is a choice made on this PC.
  dopts.on_folder_choice = [chosen, logger](const std::string& folder, bool added) {
    Error e = added ? chosen->Add(folder) : chosen->Remove(folder);
    if (e) logger.Warn("remembering the folder choice failed", {{"err", e}});
  };
  desktop::Controller ctl(std::move(dopts));

  // The window in the user's browser, served on the loopback address. Its address carries the
  // secret that unlocks it: shown here once, never logged. --open hands the browser a private
  // file that leads on to it, so the secret does not appear in the browser's command line,
  // which every user of the machine can read.
  ui::ServerOptions uio;
  uio.service = std::make_shared<ui::DesktopService>(ui::ForController(ctl), views);
  uio.log = logger;
  auto window = ui::Server::Start(uio);
  if (window) {
    shell->Line("Fenster: " + (*window)->URL());
    if (cl.open) {
      const std::string page = JoinPath(started->dirs.data, "window.html");
      Error e = WriteFileAtomic(page,
                                "<!doctype html><meta charset=\"utf-8\"><title>Tobrinel</title>"
                                "<meta http-equiv=\"refresh\" content=\"0;url=" +
                                    (*window)->URL() + "\">");
      if (!e) e = OpenInBrowser(page);
      if (e) logger.Warn("opening the window failed", {{"err", e}});
    }
  } else {
    logger.Warn("ui server not started", {{"err", window.error()}});
    shell->Line("Problem: " + window.error().Text());
  }

  FactoryDeps fd;
  fd.platform = platform;
  fd.http = http;
  fd.log = logger;
  fd.server = server;
  fd.data_dir = started->dirs.data;
  fd.chosen = chosen;
  fd.hooks = platform::NewRecorderHooks();
  fd.execute = execute;
  fd.simulate = simulate;
  fd.clock = &clock;
  fd.ctl = &ctl;
  desktop::Factory build = MakeFactory(std::move(fd));

  // The engine task: build with retry, then engine and executor side by side until the root
  // context ends; the outbox is closed only after both have returned.
  Error engine_err;
  Event engine_done;
  std::thread engine_task([&] {
    auto parts = ctl.StartEngine(root, build, std::chrono::seconds(10));
    if (parts) {
      std::thread exec_task;
      if (parts->executor) exec_task = std::thread([&] { (void)parts->executor->Run(root); });
      engine_err = parts->engine->Run(root);
      // An engine that ends by itself takes the executor with it.
      cancel_root();
      if (exec_task.joinable()) exec_task.join();
      if (Error e = parts->engine->Close(); e) logger.Warn("close outbox", {{"err", e}});
    }
    engine_done.Fire();
  });

  int status = 0;
  const bool quitting = Select(Context(), {On(quit), On(engine_done)}) == 0;
  // The window closes first: nothing is clicked while the agent winds down.
  if (window) (*window)->Stop();
  if (quitting) {
    // Stops what runs and says goodbye to the server, bounded so a dead network or a hung
    // component cannot hold the exit.
    auto [c, cancel] = WithTimeout(Context(), clock, std::chrono::seconds(5));
    ctl.Shutdown(c);
    cancel();
  }
  cancel_root();
  engine_task.join();
  if (engine_err && !quit.Fired()) {
    logger.Error("engine stopped", {{"err", engine_err}});
    std::fprintf(stderr, "tobrinel: %s\n", engine_err.Text().c_str());
    status = 1;
  }
  cancel_root();
  update_task.join();
  // The helper program ends with the agent (its job object would end it anyway).
  if (Error e = platform->Helper()->Close(); e) logger.Warn("close helper", {{"err", e}});
  if (quit.Fired()) shell->Line("Tobrinel wurde beendet.");
  logger.Info("tobrinel desktop stopped");
  if (watcher) (*watcher)->Done();
  (void)started->close_log();
  started->lock.Release();
  return status;
}

}  // namespace tobrinel::app
