/*
 * Puts one Xlib connection behind the few operations and event kinds that the splash code works
 * with. Opening the connection also installs process-wide error handlers and looks up the two
 * atoms that the event reader later compares client messages with. The splash window is created
 * with exactly the event selection the reader translates, and each draw converts a whole picture
 * to the screen's pixel layout and sends it. Another thread wakes the loop by posting a client
 * message over a second connection; the shared atom name is what ties that message to the reader.
 */
#include "NewInstaller/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillon {
namespace {

// Atoms belong to the server, not to a connection, so WakeWindow and Open get the same value as
// long as both intern this string.
constexpr char kWakeAtom[] = "QUILLON_WAKE";

// A request that fails (a window gone meanwhile) is not a reason to stop.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

// Without the server nothing can be drawn again; the set-up program runs on.
int ConnectionLost(Display*) {
  // Xlib ends the process itself if an I/O error handler returns, so exiting here is what decides
  // the log line and the exit code.
  std::fprintf(stderr, "quillon: display connection lost; exiting (the set-up program runs on)\n");
  std::exit(0);
}

// False means the atom is created when the server does not have it yet. Each call is a round trip
// to the server.
Atom Intern(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Position of the mask's lowest set bit, 16 for 0xFF0000. The test for zero ends the loop for an
// empty mask, which has no set bit to stop at.
int Shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Number of set bits, which is the channel's width: 5 for 0xF800.
int Bits(unsigned long mask) {
  int bits = 0;
  for (; mask != 0; mask >>= 1) bits += mask & 1;
  return bits;
}

// One 8-bit channel placed into a visual's mask.
unsigned long Place(uint32_t value8, unsigned long mask) {
  // Keeps the most significant bits when the channel is narrower than 8. With mask 0xF800, 0xFF
  // becomes 0xFF >> 3 = 0x1F, then 0x1F << 11 = 0xF800. A 10-bit channel shifts up instead, so
  // 0xFF gives 0x3FC before placing. An empty mask gives 0.
  const int bits = Bits(mask);
  const uint32_t scaled = bits >= 8 ? value8 << (bits - 8) : value8 >> (8 - bits);
  return (static_cast<unsigned long>(scaled) << Shift(mask)) & mask;
}

bool TextProperty(Display* display, Window window, Atom property, Atom type, std::string* out) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 4096 bytes are read and a longer text is cut there.
  // A property that does not exist still returns Success, with null data.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  // On a type mismatch the server reports the real type and no items, so the text is taken only
  // after this check; the buffer is freed either way.
  const bool ok = actual == type && format == 8;
  if (ok) out->assign(reinterpret_cast<char*>(data), count);
  XFree(data);
  return ok;
}

}  // namespace

// The atoms are kept because NextEvent compares them with incoming client messages, and interning
// there would cost a round trip each time.
struct X11Display::State {
  Display* display = nullptr;
  Atom wake = None;
  Atom delete_window = None;
};

X11Display::X11Display(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Closing the connection also makes the server destroy windows created through it that still
// exist.
X11Display::~X11Display() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

std::unique_ptr<X11Display> X11Display::Open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  // Both handlers apply to the whole process, so they also cover the short-lived connection in
  // WakeWindow. Xlib's default error handler would exit on the first failed request.
  XSetErrorHandler(IgnoreError);
  XSetIOErrorHandler(ConnectionLost);
  auto state = std::make_unique<State>();
  state->display = display;
  state->wake = Intern(display, kWakeAtom);
  state->delete_window = Intern(display, "WM_DELETE_WINDOW");
  return std::unique_ptr<X11Display>(new X11Display(std::move(state)));
}

// Xlib may already have moved events from the socket into its own queue, so NextEvent has to be
// called until it returns false before waiting on this descriptor.
int X11Display::fd() const { return ConnectionNumber(state_->display); }

std::string X11Display::name() const { return DisplayString(state_->display); }

uint64_t X11Display::FindWindow(const std::string& window_class, const std::string& title) {
  Display* display = state_->display;
  const Atom net_name = Intern(display, "_NET_WM_NAME");
  const Atom utf8 = Intern(display, "UTF8_STRING");
  // Window managers put client windows inside frames: walk the whole tree.
  std::vector<Window> pending{DefaultRootWindow(display)};
  while (!pending.empty()) {
    const Window window = pending.back();
    pending.pop_back();
    std::string name;
    // The older property is read only when the UTF-8 one cannot be; a UTF-8 title that differs
    // from `title` is not given a second chance.
    if (TextProperty(display, window, net_name, utf8, &name) ||
        TextProperty(display, window, XA_WM_NAME, XA_STRING, &name)) {
      bool class_ok = window_class.empty();
      XClassHint hint{};
      if (!class_ok && XGetClassHint(display, window, &hint)) {
        class_ok = hint.res_class != nullptr && window_class == hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      if (name == title && class_ok) return window;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && children != nullptr) {
      // Children come bottommost first and are taken from the back, so among siblings the topmost
      // is searched first, with its whole subtree.
      pending.insert(pending.end(), children, children + count);
      XFree(children);
    }
  }
  return 0;
}

void X11Display::BringToFront(uint64_t window) {
  Display* display = state_->display;
  XMapRaised(display, window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = Intern(display, "_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // a normal application's request
  event.xclient.data.l[1] = CurrentTime;
  // The request goes to the root window with the substructure masks because that is where a window
  // manager listens; it then decides whether to activate the window.
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

void X11Display::WorkArea(int32_t* x, int32_t* y, uint32_t* width, uint32_t* height) {
  Display* display = state_->display;
  const int screen = DefaultScreen(display);
  *x = 0;
  *y = 0;
  *width = static_cast<uint32_t>(DisplayWidth(display, screen));
  *height = static_cast<uint32_t>(DisplayHeight(display, screen));
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The property holds four values per desktop; reading four takes the first desktop's area.
  // Without a usable property the whole screen set above stands.
  if (XGetWindowProperty(display, DefaultRootWindow(display), Intern(display, "_NET_WORKAREA"), 0,
                         4, False, XA_CARDINAL, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (actual == XA_CARDINAL && format == 32 && count >= 4) {
      // Format 32 properties arrive as longs.
      const long* area = reinterpret_cast<const long*>(data);
      if (area[2] > 0 && area[3] > 0) {
        *x = static_cast<int32_t>(area[0]);
        *y = static_cast<int32_t>(area[1]);
        *width = static_cast<uint32_t>(area[2]);
        *height = static_cast<uint32_t>(area[3]);
      }
    }
    XFree(data);
  }
}

uint64_t X11Display::CreateSplashWindow(const std::string& window_class, const std::string& title,
                                        int32_t x, int32_t y, uint32_t width, uint32_t height) {
  Display* display = state_->display;
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, screen);
  // These masks yield the expose, configure, destroy and visibility events NextEvent handles.
  // Client messages need no mask.
  attributes.event_mask = ExposureMask | StructureNotifyMask | VisibilityChangeMask;
  // The server rejects a window with a zero side, hence the minimum of 1.
  const Window window = XCreateWindow(
      display, DefaultRootWindow(display), x, y, width == 0 ? 1 : width, height == 0 ? 1 : height,
      0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  if (window == 0) return 0;

  XClassHint hint{};
  std::string res_name = "quillon";
  hint.res_name = res_name.data();
  std::string res_class = window_class;
  hint.res_class = res_class.data();
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, Intern(display, "_NET_WM_NAME"), Intern(display, "UTF8_STRING"),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XSizeHints size{};
  // The user-position flag asks the window manager to keep x and y rather than place the window
  // itself; equal minimum and maximum sizes ask for a fixed size.
  size.flags = USPosition | USSize | PMinSize | PMaxSize;
  size.x = x;
  size.y = y;
  size.width = size.min_width = size.max_width = static_cast<int>(width);
  size.height = size.min_height = size.max_height = static_cast<int>(height);
  XSetWMNormalHints(display, window, &size);
  // A pop-up: no frame, stacked as any other window (no splash type or
  // "above" state, which window managers keep on top), and no icon.
  long motif[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
  const Atom motif_atom = Intern(display, "_MOTIF_WM_HINTS");
  XChangeProperty(display, window, motif_atom, motif_atom, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(motif), 5);
  // Without this protocol a window manager's close would typically cut the connection, ending the
  // process through ConnectionLost instead of arriving as an event.
  XSetWMProtocols(display, window, &state_->delete_window, 1);
  // Mapping comes after the hints and properties because window managers read them when the window
  // is mapped.
  XMapRaised(display, window);
  XFlush(display);
  return window;
}

void X11Display::DestroyWindow(uint64_t window) {
  XDestroyWindow(state_->display, window);
  XFlush(state_->display);
}

void X11Display::Draw(uint64_t window, const std::vector<uint32_t>& pixels, uint32_t width,
                      uint32_t height) {
  // The product is formed in size_t so that large sides cannot wrap in 32 bits and pass the check.
  if (width == 0 || height == 0 || pixels.size() < size_t{width} * height) return;
  Display* display = state_->display;
  const int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  // Created without data so that Xlib works out bytes_per_line first, padding included; the buffer
  // is then sized from it. It must come from malloc, since XDestroyImage releases it with free.
  XImage* image = XCreateImage(display, visual, DefaultDepth(display, screen), ZPixmap, 0, nullptr,
                               width, height, 32, 0);
  if (image == nullptr) return;
  image->data = static_cast<char*>(std::malloc(size_t(image->bytes_per_line) * height));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return;
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = pixels[size_t{y} * width + x];
      XPutPixel(image, x, y,
                Place((p >> 16) & 0xFF, visual->red_mask) |
                    Place((p >> 8) & 0xFF, visual->green_mask) |
                    Place(p & 0xFF, visual->blue_mask));
    }
  }
  GC gc = XCreateGC(display, window, 0, nullptr);
  // The pixels are copied into the request, so the image can be destroyed straight afterwards.
  XPutImage(display, window, gc, image, 0, 0, 0, 0, width, height);
  XFreeGC(display, gc);
  XDestroyImage(image);  // frees the data too
  XFlush(display);
}

bool X11Display::ClientSize(uint64_t window, uint32_t* width, uint32_t* height) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(state_->display, window, &attributes)) return false;
  *width = static_cast<uint32_t>(attributes.width);
  *height = static_cast<uint32_t>(attributes.height);
  return true;
}

bool X11Display::NextEvent(uint64_t window, X11Event* out) {
  Display* display = state_->display;
  // XPending flushes queued requests and reads what has arrived without blocking; XNextEvent would
  // block on an empty queue.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // Events for other windows are consumed and dropped, not kept for a later call.
    if (event.xany.window != window) continue;
    *out = X11Event{};
    switch (event.type) {
      case Expose:
        // `count` is how many expose events still follow. Three exposed rectangles arrive as 2, 1,
        // 0 and cause one kExpose, enough for a full repaint.
        if (event.xexpose.count != 0) continue;
        out->kind = X11Event::Kind::kExpose;
        return true;
      case ConfigureNotify:
        out->kind = X11Event::Kind::kResize;
        out->width = static_cast<uint32_t>(event.xconfigure.width);
        out->height = static_cast<uint32_t>(event.xconfigure.height);
        return true;
      case VisibilityNotify:
        out->kind = X11Event::Kind::kVisibility;
        // A partly covered window counts as visible.
        out->occluded = event.xvisibility.state == VisibilityFullyObscured;
        return true;
      case DestroyNotify:
        out->kind = X11Event::Kind::kDestroyed;
        return true;
      case ClientMessage:
        if (event.xclient.message_type == state_->wake) {
          out->kind = X11Event::Kind::kWake;
          return true;
        }
        // The window manager's close button (should one be shown) ends the splash.
        if (static_cast<Atom>(event.xclient.data.l[0]) == state_->delete_window) {
          // Unlike after DestroyNotify, the window still exists on the server at this point.
          out->kind = X11Event::Kind::kDestroyed;
          return true;
        }
        continue;
      default:
        continue;
    }
  }
  return false;
}

void X11Display::Flush() { XFlush(state_->display); }

bool X11Display::WakeWindow(const std::string& display_name, uint64_t window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = Intern(display, kWakeAtom);
  event.xclient.format = 32;
  // With an empty mask the server delivers the event to the client that created the window. True
  // means the message was sent, not that the window still existed.
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);  // flushes the message
  return true;
}

}  // namespace quillon
