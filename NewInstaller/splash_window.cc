/*
 * Shows an animated GIF in a centred window and drives it without a thread or system timer. The
 * next frame's deadline is held in timer_: the owner's loop waits for at most TimeoutMs, then
 * calls DispatchEvents, which steps the animation if it is due and handles the queued window
 * events. Both timer steps and events repaint through OnPaint, which scales the current
 * composition to the last known client size.
 */
#include "NewInstaller/splash_window.h"

#include <algorithm>

namespace quillon {

SplashWindow::~SplashWindow() { Close(); }

void SplashWindow::Close() {
  // Clearing window_ makes a second call harmless, such as the destructor's after an explicit
  // Close.
  if (window_ != 0) display_->DestroyWindow(window_);
  window_ = 0;
  timer_.reset();
}

int32_t SplashWindow::Initialize(const uint8_t* gif, size_t gif_size) {
  GifPicture picture;
  std::string why;
  if (gif_size == 0 || !DecodeGif(gif, gif_size, &picture, &why)) return kFail;
  int32_t hr = animation_.Load(std::move(picture));
  if (hr != kOk) return hr;

  int32_t area_x = 0, area_y = 0;
  uint32_t area_w = 0, area_h = 0;
  display_->WorkArea(&area_x, &area_y, &area_w, &area_h);
  const uint32_t w = animation_.display_width();
  const uint32_t h = animation_.display_height();
  // Signed arithmetic lets a picture larger than the work area get a negative offset instead of
  // wrapping. A 232-pixel width in an area of 1920 starting at 0 gives x = 844.
  const int32_t x = area_x + (static_cast<int32_t>(area_w) - static_cast<int32_t>(w)) / 2;
  const int32_t y = area_y + (static_cast<int32_t>(area_h) - static_cast<int32_t>(h)) / 2;

  window_ = display_->CreateSplashWindow(kSplashClass, kSplashTitle, x, y, w, h);
  if (window_ == 0) return kFail;
  client_width_ = w;
  client_height_ = h;
  // Composes and paints the first frame at once and sets the first deadline.
  if (animation_.frame_count() > 0) OnTimer();
  return kOk;
}

int32_t SplashWindow::OnTimer() {
  // Cleared first, so the deadline stays empty when Step asks for no further run and the last
  // picture remains.
  timer_.reset();
  bool rearm = false;
  const int32_t hr = animation_.Step(&rearm);
  if (rearm) {
    timer_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(animation_.frame_delay_ms());
  }
  OnPaint();
  return hr;
}

void SplashWindow::OnPaint() {
  // A hidden window is not drawn; its timer goes on.
  if (window_ == 0 || occluded_) return;
  animation_.Render(client_width_, client_height_, &frame_);
  display_->Draw(window_, frame_, client_width_, client_height_);
}

uint32_t SplashWindow::TimeoutMs() const {
  if (!timer_) return kNoTimer;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *timer_ - std::chrono::steady_clock::now());
  // A deadline already past gives 0, not a huge unsigned wait.
  return static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
}

bool SplashWindow::DispatchEvents(bool* woken) {
  if (window_ == 0) return false;
  // At most one step per call: a late loop delays the animation rather than skipping frames.
  if (timer_ && TimeoutMs() == 0) OnTimer();
  X11Event event;
  while (display_->NextEvent(window_, &event)) {
    switch (event.kind) {
      case X11Event::Kind::kExpose:
        OnPaint();
        break;
      case X11Event::Kind::kResize:
        // Repaints only when the size really changed.
        if (event.width != client_width_ || event.height != client_height_) {
          client_width_ = event.width;
          client_height_ = event.height;
          OnPaint();
        }
        break;
      case X11Event::Kind::kVisibility:
        occluded_ = event.occluded;
        // Steps taken while hidden were not painted, so the window is brought up to date.
        if (!occluded_) OnPaint();
        break;
      case X11Event::Kind::kDestroyed:
        Close();  // harmless for a window someone else destroyed
        return false;
      case X11Event::Kind::kWake:
        *woken = true;
        break;
      case X11Event::Kind::kNone:
        break;
    }
  }
  return true;
}

}  // namespace quillon
