// The child of the crash test: enqueues one file as an upload and runs the outbox's "upload" loop
// until the item is done, when it prints "done". It prints "item <id>" once the item is stored.
// Usage: upload_crash_child <outbox.db> <server URL> <device token> <file>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "api/transport.h"
#include "base/clock.h"
#include "base/select.h"
#include "outbox/outbox.h"
#include "upload/upload.h"

int main(int argc, char** argv) {
  using namespace tobrinel;
  if (argc != 5) {
    std::fprintf(stderr, "usage: upload_crash_child <db> <server> <token> <file>\n");
    return 2;
  }
  auto fail = [](const char* what, const Error& e) {
    std::fprintf(stderr, "crash child: %s: %s\n", what, e.Text().c_str());
    return 1;
  };
  RealClock clock;
  auto box = outbox::Outbox::Open(argv[1], log::Logger(), clock);
  if (!box) return fail("open", box.error());
  // A failed delivery (a kill of the server's side is not part of this test) goes again soon.
  (*box)->SetBackoff([](std::int64_t) { return std::chrono::milliseconds(10); });
  std::shared_ptr<net::HttpClient> http = net::NewHttpClient();
  auto up = upload::Uploader::New(**box, http, log::Logger(), {}, clock);
  if (!up) return fail("uploader", up.error());
  auto api = api::NewAPIClient(argv[2], http, argv[3]);
  if (!api) return fail("api", api.error());

  upload::Request req;
  req.path = argv[4];
  req.purpose = "run";
  auto id = (*up)->Enqueue(Context(), req);
  if (!id) return fail("enqueue", id.error());
  std::printf("item %lld\n", static_cast<long long>(*id));
  std::fflush(stdout);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread loop([&, ctx = ctx] {
    (void)(*box)->Run(ctx, "upload",
                      (*up)->Handler(std::make_shared<api::ClientWithResponses>(std::move(*api))));
  });
  // Bounded, so that a child whose parent is gone ends by itself.
  int code = 1;
  for (int i = 0; i < 60000; ++i) {
    auto got = (*box)->Get(Context(), *id);
    if (got && got->second == "done") {
      std::printf("done\n");
      std::fflush(stdout);
      code = 0;
      break;
    }
    if (got && got->second == "dead") {
      std::fprintf(stderr, "crash child: item dead\n");
      break;
    }
    (void)Sleep(Context(), clock, std::chrono::milliseconds(5));
  }
  cancel();
  loop.join();
  return code;
}
