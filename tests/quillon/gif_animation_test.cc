// Frame composition of the splash animation over GIFs written at test time.
#include "NewInstaller/gif_animation.h"

#include <gtest/gtest.h>

#include "NewInstaller/gif_picture.h"
#include "NewInstaller/splash_resource.h"
#include "quillon/gif_fixture.h"

namespace quillon {
namespace {

using quillon_test::FixtureFrame;
using quillon_test::FixtureGif;
using quillon_test::WriteGif;

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFF0000FFu;
constexpr uint32_t kBlack = 0xFF000000u;

// Palette: 0 red, 1 green, 2 blue, 3 black.
const std::vector<GifColorType> kPalette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};

FixtureFrame Fill(int left, int top, int width, int height, uint8_t index) {
  FixtureFrame frame;
  frame.left = left;
  frame.top = top;
  frame.width = width;
  frame.height = height;
  frame.indices.assign(size_t(width) * height, index);
  return frame;
}

GifAnimation Load(const FixtureGif& spec) {
  const std::vector<uint8_t> bytes = WriteGif(spec);
  GifPicture picture;
  std::string why;
  EXPECT_TRUE(DecodeGif(bytes.data(), bytes.size(), &picture, &why)) << why;
  GifAnimation animation;
  EXPECT_EQ(animation.Load(std::move(picture)), kOk);
  return animation;
}

void Steps(GifAnimation* animation, int count, bool* rearm = nullptr) {
  bool again = false;
  for (int i = 0; i < count; ++i) ASSERT_EQ(animation->Step(&again), kOk) << "step " << i;
  if (rearm) *rearm = again;
}

// A 4 x 1 screen: frame 0 red everywhere, frame 1 green over x 1..2 with the
// disposal under test, frame 2 a blue pixel at x 3. After frame 2 the pixels
// x 1..2 show what frame 1's disposal left there.
TEST(GifAnimationTest, DisposalOfAFrameDecidesWhatTheNextFrameIsDrawnOver) {
  struct Case {
    int disposal;
    uint32_t left_behind;
  } cases[] = {
      {0, kGreen},  // undefined: left in place
      {1, kGreen},  // none
      {2, kWhite},  // restore background: the opaque white, not the GIF's background index
      {3, kRed},    // restore previous
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposal);
    FixtureGif spec{4, 1, 0, kPalette, std::nullopt, {}};
    spec.frames.push_back(Fill(0, 0, 4, 1, 0));
    spec.frames.push_back(Fill(1, 0, 2, 1, 1));
    spec.frames.back().disposal = c.disposal;
    spec.frames.push_back(Fill(3, 0, 1, 1, 2));
    GifAnimation animation = Load(spec);
    Steps(&animation, 2);
    EXPECT_EQ(animation.composition(), (std::vector<uint32_t>{kRed, kGreen, kGreen, kRed}));
    Steps(&animation, 1);
    EXPECT_EQ(animation.composition(),
              (std::vector<uint32_t>{kRed, c.left_behind, c.left_behind, kBlue}));
  }
}

TEST(GifAnimationTest, RestorePreviousComesBackToThePictureBeforeTheFrame) {
  // Frame 1 (disposal 3) is the first frame to need a saved picture: it is
  // saved before drawing, so nothing fails; frame 2 also restores.
  FixtureGif spec{2, 1, 0, kPalette, std::nullopt, {}};
  spec.frames.push_back(Fill(0, 0, 2, 1, 0));
  spec.frames.push_back(Fill(0, 0, 1, 1, 1));
  spec.frames.back().disposal = 3;
  spec.frames.push_back(Fill(1, 0, 1, 1, 2));
  spec.frames.back().disposal = 3;
  GifAnimation animation = Load(spec);
  Steps(&animation, 3);
  EXPECT_EQ(animation.composition(), (std::vector<uint32_t>{kRed, kBlue}));
  // Back at frame 0: the whole screen starts again from the background.
  Steps(&animation, 1);
  EXPECT_EQ(animation.composition(), (std::vector<uint32_t>{kRed, kRed}));
  EXPECT_EQ(animation.loop_number(), 2u);
}

TEST(GifAnimationTest, UnknownDisposalFailsTheNextStep) {
  FixtureGif spec{1, 1, 0, kPalette, std::nullopt, {Fill(0, 0, 1, 1, 0), Fill(0, 0, 1, 1, 1)}};
  spec.frames[0].disposal = 5;
  GifAnimation animation = Load(spec);
  bool rearm = false;
  EXPECT_EQ(animation.Step(&rearm), kOk);
  EXPECT_EQ(animation.Step(&rearm), kFail);
}

TEST(GifAnimationTest, TransparentPixelsLeaveWhatIsBelowAndLocalPalettesAreUsed) {
  FixtureGif spec{3, 1, 0, kPalette, std::nullopt, {Fill(0, 0, 3, 1, 0)}};
  FixtureFrame frame = Fill(0, 0, 3, 1, 0);
  frame.indices = {0, 1, 2};
  frame.transparent = 1;
  // Index 0 and 2 in the frame's own palette: blue and black.
  frame.local_palette = {{0, 0, 255}, {9, 9, 9}, {0, 0, 0}};
  spec.frames.push_back(frame);
  GifAnimation animation = Load(spec);
  Steps(&animation, 2);
  EXPECT_EQ(animation.composition(), (std::vector<uint32_t>{kBlue, kRed, kBlack}));
}

TEST(GifAnimationTest, InterlacedRowsLandInDisplayOrder) {
  // 11 rows, each its own colour index: the four passes must be put back.
  std::vector<GifColorType> palette;
  for (int i = 0; i < 16; ++i) palette.push_back({uint8_t(i * 10), 0, 0});
  FixtureFrame frame = Fill(0, 0, 2, 11, 0);
  for (int y = 0; y < 11; ++y) frame.indices[y * 2] = frame.indices[y * 2 + 1] = uint8_t(y);
  frame.interlaced = true;
  GifAnimation animation = Load(FixtureGif{2, 11, 0, palette, std::nullopt, {frame}});
  Steps(&animation, 1);
  for (uint32_t y = 0; y < 11; ++y) {
    EXPECT_EQ(animation.composition()[y * 2], 0xFF000000u | (y * 10) << 16) << "row " << y;
  }
}

TEST(GifAnimationTest, FrameDelaysHaveA90MillisecondFloor) {
  struct Case {
    std::optional<int> delay_cs;
    uint32_t shown_ms;
  } cases[] = {{std::nullopt, 90}, {0, 90}, {3, 90}, {9, 90}, {10, 100}, {25, 250}};
  for (const Case& c : cases) {
    FixtureGif spec{1, 1, 0, kPalette, std::nullopt, {Fill(0, 0, 1, 1, 0), Fill(0, 0, 1, 1, 1)}};
    spec.frames[0].delay_cs = c.delay_cs;
    GifAnimation animation = Load(spec);
    bool rearm = false;
    ASSERT_EQ(animation.Step(&rearm), kOk);
    EXPECT_TRUE(rearm);
    EXPECT_EQ(animation.frame_delay_ms(), c.shown_ms) << c.delay_cs.value_or(-1);
  }
}

TEST(GifAnimationTest, LoopCountStopsTheTimerAfterTheLastPass) {
  // Loop count n plays n + 1 passes and leaves the last frame; 0 plays for
  // ever; one frame never needs a timer.
  struct Case {
    std::optional<int> loop_count;
    int frames;
    int steps;
    bool rearm;
  } cases[] = {
      {1, 2, 3, true},
      {1, 2, 4, false},
      {0, 2, 40, true},
      {std::nullopt, 2, 40, true},
      {std::nullopt, 1, 1, false},
      {2, 3, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loop_count.value_or(-1) << "/" << c.steps);
    FixtureGif spec{1, 1, 0, kPalette, c.loop_count, {}};
    for (int f = 0; f < c.frames; ++f) spec.frames.push_back(Fill(0, 0, 1, 1, uint8_t(f)));
    GifAnimation animation = Load(spec);
    bool rearm = false;
    Steps(&animation, c.steps, &rearm);
    EXPECT_EQ(rearm, c.rearm);
  }
}

TEST(GifAnimationTest, PixelAspectByteSetsTheDisplaySize) {
  struct Case {
    int aspect_byte;
    uint32_t width, height;
  } cases[] = {{0, 100, 60}, {49, 100, 60}, {113, 100, 30}, {17, 50, 60}, {255, 100, 14}};
  for (const Case& c : cases) {
    GifAnimation animation =
        Load(FixtureGif{100, 60, c.aspect_byte, kPalette, std::nullopt, {Fill(0, 0, 1, 1, 0)}});
    EXPECT_EQ(animation.display_width(), c.width) << c.aspect_byte;
    EXPECT_EQ(animation.display_height(), c.height) << c.aspect_byte;
  }
}

TEST(GifAnimationTest, LetterboxCentresOrFitsKeepingTheAspect) {
  struct Case {
    float client_w, client_h, w, h;
    DrawRect expected;
  } cases[] = {
      {300, 200, 100, 50, {100, 75, 200, 125}},  // fits: centred at its own size
      {100, 200, 200, 100, {0, 75, 100, 125}},   // too wide: fitted to the width
      {100, 20, 200, 100, {30, 0, 70, 20}},      // then too tall: fitted to the height
      {300, 50, 100, 100, {125, 0, 175, 50}},    // only too tall: fitted to the height
      {50, 300, 100, 100, {0, 125, 50, 175}},    // only too wide
      {40, 40, 100, 100, {0, 0, 40, 40}},        // too large both ways
      {232, 140, 232, 140, {0, 0, 232, 140}},
  };
  for (const Case& c : cases) {
    const DrawRect r = LetterboxRect(c.client_w, c.client_h, c.w, c.h);
    SCOPED_TRACE(testing::Message() << c.client_w << "x" << c.client_h << " " << c.w << "x" << c.h);
    EXPECT_FLOAT_EQ(r.left, c.expected.left);
    EXPECT_FLOAT_EQ(r.top, c.expected.top);
    EXPECT_FLOAT_EQ(r.right, c.expected.right);
    EXPECT_FLOAT_EQ(r.bottom, c.expected.bottom);
  }
}

TEST(GifAnimationTest, RenderDrawsBlackBarsAroundTheFittedPicture) {
  GifAnimation animation = Load(FixtureGif{4, 2, 0, kPalette, std::nullopt, {Fill(0, 0, 4, 2, 1)}});
  Steps(&animation, 1);
  std::vector<uint32_t> out;
  animation.Render(4, 2, &out);  // its own size: a plain copy
  EXPECT_EQ(out, animation.composition());
  animation.Render(4, 6, &out);  // narrower than the picture's aspect: bars above and below
  for (uint32_t y = 0; y < 6; ++y) {
    const uint32_t expected = (y == 2 || y == 3) ? kGreen : kBlack;
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(out[y * 4 + x], expected) << x << "," << y;
  }
  // Wider than its aspect but lower than the picture: shrunk to the height,
  // bars left and right, nothing cropped.
  animation.Render(12, 1, &out);
  for (uint32_t x = 0; x < 12; ++x) {
    EXPECT_EQ(out[x], (x == 5 || x == 6) ? kGreen : kBlack) << x;
  }
}

// A GIF written byte by byte, for what giflib's writer will not make: a
// screen of `w` x `h` with a two-colour palette, the frames' records as
// given, and a trailer.
std::vector<uint8_t> RawGif(int w, int h, const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> bytes = {'G',        'I',
                                'F',        '8',
                                '9',        'a',
                                uint8_t(w), uint8_t(w >> 8),
                                uint8_t(h), uint8_t(h >> 8),
                                0x80,       0,
                                0,          255,
                                0,          0,
                                0,          255,
                                0};
  for (const auto& frame : frames) bytes.insert(bytes.end(), frame.begin(), frame.end());
  bytes.push_back(0x3B);
  return bytes;
}

// An image record claiming `w` x `h` whose data is one pixel of index 0
// (clear, 0, end of information at 3 bits).
std::vector<uint8_t> RawFrame(int w, int h) {
  return {0x2C, 0, 0, 0,    0,    uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
          0,    2, 2, 0x44, 0x01, 0};
}

// Damaged pictures and pictures whose claims would cost unbounded memory or
// time are refused with a reason, before anything of their claimed size is
// made; the largest screen allowed still loads.
TEST(GifAnimationTest, DamagedOrOversizedPicturesAreRefusedWithAReason) {
  auto cut = [](std::vector<uint8_t> bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
  };
  FixtureGif many_large{4096, 2048, 0, kPalette, std::nullopt, {}};
  for (int f = 0; f < 5; ++f) many_large.frames.push_back(Fill(0, 0, 4096, 2048, uint8_t(f % 4)));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool readable;
  } cases[] = {
      {"one pixel", RawGif(1, 1, {RawFrame(1, 1)}), true},
      {"not a GIF", {'G', 'I', 'F', '8', '9', 'a', 1}, false},
      {"no frames", RawGif(1, 1, {}), false},
      {"a frame of width 0", RawGif(1, 1, {RawFrame(0, 1)}), false},
      {"a frame of height 0", RawGif(1, 1, {RawFrame(1, 0)}), false},
      {"fewer pixels than the frame claims", RawGif(1, 1, {RawFrame(2, 1)}), false},
      {"an LZW code beyond the table",
       RawGif(2, 2, {{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 2, 0x7C, 0x01, 0}}), false},
      {"cut inside the frame", cut(RawGif(1, 1, {RawFrame(1, 1)}), 4), false},
      {"no trailer", cut(RawGif(1, 1, {RawFrame(1, 1)}), 1), false},
      {"largest screen", RawGif(4096, 4096, {RawFrame(1, 1)}), true},
      {"screen one column wider", RawGif(4097, 4096, {RawFrame(1, 1)}), false},
      {"screen 65535 x 65535", RawGif(65535, 65535, {RawFrame(1, 1)}), false},
      {"frame 46000 x 46000 on a small screen", RawGif(1, 1, {RawFrame(46000, 46000)}), false},
      {"frames beyond the pixel budget together", WriteGif(many_large), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GifPicture picture;
    std::string why;
    EXPECT_EQ(DecodeGif(c.bytes.data(), c.bytes.size(), &picture, &why), c.readable);
    EXPECT_EQ(why.empty(), c.readable) << why;
    if (c.readable) {
      GifAnimation animation;
      EXPECT_EQ(animation.Load(std::move(picture)), kOk);
    }
  }
}

// Load takes pictures from anywhere: a screen beyond the limit, or a frame
// whose pixels do not fill its rectangle, is refused rather than composed.
TEST(GifAnimationTest, LoadRefusesPicturesItCannotComposeSafely) {
  auto picture = [](uint16_t w, uint16_t h, size_t pixels) {
    GifPicture p;
    p.logical_width = w;
    p.logical_height = h;
    GifFrame frame;
    frame.width = 4;
    frame.height = 4;
    frame.pixels.assign(pixels, kRed);
    p.frames.push_back(frame);
    return p;
  };
  struct Case {
    const char* what;
    GifPicture picture;
    int32_t result;
  } cases[] = {
      {"sound", picture(4, 4, 16), kOk},
      {"zero size", GifPicture{}, kFail},
      {"screen beyond the limit", picture(4097, 4096, 16), kFail},
      {"frame short of its rectangle", picture(4, 4, 3), kFail},
      {"frame longer than its rectangle", picture(4, 4, 17), kFail},
  };
  for (Case& c : cases) {
    GifAnimation animation;
    EXPECT_EQ(animation.Load(std::move(c.picture)), c.result) << c.what;
  }
}

TEST(GifAnimationTest, TheProgramsSplashPictureIsAForeverLoopOfThirteenFrames) {
  GifPicture picture;
  std::string why;
  ASSERT_TRUE(DecodeGif(kSplashGif, kSplashGifSize, &picture, &why)) << why;
  ASSERT_EQ(picture.frames.size(), 13u);
  GifAnimation animation;
  ASSERT_EQ(animation.Load(picture), kOk);
  EXPECT_EQ(animation.display_width(), 232u);
  EXPECT_EQ(animation.display_height(), 140u);
  EXPECT_FALSE(animation.has_loop_count());
  for (const GifFrame& frame : picture.frames) {
    EXPECT_EQ(frame.delay_cs, 3);
    EXPECT_EQ(frame.disposal, 2);
  }
  bool rearm = false;
  Steps(&animation, 1, &rearm);
  EXPECT_TRUE(rearm);
  EXPECT_EQ(animation.frame_delay_ms(), 90u);
}

}  // namespace
}  // namespace quillon
