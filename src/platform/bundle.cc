#include "platform/bundle.h"

namespace tobrinel::platform {

namespace {

// Immutable after construction, so the getters need no lock.
class Bundle final : public Platform {
 public:
  explicit Bundle(Services s) : s_(std::move(s)) {}
  std::shared_ptr<platform::Desktop> Desktop() override { return s_.desktop; }
  std::shared_ptr<platform::Helper> Helper() override { return s_.helper; }
  std::shared_ptr<platform::Hooks> Hooks() override { return s_.hooks; }
  std::shared_ptr<platform::Keyring> Keyring() override { return s_.keyring; }
  std::shared_ptr<platform::Proxy> Proxy() override { return s_.proxy; }

 private:
  const Services s_;
};

}  // namespace

std::shared_ptr<Platform> NewBundle(Services services) {
  return std::make_shared<Bundle>(std::move(services));
}

}  // namespace tobrinel::platform
