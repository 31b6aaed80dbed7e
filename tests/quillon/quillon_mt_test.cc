// The launcher as a program: it starts a stand-in set-up program from its own
// folder and, on an Xvfb display, shows its splash window until that program
// ends or sets the close event. Tests that need Xvfb skip without it.
// GoogleTest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NewInstaller/splash_resource.h"
#include "platform/os/kernel_object.h"
#include "platform/os/kernel_object_impl.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/object_holder.h"
#include "support/test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr auto kLimit = std::chrono::seconds(60);

using zbtest::Eventually;
using zbtest::ReadFile;

// Starts `argv` with that environment change and its standard error in
// `stderr_file`, as user `uid` (root when 0; another user without groups).
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
            const std::set<std::string>& unset, const std::string& stderr_file, uint32_t uid = 0) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!set.count(name) && !unset.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  if (uid != 0) {
    // The log is opened before the ids change: the user may not write here.
    const int log = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return -1;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // Raw calls: the child has one thread, and only it is to change.
      if (dup2(log, 2) == 2 && syscall(SYS_setgroups, 0, nullptr) == 0 &&
          syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
          syscall(SYS_setresuid, uid, uid, uid) == 0) {
        execve(args[0], args.data(), envp.data());
      }
      _exit(127);
    }
    close(log);
    return pid;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of `pid` once it ends within the limit; nullopt if it runs on.
std::optional<int> WaitExit(pid_t pid, std::chrono::seconds limit = kLimit) {
  int status = 0;
  std::optional<int> code;
  Eventually(
      [&] {
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code;
}

// An Xvfb server of the test's own, on the first free display number.
class Xvfb {
 public:
  Xvfb() {
    const char* binary = "/usr/bin/Xvfb";
    if (access(binary, X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = Spawn({binary, "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24",
                  "-nolisten", "tcp"},
                 {}, {}, "/dev/null");
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A look at the test's display through Xlib.
class Screen {
 public:
  explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The top-level window of the splash's class, or 0.
  Window FindSplash() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      return 0;
    }
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      XClassHint hint{};
      if (XGetClassHint(display_, children[i], &hint)) {
        if (std::string(hint.res_class) == "WICANIMATEDGIFINSTALL") found = children[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool Viewable(Window window) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, window, &a) && a.map_state == IsViewable;
  }

  XWindowAttributes Attributes(Window window) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, window, &a);
    return a;
  }

  std::string Title(Window window) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(display_, window, &name) && name) {
      title = name;
      XFree(name);
    }
    return title;
  }

  // The window's pixels as 0xFFRRGGBB.
  std::vector<uint32_t> Shot(Window window) {
    const XWindowAttributes a = Attributes(window);
    std::vector<uint32_t> pixels;
    XImage* image = XGetImage(display_, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        pixels.push_back(0xFF000000u | (XGetPixel(image, x, y) & 0xFFFFFFu));
      }
    }
    XDestroyImage(image);
    return pixels;
  }

  // The names of the atoms in an ATOM-list property; empty when it is not set.
  std::vector<std::string> AtomNames(Window window, const char* property) {
    std::vector<std::string> names;
    for (const long atom : Longs(window, property, XA_ATOM)) {
      char* name = XGetAtomName(display_, static_cast<Atom>(atom));
      if (name) {
        names.push_back(name);
        XFree(name);
      }
    }
    return names;
  }

  // A 32-bit property of `type` (AnyPropertyType: any), as longs; empty when not set.
  std::vector<long> Longs(Window window, const char* property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1 << 20,
                           False, type, &actual, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        const long* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + count);
      }
      XFree(data);
    }
    return values;
  }

  // The flags of the window's WM_HINTS; 0 when it has none.
  long HintFlags(Window window) {
    XWMHints* hints = XGetWMHints(display_, window);
    if (hints == nullptr) return 0;
    const long flags = hints->flags;
    XFree(hints);
    return flags;
  }

  void Destroy(Window window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }

  // Holds a window titled like the product's installer.
  Window MakeInstallerWindow() {
    const Window w =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
    XStoreName(display_, w, "Zembrik Installer");
    XMapWindow(display_, w);
    XSync(display_, False);
    return w;
  }

 private:
  Display* display_;
};

struct Record {
  int pid = 0;
  std::string folder;
  std::vector<std::string> args;
};

std::vector<Record> ReadRecords(const std::string& path) {
  std::vector<Record> records;
  std::stringstream all(ReadFile(path));
  std::string line;
  while (std::getline(all, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t nul; (nul = line.find('\0', start)) != std::string::npos; start = nul + 1) {
      fields.push_back(line.substr(start, nul - start));
    }
    if (fields.size() < 2) continue;
    records.push_back({std::stoi(fields[0]), fields[1], {fields.begin() + 2, fields.end()}});
  }
  return records;
}

// The splash's frames as giflib decodes them, composed here by the GIF rules
// the picture uses (opaque white field, disposal 2).
std::vector<std::vector<uint32_t>> ReferenceFrames() {
  struct Source {
    const uint8_t* data;
    size_t size, offset;
  } source{quillon::kSplashGif, quillon::kSplashGifSize, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(
      &source,
      [](GifFileType* g, GifByteType* into, int n) {
        auto* s = static_cast<Source*>(g->UserData);
        const size_t k = std::min<size_t>(n, s->size - s->offset);
        std::memcpy(into, s->data + s->offset, k);
        s->offset += k;
        return int(k);
      },
      &error);
  std::vector<std::vector<uint32_t>> frames;
  if (gif == nullptr || DGifSlurp(gif) != GIF_OK) return frames;
  const int w = gif->SWidth, h = gif->SHeight;
  std::vector<uint32_t> canvas(size_t(w) * h, 0xFFFFFFFFu);
  int last_disposal = 0;
  GifImageDesc last{};
  for (int f = 0; f < gif->ImageCount; ++f) {
    if (last_disposal == DISPOSE_BACKGROUND) {
      for (int y = last.Top; y < last.Top + last.Height; ++y) {
        for (int x = last.Left; x < last.Left + last.Width; ++x) canvas[y * w + x] = 0xFFFFFFFFu;
      }
    }
    const SavedImage& image = gif->SavedImages[f];
    GraphicsControlBlock gcb{};
    DGifSavedExtensionToGCB(gif, f, &gcb);
    const ColorMapObject* map =
        image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    for (int y = 0; y < image.ImageDesc.Height; ++y) {
      for (int x = 0; x < image.ImageDesc.Width; ++x) {
        const int index = image.RasterBits[y * image.ImageDesc.Width + x];
        if (index == gcb.TransparentColor) continue;
        const GifColorType c = map->Colors[index];
        canvas[(y + image.ImageDesc.Top) * w + x + image.ImageDesc.Left] =
            0xFF000000u | c.Red << 16 | c.Green << 8 | c.Blue;
      }
    }
    frames.push_back(canvas);
    last_disposal = gcb.DisposalMode;
    last = image.ImageDesc;
  }
  DGifCloseFile(gif, &error);
  return frames;
}

class QuillonTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = env_.Path("install media/ü");
    fs::create_directories(folder_);
    fs::copy_file(QUILLON_BINARY, folder_ + "/quillon");
    fs::copy_file(QUILLON_FAKE_SETUP, folder_ + "/Setup.exe");
  }
  void TearDown() override { Release(); }

  // Starts the launcher with `args`; `mode` is the stand-in's (see fake_setup.cc).
  pid_t Launch(const std::vector<std::string>& args, const std::string& mode,
               const std::string& display, const std::string& log = "launcher.log",
               const std::map<std::string, std::string>& extra = {}, uint32_t uid = 0) {
    std::vector<std::string> argv{folder_ + "/quillon"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> set{{"LD_LIBRARY_PATH", QUILLON_LIBRARY_DIR},
                                           {"QUILLON_FAKE_RECORD", env_.Path("record")},
                                           {"QUILLON_FAKE_RELEASE", env_.Path("release")},
                                           {"QUILLON_FAKE_MODE", mode}};
    set.insert(extra.begin(), extra.end());
    std::set<std::string> unset;
    if (display.empty()) {
      unset.insert("DISPLAY");
    } else {
      set["DISPLAY"] = display;
    }
    return Spawn(argv, set, unset, env_.Path(log), uid);
  }
  // Lets another user run the launcher and its stand-in from the test's
  // folder and write the stand-in's record.
  void OpenToOtherUsers() {
    for (const std::string& folder : {env_.dir(), env_.Path("install media"), folder_}) {
      chmod(folder.c_str(), 0755);
    }
    std::ofstream(env_.Path("record")).flush();
    chmod(env_.Path("record").c_str(), 0666);
  }
  // Lets every waiting stand-in set-up program end.
  void Release() { std::ofstream(env_.Path("release")).put('x'); }
  std::vector<Record> Records() { return ReadRecords(env_.Path("record")); }
  std::string Log(const std::string& name = "launcher.log") { return ReadFile(env_.Path(name)); }

  // Whether the test's Xvfb runs; prints why not (the test then skips).
  bool NeedXvfb() {
    if (!xvfb_.name().empty()) return true;
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
      std::printf("skipped: Xvfb is not installed (apt-get install xvfb)\n");
    } else {
      std::printf("skipped: Xvfb did not start a display\n");
    }
    return false;
  }

  zbtest::TestEnv env_;
  std::string folder_;
  Xvfb xvfb_;
};

TEST_F(QuillonTest, ArgumentsReachTheSetUpProgramUnchangedInTheLaunchersFolder) {
  const std::vector<std::string> args = {
      "plain",         "with blanks",  "\"quoted\"", "",  "trailing\\",
      "a\\\"b",        "ünïcødé ✓ 中", "$HOME",      "*", "'single' quotes",
      "/SetupArg=x y", "--",           "tab\there",
  };
  const pid_t launcher = Launch(args, "exit", "");
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(WaitExit(launcher), 0);
  ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
  const Record record = Records()[0];
  EXPECT_EQ(record.folder, fs::canonical(folder_).string());
  EXPECT_EQ(record.args, args);
}

TEST_F(QuillonTest, WithoutADisplayTheSetUpProgramStartsAndTheLogSaysSo) {
  const pid_t launcher = Launch({"/x"}, "exit", "");
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(WaitExit(launcher), 0);
  EXPECT_NE(Log().find("no display"), std::string::npos) << Log();
  EXPECT_TRUE(Eventually([&] { return Records().size() == 1; }));
}

TEST_F(QuillonTest, AMissingSetUpProgramEndsTheLauncherWithMinusOne) {
  fs::remove(folder_ + "/Setup.exe");
  // A Setup.exe found through PATH must not stand in.
  fs::create_directories(env_.Path("on path"));
  fs::copy_file(QUILLON_FAKE_SETUP, env_.Path("on path/Setup.exe"));
  const pid_t launcher =
      Launch({}, "exit", "", "launcher.log", {{"PATH", env_.Path("on path") + ":/usr/bin:/bin"}});
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(WaitExit(launcher), 255);
  EXPECT_TRUE(Records().empty());
}

// Root runs the launcher from a folder others share. The set-up program
// beside it starts only when nobody but root, the running user or the
// launcher's owner could have put it there or changed it; the media of a
// user, run by root, keeps working.
TEST_F(QuillonTest, ASetUpProgramAnotherAccountCouldChooseIsNotStarted) {
  constexpr uint32_t kOther = 65534;
  const std::string trusted = env_.Path("root's/Setup.exe");
  fs::create_directories(env_.Path("root's"));
  fs::copy_file(QUILLON_FAKE_SETUP, trusted);
  struct Case {
    const char* what;
    uint32_t folder_owner, folder_mode, launcher_owner;
    bool link;  // Setup.exe a link to root's copy, else a copy
    uint32_t setup_owner, setup_mode, setup_group;
    const char* refusal;  // the log's reason; null when the program starts
  } cases[] = {
      {"stranger's file in a shared sticky folder", 0, 01777, 0, false, kOther, 0755, 0,
       "it belongs to uid 65534"},
      {"stranger's link in a shared sticky folder", 0, 01777, 0, true, kOther, 0, 0,
       "it is a link of uid 65534"},
      {"root's file anyone may write", 0, 01777, 0, false, 0, 0777, 0, "anyone may change it"},
      {"root's file a stranger's group may write", 0, 0755, 0, false, 0, 0775, kOther,
       "group 65534 may change it"},
      {"root's file in a shared sticky folder", 0, 01777, 0, false, 0, 0755, 0, nullptr},
      {"root's link in a shared sticky folder", 0, 01777, 0, true, 0, 0, 0, nullptr},
      {"a user's media run by root", kOther, 0755, kOther, false, kOther, 0755, kOther, nullptr},
      {"a user's media, group-writable like the launcher", kOther, 0775, kOther, false, kOther,
       0775, kOther, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder_ = env_.Path("media " + std::to_string(n++));
    fs::create_directories(folder_);
    fs::copy_file(QUILLON_BINARY, folder_ + "/quillon");
    ASSERT_EQ(chown((folder_ + "/quillon").c_str(), c.launcher_owner, c.launcher_owner), 0);
    ASSERT_EQ(chmod((folder_ + "/quillon").c_str(), c.folder_mode & 0775), 0);
    const std::string setup = folder_ + "/Setup.exe";
    if (c.link) {
      fs::create_symlink(trusted, setup);
    } else {
      fs::copy_file(QUILLON_FAKE_SETUP, setup);
      ASSERT_EQ(chmod(setup.c_str(), c.setup_mode), 0);
    }
    ASSERT_EQ(lchown(setup.c_str(), c.setup_owner, c.setup_group), 0);
    ASSERT_EQ(chown(folder_.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(folder_.c_str(), c.folder_mode), 0);
    const size_t before = Records().size();
    const pid_t launcher = Launch({"x"}, "exit", "");
    ASSERT_GT(launcher, 0);
    EXPECT_EQ(WaitExit(launcher), c.refusal ? 255 : 0) << Log();
    if (c.refusal == nullptr) {
      EXPECT_TRUE(Eventually([&] { return Records().size() == before + 1; })) << Log();
    } else {
      EXPECT_EQ(Records().size(), before);
      EXPECT_TRUE(zbtest::Contains(Log(), "refusing to start " + setup + ": " + c.refusal))
          << Log();
    }
  }
}

TEST_F(QuillonTest, AnExistingCloseEventMeansAnotherLauncherRuns) {
  zb::os::Handle event;
  bool existed = false;
  ASSERT_EQ(zb::os::CreateEventObject("CloseInstallerSplashScreenEvent", true, false,
                                      zb::os::kDefaultObjectMode, &event, &existed),
            0u);
  const pid_t launcher = Launch({}, "exit", "");
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(WaitExit(launcher), 0);
  EXPECT_TRUE(Records().empty());
}

TEST_F(QuillonTest, AnotherUsersCloseEventIsLeftAloneAndTheLauncherRunsItsOwnCourse) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  constexpr uint32_t kUserA = 65534, kUserB = 65533;
  // User A's event, open to everyone; when A lets go it must still be unset
  // and known by its name.
  zbtest::ObjectHolder other(
      kUserA,
      [] {
        return zb::os::CreateEventObject("CloseInstallerSplashScreenEvent", true, false, 0666,
                                         new zb::os::Handle(), nullptr) == 0;
      },
      [] {
        zb::os::Handle event;
        if (zb::os::OpenEventObject("CloseInstallerSplashScreenEvent", &event) != 0) _exit(5);
        if (zb::os::WaitForObject(event, 0) != zb::os::kWaitTimeout) _exit(6);
      });
  ASSERT_TRUE(other.ready());
  OpenToOtherUsers();
  Screen screen(xvfb_.name());
  // User B's launcher, and root's (refused the event for its owner): each
  // shows its splash, starts Setup.exe and waits for it.
  for (const uint32_t uid : {kUserB, 0u}) {
    SCOPED_TRACE(uid);
    fs::remove(env_.Path("release"));
    const size_t before = Records().size();
    const pid_t launcher = Launch({}, "wait", xvfb_.name(), "launcher.log", {}, uid);
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(Eventually([&] { return Records().size() == before + 1; })) << Log();
    EXPECT_TRUE(Eventually([&] { return screen.FindSplash() != 0; })) << Log();
    EXPECT_FALSE(WaitExit(launcher, std::chrono::seconds(0)).has_value()) << Log();
    Release();
    EXPECT_EQ(WaitExit(launcher), 0) << Log();
    EXPECT_TRUE(zbtest::Contains(Log(), "belongs to uid 65534")) << Log();
    EXPECT_FALSE(zbtest::Contains(Log(), "another launcher is running")) << Log();
    ASSERT_TRUE(Eventually([&] { return screen.FindSplash() == 0; }));
  }
  EXPECT_EQ(other.LetGo(), 0);
}

// Another account's close event whose internal lock word is left as held by
// a thread that never ends (thread id 1): only the user's own event counts,
// so the launcher refuses it before looking inside and runs its course,
// whether its maker stays or has gone.
TEST_F(QuillonTest, AnotherAccountsWedgedCloseEventDoesNotHoldTheLauncher) {
  constexpr uint32_t kMaker = 65533, kUser = 65532;
  const std::string file = std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o." +
                           "CloseInstallerSplashScreenEvent";
  OpenToOtherUsers();
  for (const bool makerStays : {true, false}) {
    SCOPED_TRACE(makerStays ? "maker stays" : "maker has gone");
    zbtest::ObjectHolder maker(kMaker, [] {
      auto* event = new zb::os::Handle();
      if (zb::os::CreateEventObject("CloseInstallerSplashScreenEvent", true, false, 0666, event,
                                    nullptr) != 0) {
        return false;
      }
      std::atomic_ref<uint64_t>(event->impl()->seg->lock).store(1);  // held by thread 1
      return true;
    });
    ASSERT_TRUE(maker.ready());
    if (!makerStays) {
      EXPECT_EQ(maker.LetGo(), 0);
    }
    const size_t before = Records().size();
    const pid_t launcher = Launch({}, "exit", "", "launcher.log", {}, kUser);
    ASSERT_GT(launcher, 0);
    const std::optional<int> code = WaitExit(launcher);
    if (!code) {
      kill(launcher, SIGKILL);
      waitpid(launcher, nullptr, 0);
    }
    EXPECT_EQ(code, std::optional<int>(0)) << Log();
    EXPECT_TRUE(zbtest::Contains(Log(), "belongs to uid 65533")) << Log();
    EXPECT_TRUE(Eventually([&] { return Records().size() == before + 1; })) << Log();
    unlink(file.c_str());
  }
}

TEST_F(QuillonTest, SplashShowsTheGifsFramesCentredAndClosesWhenSetUpEnds) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  Screen screen(xvfb_.name());
  ASSERT_TRUE(screen.ok());
  const auto reference = ReferenceFrames();
  ASSERT_EQ(reference.size(), 13u);

  const pid_t launcher = Launch({}, "wait", xvfb_.name());
  ASSERT_GT(launcher, 0);
  Window splash = 0;
  ASSERT_TRUE(Eventually([&] { return (splash = screen.FindSplash()) && screen.Viewable(splash); }))
      << Log();
  const XWindowAttributes at = screen.Attributes(splash);
  EXPECT_EQ(at.width, 232);
  EXPECT_EQ(at.height, 140);
  EXPECT_EQ(at.x, (800 - 232) / 2);
  EXPECT_EQ(at.y, (600 - 140) / 2);
  EXPECT_EQ(screen.Title(splash), "Loading...");

  // Two screenshots at different frame times, each one of giflib's frames.
  // A shot taken while a frame is being drawn matches none and is taken again.
  std::set<size_t> seen;
  ASSERT_TRUE(Eventually([&] {
    const std::vector<uint32_t> shot = screen.Shot(splash);
    for (size_t k = 0; k < reference.size(); ++k) {
      if (shot == reference[k]) seen.insert(k);
    }
    return seen.size() >= 2;
  })) << "frames matched: "
      << seen.size();

  EXPECT_TRUE(Eventually([&] { return Records().size() == 1; }));
  Release();
  EXPECT_EQ(WaitExit(launcher), 0) << Log();
  EXPECT_TRUE(Eventually([&] { return screen.FindSplash() == 0; }));
}

TEST_F(QuillonTest, TheSplashIsAPlainPopUpWithoutIconOrStayOnTop) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  Screen screen(xvfb_.name());
  const pid_t launcher = Launch({}, "wait", xvfb_.name());
  ASSERT_GT(launcher, 0);
  Window splash = 0;
  ASSERT_TRUE(Eventually([&] { return (splash = screen.FindSplash()) && screen.Viewable(splash); }))
      << Log();
  // No frame, but stacked as any other window and placed through the window
  // manager (no override), with no state that keeps it on top.
  EXPECT_FALSE(screen.Attributes(splash).override_redirect);
  const std::vector<long> motif = screen.Longs(splash, "_MOTIF_WM_HINTS", AnyPropertyType);
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2) << "decorations flag";
  EXPECT_EQ(motif[2], 0) << "decorations";
  EXPECT_TRUE(screen.AtomNames(splash, "_NET_WM_STATE").empty());
  // A splash type is kept on top by some window managers: a plain window's.
  const std::vector<std::string> type = screen.AtomNames(splash, "_NET_WM_WINDOW_TYPE");
  EXPECT_TRUE(type.empty() || type == std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NORMAL"})
      << testing::PrintToString(type);
  // No icon of any kind.
  EXPECT_TRUE(screen.Longs(splash, "_NET_WM_ICON", AnyPropertyType).empty());
  EXPECT_EQ(screen.HintFlags(splash) & (IconPixmapHint | IconWindowHint | IconMaskHint), 0);
  Release();
  EXPECT_EQ(WaitExit(launcher), 0) << Log();
}

TEST_F(QuillonTest, TheCloseEventClosesTheSplashAndLeavesSetUpRunning) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  Screen screen(xvfb_.name());
  const pid_t launcher = Launch({}, "close", xvfb_.name());
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(WaitExit(launcher), 0) << Log();
  EXPECT_NE(Log().find("close event"), std::string::npos) << Log();
  EXPECT_EQ(screen.FindSplash(), 0u);
  ASSERT_EQ(Records().size(), 1u);
  // The stand-in waits for the release file: it is still running.
  EXPECT_EQ(kill(Records()[0].pid, 0), 0);
}

TEST_F(QuillonTest, DestroyingTheSplashWindowEndsTheLauncher) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  Screen screen(xvfb_.name());
  const pid_t launcher = Launch({}, "wait", xvfb_.name());
  Window splash = 0;
  ASSERT_TRUE(Eventually([&] { return (splash = screen.FindSplash()) != 0; })) << Log();
  screen.Destroy(splash);
  EXPECT_EQ(WaitExit(launcher), 0) << Log();
  EXPECT_NE(Log().find("splash window closed"), std::string::npos) << Log();
}

TEST_F(QuillonTest, ASecondLauncherBringsTheFirstSplashForwardAndStartsNothing) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  Screen screen(xvfb_.name());
  const pid_t first = Launch({}, "wait", xvfb_.name());
  ASSERT_TRUE(Eventually([&] { return screen.FindSplash() != 0; })) << Log();
  const pid_t second = Launch({}, "wait", xvfb_.name(), "second.log");
  EXPECT_EQ(WaitExit(second), 0);
  EXPECT_NE(Log("second.log").find("already shown"), std::string::npos) << Log("second.log");
  EXPECT_TRUE(Eventually([&] { return Records().size() == 1; }));
  EXPECT_EQ(Records().size(), 1u);
  Release();
  EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(QuillonTest, AnInstallerWindowAlreadyShownStopsTheLauncher) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  Screen screen(xvfb_.name());
  screen.MakeInstallerWindow();
  const pid_t launcher = Launch({}, "exit", xvfb_.name());
  EXPECT_EQ(WaitExit(launcher), 0);
  EXPECT_TRUE(Records().empty());
}

TEST_F(QuillonTest, AKilledLauncherDoesNotStopTheNextOne) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  Screen screen(xvfb_.name());
  const pid_t first = Launch({}, "wait", xvfb_.name());
  ASSERT_TRUE(Eventually([&] { return Records().size() == 1; })) << Log();
  ASSERT_NE(screen.FindSplash(), 0u);
  kill(first, SIGKILL);
  EXPECT_EQ(WaitExit(first), 128 + SIGKILL);
  // Its window goes with its connection; its close event with its last opener.
  ASSERT_TRUE(Eventually([&] { return screen.FindSplash() == 0; }));
  const pid_t second = Launch({}, "wait", xvfb_.name(), "second.log");
  ASSERT_TRUE(Eventually([&] { return screen.FindSplash() != 0; })) << Log("second.log");
  EXPECT_TRUE(Eventually([&] { return Records().size() == 2; }));
  Release();
  EXPECT_EQ(WaitExit(second), 0);
}

TEST_F(QuillonTest, TheSilentSwitchStartsSetUpWithoutWaitingOrAWindow) {
  if (!NeedXvfb()) GTEST_SKIP() << "no Xvfb";
  Screen screen(xvfb_.name());
  // The stand-ins wait for the release file: a launcher that ends before it
  // exists has not waited for its set-up program.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"/SILENT"}, {"-Silent"}, {"a b", "/silent"}}) {
    const size_t before = Records().size();
    const pid_t launcher = Launch(args, "wait", xvfb_.name());
    EXPECT_EQ(WaitExit(launcher), 0) << args.back();
    EXPECT_EQ(screen.FindSplash(), 0u) << args.back();
    EXPECT_TRUE(Eventually([&] { return Records().size() == before + 1; })) << args.back();
  }
  // Not the switch: the launcher shows its window and waits.
  const pid_t launcher = Launch({"/silentx"}, "wait", xvfb_.name());
  ASSERT_TRUE(Eventually([&] { return screen.FindSplash() != 0; })) << Log();
  EXPECT_FALSE(WaitExit(launcher, std::chrono::seconds(0)).has_value());
  Release();
  EXPECT_EQ(WaitExit(launcher), 0);
}

}  // namespace
