// tobrinel-devserver: the local Tobrinel service for the demo and the end-to-end tests.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "devserver/server.h"

namespace {

// Printed as it stands by --help. The defaults quoted here are only text: changing one means
// changing the option's initial value as well. The raw literal ends at the first closing
// parenthesis directly followed by a double quote, so the text may hold quotes and backslashes but
// not that pair.
const char kHelp[] = R"(Usage: tobrinel-devserver [flags]

A local Tobrinel service: the device REST API, the WebSocket control channel and
long polling, presigned part storage, the release feed, and an admin API that
plays the user's phone and the operator. Plain HTTP, meant for loopback.

Flags:
  --listen HOST:PORT     where to listen (default 127.0.0.1:8787; port 0 picks one;
                         IPv6 as [::1]:8787). Only loopback addresses unless
                         --allow-non-loopback is given.
  --allow-non-loopback   permit other addresses; requires --admin-token.
  --admin-token TOKEN    the admin API then needs "Authorization: Bearer TOKEN"
                         (and the claim page no longer claims); the console is
                         opened once as /?admin_token=TOKEN.
  --public-url URL       the address agents use, for claim URLs and presigned
                         part URLs (default: http://<listen address>).
  --state FILE           keep all state in FILE (bytes in FILE.blobs/) across
                         restarts; default: state in memory, bytes in a
                         scratch folder that goes when the server stops.
  --auto-claim           claim every pairing as soon as it starts (demos).
  --claim-config JSON    merged into the configuration of every newly claimed
                         device (for example a sync scope for a demo).
  --pairing-ttl SECONDS  lifetime of a pairing code (default 600).
  --poll-interval SECONDS  pairing poll interval told to agents (default 2).
  --part-size BYTES      upload part size (default 8388608).
  --log-level LEVEL      debug, info (default), warn or error.
  --help                 this text.

Device API (bearer token of the device unless noted):
  POST   /v1/device/pairings/                 start pairing (no auth; 201, 400, 429)
  GET    /v1/device/pairings/{id}/            pairing status (bearer: poll secret)
  GET    /v1/device/config/                   configuration, ETag; 304 for If-None-Match
  POST   /v1/device/messages/                 {"messages":[...]} -> 202
  GET    /v1/device/poll/?wait=N              long poll (N capped at 60) -> {"messages":[...]}
  GET|PUT /v1/device/setup/                   device setup (folders, programs)
  GET    /v1/device/time/                     {"server_time": ...}
  POST   /v1/device/uploads/                  create (same idempotency key -> same upload)
  POST   /v1/device/uploads/{id}/parts/       presign {"part_numbers":[...]}
  POST   /v1/device/uploads/{id}/complete/    complete {"parts":[{"etag","part_number"}]}
  DELETE /v1/device/uploads/{id}/             abort
  DELETE /v1/device/                          unregister
  GET    /v1/device/ws/                       WebSocket control channel
  PUT    /storage/{upload}/{part}?...         presigned part upload (S3-style answers)
  GET    /desktop/{channel}/latest.json       release feed;  GET /downloads/{name}
  GET    /pair?code=CODE                      claim page behind the QR code
  GET    /                                    the console (for browsers; JSON index otherwise)

Admin API (JSON; Bearer --admin-token when set):
  GET    /admin/                              overview: devices and pairings
  GET    /admin/events                        WebSocket: {"type":"changed","revision":N}
                                              on opening and after every change
  GET|PUT /admin/settings                     pairing_ttl_seconds, poll_interval_seconds,
                                              presign_ttl_seconds, part_size,
                                              max_poll_wait_seconds,
                                              pairing_starts_per_minute, auto_claim,
                                              claim_config
  GET    /admin/pairings
  POST   /admin/pairings/claim                {"code":"ABCD-EFGH","device_name":"..."}
  GET    /admin/devices
  GET    /admin/devices/{id}                  summary (repeats absorbed as "duplicates",
                                              uploads per state), config, setup
  GET|PUT|PATCH /admin/devices/{id}/config    PUT replaces, PATCH merges (RFC 7386);
                                              "granted_at":"now" stamps the time;
                                              a change sends "config.changed"
  GET|PUT /admin/devices/{id}/setup
  POST   /admin/devices/{id}/messages         send a server message (any JSON object with
                                              "type"); ?raw=1 sends the body verbatim
  GET    /admin/devices/{id}/messages[?type=T] delivered messages, arrival order, with
                                              duplicate counts
  GET    /admin/devices/{id}/outgoing         server messages with delivery state
  GET    /admin/devices/{id}/heartbeats       GET /admin/devices/{id}/hellos
  GET    /admin/devices/{id}/uploads          uploads with parts and content SHA-256
  POST   /admin/devices/{id}/revoke           401 "device_revoked" everywhere; /restore undoes
  POST   /admin/devices/{id}/frames?kind=K    body straight onto the open WebSocket as a text,
                                              binary or half (cut-off) frame; 409 without one
  POST   /admin/devices/{id}/drop             ends the open WebSocket without a close frame
  GET    /admin/uploads/{id}                  GET /admin/uploads/{id}/content (bytes)
  GET|PUT|DELETE /admin/feed/{channel}        the feed document, stored as given
  PUT    /admin/releases/{channel}/{version}  body: installer; serves it and sets the feed
  PUT    /admin/downloads/{name}              body: any file under /downloads/{name}
  GET|PUT|DELETE /admin/faults                {"refuse_websocket": bool,
                                               "errors": [{"operation","status","count","after",
                                                           "code"}],
                                               "delays": [{"operation","seconds"}],
                                               "drop_after_seconds": N}
  POST   /admin/faults/expire-presigned       every part URL issued so far answers 403
  POST   /admin/reset                         forget everything

Fault operations: StartPairing GetPairing GetConfig PostMessages PollMessages
GetDeviceSetup PutDeviceSetup GetServerTime CreateUpload PresignParts
CompleteUpload AbortUpload UnregisterDevice WebSocket StoragePut Feed Download, or *.
)";

// Set by the signal handler and polled by main. Being atomic, the write is seen by the waiting
// loop, which a plain bool would not guarantee.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// Accepts a number only if it fills the whole string: for "12x", stoll stops after two characters,
// used is 2 and the size is 3, so the result is false. By then *out already holds 12, so callers
// must not use it after a failure. Leading blanks and a sign are accepted, as stoll allows them.
bool ParseInt(const std::string& s, long long* out) {
  try {
    std::size_t used = 0;
    *out = std::stoll(s, &used);
    return used == s.size();
  } catch (...) {
    // stoll throws for text with no digits, the empty string included, and for values beyond long
    // long; both become an ordinary false.
    return false;
  }
}

// Returns the exit status instead of exiting, so main can report a problem and leave in one
// statement. The value 2 sets a bad command line apart from a failed start, which exits with 1.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "tobrinel-devserver: %s\nTry --help.\n", problem.c_str());
  return 2;
}

}  // namespace

// Flags are read left to right and the first problem ends the run, so --help is honoured only if
// everything before it was accepted. When a flag with a value is repeated, the last one wins.
// Nothing is started until the whole command line has been read.
int main(int argc, char** argv) {
  using tobrinel::devserver::Server;
  using tobrinel::devserver::ServerOptions;
  namespace log = tobrinel::log;

  // Flags overwrite single fields, so whatever is not given keeps the value ServerOptions starts
  // with.
  ServerOptions opts;
  log::Level level = log::Level::Info;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the flag and moves i onto it, so that the loop's own increment then
    // steps past it. With "--state x --auto-claim", i goes from 0 to 1 here and the loop continues
    // at 2. The next argument is taken whatever it looks like; at the end of the list the result
    // is false and *out is left alone.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    // Zero passes and negative numbers do not, so flags that need at least 1 add their own check.
    // The && chain matters: *out is compared only after ParseInt has succeeded.
    auto number = [&](long long* out) {
      std::string v;
      return value(&v) && ParseInt(v, out) && *out >= 0;
    };
    long long n = 0;
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--listen") {
      if (!value(&opts.listen)) return Usage("--listen needs HOST:PORT");
    } else if (a == "--allow-non-loopback") {
      opts.allow_non_loopback = true;
    } else if (a == "--admin-token") {
      // The emptiness test runs after value() has stored the argument. It stops an empty argument,
      // such as a quoted shell variable that is unset, from being passed on as the token.
      if (!value(&opts.admin_token) || opts.admin_token.empty()) {
        return Usage("--admin-token needs a token");
      }
    } else if (a == "--public-url") {
      if (!value(&opts.public_url)) return Usage("--public-url needs a URL");
    } else if (a == "--state") {
      if (!value(&opts.state_file)) return Usage("--state needs a file");
    } else if (a == "--auto-claim") {
      opts.settings.auto_claim = true;
    } else if (a == "--claim-config") {
      if (!value(&v)) return Usage("--claim-config needs a JSON object");
      // The last argument turns exceptions off: malformed text comes back as a discarded value,
      // which the next line tests.
      auto j = nlohmann::json::parse(v, nullptr, false);
      // Valid JSON is not enough: an array or a bare number is refused too, because the setting is
      // merged into a configuration by key.
      if (j.is_discarded() || !j.is_object()) return Usage("--claim-config needs a JSON object");
      opts.settings.claim_config = j;
    } else if (a == "--pairing-ttl") {
      if (!number(&n) || n < 1) return Usage("--pairing-ttl needs seconds");
      opts.settings.pairing_ttl_seconds = static_cast<int>(n);
    } else if (a == "--poll-interval") {
      // Unlike the pairing lifetime, an interval of 0 is accepted here.
      if (!number(&n)) return Usage("--poll-interval needs seconds");
      opts.settings.poll_interval_seconds = static_cast<int>(n);
    } else if (a == "--part-size") {
      if (!number(&n) || n < 1) return Usage("--part-size needs bytes");
      opts.settings.part_size = n;
    } else if (a == "--log-level") {
      if (!value(&v)) return Usage("--log-level needs a level");
      // Level names are matched exactly, so "Info" is refused as unknown.
      if (v == "debug") {
        level = log::Level::Debug;
      } else if (v == "info") {
        level = log::Level::Info;
      } else if (v == "warn") {
        level = log::Level::Warn;
      } else if (v == "error") {
        level = log::Level::Error;
      } else {
        return Usage("unknown log level " + v);
      }
    } else {
      // Positional arguments end up here as well, since the program takes none.
      return Usage("unknown flag " + a);
    }
  }
  // The logger is built after the loop because --log-level may stand anywhere among the flags;
  // until then the choice waits in level. It has to be in place before opts goes to Server::Start.
  opts.log = log::Logger(log::NewTextHandler(log::StderrWriter(), level));

  // The result holds either a running server or an error, so it must be tested before it is
  // dereferenced. The double step in (*server)-> goes first through the result, then through the
  // pointer inside it.
  auto server = Server::Start(opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("tobrinel-devserver listening on %s\n", (*server)->URL().c_str());
  // When stdout is a pipe or a file it is usually fully buffered, and without the flush a script
  // waiting for this line would not see it while the server runs.
  std::fflush(stdout);
  // Ctrl-C and a plain kill take the same way out: the handler sets the flag, the loop below
  // notices within about 100 ms, and Stop() runs on the main thread rather than inside the
  // handler.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // A signal handler may only set a flag; the main thread looks at it now and then.
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*server)->Stop();
  // Reached only once Stop() has returned, so being ended by either signal counts as success for
  // the calling script.
  return 0;
}
