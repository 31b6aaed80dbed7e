// The animation of a GIF on its logical screen: each timer step disposes of
// the frame shown last and composes the next one onto an off-screen picture,
// following the GIF's disposal methods, transparency and frame delays.
//
// Plain values and pixels, no window: the splash window asks for the
// composed picture after each step and draws it. Results are 0 or one of the
// failure values below. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "NewInstaller/gif_picture.h"

namespace quillon {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);  // E_FAIL

// The shortest time a frame stays on screen, whatever its delay says.
inline constexpr uint32_t kMinFrameDelayMs = 90;

struct DrawRect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// Where a picture of `w` x `h` lies in a client area of `client_w` x
// `client_h`: centred at its own size, or fitted to the width, or to the
// height, keeping its aspect; the rest stays black.
DrawRect LetterboxRect(float client_w, float client_h, float w, float h);

class GifAnimation {
 public:
  // Takes the picture's global values (logical and display size, loop
  // count) and resets the animation to its first frame. kFail for a picture
  // of zero size, one larger than kMaxScreenPixels, or a frame whose pixels
  // do not fill its rectangle.
  int32_t Load(GifPicture picture);

  // One timer step: dispose of the current frame, compose the next. Sets
  // `*rearm` when the timer is to run again (more than one frame, and the
  // loop count not yet used up); the delay is frame_delay_ms().
  int32_t Step(bool* rearm);

  // Pieces of the step, as the window's timer uses them.
  int32_t DisposeCurrentFrame();
  int32_t ComposeNextFrame();

  // The composition, logical_width() x logical_height() pixels, 0xAARRGGBB.
  const std::vector<uint32_t>& composition() const { return composition_; }

  uint32_t frame_count() const { return static_cast<uint32_t>(picture_.frames.size()); }
  uint32_t frame_delay_ms() const { return frame_delay_ms_; }
  uint32_t next_frame_index() const { return next_frame_; }
  uint32_t loop_number() const { return loop_number_; }
  uint32_t loop_total() const { return loop_total_; }
  bool has_loop_count() const { return has_loop_count_; }
  uint32_t logical_width() const { return logical_width_; }
  uint32_t logical_height() const { return logical_height_; }
  uint32_t display_width() const { return display_width_; }
  uint32_t display_height() const { return display_height_; }

  // Paints the composition into a `width` x `height` picture (0xAARRGGBB,
  // row by row): black, with the composition letterboxed at its display
  // size and filtered linearly where it is scaled.
  void Render(uint32_t width, uint32_t height, std::vector<uint32_t>* out) const;

 private:
  int32_t LoadFrame(uint32_t index);
  void FillRect(uint32_t color);

  GifPicture picture_;
  std::vector<uint32_t> composition_;
  std::vector<uint32_t> saved_;  // for "restore previous"; empty until first needed
  uint32_t background_ = 0xFFFFFFFFu;
  uint32_t next_frame_ = 0;
  uint32_t loop_total_ = 0;
  uint32_t loop_number_ = 0;
  bool has_loop_count_ = false;
  uint32_t disposal_ = 1;
  uint32_t frame_delay_ms_ = 0;
  uint32_t logical_width_ = 0, logical_height_ = 0;
  uint32_t display_width_ = 0, display_height_ = 0;
  // The current frame's rectangle on the logical screen.
  uint32_t frame_left_ = 0, frame_top_ = 0, frame_right_ = 0, frame_bottom_ = 0;
};

}  // namespace quillon
