// The real engine behind the controller's EngineLink, the recorder's shared error and the QR
// image of the pairing and onboarding URLs.
#include <algorithm>

#include "desktop/controller.h"
#include "desktop/ports.h"
#include "image/png.h"
#include "image/qr.h"

namespace tobrinel::desktop {
namespace {

// Puts the engine and the recorder behind the controller's interfaces and draws QR codes as PNG
// data URLs. The two adapters hold a shared pointer and pass calls straight on, so the wrapped
// object lives at least as long as its adapter. They dereference that pointer unchecked, which is
// sound because LinkEngine and LinkRecorder return null for null and build no adapter around it.
// Beside them, small helpers convert the recorder's status and recognise its "not recording"
// error.
class EngineAdapter final : public EngineLink {
 public:
  explicit EngineAdapter(std::shared_ptr<engine::Engine> e) : e_(std::move(e)) {}
  engine::Status Status() override { return e_->Status(); }
  void Beat() override { e_->Beat(); }
  Error SendStopped(const Context& ctx) override { return e_->SendStopped(ctx); }
  Error Reset(const Context& ctx) override { return e_->Reset(ctx); }
  Result<api::DeviceSetup> Setup(const Context& ctx) override { return e_->Setup(ctx); }
  Error PutSetup(const Context& ctx, const api::DeviceSetup& s) override {
    return e_->PutSetup(ctx, s);
  }
  bool HasConfig() override { return e_->HasConfig(); }
  engine::Engine::RecordGrant RecordConfig() override { return e_->RecordConfig(); }
  bool ExecutionConsent() override { return e_->ExecutionConsent(); }
  std::optional<api::Onboarding> Onboarding() override { return e_->Onboarding(); }

 private:
  std::shared_ptr<engine::Engine> e_;
};

class RecorderAdapter final : public Recorder {
 public:
  explicit RecorderAdapter(std::shared_ptr<recorder::Recorder> r) : r_(std::move(r)) {}
  Error Start(const Context& ctx, const protocol::RecordingStart& msg,
              const RecorderConfig& c) override {
    // The values are given by position, so their order must follow recorder::Config; two swapped
    // values of the same type would still compile.
    return r_->Start(ctx, msg, recorder::Config{c.granted, c.consent, c.allowlist, c.busy});
  }
  Error Stop(const Context& ctx, const std::string& id, const std::string& by,
             const std::string& reason) override {
    return r_->Stop(ctx, id, by, reason);
  }
  Error Pause(const Context& ctx, const std::string& by, const std::string& reason) override {
    return r_->Pause(ctx, by, reason);
  }
  Error Resume(const Context& ctx, const std::string& by) override { return r_->Resume(ctx, by); }
  Error UpdateAllowlist(const Context& ctx, const std::vector<std::string>& list) override {
    return r_->UpdateAllowlist(ctx, list);
  }

 private:
  std::shared_ptr<recorder::Recorder> r_;
};

constexpr int kQRPixels = 512;
constexpr int kQuietModules = 4;

}  // namespace

std::shared_ptr<EngineLink> LinkEngine(std::shared_ptr<engine::Engine> e) {
  if (!e) return nullptr;
  return std::make_shared<EngineAdapter>(std::move(e));
}

std::shared_ptr<Recorder> LinkRecorder(std::shared_ptr<recorder::Recorder> r) {
  if (!r) return nullptr;
  return std::make_shared<RecorderAdapter>(std::move(r));
}

RecorderStatus RecorderStatusOf(const recorder::Status& s) {
  return RecorderStatus{s.state, s.recording_id, s.title, s.since, s.events, s.outside};
}

const Error& ErrNotRecording() {
  static const Error e("recorder: not recording");
  return e;
}

// Tries the shared error first, then compares texts along the cause chain, so an error built
// elsewhere with the same words, or one wrapped as a cause, is recognised too.
bool IsNotRecording(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrNotRecording())) return true;
  for (Error e = err; e; e = e.Cause()) {
    if (e.Text() == ErrNotRecording().Text()) return true;
  }
  return false;
}

std::string QRDataURL(const std::string& text) {
  auto qr = image::EncodeQR(text);
  if (!qr || qr->size <= 0) return "";
  // Whole pixels per module, centred, with the quiet zone scanners need around the symbol.
  const int modules = qr->size + 2 * kQuietModules;
  // For a symbol of 21 modules: 21 + 8 = 29, 512 / 29 gives 17 pixels per module, the symbol is
  // 357 wide and starts at (512 - 357) / 2 = 77.
  const int scale = std::max(1, kQRPixels / modules);
  const int offset = (kQRPixels - scale * qr->size) / 2;
  // Every byte starts at 255, opaque white; dark modules later clear the three colour bytes and
  // leave alpha alone.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kQRPixels) * kQRPixels * 4, 255);
  for (int y = 0; y < kQRPixels; ++y) {
    // The sign is tested before dividing because integer division rounds toward zero: -1 / 17 is
    // 0, which would smear the first module into the margin. The right and lower margins give
    // indexes of size or more, so At has to answer false on both sides.
    const int my = (y - offset) >= 0 ? (y - offset) / scale : -1;
    for (int x = 0; x < kQRPixels; ++x) {
      const int mx = (x - offset) >= 0 ? (x - offset) / scale : -1;
      if (!qr->At(mx, my)) continue;
      std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * kQRPixels + x) * 4];
      px[0] = px[1] = px[2] = 0;
    }
  }
  auto png = image::EncodePNG(kQRPixels, kQRPixels, rgba);
  if (!png) return "";
  return PNGDataURL(*png);
}

}  // namespace tobrinel::desktop
