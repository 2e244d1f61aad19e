#include "app/headless.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/console.h"
#include "app/startup.h"
#include "app/version.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/select.h"
#include "base/sys.h"
#include "base/timefmt.h"
#include "executor/simulated.h"
#include "image/qr.h"
#include "net/http.h"
#include "platform/system.h"
#include "update/update.h"

namespace tobrinel::app {
namespace {

// The service this build talks to when TOBRINEL_SERVER_URL is not set.
constexpr const char* kDefaultServerURL = "https://api.tobrinel.app/";

std::string LocalClock(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string RefusedText(const std::string& reason) {
  if (reason == "not_chosen") return "auf diesem PC nicht ausgewählt (--sync-folder ORDNER)";
  if (reason == "data_dir") return "Datenordner von Tobrinel";
  if (reason == "relative") return "kein vollständiger Pfad";
  if (reason == "network") return "Netzwerkpfad";
  if (reason == "device") return "Gerätepfad";
  return "ungültiger Pfad";
}

std::string StateText(const std::string& state) {
  if (state == engine::kPairing) return "Kopplung: warte auf Bestätigung in der Tobrinel-App";
  if (state == engine::kOnline) return "verbunden";
  if (state == engine::kPolling) return "verbunden (Abfragemodus)";
  if (state == engine::kOffline) return "offline – neuer Versuch läuft";
  return "verbinde …";
}

}  // namespace

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != 0x7f) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length of a well-formed sequence, and its code point.
    std::size_t len = 0;
    char32_t cp = 0;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      cp = b & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
               (cp >= 0xd800 && cp <= 0xdfff))) {
      ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) {  // C1 controls: CSI, OSC and their kind
      i += len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string ShortUserName(std::string raw) {
  if (auto slash = raw.rfind('\\'); slash != std::string::npos) raw.erase(0, slash + 1);
  if (auto at = raw.find('@'); at != std::string::npos && at > 0) raw.erase(at);
  return raw;
}

std::vector<std::string> Capabilities(bool simulate) {
  std::vector<std::string> caps{"sync"};
  if (simulate) caps.push_back("execute");
  return caps;
}

void Router::Handle(const Context& ctx, const protocol::Message& m, const engine::Reply& reply) {
  // No recorder here: both recording requests are refused the same way.
  const std::string* recording_id = nullptr;
  if (auto* rs = std::get_if<protocol::RecordingStart>(&m)) recording_id = &rs->recording_id;
  if (auto* rs = std::get_if<protocol::RecordingStop>(&m)) recording_id = &rs->recording_id;
  if (recording_id != nullptr) {
    if (reply) {
      (void)reply(protocol::Error{"capability_unavailable",
                                  "record is not available on this device", *recording_id});
    }
    return;
  }
  if (exec_ == nullptr) return;
  if (auto* c = std::get_if<protocol::RunCancel>(&m)) {
    exec_->Cancel(ctx, c->run_id, c->reason);
  } else if (auto* b = std::get_if<protocol::RunBatch>(&m)) {
    exec_->Enqueue(ctx, *b);
  } else if (auto* a = std::get_if<protocol::RunActive>(&m)) {
    exec_->RunActive(a->run_id, a->IsActive(), a->title);
  } else if (auto* w = std::get_if<protocol::RunWaiting>(&m)) {
    exec_->Waiting(w->run_id, w->waiting, w->reason, w->title);
  } else {
    log_.Warn("unhandled server message", {{"type", std::string(protocol::TypeOf(m))}});
  }
}

void ConsoleView::PairingCode(const identity::PairingCode& pc) {
  const std::string claim_url = TerminalText(pc.claim_url);
  std::string text = "\nKopplungscode: " + TerminalText(pc.code) + "\n";
  text += "Bestätige den Code in der Tobrinel-App oder öffne " + claim_url + "\n";
  if (auto qr = image::EncodeQR(claim_url)) text += image::RenderHalfBlocks(*qr);
  text += "Der Code gilt bis " + LocalClock(pc.expires_at) + " Uhr.\n";
  std::lock_guard lock(mu_);
  out_ << text << std::flush;
}

void ConsoleView::Status(const engine::Status& s) {
  std::string text;
  std::lock_guard lock(mu_);
  // The server in use: the one pairing asks first, then the one the stored identity names.
  if (s.server_url != server_) {
    server_ = s.server_url;
    if (!server_.empty()) text += "Server: " + TerminalText(server_) + "\n";
  }
  if (s.state != state_) {
    state_ = s.state;
    text += "Status: " + StateText(s.state);
    if (s.state == engine::kOnline && !s.device_name.empty())
      text += " als „" + TerminalText(s.device_name) + "“";
    text += "\n";
  }
  const std::pair<std::int64_t, std::int64_t> counts{s.pending, s.failed};
  if (!counts_ || *counts_ != counts) {
    counts_ = counts;
    text += "Warteschlange: " + std::to_string(s.pending) + " ausstehend, " +
            std::to_string(s.failed) + " fehlgeschlagen\n";
  }
  const std::string sync = s.sync ? s.sync->state : "";
  if (sync != sync_state_) {
    sync_state_ = sync;
    if (sync == "scanning") text += "Ordner-Sync: durchsuche Ordner …\n";
    if (sync == "idle") text += "Ordner-Sync: aktuell\n";
    if (sync == "error") text += "Ordner-Sync: letzter Durchlauf fehlgeschlagen\n";
  }
  std::vector<sync::RefusedScope> refused;
  if (s.sync) refused = s.sync->refused;
  if (refused != refused_) {
    for (const auto& r : refused) {
      if (std::find(refused_.begin(), refused_.end(), r) != refused_.end()) continue;
      text += "Ordner-Sync: „" + TerminalText(r.path) + "“ wird nicht synchronisiert – " +
              RefusedText(r.reason) + "\n";
    }
    refused_ = std::move(refused);
  }
  const std::string err = s.error ? s.error->code + ":" + s.error->message : "";
  if (err != error_) {
    error_ = err;
    if (s.error) {
      const std::string msg = TerminalText(s.error->message);
      if (s.error->code == "pairing_failed") {
        text += "Kopplung gerade nicht möglich, neuer Versuch läuft: " + msg + "\n";
      } else if (s.error->code == "device_unpaired") {
        text += "Die Kopplung wurde aufgehoben (" + msg + "). Ein neuer Kopplungscode folgt.\n";
      } else {
        text += "Problem: " + msg + "\n";
      }
    }
  }
  if (!text.empty()) out_ << text << std::flush;
}

void ConsoleView::Line(const std::string& text) {
  std::lock_guard lock(mu_);
  out_ << text << "\n" << std::flush;
}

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
  ConsoleView view(std::cout);
  // The server goes out with the status: the stored identity may name another than this one.
  view.Line("Tobrinel Desktop " + std::string(kVersion));

  auto chosen = std::make_shared<sync::ChosenFolders>(
      JoinPath(started->dirs.data, sync::ChosenFolders::kFile));
  if (Error e = chosen->Load()) {
    logger.Warn("chosen folders unreadable", {{"err", e}});
    view.Line("Problem: " + e.Text());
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
      view.Line("Ordner-Sync: kein Ordner ausgewählt (tobrinel-desktop --sync-folder ORDNER)");
    }
    for (const auto& f : folders) view.Line("Ordner-Sync: " + f);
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
  auto platform = platform::New({platform::WithDataDir(started->dirs.data)});
  net::ClientOptions co;
  co.proxy = platform->Proxy();
  co.user_agent = net::UserAgent(kVersion);
  std::shared_ptr<net::HttpClient> http = net::NewHttpClient(co);

  // A pending update is started before anything else runs; the installer then replaces this
  // process, which ends here.
  update::Options uo;
  uo.feed_url = update::FeedURL(sys::Getenv("TOBRINEL_UPDATE_FEED").value_or(""));
  uo.current = kVersion;
  uo.dir = JoinPath(started->dirs.data, "updates");
  uo.http = http;
  // Releases are Windows installers: elsewhere updating stays off (no installer).
  if (platform::OSName() == "windows") uo.installer = platform::NewInstaller();
  uo.log = logger;
  uo.clock = &clock;
  update::Updater updater(std::move(uo));
  if (updater.ApplyPending()) {
    view.Line("Update wird installiert – Tobrinel startet danach neu.");
    if (watcher) (*watcher)->Done();
    (void)started->close_log();
    started->lock.Release();
    return 0;
  }
  std::thread update_task([&updater, &root] { updater.Run(root); });

  engine::Options eo;
  eo.platform = platform;
  eo.http = http;
  eo.log = logger;
  eo.server_url = server;
  eo.data_dir = started->dirs.data;
  eo.device.hostname = sys::Hostname().value_or("");
  eo.device.os_user = ShortUserName(sys::UserName().value_or(""));
  eo.device.platform = std::string(platform::OSName());
  eo.device.agent_version = kVersion;
  eo.device.capabilities = Capabilities(simulate);
  eo.chosen_folders = chosen;
  eo.on_pairing_code = [&view](const identity::PairingCode& pc) { view.PairingCode(pc); };
  eo.on_status = [&view](const engine::Status& s) { view.Status(s); };

  std::unique_ptr<executor::Executor> exec;
  std::unique_ptr<Router> router;
  engine::Engine* engine_ptr = nullptr;
  if (simulate) {
    executor::Options xo;
    xo.actuator = std::make_shared<executor::Simulated>(clock, std::chrono::milliseconds(200));
    xo.send = [&engine_ptr](const Context& ctx, const std::string& key,
                            const protocol::Message& m) {
      auto id = engine_ptr->Send(ctx, key, m);
      return id ? Error() : id.error();
    };
    xo.log = logger;
    exec = std::make_unique<executor::Executor>(std::move(xo));
    router = std::make_unique<Router>(exec.get(), logger);
    eo.status = [&exec] {
      const auto st = exec->Status();
      switch (st.phase) {
        case executor::Phase::kRunning:
          return std::string("executing");
        case executor::Phase::kPaused:
          return std::string("paused");
        default:
          return std::string("idle");
      }
    };
  } else {
    router = std::make_unique<Router>(nullptr, logger);
  }
  eo.handle = [&router](const Context& ctx, const protocol::Message& m, const engine::Reply& r) {
    router->Handle(ctx, m, r);
  };

  // Opening local storage can fail for a while (a full disk, a database held by a backup tool):
  // retry until it works or the user stops the agent.
  std::unique_ptr<engine::Engine> eng;
  for (Duration delay = std::chrono::seconds(1);;) {
    auto made = engine::Engine::New(eo);
    if (made) {
      eng = std::move(*made);
      break;
    }
    logger.Error("engine start failed", {{"err", made.error()}, {"retry_in", delay}});
    view.Line("Problem: " + made.error().Text());
    auto timer = clock.NewTimer(delay);
    if (Select(root, {On(quit), On(timer->Done())}) != 1) break;
    delay = std::min<Duration>(delay * 2, std::chrono::seconds(60));
  }

  int status = 0;
  if (eng) {
    engine_ptr = eng.get();
    Error engine_err;
    Event engine_done;
    std::thread exec_task;
    if (exec) exec_task = std::thread([&] { (void)exec->Run(root); });
    std::thread engine_task([&] {
      engine_err = eng->Run(root);
      engine_done.Fire();
    });
    if (Select(Context(), {On(quit), On(engine_done)}) == 0) {
      // The last word to the server, bounded so a dead network cannot hold the exit.
      auto [c, cancel] = WithTimeout(Context(), clock, std::chrono::seconds(3));
      (void)eng->SendStopped(c);
      cancel();
    }
    cancel_root();
    engine_task.join();
    if (exec_task.joinable()) exec_task.join();
    if (engine_err && !quit.Fired()) {
      logger.Error("engine stopped", {{"err", engine_err}});
      std::fprintf(stderr, "tobrinel: %s\n", engine_err.Text().c_str());
      status = 1;
    }
    if (Error e = eng->Close(); e) logger.Warn("close outbox", {{"err", e}});
    eng.reset();
  }
  cancel_root();
  update_task.join();
  if (quit.Fired()) view.Line("Tobrinel wurde beendet.");
  logger.Info("tobrinel desktop stopped");
  if (watcher) (*watcher)->Done();
  (void)started->close_log();
  started->lock.Release();
  return status;
}

}  // namespace tobrinel::app
