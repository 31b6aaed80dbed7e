#include "NewInstaller/launcher.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <thread>

#include "NewInstaller/splash_resource.h"
#include "NewInstaller/splash_window.h"
#include "NewInstaller/x11_window.h"
#include "platform/os/accounts.h"
#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/kernel_object.h"
#include "platform/os/module.h"
#include "platform/os/process.h"

namespace quillon {
namespace {

__attribute__((format(printf, 1, 2))) void Log(const char* format, ...) {
  std::fputs("quillon: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsLower(const std::string& arg, const char* lower) {
  size_t i = 0;
  for (; i < arg.size() && lower[i] != '\0'; ++i) {
    if (Lower(arg[i]) != lower[i]) return false;
  }
  return i == arg.size() && lower[i] == '\0';
}

// Starts the set-up program for a launcher that does not wait for it.
int StartAndLeave(const std::vector<std::string>& args) {
  zb::os::ScopedChild child;
  const uint32_t error = StartSetup(args, &child);
  if (error != 0) return kExitSetupFailed;
  (void)child.release();  // it runs on after the launcher
  return kExitDone;
}

// Waits for the close event on a thread of its own and turns it into a
// wake-up message for the window, so the launcher's one loop waits on the
// display and the set-up process alone.
class CloseEventWatch {
 public:
  CloseEventWatch(const zb::os::Handle& close_event, const std::string& display_name,
                  uint64_t window) {
    bool existed = false;
    if (zb::os::CreateEventObject(nullptr, true, false, zb::os::kDefaultObjectMode, &stop_,
                                  &existed) != 0) {
      return;
    }
    thread_ = std::thread([this, &close_event, display_name, window] {
      const zb::os::Handle* objects[2] = {&close_event, &stop_};
      if (zb::os::WaitForObjects(objects, 2, false, zb::os::kInfinite) == zb::os::kWaitObject0) {
        X11Display::WakeWindow(display_name, window);
      }
    });
  }
  ~CloseEventWatch() {
    if (!thread_.joinable()) return;
    (void)zb::os::SetEventObject(stop_);
    thread_.join();
  }
  CloseEventWatch(const CloseEventWatch&) = delete;
  CloseEventWatch& operator=(const CloseEventWatch&) = delete;

 private:
  zb::os::Handle stop_;
  std::thread thread_;
};

// Runs the splash window until the set-up program ends, the close event is
// set or the window goes.
void WaitWithSplash(SplashWindow* splash, X11Display* display, const zb::os::Handle& close_event,
                    int32_t setup_pid) {
  zb::os::ScopedFd setup_end;
  if (zb::os::OpenChildEndFd(setup_pid, &setup_end) != 0) {
    Log("cannot watch the set-up program (error %u); not waiting for it", zb::os::GetLastError());
    return;
  }
  std::unique_ptr<CloseEventWatch> watch;
  if (close_event.valid()) {
    watch = std::make_unique<CloseEventWatch>(close_event, display->name(), splash->window());
  }
  const int fds[2] = {splash->fd(), setup_end.get()};
  for (;;) {
    bool woken = false;
    if (!splash->DispatchEvents(&woken)) {
      Log("splash window closed");
      return;
    }
    if (woken) {
      Log("close event set by the set-up program");
      return;
    }
    display->Flush();
    uint32_t ready = 0;
    if (zb::os::WaitAnyReadable(fds, 2, splash->TimeoutMs(), &ready) != 0) {
      Log("wait failed (error %u)", zb::os::GetLastError());
      return;
    }
    if (ready & 2u) {
      Log("set-up program ended");
      return;
    }
  }
}

void LogOtherAccountsEvent(uint32_t owner) {
  std::string account;
  if (!zb::os::AccountNameOf(owner, &account)) account = "no account";
  Log("the close event belongs to uid %u (%s), another account: leaving it alone, going on "
      "without it",
      owner, account.c_str());
}

// Makes the close event. False when this user's other launcher has it: this
// launcher is then to end. An event of another account is no sign of this
// user's launcher and not ours to use: it is refused before anything of it is
// looked at (its maker can write all of it), and the launcher goes on with
// `*event` empty, as after any failure.
bool CreateCloseEvent(zb::os::Handle* event) {
  bool existed = false;
  const uint32_t error = zb::os::CreateOwnEventObject(kCloseEventName, true, false,
                                                      zb::os::kDefaultObjectMode, event, &existed);
  if (error == 0 && existed) {
    Log("another launcher is running");
    return false;
  }
  if (error != 0) {
    uint32_t owner = 0;
    if (zb::os::LastRefusedObjectOwner(&owner)) {
      LogOtherAccountsEvent(owner);
    } else {
      Log("cannot create the close event (error %u); waiting for the set-up program only", error);
    }
  }
  return true;
}

// Whether the set-up program beside the launcher (`setup`, a link or the file
// it leads to) could have been put there or changed only by those who could
// have done the same to the launcher itself: root, this process's user or
// the launcher file's owner own it, and it is no more writable by group or
// others than the launcher is. Otherwise another account (one that may add
// names to a shared sticky folder, say) would choose what runs here.
// ERROR_ACCESS_DENIED, with the reason logged, when it fails that.
uint32_t CheckSetupIsTheLaunchers(const std::string& own, const std::string& setup) {
  zb::os::FileStatus link, file;
  if (zb::os::StatFile(setup.c_str(), &link, false) != 0) {
    return 0;  // missing: the start itself says so
  }
  // A launcher file gone meanwhile counts as root's and writable by nobody.
  zb::os::FileStatus launcher;
  if (zb::os::StatFile(own.c_str(), &launcher) != 0) launcher = zb::os::FileStatus{};
  const uint32_t user = zb::os::ThreadEffectiveUserId();
  auto trusted = [&](uint32_t owner) {
    return owner == 0 || owner == user || owner == launcher.owner;
  };
  auto account = [](uint32_t uid) {
    std::string name;
    if (!zb::os::AccountNameOf(uid, &name)) name = "no account";
    return "uid " + std::to_string(uid) + " (" + name + ")";
  };
  std::string why;
  // Judged before the link is followed: root's look through another
  // account's link may be refused, which is no sign the program is missing.
  if (link.IsLink() && !trusted(link.owner)) {
    why = "it is a link of " + account(link.owner);
  } else if (zb::os::StatFile(setup.c_str(), &file) != 0) {
    return 0;  // a link to nothing: the start itself says so
  } else if (!trusted(file.owner)) {
    why = "it belongs to " + account(file.owner);
  } else if ((file.mode & 0002) != 0 && (launcher.mode & 0002) == 0) {
    why = "anyone may change it";
  } else if ((file.mode & 0020) != 0 && (launcher.mode & 0002) == 0 &&
             ((launcher.mode & 0020) == 0 || file.group != launcher.group)) {
    why = "group " + std::to_string(file.group) + " may change it";
  }
  if (why.empty()) return 0;
  Log("refusing to start %s: %s, unlike the launcher %s", setup.c_str(), why.c_str(), own.c_str());
  zb::os::SetLastError(ERROR_ACCESS_DENIED);
  return ERROR_ACCESS_DENIED;
}

}  // namespace

bool IsSilent(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (EqualsLower(arg, "/silent") || EqualsLower(arg, "-silent")) return true;
  }
  return false;
}

uint32_t StartSetup(const std::vector<std::string>& args, zb::os::ScopedChild* child) {
  static const int marker = 0;
  std::string own;
  if (!zb::os::GetModuleFilePath(zb::os::ModuleOfAddress(&marker), &own)) {
    Log("cannot find the launcher's own file");
    return zb::os::GetLastError();
  }
  // The path is absolute and canonical: its folder ends before the last "/".
  const size_t slash = own.rfind('/');
  const std::string folder = slash == 0 ? "/" : own.substr(0, slash);
  const std::string setup = own.substr(0, slash + 1) + kSetupProgram;
  if (const uint32_t refused = CheckSetupIsTheLaunchers(own, setup)) return refused;
  std::vector<const char*> argv{setup.c_str()};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  const uint32_t error = zb::os::SpawnProcessInFolder(setup.c_str(), argv, folder.c_str(), child);
  if (error != 0) Log("cannot start %s (error %u)", setup.c_str(), error);
  return error;
}

int RunLauncher(const std::vector<std::string>& args) {
  std::unique_ptr<X11Display> display = X11Display::Open();
  if (display) {
    for (const char* window_class : {kSplashClass, ""}) {
      const char* title = *window_class != '\0' ? kSplashTitle : kInstallerWindowTitle;
      if (const uint64_t window = display->FindWindow(window_class, title)) {
        Log("\"%s\" is already shown; bringing it to the front", title);
        display->BringToFront(window);
        return kExitDone;
      }
    }
  }
  const bool silent = IsSilent(args);

  zb::os::Handle close_event;
  if (!CreateCloseEvent(&close_event)) return kExitDone;

  if (!display) {
    Log("no display: starting the set-up program without a splash window");
    return StartAndLeave(args);
  }
  if (silent) return StartAndLeave(args);

  SplashWindow splash(display.get());
  if (splash.Initialize(kSplashGif, kSplashGifSize) != kOk) {
    Log("cannot show the splash window: starting the set-up program without it");
    return StartAndLeave(args);
  }
  zb::os::ScopedChild setup;
  if (StartSetup(args, &setup) != 0) return kExitSetupFailed;
  WaitWithSplash(&splash, display.get(), close_event, setup.get());
  splash.Close();
  (void)setup.release();  // ending the launcher does not end the set-up program
  return kExitDone;
}

}  // namespace quillon
