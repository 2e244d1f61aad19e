#include "recorder/shooter.h"

#include "crypto/sha256.h"
#include "image/jpeg.h"
#include "image/scale.h"

namespace tobrinel::recorder {

std::optional<std::array<std::uint8_t, 32>> Fingerprint(const platform::Image& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
    return std::nullopt;
  }
  crypto::Sha256 h;
  auto le = [&h](std::int64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i)
      b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    h.Update(b, sizeof b);
  };
  le(img.width);
  le(img.height);
  h.Update(img.rgba.data(), img.rgba.size());
  auto d = h.Final();
  if (!d) return std::nullopt;
  return *d;
}

Shooter::Shooter(std::shared_ptr<platform::Capture> capture, UploadFunc upload,
                 std::string key_base, const Tuning& tuning, Clock& clock)
    : capture_(std::move(capture)),
      upload_(std::move(upload)),
      key_base_(std::move(key_base)),
      t_(tuning),
      clock_(clock) {}

Shooter::~Shooter() { Close(); }

std::optional<protocol::ImageRef> Shooter::Shot(const Context& ctx, Time now,
                                                const platform::Window& w) {
  if (!capture_ || closed_) return std::nullopt;
  if (last_ && now - *last_ < t_.shot_min_gap) return std::nullopt;
  // The gap starts with the attempt, so a window that cannot be captured is not asked again at
  // once either.
  last_ = now;
  Result<platform::Frame> frame = Fail(Error());
  {
    auto [c, cancel] = WithTimeout(ctx, clock_, t_.shot_timeout);
    frame = capture_->CaptureWindow(c, w);
    cancel();
  }
  if (!frame) return std::nullopt;
  platform::Image& img = frame->image;
  const auto hash = Fingerprint(img);
  if (!hash) return std::nullopt;
  if (last_ref_ && *hash == last_hash_) return last_ref_;

  const image::Fit fit = image::FitWithin(img.width, img.height, t_.max_edge);
  Job job{std::move(img), key_base_ + ":shot:" + std::to_string(taken_ + 1), fit.width, fit.height};
  if (!jobs_) {
    jobs_ = std::make_unique<Queue<Job>>(kQueue);
    worker_ = std::thread([this] { work(); });
  }
  const std::string key = job.key;
  // A full queue means the worker is behind: this event goes without an image rather than the
  // recording waiting, and the number is not used, so the keys stay without holes.
  if (!jobs_->TrySend(job)) return std::nullopt;
  ++taken_;
  last_ref_ = protocol::ImageRef{key, fit.width, fit.height, fit.scale};
  last_hash_ = *hash;
  return last_ref_;
}

void Shooter::work() {
  for (;;) {
    auto job = jobs_->Receive(Context());
    if (!job) return;  // closed and drained
    std::vector<std::uint8_t> scaled;
    std::span<const std::uint8_t> px = job->image.rgba;
    if (job->width != job->image.width || job->height != job->image.height) {
      auto s = image::ScaleRGBA(job->image.width, job->image.height, px, job->width, job->height);
      if (!s) continue;
      scaled = std::move(*s);
      px = scaled;
    }
    auto jpeg = image::EncodeJPEG(job->width, job->height, px, t_.jpeg_quality);
    if (!jpeg) continue;
    // The sink queues the file durably; what it answers changes nothing here.
    (void)upload_(Context(), job->key, *jpeg);
  }
}

void Shooter::Close() {
  if (closed_) return;
  closed_ = true;
  if (jobs_) {
    jobs_->Close();
    if (worker_.joinable()) worker_.join();
  }
}

}  // namespace tobrinel::recorder
