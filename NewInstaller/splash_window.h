// The splash window: the program's animated GIF, centred on the screen in a
// window without decorations, advanced by a frame timer and repainted from
// the composed picture, letterboxed on black.
//
// The launcher owns one on its stack and runs its loop: it waits on fd()
// (and its own descriptors) for at most TimeoutMs(), then calls
// DispatchEvents(), which returns false once the window has gone. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NewInstaller/gif_animation.h"
#include "NewInstaller/x11_window.h"

namespace quillon {

inline constexpr char kSplashClass[] = "WICANIMATEDGIFINSTALL";
inline constexpr char kSplashTitle[] = "Loading...";

class SplashWindow {
 public:
  explicit SplashWindow(X11Display* display) : display_(display) {}
  ~SplashWindow();
  SplashWindow(const SplashWindow&) = delete;
  SplashWindow& operator=(const SplashWindow&) = delete;

  // Creates and shows the window with the GIF given (the program's own
  // splash, see splash_resource.h), centred at the picture's display size,
  // and shows its first frame. kFail, with no window left, when the GIF
  // cannot be read or the window cannot be made.
  int32_t Initialize(const uint8_t* gif, size_t gif_size);

  uint64_t window() const { return window_; }
  int fd() const { return display_->fd(); }
  // Milliseconds until the frame timer is due (0: now), kNoTimer without one.
  static constexpr uint32_t kNoTimer = 0xFFFFFFFFu;
  uint32_t TimeoutMs() const;
  // Runs a due timer step and handles every waiting event; repaints when
  // needed. False when the window has been destroyed (the loop ends). A
  // kWake event sets `*woken`.
  bool DispatchEvents(bool* woken);
  // Destroys the window (when there is one).
  void Close();

  const GifAnimation& animation() const { return animation_; }

 private:
  int32_t OnTimer();
  void OnPaint();

  X11Display* display_;
  uint64_t window_ = 0;
  GifAnimation animation_;
  std::optional<std::chrono::steady_clock::time_point> timer_;
  uint32_t client_width_ = 0, client_height_ = 0;
  bool occluded_ = false;
  std::vector<uint32_t> frame_;  // the window's picture, reused between paints
};

}  // namespace quillon
