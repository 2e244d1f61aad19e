// The child of the crash test: enqueues items as fast as it can and prints each key on its own
// line once Enqueue has returned, until it is killed. Usage: outbox_crash_child <db> <key prefix>
#include <cstdio>
#include <string>

#include "base/clock.h"
#include "outbox/outbox.h"

int main(int argc, char** argv) {
  using namespace tobrinel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: outbox_crash_child <db> <key prefix>\n");
    return 2;
  }
  RealClock clock;
  auto box = outbox::Outbox::Open(argv[1], log::Logger(), clock);
  if (!box) {
    std::fprintf(stderr, "crash child: %s\n", box.error().Text().c_str());
    return 1;
  }
  const std::string prefix = argv[2];
  const std::string payload(200, 'p');
  // Bounded, so that a child whose parent is gone ends by itself.
  for (int i = 0; i < 1000000; ++i) {
    std::string key = prefix + std::to_string(i);
    auto r = (*box)->Enqueue(Context(), "message", key, payload);
    if (!r || !r->created) {
      std::fprintf(stderr, "crash child: enqueue %s: %s\n", key.c_str(),
                   r ? "key was taken" : r.error().Text().c_str());
      return 1;
    }
    key += '\n';
    if (std::fwrite(key.data(), 1, key.size(), stdout) != key.size() || std::fflush(stdout) != 0) {
      return 1;
    }
  }
  return 0;
}
