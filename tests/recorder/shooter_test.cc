// The shooter with a fake capture and the real scaler and JPEG encoder: the gap between attempts,
// the sizes, unchanged windows, and a full queue.
#include "recorder/shooter.h"

#include <gtest/gtest.h>

#include "image/jpeg_decode.h"
#include "recorder/fakes.h"
#include "testing/testing.h"

namespace tobrinel::recorder {
namespace {

using namespace std::chrono_literals;
using testing::FakeCapture;
using testing::FakeSink;

// The shooter is declared last, so the clock, capture and sink it works with are built before it
// and destroyed after it.
struct Shots {
  Shots() : shooter(capture, sink.Sink().upload_image, "rec:r-7", Tuning{}.WithDefaults(), clock) {}
  std::optional<protocol::ImageRef> Take() {
    return shooter.Shot(Context(), clock.Now(), platform::Window{});
  }

  FakeClock clock;
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  FakeSink sink;
  Shooter shooter;
};

// The longest edge is brought down to 1280: 1280/3000 gives a scale of 0.427 and turns a width of
// 1000 into 427. 800x600 already fits and is not enlarged.
TEST(ShooterTest, SizesTheImageToTheLongestEdgeAndEncodesJPEG) {
  const struct {
    int w, h;
    int want_w, want_h;
    double scale;
  } cases[] = {
      {2560, 1440, 1280, 720, 0.5}, {1000, 3000, 427, 1280, 0.427}, {800, 600, 800, 600, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Shots s;
    s.capture->Set(c.w, c.h, 90);
    const auto ref = s.Take();
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, (protocol::ImageRef{"rec:r-7:shot:1", c.want_w, c.want_h, c.scale}));
    // Close lets the queued upload finish; without it the image might not be in the sink yet.
    s.shooter.Close();
    const auto images = s.sink.Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].first, "rec:r-7:shot:1");
    auto back = image::testing::DecodeJPEG(images[0].second);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, c.want_w);
    EXPECT_EQ(back->height, c.want_h);
    // JPEG is lossy, so the colour may be off by up to 2.
    EXPECT_NEAR(back->rgba[0], 90, 2);
  }
}

// On the fake clock the attempts fall at 0, 200, 600, 1200, 1500 and 1700 ms. Those at 200 and
// 1500 are refused. The one at 1700 passes, 500 ms after the failed capture, so a refused attempt
// does not restart the gap.
TEST(ShooterTest, KeepsAGapBetweenAttemptsAndReusesAnUnchangedImage) {
  Shots s;
  ASSERT_TRUE(s.Take());
  s.clock.Advance(200ms);
  EXPECT_FALSE(s.Take());  // too soon: no capture at all
  EXPECT_EQ(s.capture->Calls(), 1);
  s.clock.Advance(400ms);
  const auto same = s.Take();  // unchanged window
  ASSERT_TRUE(same);
  EXPECT_EQ(same->upload_key, "rec:r-7:shot:1");
  // Reuse hands out the old key and counts no new image.
  EXPECT_EQ(s.shooter.Taken(), 1);

  // A failed capture gives nothing but still starts the gap.
  s.clock.Advance(600ms);
  s.capture->Set(0, 0, 0);
  EXPECT_FALSE(s.Take());
  s.capture->Set(64, 48, 2);
  s.clock.Advance(300ms);
  EXPECT_FALSE(s.Take());
  s.clock.Advance(200ms);
  const auto next = s.Take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->upload_key, "rec:r-7:shot:2");
  s.shooter.Close();
  EXPECT_EQ(s.sink.Images().size(), 2u);
}

TEST(ShooterTest, AFullQueueSkipsAnImageWithoutAHoleInTheKeys) {
  Shots s;
  s.sink.HoldUploads();
  // New content avoids the reuse of an unchanged image, and 500 ms clears the gap, so only the
  // queue can refuse.
  auto take = [&s](std::uint8_t content) {
    s.capture->Set(32, 32, content);
    s.clock.Advance(500ms);
    return s.Take();
  };
  ASSERT_TRUE(take(1));  // the worker takes it and waits in the upload
  // Until the worker has taken the first image, it still fills a place in the queue and the fifth
  // take could fail.
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return s.sink.Uploading() == 1; }));
  for (std::uint8_t c = 2; c <= 5; ++c) ASSERT_TRUE(take(c)) << int(c);  // four waiting
  // One image in the upload and four waiting leave no room. The refused one uses up no number, so
  // content 7 later becomes shot 6.
  EXPECT_FALSE(take(6));
  s.sink.ReleaseUploads();
  // Five finished uploads mean the queue is empty again.
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return s.sink.Images().size() == 5; }));
  const auto next = take(7);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->upload_key, "rec:r-7:shot:6");
  s.shooter.Close();
  std::vector<std::string> keys;
  for (const auto& [k, jpeg] : s.sink.Images()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rec:r-7:shot:1", "rec:r-7:shot:2", "rec:r-7:shot:3",
                                            "rec:r-7:shot:4", "rec:r-7:shot:5", "rec:r-7:shot:6"}));
}

// A null capture is allowed and simply yields no image.
TEST(ShooterTest, WithoutCaptureThereIsNoScreenshot) {
  FakeClock clock;
  FakeSink sink;
  Shooter none(nullptr, sink.Sink().upload_image, "rec:x", Tuning{}.WithDefaults(), clock);
  EXPECT_FALSE(none.Shot(Context(), clock.Now(), platform::Window{}));
}

// Both images hold the same 24 bytes, so only the swapped sides can make the fingerprints differ.
// A 2x2 image needs 16 bytes; with 3 there is no fingerprint.
TEST(ShooterTest, TheFingerprintCoversSizeAndPixels) {
  platform::Image a{2, 3, std::vector<std::uint8_t>(24, 7)};
  platform::Image b{3, 2, std::vector<std::uint8_t>(24, 7)};
  ASSERT_TRUE(Fingerprint(a) && Fingerprint(b));
  EXPECT_NE(*Fingerprint(a), *Fingerprint(b));
  platform::Image bad{2, 2, std::vector<std::uint8_t>(3)};
  EXPECT_FALSE(Fingerprint(bad));
}

}  // namespace
}  // namespace tobrinel::recorder
