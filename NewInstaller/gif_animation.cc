/*
 * Turns a decoded GIF into a sequence of composed pictures and scales the current one for a
 * window. Load checks the picture and must succeed before stepping. Each Step then disposes of the
 * frame shown last, using the rectangle and disposal that LoadFrame stored for it, and draws the
 * next frame over the result in composition_. Render only reads composition_, so it can repaint at
 * any size without moving the animation on.
 */
#include "NewInstaller/gif_animation.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillon {
namespace {

// Application extensions that carry a loop count.
bool IsLoopExtension(const std::optional<std::string>& application) {
  return application && (*application == "NETSCAPE2.0" || *application == "ANIMEXTS1.0");
}

uint32_t Channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFFu; }

// Blends one channel of four neighbours, first across (fx), then down (fy), and leaves it at its
// own bit position. The float cast keeps a falling difference from wrapping as unsigned. With a =
// 100, b = 200, fx = 0.25 the top is 125; with c = d = 225 and fy = 0.5 the result is 175.
uint32_t Lerp(uint32_t a, uint32_t b, uint32_t c, uint32_t d, float fx, float fy, int shift) {
  const float top = Channel(a, shift) + (Channel(b, shift) - float(Channel(a, shift))) * fx;
  const float bottom = Channel(c, shift) + (Channel(d, shift) - float(Channel(c, shift))) * fx;
  const float v = top + (bottom - top) * fy;
  return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0f, 255.0f))) << shift;
}

}  // namespace

DrawRect LetterboxRect(float client_w, float client_h, float w, float h) {
  DrawRect r;
  r.left = (client_w - w) / 2;
  r.top = (client_h - h) / 2;
  r.right = r.left + w;
  r.bottom = r.top + h;
  if (h <= 0) return r;
  const float aspect = w / h;
  // Too wide: a 400 x 100 picture in a 200 x 100 client has left = -100, so it becomes 200 x 50
  // with top = 25.
  if (r.left < 0) {
    r.left = 0;
    r.right = client_w;
    r.top = (client_h - client_w / aspect) / 2;
    r.bottom = r.top + client_w / aspect;
  }
  // Also for a picture that was narrow enough but too tall.
  if (r.top < 0) {
    // A 200 x 200 picture in a 100 x 50 client is first fitted to 100 x 100, which puts top at
    // -25; this second fit makes it 50 x 50 with left = 25.
    r.top = 0;
    r.bottom = client_h;
    r.left = (client_w - client_h * aspect) / 2;
    r.right = r.left + client_h * aspect;
  }
  return r;
}

int32_t GifAnimation::Load(GifPicture picture) {
  next_frame_ = 0;
  // Nothing is on screen yet, so the first Step must find nothing to dispose of.
  disposal_ = 1;
  loop_number_ = 0;
  has_loop_count_ = false;
  saved_.clear();
  // The product is taken in 64 bits because two 16-bit sides can overflow an int.
  if (picture.logical_width == 0 || picture.logical_height == 0 ||
      uint64_t{picture.logical_width} * picture.logical_height > kMaxScreenPixels) {
    return kFail;
  }
  // Composition reads a frame's pixels by its rectangle.
  for (const GifFrame& frame : picture.frames) {
    if (frame.pixels.size() != size_t{frame.width} * frame.height) return kFail;
  }
  picture_ = std::move(picture);
  background_ = 0xFFFFFFFFu;
  logical_width_ = picture_.logical_width;
  logical_height_ = picture_.logical_height;
  display_width_ = logical_width_;
  display_height_ = logical_height_;
  if (picture_.aspect_byte != 0) {
    // Only the side that has to shrink changes, so the display size never exceeds the logical one.
    // Byte 113 gives ratio 2 and halves the height; byte 17 gives 0.5 and halves the width; 49
    // gives 1 and changes nothing.
    const float ratio = (picture_.aspect_byte + 15) / 64.0f;
    if (ratio > 1) {
      display_height_ = static_cast<uint32_t>(logical_height_ / ratio);
    } else {
      display_width_ = static_cast<uint32_t>(logical_width_ * ratio);
    }
  }
  const std::vector<uint8_t>& data = picture_.application_data;
  if (IsLoopExtension(picture_.application) && picture_.application->size() == 11 &&
      data.size() >= 4 && data[0] != 0 && data[1] == 1) {
    // The count is little-endian after the length and id bytes: 3, 1, 5, 0 gives 5. A count of 0
    // means looping without end, so it leaves has_loop_count_ false.
    loop_total_ = data[2] | (uint32_t{data[3]} << 8);
    has_loop_count_ = loop_total_ != 0;
  }
  composition_.assign(size_t{logical_width_} * logical_height_, 0);
  return kOk;
}

int32_t GifAnimation::LoadFrame(uint32_t index) {
  if (index >= frame_count()) return kFail;
  const GifFrame& frame = picture_.frames[index];
  frame_left_ = frame.left;
  frame_top_ = frame.top;
  frame_right_ = uint32_t{frame.left} + frame.width;
  frame_bottom_ = uint32_t{frame.top} + frame.height;
  // Hundredths become milliseconds, then the floor applies: 3 gives 30 and is raised to 90, while
  // 20 stays at 200.
  frame_delay_ms_ = std::max<uint32_t>(frame.delay_cs.value_or(0) * 10u, kMinFrameDelayMs);
  // This is kept until the next step, when DisposeCurrentFrame applies it to this frame.
  disposal_ = frame.disposal.value_or(0);
  return kOk;
}

void GifAnimation::FillRect(uint32_t color) {
  // A frame may reach past the logical screen; clipping keeps the writes inside composition_, and
  // a frame wholly outside fills nothing.
  const uint32_t right = std::min(frame_right_, logical_width_);
  const uint32_t bottom = std::min(frame_bottom_, logical_height_);
  for (uint32_t y = frame_top_; y < bottom; ++y) {
    for (uint32_t x = frame_left_; x < right; ++x)
      composition_[size_t{y} * logical_width_ + x] = color;
  }
}

int32_t GifAnimation::DisposeCurrentFrame() {
  switch (disposal_) {
    case 0:
    case 1:
      return kOk;
    case 2:
      FillRect(background_);
      return kOk;
    case 3:
      if (saved_.empty()) return kFail;
      composition_ = saved_;
      return kOk;
    default:
      return kFail;
  }
}

int32_t GifAnimation::ComposeNextFrame() {
  // An empty picture fails here, before the modulo by frame_count() below. LoadFrame also replaces
  // the old rectangle and disposal, so the previous frame must already be disposed of.
  const int32_t hr = LoadFrame(next_frame_);
  if (hr != kOk) return hr;
  // Copied before this frame's pixels go in, so that the next disposal can take them out again.
  if (disposal_ == 3) saved_ = composition_;
  if (next_frame_ == 0) {
    std::fill(composition_.begin(), composition_.end(), background_);
    ++loop_number_;
  }
  const GifFrame& frame = picture_.frames[next_frame_];
  const uint32_t right = std::min(frame_right_, logical_width_);
  const uint32_t bottom = std::min(frame_bottom_, logical_height_);
  for (uint32_t y = frame_top_; y < bottom; ++y) {
    const uint32_t* row = &frame.pixels[size_t{y - frame_top_} * frame.width];
    uint32_t* target = &composition_[size_t{y} * logical_width_];
    for (uint32_t x = frame_left_; x < right; ++x) {
      // GIF pixels are opaque or fully transparent: "over" is a copy or nothing.
      const uint32_t pixel = row[x - frame_left_];
      if ((pixel >> 24) != 0) target[x] = pixel;
    }
  }
  next_frame_ = (next_frame_ + 1) % frame_count();
  return kOk;
}

int32_t GifAnimation::Step(bool* rearm) {
  int32_t hr;
  do {
    hr = DisposeCurrentFrame();
    if (hr == kOk) hr = ComposeNextFrame();
  } while (hr == kOk && frame_delay_ms_ == 0 && next_frame_ != 0);
  // loop_number_ counts passes begun and next_frame_ is back at 0 once a pass is complete. A loop
  // total of 2 therefore ends after the last frame of the third pass.
  const bool ended = has_loop_count_ && next_frame_ == 0 && loop_number_ == loop_total_ + 1;
  *rearm = frame_count() > 1 && !ended;
  return hr;
}

void GifAnimation::Render(uint32_t width, uint32_t height, std::vector<uint32_t>* out) const {
  out->assign(size_t{width} * height, 0xFF000000u);
  if (logical_width_ == 0 || logical_height_ == 0 || display_width_ == 0 || display_height_ == 0) {
    return;
  }
  const DrawRect r =
      LetterboxRect(float(width), float(height), float(display_width_), float(display_height_));
  // Logical pixels per output pixel; the rectangle comes from the display size, so the aspect
  // correction happens here.
  const float sx = logical_width_ / (r.right - r.left);
  const float sy = logical_height_ / (r.bottom - r.top);
  // The first pixel whose centre lies inside the rectangle: left = 2.5 starts at pixel 2, left =
  // 2.6 at pixel 3.
  const auto first_x = static_cast<uint32_t>(std::max(0.0f, std::ceil(r.left - 0.5f)));
  const auto first_y = static_cast<uint32_t>(std::max(0.0f, std::ceil(r.top - 0.5f)));
  for (uint32_t y = first_y; y < height && y + 0.5f < r.bottom; ++y) {
    // Maps the pixel's centre to a source row, clamped so the edges repeat. At twice the size, y =
    // 0 gives -0.25, clamped to 0, and y = 1 gives 0.25: rows 0 and 1 mixed 3 to 1.
    const float v = std::clamp((y + 0.5f - r.top) * sy - 0.5f, 0.0f, logical_height_ - 1.0f);
    const auto y0 = static_cast<uint32_t>(v);
    const uint32_t y1 = std::min(y0 + 1, logical_height_ - 1);
    const float fy = v - y0;
    for (uint32_t x = first_x; x < width && x + 0.5f < r.right; ++x) {
      const float u = std::clamp((x + 0.5f - r.left) * sx - 0.5f, 0.0f, logical_width_ - 1.0f);
      const auto x0 = static_cast<uint32_t>(u);
      const uint32_t x1 = std::min(x0 + 1, logical_width_ - 1);
      const float fx = u - x0;
      const uint32_t a = composition_[size_t{y0} * logical_width_ + x0];
      const uint32_t b = composition_[size_t{y0} * logical_width_ + x1];
      const uint32_t c = composition_[size_t{y1} * logical_width_ + x0];
      const uint32_t d = composition_[size_t{y1} * logical_width_ + x1];
      // The composition is opaque (it starts from the opaque background).
      (*out)[size_t{y} * width + x] = 0xFF000000u | Lerp(a, b, c, d, fx, fy, 16) |
                                      Lerp(a, b, c, d, fx, fy, 8) | Lerp(a, b, c, d, fx, fy, 0);
    }
  }
}

}  // namespace quillon
