// The X11 side of the splash window: one connection to the display, finding
// and raising another program's window, one borderless splash window that
// shows a picture, and its events. Everything Xlib is behind this file.
//
// A display connection belongs to one thread; WakeWindow opens a connection
// of its own, so any thread may call it. Errors the server reports for a
// single request (a window that has gone meanwhile) are ignored; losing the
// connection ends the process with exit code 0 after a log line, since no
// window can be made again without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillon {

struct X11Event {
  enum class Kind { kNone, kExpose, kResize, kVisibility, kDestroyed, kWake };
  Kind kind = Kind::kNone;
  uint32_t width = 0, height = 0;  // kResize
  bool occluded = false;           // kVisibility
};

class X11Display {
 public:
  // Connects to the display named by the environment; null when there is none
  // (no display set, or the server does not answer).
  static std::unique_ptr<X11Display> Open();
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // The connection's descriptor: readable when events may be waiting.
  int fd() const;
  // The display's name, for another connection to the same server.
  std::string name() const;

  // A window anywhere in the tree with this title and, when `window_class` is
  // not empty, this class; 0 when there is none.
  uint64_t FindWindow(const std::string& window_class, const std::string& title);
  // Maps, raises and asks the window manager to activate the window.
  void BringToFront(uint64_t window);

  // The work area of the screen (without panels), as x, y, width, height.
  void WorkArea(int32_t* x, int32_t* y, uint32_t* width, uint32_t* height);

  // A splash window: a pop-up without decorations or icon, stacked like any
  // other window, with its class and title, placed at x, y in width x
  // height. Shown at once. 0 on failure.
  uint64_t CreateSplashWindow(const std::string& window_class, const std::string& title, int32_t x,
                              int32_t y, uint32_t width, uint32_t height);
  void DestroyWindow(uint64_t window);
  // Draws `pixels` (0xFFRRGGBB, width x height) at the window's origin.
  void Draw(uint64_t window, const std::vector<uint32_t>& pixels, uint32_t width, uint32_t height);
  // The window's current size; false when it cannot be read.
  bool ClientSize(uint64_t window, uint32_t* width, uint32_t* height);
  // Takes the next event for `window` without blocking; false when none waits.
  bool NextEvent(uint64_t window, X11Event* event);
  void Flush();

  // Sends `window` a wake-up message through a connection of the caller's
  // own; it arrives as a kWake event. False when the display cannot be reached.
  static bool WakeWindow(const std::string& display_name, uint64_t window);

 private:
  struct State;
  explicit X11Display(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillon
