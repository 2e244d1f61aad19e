/*
 * Checks how a screenshot's text becomes a geometry and how positions then move between screen and
 * screenshot pixels. The first three tests call the parser, the two conversions and the snapshot
 * rewriter directly. The last two go through a Rig, where a screenshot action must run first
 * because later clicks and step targets use the geometry it leaves behind. Screen positions may be
 * negative, since a monitor can lie left of or above the primary one.
 */
#include "actuator/geometry.h"

#include <gtest/gtest.h>

#include "image/decode.h"
#include "rig.h"

namespace tobrinel::actuator {
namespace {

using testing::Act;
using testing::Rig;
using testing::Shot;
using testing::Win;

TEST(GeometryTest, ParsesTheHelpersScreenshotText) {
  // The scale is 0 in each wanted geometry because parsing settles only origin and size. The size
  // line beats the decoded image: 3840 x 1080 stays although the image is 1280 x 360. Without a
  // size line the displays give it, so (0,-300,800,300) makes 800 x 600 at (0,-300), and the
  // window line below it must not stretch that.
  const struct {
    const char* name;
    std::string text;
    std::int64_t w, h;  // the decoded image
    Geometry want;
  } cases[] = {
      {"size and one display",
       "Screenshot Size: (2560,1440)\nVisible Displays: (0,0,2560,1440)",
       2560,
       1440,
       {0, 0, 2560, 1440, 0}},
      {"a monitor left of the primary one",
       "Screenshot Original Size: (3840,1080)\nVisible Displays: (-1920,0,0,1080) (0,0,1920,1080)",
       1280,
       360,
       {-1920, 0, 3840, 1080, 0}},
      {"displays only on their own line",
       "Visible Displays: (0,-300,800,300)\nwindow at (-5000,-5000,1,1)",
       800,
       600,
       {0, -300, 800, 600, 0}},
      {"no lines: the image's size", "", 800, 600, {0, 0, 800, 600, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = ParseGeometry(c.text, c.w, c.h);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(*g, c.want);
  }
  // A zero width in the text, with no image size to fall back on, must be an error, as a geometry
  // without a width can't give a scale.
  auto none = ParseGeometry("Screenshot Size: (0,1440)", 0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "helper_error: screenshot has no size");
}

using P = std::pair<std::int64_t, std::int64_t>;

// ToScreen divides by the scale and then adds the origin; ToShot subtracts the origin first and
// then multiplies. With the origin at -1920, shot x 0 is screen x -1920 and back again.
TEST(GeometryTest, ConvertsBothWaysRoundingHalvesAwayFromZero) {
  const Geometry half{0, 0, 2560, 1440, 0.5};
  EXPECT_EQ(half.ToScreen(640, 360), P(1280, 720));
  EXPECT_EQ(half.ToShot(1280, 720), P(640, 360));
  const Geometry left{-1920, 0, 3840, 1080, 1.0 / 3};
  EXPECT_EQ(left.ToScreen(0, 0), P(-1920, 0));
  EXPECT_EQ(left.ToShot(-1920, 0), P(0, 0));
  // 0.5 -> 1 and -0.5 -> -1, not to the even neighbour.
  EXPECT_EQ(half.ToShot(1, -1), P(1, -1));
  // 3 * 0.5 is 1.5 and goes to 2, and -1.5 goes to -2.
  EXPECT_EQ(half.ToShot(3, -3), P(2, -2));
  EXPECT_EQ(RoundHalfAway(2.5), 3);
  EXPECT_EQ(RoundHalfAway(-2.5), -3);
}

TEST(GeometryTest, RewritesSnapshotPositionsOutsideQuotes) {
  // The origin of -100 shows in each x: (10 + 100) * 0.5 is 55, while y is just 20 * 0.5 = 10.
  // Both corners of a rectangle move the same way, so x 300 becomes 200.
  const Geometry g{-100, 0, 400, 200, 0.5};
  // This note leads the result even when no position in the text was changed.
  const std::string head =
      "Positions in screenshot pixels (the coordinate space of click, scroll and zoom); window "
      "sizes in tables are screen pixels.\n";
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"pair with a space", "Button at (10, 20)", "Button at (55,10)"},
      {"rectangle", "Edit (0,0,300,100) ok", "Edit (50,0,200,50) ok"},
      {"inside quotes stays", "Name \"(10, 20)\" at (10, 20)", "Name \"(10, 20)\" at (55,10)"},
      {"a line feed ends an open quote", "\"open (10,20)\n(10,20)", "\"open (10,20)\n(55,10)"},
      {"three numbers are no position", "(1,2,3)", "(1,2,3)"},
      {"negative", "(-100,-4)", "(0,-2)"},
      {"numbers beyond any screen stay", "(99999999999999999999,1)", "(99999999999999999999,1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SnapshotInShotPixels(c.in, g), head + c.want);
  }
}

// The cases through the actuator: what a screenshot makes of the geometry, what is sent,
// and where a click then lands.
TEST(GeometryTest, ScreenshotsSetTheGeometryThatClicksUse) {
  const struct {
    const char* name;
    int w, h;  // the helper's image
    std::string text;
    int sent_w, sent_h;
    // Sent width divided by screen width, not by the width of the helper's image: in the second
    // case 1280 / 3840, though the helper's image is 1920 wide.
    double scale;
    std::int64_t click_x, click_y;  // shot pixels
    std::int64_t screen_x, screen_y;
  } cases[] = {
      {"2560 x 1440 shrunk to 1280 x 720", 2560, 1440,
       "Screenshot Size: (2560,1440)\nVisible Displays: (0,0,2560,1440)", 1280, 720, 0.5, 640, 360,
       1280, 720},
      {"two monitors, the left one at -1920", 1920, 540,
       "Screenshot Original Size: (3840,1080)\nVisible Displays: (-1920,0,0,1080) (0,0,1920,1080)",
       1280, 360, 1.0 / 3, 0, 0, -1920, 0},
      {"800 x 600 is not enlarged", 800, 600, "Screenshot Size: (800,600)", 800, 600, 1.0, 10, 10,
       10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so the counts of images and calls below start at zero.
    Rig rig;
    rig.SetShot(Shot(c.w, c.h, c.text));
    // One allowed window spans all the points clicked, including x -1920, so the allowlist can't
    // refuse the click.
    rig.desktop->SetWindows({Win("notepad.exe", "Editor", {-5000, -5000, 5000, 5000})});
    auto [shot, info] = rig.Do(Act("screenshot", "s1"));
    ASSERT_TRUE(shot.ok) << shot.error;
    ASSERT_TRUE(shot.image);
    EXPECT_EQ(shot.image->upload_key, "run:r1:b1:s1:image");
    EXPECT_EQ(shot.image->width, c.sent_w);
    EXPECT_EQ(shot.image->height, c.sent_h);
    EXPECT_DOUBLE_EQ(shot.image->scale, c.scale);
    ASSERT_EQ(rig.images.size(), 1u);
    auto png = image::Decode(rig.images[0].second);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, c.sent_w);
    EXPECT_EQ(png->height, c.sent_h);
    // The helper is asked for a shot within the longest edge; one that fits is sent unchanged.
    auto shots = rig.helper->Calls("Screenshot");
    ASSERT_EQ(shots.size(), 1u);
    // The rig leaves max_edge at 0, which the actuator must turn into 1280.
    EXPECT_EQ(shots[0].args["max_edge"], 1280);
    const bool fits = std::max(c.w, c.h) <= 1280;
    // Shot keeps one PNG per size, so a second call gives the same bytes and equality shows that
    // the image was not encoded again.
    EXPECT_EQ(rig.images[0].second == Shot(c.w, c.h, c.text).content.back().data, fits);

    protocol::Action click = Act("click", "c1");
    click.x = c.click_x;
    click.y = c.click_y;
    auto [res, _] = rig.Do(click);
    ASSERT_TRUE(res.ok) << res.error;
    auto calls = rig.helper->Calls("Click");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["loc"], nlohmann::json({c.screen_x, c.screen_y}));
    EXPECT_EQ(calls[0].args["button"], "left");
    EXPECT_EQ(calls[0].args["clicks"], 1);
    EXPECT_EQ(rig.helper->Calls("Screenshot").size(), 1u) << "the geometry is reused";
  }
}

TEST(GeometryTest, StepTargetsGetTheFrameInShotPixels) {
  Rig rig;
  // Before any screenshot nothing is known: no rect.
  EXPECT_FALSE(rig.A().target(Win("notepad.exe", "E", {100, 100, 500, 300})).rect);
  // 1280 of 2560 pixels is a scale of 0.5, and with no display line the origin is 0, 0. The frame
  // (100,100,500,300) therefore becomes (50,50,250,150).
  rig.SetShot(Shot(1280, 720, "Screenshot Original Size: (2560,1440)"));
  ASSERT_TRUE(rig.Do(Act("screenshot")).first.ok);
  const auto t = rig.A().target(Win("notepad.exe", "E", {100, 100, 500, 300}));
  EXPECT_EQ(t.process, "notepad.exe");
  EXPECT_EQ(t.title, "E");
  ASSERT_TRUE(t.rect);
  EXPECT_EQ(*t.rect, (std::array<std::int64_t, 4>{50, 50, 250, 150}));
  // Win without a rect has an empty frame, so there is no rect to give even though the geometry is
  // known by now.
  EXPECT_FALSE(rig.A().target(Win("notepad.exe", "minimized")).rect);
}

}  // namespace
}  // namespace tobrinel::actuator
