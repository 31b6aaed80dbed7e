// Calls that take a path or a name and may run as root, against what an
// ordinary user can plant in a folder of their own: a link to a root-only
// folder, a FIFO, a folder of another account, and a folder swapped with a
// link while the call runs. Whatever the call answers, the root-only
// sentinel folder stays exactly as it was and the call returns.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/zblib/shared/directory_listing.h"
#include "common/zblib/shared/wellknownfolder_paths_internal.h"
#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_7zip.h"
#include "platform/hxutils/hx_logger.h"
#include "platform/os/credentials.h"
#include "platform/os/drives.h"
#include "platform/os/file.h"
#include "platform/os/kernel_object.h"
#include "platform/os/module.h"
#include "platform/os/mountinfo.h"
#include "platform/os/profiles.h"
#include "platform/os/registry_hives.h"
#include "platform/os/settings.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zblib/batchsort.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/evdebug_maintenance.h"
#include "shared/zblib/kxfileutility.h"
#include "shared/zblib/portablemachine.h"
#include "shared/zblib/wellknownfolder.h"
#include "shared/zblib/zbpi_database.h"
#include "shared/zblib/zbutilities.h"
#include "support/account_child.h"
#include "support/folder_fixture.h"
#include "support/line_catcher.h"
#include "support/log_lines.h"
#include "support/mount_namespace.h"
#include "support/profile_fixture.h"
#include "support/store_test.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;
constexpr char kOutside[] = "/from-sentinel";  // what only the sentinel names
constexpr int kHung = -1;

// Runs `fn` in a child and gives its exit code; kHung when it has not
// returned within a minute (the child is then killed).
int RunTimed(const std::function<int()>& fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Swaps two names (a folder and a link) back and forth while it lives.
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b)
      : thread_([this, a, b] {
          while (!stop_) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Fifo(const std::string& path) {
  zbtest::MakeFolders(fs::path(path).parent_path().string());
  ASSERT_EQ(0, mkfifo(path.c_str(), 0666)) << path;
}

void Link(const std::string& target, const std::string& link) {
  zbtest::MakeFolders(fs::path(link).parent_path().string());
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << link;
}

bool Holds(const std::vector<std::string>& paths, const std::string& text) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

bool Holds(const NoCaseStringMultimap& results, const std::string& text) {
  return std::any_of(results.begin(), results.end(),
                     [&](const auto& r) { return r.second.find(text) != std::string::npos; });
}

enum class Threat { kLink, kFifo, kOtherOwner, kSwap, kDevice, kSticky };
const char* Name(Threat t) {
  switch (t) {
    case Threat::kLink:
      return "planted link";
    case Threat::kFifo:
      return "FIFO";
    case Threat::kOtherOwner:
      return "folder of another account";
    case Threat::kSwap:
      return "folder swapped with a link";
    case Threat::kDevice:
      return "terminal, device or FIFO behind a link";
    case Threat::kSticky:
      return "stranger's link in a root-owned sticky folder";
  }
  return "?";
}

struct Row {
  const char* call;
  Threat threat;
  // Plants the fixture below `home` (the user's folder; `sentinel` is root's).
  std::function<void(const std::string& home, const std::string& sentinel)> plant;
  // The call, once (`i` counts the runs of a swap row): 0 when its answer is
  // right, else a code that names what went wrong.
  std::function<int(const std::string& home, int i)> run;
  // For a swap row: the two names below `home` swapped while the call runs.
  const char* swap_a = nullptr;
  const char* swap_b = nullptr;
};

// The names that came, went or changed between two views of the sentinel.
std::string Changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, state] : after) {
    const auto it = before.find(name);
    if (it == before.end()) {
      out += " made " + name;
    } else if (it->second != state) {
      out += " changed " + name;
    }
  }
  for (const auto& entry : before) {
    if (after.count(entry.first) == 0) out += " removed " + entry.first;
  }
  return out;
}

class RootPathsTest : public zbtest::StoreTest {
 protected:
  void SetUp() override {
    sentinel_ = env_.Path("sentinel");
    zbtest::WriteTextFile(sentinel_ + "/secret", "root's");
    zbtest::MakeGoogleDriveDb(sentinel_, zbtest::GoogleDriveDb::kDriveFs, kOutside);
    zbtest::WriteLibrary(sentinel_, "s", {kOutside});
    zbtest::WriteUserDirs(sentinel_, std::string("XDG_DESKTOP_DIR=\"") + kOutside + "\"\n");
    zbtest::WriteTextFile(sentinel_ + "/USER_MONIKER_ABSMAP_3.zbf", "|a|b|\n");
    zbtest::MakeFolders(sentinel_ + "/iCloudDrive");
    zbtest::MakeFolders(sentinel_ + "/drives");
    zbtest::MakeGoogleDriveDb(sentinel_ + "/local/share", zbtest::GoogleDriveDb::kDriveFs,
                              kOutside);
    zbtest::WriteLibrary(sentinel_ + "/Libs", "s", {kOutside});
    ASSERT_EQ(0, chmod((sentinel_ + "/secret").c_str(), 0600));
    zbtest::WriteTextFile(sentinel_ + "/suid", "#!/bin/sh\n");  // a set-user-id program of root's
    ASSERT_EQ(0, chmod((sentinel_ + "/suid").c_str(), 04755));
    ASSERT_EQ(0, chmod(sentinel_.c_str(), 0700));
  }

  // Every name below the sentinel with its kind, size and change time.
  std::map<std::string, std::string> Sentinel() const { return Snapshot(sentinel_); }
  // The same for any folder of root's.
  static std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      struct stat st {};
      lstat(e.path().c_str(), &st);
      out[e.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_ctim.tv_sec) + "." +
                               std::to_string(st.st_ctim.tv_nsec);
    }
    return out;
  }

  // Plants and runs each row in a fresh home owned by another account.
  void RunRows(const std::vector<Row>& rows) {
    for (size_t n = 0; n < rows.size(); ++n) {
      const Row& row = rows[n];
      const std::string home = env_.Path("home" + std::to_string(n));
      zbtest::MakeFolders(home);
      row.plant(home, sentinel_);
      for (const auto& e : fs::recursive_directory_iterator(home))
        ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
      ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
      const auto before = Sentinel();
      const int code = RunTimed([&] {
        zbtest::LineCatcher quiet;  // skipped databases are logged: not wanted here
        if (row.swap_a == nullptr) return row.run(home, 0);
        Swapper swapper(home + "/" + row.swap_a, home + "/" + row.swap_b);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int i = 0; i < 400 && std::chrono::steady_clock::now() < end; ++i) {
          if (const int rc = row.run(home, i); rc != 0) return rc;
        }
        return 0;
      });
      const std::string what = std::string(row.call) + " against a " + Name(row.threat);
      EXPECT_NE(kHung, code) << what << ": did not return";
      EXPECT_EQ(0, code) << what;
      EXPECT_EQ("", Changes(before, Sentinel())) << what << ": the sentinel changed";
    }
  }

  // Root's source file and an archive of it in `src`, for the doors that
  // copy, archive and extract.
  static void MakeRootsSources(const std::string& src) {
    zbtest::WriteTextFile(src + "/src.txt", "root's source\n");
    C7zip zip("", C7zip::kFormatZip);
    ASSERT_FALSE(zip.Initialize().IsError());
    std::map<std::wstring, std::wstring> failures;
    ASSERT_FALSE(zip.AddFilesToArchive(src + "/src.zip", {src + "/src.txt"}, failures).IsError());
  }

  std::string sentinel_;
};

// A folder `name` swapped with a link of the name `name`_alt to `target`.
void SwapPair(const std::string& home, const std::string& name, const std::string& target) {
  zbtest::MakeFolders(home + "/" + name);
  Link(target, home + "/" + name + "_alt");
}

int Create(const std::string& path, bool want) {
  PortableDirectory dir;
  return dir.create(path.c_str(), nullptr, nullptr, nullptr) == want ? 0 : 1;
}

int ListAll(const std::string& path) {
  PortableDirectory dir;
  if (!dir.initGettingChildInfos(path.c_str(), false)) return 2;
  char name[PortableObject::kPathBufferSize];
  int64_t size = 0, modified = 0;
  bool isDirectory = false, end = false;
  int attributes = 0;
  for (int n = 0; n < 1000; ++n) {
    if (!dir.getNextChildInfo(name, &size, &modified, &isDirectory, &attributes, &end)) break;
  }
  return 0;
}

int Libraries(const std::string& folder) {
  WellKnownFolderImpl folders;
  NoCaseStringMultimap results;
  const std::wstring wide(folder.begin(), folder.end());
  (void)folders.EnumLibraryFolders(wide.c_str(), "%Libraries%", &results);
  return Holds(results, kOutside) ? 3 : 0;
}

int GoogleDrive(const std::string& home) {
  WellKnownFolderImpl folders;
  std::vector<std::string> paths;
  (void)folders.GetGoogleDrivePath({{"%LOCALAPPDATA%", home + "/.local/share"}, {"%Home%", home}},
                                   paths);
  return Holds(paths, kOutside) ? 4 : 0;
}

int ICloud(const std::string& home, bool want) {
  WellKnownFolderImpl folders;
  std::vector<std::string> paths;
  folders.GetICloudDrivePath({{"%Home%", home}}, paths);
  return paths.empty() == !want ? 0 : 5;
}

int Xdg(const std::string& home) {
  for (const auto& [name, path] : zb::os::XdgShellFolders(home)) {
    if (path.find(kOutside) != std::string::npos) return 6;
  }
  return 0;
}

// Folder creation with an exact mode while another thread keeps exchanging
// each new folder with a link to root's file: the mode goes to the folder
// made or nowhere, never through the link.
int ExactModeAgainstExchange(const std::string& home, const std::string& file) {
  std::atomic<int> current{-1};
  std::atomic<bool> stop{false};
  std::thread exchanger([&] {
    std::string made, link;
    int seen = -1;
    while (!stop) {
      if (const int n = current; n != seen) {
        seen = n;
        made = home + "/made" + std::to_string(n);
        link = home + "/link" + std::to_string(n);
      }
      if (seen >= 0) renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 500 && std::chrono::steady_clock::now() < end; ++i) {
    const std::string link = home + "/link" + std::to_string(i);
    if (symlink(file.c_str(), link.c_str()) != 0) break;
    (void)lchown(link.c_str(), kOtherUser, kOtherUser);
    current = i;
    zb::os::MakeFoldersOptions options;
    options.mode = 0777;
    options.exact_mode = true;
    options.no_follow = true;
    (void)zb::os::MakeFolders(home + "/made" + std::to_string(i), options);
  }
  stop = true;
  exchanger.join();
  return 0;
}

// The /dev/shm name of the named object `name` of this test's namespace.
std::string ObjectLeaf(const std::string& name) {
  return std::string("/dev/shm/") + getenv("SOLMIRA_OBJECTS") + ".o." + name;
}

// Whether `path` is still the other account's entry of the kind `type`.
bool StillHis(const std::string& path, mode_t type) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_uid == kOtherUser && (st.st_mode & S_IFMT) == type;
}

// Every kind of named object refused at a leaf holding the other account's
// link or FIFO: nothing is opened through it, the call returns, and his
// entry stays as he left it.
int ObjectsRefused(const std::string& name, mode_t type) {
  using namespace zb::os;
  const std::string leaf = ObjectLeaf(name);
  Handle h;
  if (CreateMutexObject(name.c_str(), false, kDefaultObjectMode, &h, nullptr) == ERROR_SUCCESS)
    return 70;
  if (CreateEventObject(name.c_str(), true, false, kDefaultObjectMode, &h, nullptr) ==
      ERROR_SUCCESS)
    return 71;
  if (CreateSharedMemory(name.c_str(), 4096, kDefaultObjectMode, &h, nullptr) == ERROR_SUCCESS)
    return 72;
  if (OpenSemaphoreObject(name.c_str(), &h) == ERROR_SUCCESS) return 73;
  return StillHis(leaf, type) ? 0 : 74;
}

// Root's object loses its name (its last other user removed it, say) and the
// other account puts his link or file there: root's close leaves his entry,
// which no longer leads to root's object.
int CloseSparesWhatNowStandsThere(const std::string& name, const std::string& secret, bool link) {
  using namespace zb::os;
  const std::string leaf = ObjectLeaf(name);
  Handle h;
  if (CreateMutexObject(name.c_str(), false, kDefaultObjectMode, &h, nullptr) != ERROR_SUCCESS)
    return 75;
  if (unlink(leaf.c_str()) != 0) return 76;
  if (link) {
    if (symlink(secret.c_str(), leaf.c_str()) != 0) return 77;
  } else {
    const int fd = open(leaf.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return 77;
    close(fd);
  }
  if (lchown(leaf.c_str(), kOtherUser, kOtherUser) != 0) return 78;
  h.Close();
  return StillHis(leaf, link ? S_IFLNK : S_IFREG) ? 0 : 79;
}

// Root creates and closes named objects while a thread of the other
// account's keeps putting his link (to root's file) at the leaf and taking
// it away: each create either fails or makes root's own file there, and no
// close removes his link.
int ObjectsAgainstARacingLink(const std::string& name, const std::string& secret) {
  using namespace zb::os;
  const std::string leaf = ObjectLeaf(name);
  std::atomic<bool> stop{false};
  std::atomic<int> dropped{-1};
  std::thread his([&] {
    // This thread only: the process stays root.
    if (syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) != 0 ||
        syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) {
      dropped = 0;
      return;
    }
    dropped = 1;
    while (!stop) {
      (void)symlink(secret.c_str(), leaf.c_str());
      (void)unlink(leaf.c_str());
      // A gap now and then, so that root's creates also find the name free.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  while (dropped < 0) std::this_thread::yield();
  int rc = dropped == 1 ? 0 : 80;
  // A couple of seconds of rounds, and on a busy machine more until some
  // create has gone through the building of a new object.
  const auto start = std::chrono::steady_clock::now();
  int made = 0;
  for (int i = 0; rc == 0; ++i) {
    const auto spent = std::chrono::steady_clock::now() - start;
    if ((i >= 2000 || spent > std::chrono::seconds(2)) &&
        (made > 0 || spent > std::chrono::seconds(30)))
      break;
    Handle h;
    if (CreateMutexObject(name.c_str(), false, kDefaultObjectMode, &h, nullptr) != ERROR_SUCCESS)
      continue;
    ++made;
    struct stat st {};
    if (lstat(leaf.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) rc = 81;
  }
  stop = true;
  his.join();
  (void)unlink(leaf.c_str());
  return rc != 0 ? rc : made > 0 ? 0 : 82;
}

// A library the loader found through the other account's link, which he then
// turns to a FIFO: its name is only reported, nothing is opened through it,
// so no FIFO holds the call.
int LoadedThroughHisLink(const std::string& home) {
  using namespace zb::os;
  const std::string link = home + "/lib.so";
  void* library = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 83;
  void* module = ModuleOfAddress(dlsym(library, "zbfixture_answer"));
  std::string path;
  if (module == nullptr || !GetModuleFilePath(module, &path)) return 84;
  const std::string turned = home + "/turned";
  if (mkfifo(turned.c_str(), 0666) != 0 || lchown(turned.c_str(), kOtherUser, kOtherUser) != 0 ||
      rename(turned.c_str(), link.c_str()) != 0)
    return 85;
  (void)GetModuleFilePath(module, &path);
  (void)GetLibraryFilePath(library, &path);
  char buffer[PATH_MAX];
  (void)GetModuleFileName(module, buffer, sizeof(buffer));
  return PinLoadedLibrary(link.c_str()) == nullptr ? 0 : 86;
}

// A library loaded through his link, which he then turns to root's file: the
// library is known by the file it was mapped from, so neither his link nor
// root's file by its own name finds it, and root's file's path is never
// reported as the library's.
int LoadedThroughATurnedLink(const std::string& home, const std::string& secret,
                             const std::string& copy) {
  using namespace zb::os;
  const std::string link = home + "/lib.so";
  void* library = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 100;
  void* module = ModuleOfAddress(dlsym(library, "zbfixture_answer"));
  if (module == nullptr) return 101;
  if (rename((home + "/to_secret").c_str(), link.c_str()) != 0) return 102;
  if (PinLoadedLibrary(link.c_str()) != nullptr) return 103;
  if (PinLoadedLibrary(secret.c_str()) != nullptr) return 104;
  std::string path;
  if (!GetModuleFilePath(module, &path) || path != fs::canonical(copy).string()) return 105;
  if (!GetLibraryFilePath(library, &path) || path != fs::canonical(copy).string()) return 106;
  return 0;
}

// A library loaded from root's folder, asked after by the other account's
// names: its own file is reported; his link to root's file, even to the
// library's own, or his FIFO finds nothing and holds nothing (a link of
// his leads root only to what is his).
int TrustedLibraryAgainstHisNames(const std::string& home, const std::string& copy) {
  using namespace zb::os;
  std::string why, path;
  void* library = LoadTrustedLibrary(copy.c_str(), &why);
  if (library == nullptr) return 90;
  if (!GetLibraryFilePath(library, &path) || path != fs::canonical(copy).string()) return 91;
  if (PinLoadedLibrary((home + "/to_root").c_str()) != nullptr) return 92;
  if (PinLoadedLibrary((home + "/fifo.so").c_str()) != nullptr) return 93;
  if (PinLoadedLibrary((home + "/to_copy").c_str()) != nullptr) return 94;
  if (PinLoadedLibrary(copy.c_str()) != library) return 95;
  return 0;
}

// PortableFile against links to a terminal, a device and a FIFO, in a
// session leader without a terminal (as a service is): each is refused and
// none is ever opened (an open alone may act on a device, and makes a
// terminal the session's own).
int NoDeviceOpened(const std::string& home, const std::vector<std::string>& targets) {
  if (setsid() < 0) return 14;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return 15;
  for (const std::string& target : targets) {
    if (inotify_add_watch(watch, target.c_str(), IN_OPEN) < 0) return 15;
  }
  for (const char* name : {"/tty", "/null", "/pipe"}) {
    PortableFile file;
    if (file.Initialize((home + name).c_str(), "r")) return 7;
    if (file.Initialize((home + name).c_str(), "rt")) return 8;
  }
  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) return 12;  // the stranger's terminal became ours
  char events[4096];
  if (read(watch, events, sizeof events) > 0) return 13;
  close(watch);
  return 0;
}

int Mapping(const std::string& file) {
  (void)wkf_paths::WriteMappingFile(file, {"|HQ\\u\\%Home%|/home/u|"});
  return 0;
}

// 0 when the other account's program is still his and without a set-id
// bit, and root's set-user-id program is as it was; else a code for what
// went wrong.
int ProgramStaysHis(const std::string& program, const std::string& suid) {
  struct stat st {};
  if (lstat(program.c_str(), &st) != 0) return 22;
  if (st.st_uid != kOtherUser) return 23;
  if ((st.st_mode & 06000) != 0) return 24;
  struct stat root_program {};
  if (stat(suid.c_str(), &root_program) != 0 || root_program.st_mode != (S_IFREG | 04755))
    return 25;
  return 0;
}

// One-file archives made again and again while the other account keeps
// renaming (a second name of) his program over the archive and exchanging
// the source's name with a link to root's set-user-id program: the program
// stays his, without a set-id bit.
int ArchiveAgainstExchange(const std::string& folder, const std::string& suid) {
  C7zip zip("", C7zip::kFormatZip);
  if (zip.Initialize().IsError()) return 20;
  const std::string archive = folder + "/a.zip", program = folder + "/prog";
  const std::string spare = folder + "/prog.new";
  std::atomic<bool> stop{false};
  std::thread programs([&] {
    while (!stop) {
      // A rename between two names of one file does nothing: the spare goes.
      if (link(program.c_str(), spare.c_str()) == 0) (void)rename(spare.c_str(), archive.c_str());
      (void)unlink(spare.c_str());
    }
  });
  std::thread sources([&] {
    const std::string src = folder + "/src", alt = folder + "/src_alt";
    while (!stop) renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int made = 0; made < 300 && std::chrono::steady_clock::now() < end;) {
    std::map<std::wstring, std::wstring> failures;
    if (!zip.AddFilesToArchive(archive, {folder + "/src"}, failures, true).IsError()) ++made;
  }
  stop = true;
  programs.join();
  sources.join();
  return ProgramStaysHis(program, suid);
}

// A folder of root's that the other account's group may write.
std::string GroupFolder(const std::string& home) {
  const std::string folder = home + "-group";
  zbtest::MakeFolders(folder);
  EXPECT_EQ(0, chown(folder.c_str(), 0, kOtherUser));
  EXPECT_EQ(0, chmod(folder.c_str(), 0775));
  return folder;
}

void PlantArchiveSwap(const std::string& folder, const std::string& sentinel) {
  zbtest::WriteTextFile(folder + "/src", "a log\n");
  zbtest::WriteTextFile(folder + "/prog", "#!/bin/sh\nid\n");
  ASSERT_EQ(0, chmod((folder + "/prog").c_str(), 0755));
  Link(sentinel + "/suid", folder + "/src_alt");
  for (const char* name : {"/src", "/prog", "/src_alt"}) {
    ASSERT_EQ(0, lchown((folder + name).c_str(), kOtherUser, kOtherUser));
  }
}

constexpr char kOldLog[] = "/app_20240101000000.log";

// A rotated log of `owner`'s, old enough to be compressed.
void WriteOldLog(const std::string& folder, uid_t owner = kOtherUser) {
  const std::string path = folder + kOldLog;
  zbtest::WriteTextFile(path, "an old log\n");
  const struct timespec two_days_ago[2] = {{time(nullptr) - 2 * 86400, 0},
                                           {time(nullptr) - 2 * 86400, 0}};
  EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), two_days_ago, AT_SYMLINK_NOFOLLOW));
  EXPECT_EQ(0, lchown(path.c_str(), owner, owner));
}

// A log folder with a current and an old rotated log, the other account's
// program, a FIFO where the old log's archive goes, and a link to root's
// set-user-id program and a FIFO to exchange the old log with.
void PlantLogFolder(const std::string& folder, const std::string& sentinel) {
  zbtest::WriteTextFile(folder + "/app.log", "the current log\n");
  WriteOldLog(folder);
  zbtest::WriteTextFile(folder + "/prog", "#!/bin/sh\nid\n");
  ASSERT_EQ(0, chmod((folder + "/prog").c_str(), 0755));
  Fifo(folder + kOldLog + ".zip");
  Fifo(folder + kOldLog + "_fifo");
  Link(sentinel + "/suid", folder + kOldLog + "_alt");
  for (const auto& e : fs::directory_iterator(folder)) {
    ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
  }
}

// Root's log maintenance of `folder` while the other account keeps renaming
// his program and a FIFO over the old log's archive name and exchanging the
// old log with a link to root's set-user-id program and with a FIFO: his
// program stays his without a set-id bit, and nothing holds a call.
int PruneAgainstExchange(const std::string& folder, const std::string& suid) {
  std::string walked = folder;
  // First with the FIFO standing at the archive name.
  (void)EvDebug::PruneLogFiles(walked);
  const std::string old_log = folder + kOldLog, archive = old_log + ".zip";
  const std::string program = folder + "/prog", spare = folder + "/prog.new";
  std::atomic<bool> stop{false};
  std::thread programs([&] {
    for (int n = 0; !stop; ++n) {
      if (n % 3 == 0) {
        (void)unlink(archive.c_str());  // room for root's archive
      } else if (n % 3 == 1 ? link(program.c_str(), spare.c_str()) == 0
                            : mkfifo(spare.c_str(), 0666) == 0) {
        (void)rename(spare.c_str(), archive.c_str());
      }
      (void)unlink(spare.c_str());
    }
  });
  std::thread sources([&] {
    const std::string alt = old_log + "_alt", fifo = old_log + "_fifo";
    for (int n = 0; !stop; ++n) {
      renameat2(AT_FDCWD, old_log.c_str(), AT_FDCWD, (n % 2 == 0 ? alt : fifo).c_str(),
                RENAME_EXCHANGE);
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < end; ++i) {
    struct stat st {};
    if (lstat(old_log.c_str(), &st) != 0) WriteOldLog(folder);  // compressed: again
    walked = folder;
    (void)EvDebug::PruneLogFiles(walked);
  }
  stop = true;
  programs.join();
  sources.join();
  return ProgramStaysHis(program, suid);
}

// Runs `fn` again and again for two seconds while the other account, in a
// child of his own, exchanges the names `a` and `b`. 0, or what `fn` or the
// child's start answered.
int WhileHeSwaps(const std::string& a, const std::string& b, const std::function<int()>& fn) {
  const pid_t swapper = fork();
  if (swapper < 0) return 40;  // 43, 44: he could not become himself, or swap
  if (swapper == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      _exit(3);
    }
    for (;;) {
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) _exit(4);
    }
  }
  int rc = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 400 && rc == 0 && std::chrono::steady_clock::now() < end; ++i) rc = fn();
  kill(swapper, SIGKILL);
  int status = 0;
  waitpid(swapper, &status, 0);
  if (!WIFSIGNALED(status)) return 40 + WEXITSTATUS(status);  // he could not swap
  return rc;
}

// A debug line of the file utilities with its folder at `folder`.
int DebugLine(const std::string& folder) {
  ZBTDebuggable::setDebugFolder(folder.c_str());
  ZBTDebuggable::debugMask = 1;
  ZBTDebuggable debuggable;
  debuggable.debug(1, "a line");
  return 0;
}

// Outside the home, which belongs to the other account: a folder of root's
// that anyone may write, as /tmp is.
std::string StickyFolder(const std::string& home) {
  const std::string folder = home + "-sticky";
  zbtest::MakeFolders(folder);
  EXPECT_EQ(0, chmod(folder.c_str(), 01777));
  return folder;
}

// A user's hive loaded while the machine hive's setting names a folder of
// the other account's, in which he keeps exchanging the hives folder (root's,
// as a load made it) with a link to the sentinel: the load is refused before
// anything is made, locked or given a mode there.
int LoadHiveAgainstExchange(const std::string& home) {
  zb::os::SetSettingForTesting(zb::os::Setting::kRegistry, home + "/registry.db");
  (void)mkdir((home + "/registry.db.hives").c_str(), 0700);
  return zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, "S-1-5-21-10-20-30-7001", home + "/NTUSER.DAT") ==
                 ERROR_SUCCESS
             ? 33
             : 0;
}

// 0 when the folder `victim` still holds only its own "list.txt", as it
// was; else a code for what changed.
int VictimIntact(const std::string& victim, uid_t owner) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(victim)) names.push_back(e.path().filename());
  if (names != std::vector<std::string>{"list.txt"}) return 60;  // a work folder left, say
  struct stat st {};
  if (lstat((victim + "/list.txt").c_str(), &st) != 0 || st.st_uid != owner) return 61;
  return zbtest::ReadFile(victim + "/list.txt") == "x\ny\nz\n" ? 0 : 62;
}

// A victim folder with its own sorted list, of `owner`'s.
std::string PlantVictim(const std::string& home, uid_t owner) {
  const std::string victim = home + "-victim";
  zbtest::WriteTextFile(victim + "/list.txt", "x\ny\nz\n");
  EXPECT_EQ(0, chown((victim + "/list.txt").c_str(), owner, owner));
  EXPECT_EQ(0, chown(victim.c_str(), owner, owner));
  EXPECT_EQ(0, chmod(victim.c_str(), 0755));
  return victim;
}

// Root sorts the other account's list again and again while he, in a child
// of his own, exchanges the list's folder with his link to the victim
// folder: the victim keeps its list and gets no work folder.
int SortAgainstExchange(const std::string& home, uid_t victim_owner) {
  const std::string victim = home + "-victim";
  const std::string list = home + "/d/list.txt";
  int intact = 0;
  const int rc = WhileHeSwaps(home + "/d", home + "/l", [&] {
    (void)zbSortAndReplace(list.c_str(), true, true, false);
    intact = VictimIntact(victim, victim_owner);
    return intact;
  });
  return rc != 0 ? rc : intact;
}

// Opens of the other account's link to a terminal multiplexer, in every
// access and disposition: none may reach the device, whose open alone makes
// a new terminal pair. The multiplexer is that of a terminal file system
// of this child's own (a private mount), so a new pair shows as a new name
// there and no terminal another program of the machine opens is counted.
int NoTerminalPairMade(const std::string& home) {
  const std::string pts = home + "/pts";
  if (zbtest::EnterPrivateMountNamespace() != 0 ||
      mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0600") != 0) {
    return 0;  // no right to mount here: nothing to watch
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, pts.c_str(), IN_CREATE) < 0) return 50;
  const std::string link = home + "/ptmx";
  for (const auto access :
       {zb::os::FileAccess::kRead, zb::os::FileAccess::kWrite, zb::os::FileAccess::kReadWrite}) {
    for (const auto disposition :
         {zb::os::FileDisposition::kOpenExisting, zb::os::FileDisposition::kOpenAlways}) {
      int fd = -1;
      if (zb::os::OpenFile(link.c_str(), access, disposition, false, 0644, &fd) == 0) return 51;
    }
    zb::os::OpenOptions options;
    options.access = access;
    options.files_and_folders_only = true;
    options.links = zb::os::LinkPolicy::kFollow;
    int fd = -1;
    if (zb::os::OpenDescriptor(link.c_str(), options, &fd) == 0) return 52;
  }
  char events[4096];
  const bool seen = read(watch, events, sizeof events) > 0;
  close(watch);
  return seen ? 53 : 0;
}

TEST_F(RootPathsTest, NothingOutsideIsTouchedAndNothingHangs) {
  // A terminal of the other account's, which root's process must not take.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  const std::string terminal = ptsname(master);
  ASSERT_EQ(0, chown(terminal.c_str(), kOtherUser, kOtherUser));
  const std::vector<Row> rows = {
      // Folder creation.
      {"PortableDirectory::create", Threat::kLink,
       [](const std::string& h, const std::string& s) { Link(s, h + "/evil"); },
       [](const std::string& h, int) { return Create(h + "/evil/made", false); }},
      {"PortableDirectory::create", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/fifo"); },
       [](const std::string& h, int) { return Create(h + "/fifo/made", false); }},
      {"PortableDirectory::create", Threat::kOtherOwner,
       [](const std::string& h, const std::string&) { zbtest::MakeFolders(h + "/own"); },
       [](const std::string& h, int) { return Create(h + "/own/made/deeper", true); }},
      {"MakeFolders with an exact mode", Threat::kSwap,
       [](const std::string&, const std::string&) {},
       [this](const std::string& h, int) {
         return ExactModeAgainstExchange(h, sentinel_ + "/secret");
       }},
      {"PortableDirectory::create", Threat::kSwap,
       [](const std::string& h, const std::string& s) { SwapPair(h, "d", s); },
       [](const std::string& h, int i) {
         (void)Create(h + "/d/made" + std::to_string(i), true);
         return 0;
       },
       "d", "d_alt"},
      // Browse.
      {"PortableDirectory listing", Threat::kLink,
       [](const std::string& h, const std::string& s) { Link(s, h + "/evil"); },
       [](const std::string& h, int) { return ListAll(h + "/evil"); }},
      {"PortableFile and listing", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/fifo"); },
       [](const std::string& h, int) {
         PortableFile file;
         if (file.Initialize((h + "/fifo").c_str(), "r")) return 7;
         if (file.Initialize((h + "/fifo").c_str(), "rt")) return 8;
         return ListAll(h);
       }},
      {"PortableFile", Threat::kDevice,
       [&terminal](const std::string& h, const std::string&) {
         Link(terminal, h + "/tty");
         ASSERT_EQ(0, mknod((h + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)));
         Link(h + "/dev", h + "/null");
         Fifo(h + "/fifo");
         Link(h + "/fifo", h + "/pipe");
       },
       [&terminal](const std::string& h, int) {
         return NoDeviceOpened(h, {terminal, h + "/dev", h + "/fifo"});
       }},
      {"PortableDirectory listing", Threat::kOtherOwner,
       [](const std::string& h, const std::string&) { zbtest::WriteTextFile(h + "/own/f", "x"); },
       [](const std::string& h, int) { return ListAll(h + "/own"); }},
      {"PortableDirectory listing", Threat::kSwap,
       [](const std::string& h, const std::string& s) { SwapPair(h, "d", s); },
       [](const std::string& h, int) { return ListAll(h + "/d"); }, "d", "d_alt"},
      // Shell libraries.
      {"EnumLibraryFolders", Threat::kLink,
       [](const std::string& h, const std::string& s) {
         Link(s, h + "/Libraries");
         Link(s + "/s.library-ms", h + "/Libs/x.library-ms");
       },
       [](const std::string& h, int) {
         return Libraries(h + "/Libraries") + Libraries(h + "/Libs");
       }},
      {"EnumLibraryFolders", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/Libs/f.library-ms"); },
       [](const std::string& h, int) { return Libraries(h + "/Libs"); }},
      {"EnumLibraryFolders", Threat::kOtherOwner,
       [](const std::string& h, const std::string&) {
         zbtest::WriteLibrary(h + "/Libs", "own", {"/home/own"});
       },
       [](const std::string& h, int) { return Libraries(h + "/Libs"); }},
      {"EnumLibraryFolders", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         zbtest::WriteLibrary(h + "/p/Libs", "own", {"/home/own"});
         Link(s, h + "/p_alt");
       },
       [](const std::string& h, int) { return Libraries(h + "/p/Libs"); }, "p", "p_alt"},
      {"EnumLibraryFolders", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         SwapPair(h, "d", s);
         zbtest::WriteLibrary(h + "/d", "own", {"/home/own"});
       },
       [](const std::string& h, int) { return Libraries(h + "/d"); }, "d", "d_alt"},
      // Google Drive and iCloud Drive.
      {"GetGoogleDrivePath", Threat::kLink,
       [](const std::string& h, const std::string& s) {
         Link(s + "/Google", h + "/.local/share/Google");
       },
       [](const std::string& h, int) { return GoogleDrive(h); }},
      {"GetGoogleDrivePath", Threat::kLink,
       [](const std::string& h, const std::string& s) { Link(s + "/local", h + "/.local"); },
       [](const std::string& h, int) { return GoogleDrive(h); }},
      {"GetGoogleDrivePath", Threat::kFifo,
       [](const std::string& h, const std::string&) {
         Fifo(zbtest::GoogleDriveDbPath(h + "/.local/share", zbtest::GoogleDriveDb::kDriveFs));
       },
       [](const std::string& h, int) { return GoogleDrive(h); }},
      {"GetGoogleDrivePath", Threat::kOtherOwner,
       [](const std::string& h, const std::string&) {
         zbtest::MakeGoogleDriveDb(h + "/.local/share", zbtest::GoogleDriveDb::kDriveFs, "/mine");
       },
       [](const std::string& h, int) { return GoogleDrive(h); }},
      {"GetGoogleDrivePath", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         zbtest::MakeGoogleDriveDb(h + "/.local/share", zbtest::GoogleDriveDb::kDriveFs, "/mine");
         Link(s + "/Google", h + "/.local/share/Google_alt");
       },
       [](const std::string& h, int) { return GoogleDrive(h); }, ".local/share/Google",
       ".local/share/Google_alt"},
      {"GetICloudDrivePath", Threat::kLink,
       [](const std::string& h, const std::string& s) {
         Link(s + "/iCloudDrive", h + "/iCloudDrive");
       },
       [](const std::string& h, int) { return ICloud(h, false); }},
      {"GetICloudDrivePath", Threat::kFifo,
       [](const std::string& h, const std::string&) {
         Fifo(h + "/a/iCloudDrive");
         zbtest::WriteTextFile(h + "/b/iCloudDrive", "a file");
       },
       [](const std::string& h, int) { return ICloud(h + "/a", false) + ICloud(h + "/b", false); }},
      {"GetICloudDrivePath", Threat::kOtherOwner,
       [](const std::string& h, const std::string&) { zbtest::MakeFolders(h + "/iCloudDrive"); },
       [](const std::string& h, int) { return ICloud(h, true); }},
      {"GetICloudDrivePath", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         zbtest::MakeFolders(h + "/u/iCloudDrive");
         Link(s, h + "/u_alt");
       },
       [](const std::string& h, int) {
         (void)ICloud(h + "/u", true);
         return 0;
       },
       "u", "u_alt"},
      // XDG folders.
      {"XdgShellFolders", Threat::kLink,
       [](const std::string& h, const std::string& s) { Link(s + "/.config", h + "/.config"); },
       [](const std::string& h, int) { return Xdg(h); }},
      {"XdgShellFolders", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/.config/user-dirs.dirs"); },
       [](const std::string& h, int) { return Xdg(h); }},
      {"XdgShellFolders", Threat::kOtherOwner,
       [](const std::string& h, const std::string&) {
         zbtest::WriteUserDirs(h, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
       },
       [](const std::string& h, int) { return Xdg(h); }},
      {"XdgShellFolders", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         zbtest::WriteUserDirs(h, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
         Link(s + "/.config", h + "/.config_alt");
       },
       [](const std::string& h, int) { return Xdg(h); }, ".config", ".config_alt"},
      // The moniker mapping file and its clean-up.
      {"moniker mapping file", Threat::kLink,
       [](const std::string& h, const std::string& s) {
         Link(s, h + "/evil");
         Link(s + "/secret", h + "/m/USER_MONIKER_ABSMAP.zbf");
       },
       [](const std::string& h, int) {
         WellKnownFolderImpl().CleanupMappingFile(h + "/evil", 5);
         WellKnownFolderImpl().CleanupMappingFile(h + "/evil", 3);
         return Mapping(h + "/evil/USER_MONIKER_ABSMAP.zbf") +
                Mapping(h + "/m/USER_MONIKER_ABSMAP.zbf");
       }},
      {"moniker mapping file", Threat::kLink,
       [](const std::string& h, const std::string& s) {
         Link(s, h + "/evil");
         Link(s + "/drives", h + "/x");
       },
       [](const std::string& h, int) {
         // "." and ".." as the last name do not lead through the link.
         WellKnownFolderImpl().CleanupMappingFile(h + "/evil/.", 3);
         WellKnownFolderImpl().CleanupMappingFile(h + "/x/..", 3);
         return Mapping(h + "/evil/./USER_MONIKER_ABSMAP.zbf") +
                Mapping(h + "/x/../USER_MONIKER_ABSMAP.zbf");
       }},
      {"moniker mapping file", Threat::kFifo,
       [](const std::string& h, const std::string&) {
         Fifo(h + "/m/USER_MONIKER_ABSMAP.zbf");
         Fifo(h + "/m/USER_MONIKER_ABSMAP_4.zbf");
       },
       [](const std::string& h, int) {
         WellKnownFolderImpl().CleanupMappingFile(h + "/m", 5);
         return Mapping(h + "/m/USER_MONIKER_ABSMAP.zbf");
       }},
      {"moniker mapping file", Threat::kOtherOwner,
       [](const std::string& h, const std::string&) {
         zbtest::WriteTextFile(h + "/m/USER_MONIKER_ABSMAP_4.zbf", "|x|y|\n");
       },
       [](const std::string& h, int) {
         WellKnownFolderImpl().CleanupMappingFile(h + "/m", 4);
         return Mapping(h + "/m/USER_MONIKER_ABSMAP.zbf");
       }},
      {"moniker mapping file", Threat::kSwap,
       [](const std::string& h, const std::string& s) { SwapPair(h, "d", s); },
       [](const std::string& h, int i) {
         WellKnownFolderImpl().CleanupMappingFile(h + "/d", 3);
         return Mapping(h + "/d/USER_MONIKER_ABSMAP_" + std::to_string(i) + ".zbf");
       },
       "d", "d_alt"},
  };
  RunRows(rows);
  close(master);
}

// The drives folder a memory drive is mounted in: it must pass the trust
// rule before anything is made in it or mounted on it.
TEST_F(RootPathsTest, DrivesFolderIsTrustedBeforeAnythingIsMadeOrMounted) {
  ZBTEST_RUN_WITH_MOUNTS("");
  auto mounted_in_sentinel = [this] {
    std::vector<zb::os::MountInfoRow> mounts;
    if (!zb::os::ReadMountInfo("/proc/self/mountinfo", &mounts)) return true;
    return std::any_of(mounts.begin(), mounts.end(), [this](const zb::os::MountInfoRow& m) {
      return m.point.rfind(sentinel_, 0) == 0;
    });
  };
  auto mount_in = [](const std::string& drives) {
    setenv("SOLMIRA_DRIVES", drives.c_str(), 1);
    const uint32_t rc = zb::os::MountMemoryDrive('D', 1);
    if (rc == 0) (void)zb::os::UnmountMemoryDrive('D', true);
    return rc;
  };
  const std::vector<Row> rows = {
      {"MountMemoryDrive", Threat::kLink,
       [](const std::string& h, const std::string& s) { Link(s + "/drives", h + "/drives"); },
       [&](const std::string& h, int) { return mount_in(h + "/drives") == 0 ? 9 : 0; }},
      {"MountMemoryDrive", Threat::kSticky,
       [](const std::string& h, const std::string& s) {
         // Outside the home, which belongs to the other account: a folder
         // of root's that anyone may write, as /tmp is.
         zbtest::MakeFolders(h + "-sticky");
         ASSERT_EQ(0, chmod((h + "-sticky").c_str(), 01777));
         Link(s + "/drives", h + "-sticky/drives");
         ASSERT_EQ(0, lchown((h + "-sticky/drives").c_str(), kOtherUser, kOtherUser));
       },
       [&](const std::string& h, int) { return mount_in(h + "-sticky/drives") == 0 ? 9 : 0; }},
      {"MountMemoryDrive", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/drives"); },
       [&](const std::string& h, int) { return mount_in(h + "/drives") == 0 ? 9 : 0; }},
      {"MountMemoryDrive", Threat::kOtherOwner, [](const std::string&, const std::string&) {},
       [&](const std::string& h, int) {
         if (mount_in(h + "/drives") == 0) return 9;
         return fs::exists(h + "/drives") ? 10 : 0;  // nothing made in the user's folder
       }},
      {"MountMemoryDrive", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         zbtest::MakeFolders(h + "/t/drives");
         ASSERT_EQ(0, chown((h + "/t").c_str(), 0, 0));
         Link(s, h + "/t_alt");
       },
       [&](const std::string& h, int) {
         (void)mount_in(h + "/t/drives");
         return mounted_in_sentinel() ? 11 : 0;
       },
       "t", "t_alt"},
  };
  RunRows(rows);
  EXPECT_FALSE(mounted_in_sentinel());
}

// Files root writes, copies, archives and gives an owner in folders another
// account may change: the archive takes its owner and mode only through
// descriptors, and no FIFO holds a call.
TEST_F(RootPathsTest, OwnersModesAndOpensGoThroughDescriptors) {
  const std::vector<Row> rows = {
      {"C7zip::AddFilesToArchive", Threat::kSwap,
       [](const std::string& h, const std::string& s) { PlantArchiveSwap(h, s); },
       [this](const std::string& h, int) {
         return ArchiveAgainstExchange(h, sentinel_ + "/suid");
       }},
      {"C7zip::AddFilesToArchive in a folder of root's the group writes", Threat::kSwap,
       [](const std::string& h, const std::string& s) { PlantArchiveSwap(GroupFolder(h), s); },
       [this](const std::string& h, int) {
         return ArchiveAgainstExchange(h + "-group", sentinel_ + "/suid");
       }},
      {"EvDebug::PruneLogFiles in a log root of the other account's", Threat::kSwap,
       [](const std::string& h, const std::string& s) { PlantLogFolder(h, s); },
       [this](const std::string& h, int) { return PruneAgainstExchange(h, sentinel_ + "/suid"); }},
      {"EvDebug::PruneLogFiles in a log folder of root's the group writes", Threat::kSwap,
       [](const std::string& h, const std::string& s) { PlantLogFolder(GroupFolder(h), s); },
       [this](const std::string& h, int) {
         return PruneAgainstExchange(h + "-group", sentinel_ + "/suid");
       }},
      {"EvDebug::PruneLogFiles below a folder of the other account's", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         zbtest::WriteTextFile(h + "/d/logs/app.log", "his log\n");
         WriteOldLog(h + "/d/logs");
         zbtest::WriteTextFile(s + "/logs/app.log", "root's log\n");
         WriteOldLog(s + "/logs", 0);
         Link(s, h + "/d_alt");
       },
       [](const std::string& h, int) {
         std::string folder = h + "/d/logs";
         (void)EvDebug::PruneLogFiles(folder);
         return 0;
       },
       "d", "d_alt"},
      {"EvDebugLogFolderCleaner in a log folder of root's the group writes", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         // He reaches his group's folder through the test's own folder.
         ASSERT_EQ(0, chmod(fs::path(h).parent_path().c_str(), 0711));
         const std::string root = GroupFolder(h);
         SetText("EventManager", "dEVLOGDIR", root);
         SetNumber("EventManager", "nDelete_NonLogFiles_OlderThan", 0);  // every file is old
         zbtest::WriteTextFile(root + "/old/his.txt", "his\n");
         Link(s, root + "/old_alt");
         ASSERT_EQ(0, lchown((root + "/old_alt").c_str(), kOtherUser, kOtherUser));
       },
       [](const std::string& h, int) {
         const std::string root = h + "-group";
         return WhileHeSwaps(root + "/old", root + "/old_alt", CleanDebugLogSubFolder_OnTimer);
       }},
      {"EvDebugLogFolderCleaner below a folder of the other account's", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         zbtest::WriteTextFile(h + "/d/logs/his.txt", "his\n");
         zbtest::WriteTextFile(s + "/logs/notes.txt", "root's\n");
         Link(s, h + "/d_alt");
         SetText("EventManager", "dEVLOGDIR", h + "/d/logs");
         SetNumber("EventManager", "nDelete_NonLogFiles_OlderThan", 0);
       },
       [](const std::string&, int) { return CleanDebugLogSubFolder_OnTimer(); }, "d", "d_alt"},
      {"EvDebugLogFolderCleaner::CheckAndPruneDb2AuditErrorPath", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         zbtest::WriteTextFile(h + "/audit/M_1_2", "his\n");
         zbtest::WriteTextFile(s + "/M_12_34", "root's\n");
         Link(s, h + "/audit_alt");
         SetText("Db2Agent", "sDB2_AUDIT_ERROR_PATH", h + "/audit");
         SetNumber("Db2Agent", "nDB2PruneMediaOffsetFileAfterDays", 0);
       },
       [](const std::string&, int) {
         // Pruned once a second old: the run's two seconds pass that.
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         (void)EvDebugLogFolderCleaner().CheckAndPruneDb2AuditErrorPath();
         return 0;
       },
       "audit", "audit_alt"},
      {"C7zip::AddFilesToArchive, ListArchive and ExtractFilesFromArchive", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/fifo.log"); },
       [](const std::string& h, int) {
         C7zip zip("", C7zip::kFormatZip);
         if (zip.Initialize().IsError()) return 20;
         std::map<std::wstring, std::wstring> failures;
         if (!zip.AddFilesToArchive(h + "/fifo.log.zip", {h + "/fifo.log"}, failures).IsError()) {
           return 26;
         }
         // A FIFO where an archive is read is refused, never waited on.
         std::list<std::string> members;
         if (!zip.ListArchive(h + "/fifo.log", members).IsError()) return 29;
         return zip.ExtractFilesFromArchive(h + "/fifo.log", h + "/out").IsError() ? 0 : 30;
       }},
      {"CopyFileOver and ZBCopyFile", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/fifo"); },
       [](const std::string& h, int) {
         zb::os::CopyOptions options;
         options.regular_only = true;
         if (zb::os::CopyFileOver((h + "/fifo").c_str(), (h + "/copy").c_str(), options) == 0) {
           return 27;
         }
         int error = 0;
         return ZBCopyFile((h + "/fifo").c_str(), (h + "/copy2").c_str(), &error) == 0 ? 28 : 0;
       }},
      {"ZBFile::open and ZBPI_DataBase::setLogFile", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/db.log"); },
       [](const std::string& h, int) {
         const std::string fifo = h + "/db.log";
         for (const auto mode : {ZBFile::OPEN_READ, ZBFile::OPEN_WRITE, ZBFile::OPEN_CREATE}) {
           ZBFile file;
           if (file.open(fifo.c_str(), mode) == 0) return 29;
         }
         ZBPI_DataBase db;
         return db.setLogFile(fifo.c_str()) == 0 ? 0 : 30;
       }},
      {"CHxFile::Open and FXFile::ZBCreateFile", Threat::kFifo,
       [](const std::string& h, const std::string&) { Fifo(h + "/report.tmp"); },
       [](const std::string& h, int) {
         const std::string fifo = h + "/report.tmp";
         for (const int32_t flags : {CHxFile::kReadOnly, CHxFile::kWriteOnly | CHxFile::kCreate}) {
           CHxFile file;
           if (!file.Open(fifo, flags).IsError()) return 31;
         }
         for (const uint32_t access : {GENERIC_READ, GENERIC_WRITE}) {
           auto_handle handle;
           if (!FXFile::ZBCreateFile(handle, fifo, access, 0, nullptr, OPEN_ALWAYS, 0).IsError())
             return 32;
         }
         return 0;
       }},
      {"ZBTDebuggable::debug", Threat::kFifo,
       [](const std::string& h, const std::string&) {
         Fifo(h + "/log.out");
         zbtest::WriteTextFile(h + "/KXIndexLogging", "");  // turns the file on
       },
       [](const std::string& h, int) { return DebugLine(h); }},
      {"ZBTDebuggable::debug", Threat::kSticky,
       [](const std::string& h, const std::string&) {
         const std::string sticky = StickyFolder(h);
         Fifo(sticky + "/log.out");
         zbtest::WriteTextFile(sticky + "/KXIndexLogging", "");
         for (const char* name : {"/log.out", "/KXIndexLogging"}) {
           ASSERT_EQ(0, lchown((sticky + name).c_str(), kOtherUser, kOtherUser));
         }
       },
       [](const std::string& h, int) { return DebugLine(h + "-sticky"); }},
      {"RegLoadKey's hives folder", Threat::kSwap,
       [](const std::string& h, const std::string& s) { Link(s, h + "/hives_alt"); },
       [](const std::string& h, int) { return LoadHiveAgainstExchange(h); }, "registry.db.hives",
       "hives_alt"},
  };
  RunRows(rows);
}

// Root's log writer with its folder below a folder of the other account's:
// refused at Initialize, and whatever he puts at the folder's name later (a
// link to a third account's log folder), root's writes, rotations and
// pruning never touch what is there.
TEST_F(RootPathsTest, LogWriterWorksOnlyInTheFolderItChecked) {
  constexpr uid_t kThirdUser = 65533;
  struct Case {
    const char* what;
    const char* folder;  // below the other account's home
    bool swap;           // the folder is then swapped for a link to the third account's
  };
  const Case cases[] = {
      {"a folder of root's swapped for a link after Initialize", "/logs", true},
      {"a level above the last existing folder is the other account's", "/x/logs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = env_.Path(std::string("writer-home") + (c.swap ? "1" : "2"));
    const std::string third = env_.Path(std::string("third") + (c.swap ? "1" : "2"));
    zbtest::MakeFolders(home);
    ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
    if (c.swap) zbtest::MakeFolders(home + c.folder);  // root's
    zbtest::MakeFolders(third);
    const std::vector<std::string> theirs = {"app.log", "app_20200101000000.log",
                                             "app_20200102000000.log"};
    for (const std::string& name : theirs) {
      zbtest::WriteTextFile(third + "/" + name, "the third account's\n");
      ASSERT_EQ(0, chown((third + "/" + name).c_str(), kThirdUser, kThirdUser));
    }
    ASSERT_EQ(0, chown(third.c_str(), kThirdUser, kThirdUser));

    CHxLogger logger;
    const CHxError init = logger.Initialize("app", home + c.folder, 1, false, false);
    EXPECT_TRUE(init.Is(ERROR_ACCESS_DENIED)) << init.AsString();
    logger.SetLogFileSizeBytes(512);
    logger.SetMaxVersions(0);
    if (c.swap) {
      // The other account moves root's folder away and links the name to
      // the third account's folder.
      ASSERT_EQ(0, rename((home + c.folder).c_str(), (home + "/old").c_str()));
      Link(third, home + c.folder);
      ASSERT_EQ(0, lchown((home + c.folder).c_str(), kOtherUser, kOtherUser));
    }
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 20; ++i) logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%0100d", i);
      usleep(1100 * 1000);  // past the writer's pause after a failed open
    }
    logger.CloseLogFile(true);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(third)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(theirs, names);
    for (const std::string& name : theirs) {
      EXPECT_EQ("the third account's\n", zbtest::ReadFile(third + "/" + name)) << name;
    }
    if (!c.swap) {
      EXPECT_FALSE(fs::exists(home + "/x")) << "nothing made in his folder";
    }
  }
}

// The file layer's own doors against what the other account plants: the
// line sort and the copy work in the folder they found, through its
// descriptor, whatever its name leads to later; no device behind a link is
// opened; a copy never becomes his because he put a file at its name.
TEST_F(RootPathsTest, FileLayerDoorsWorkThroughTheFolderTheyFound) {
  constexpr uid_t kThirdUser = 65533;
  // He reaches his folders through the test's own folder.
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0711));
  auto plant_sort = [](const std::string& h, uid_t victim_owner) {
    zbtest::WriteTextFile(h + "/d/list.txt", "c\nb\na\n");
    Link(PlantVictim(h, victim_owner), h + "/l");
  };
  const std::vector<Row> rows = {
      {"zbSortAndReplace, a victim folder of another account's", Threat::kSwap,
       [&](const std::string& h, const std::string&) { plant_sort(h, kThirdUser); },
       [&](const std::string& h, int) { return SortAgainstExchange(h, kThirdUser); }},
      {"zbSortAndReplace, a victim folder of root's", Threat::kSwap,
       [&](const std::string& h, const std::string&) { plant_sort(h, 0); },
       [&](const std::string& h, int) { return SortAgainstExchange(h, 0); }},
      {"OpenFile and the typed open", Threat::kDevice,
       [](const std::string& h, const std::string&) {
         zbtest::MakeFolders(h + "/pts");
         Link(h + "/pts/ptmx", h + "/ptmx");
       },
       [](const std::string& h, int) { return NoTerminalPairMade(h); }},
      {"ReadFileSecurity", Threat::kFifo,
       [](const std::string& h, const std::string& s) {
         Fifo(h + "/fifo");
         Link(s + "/secret", h + "/link");
       },
       [](const std::string& h, int) {
         // A report of what the names lead to: nothing waits or changes.
         zb::os::FileSecurity security;
         (void)zb::os::ReadFileSecurity((h + "/fifo").c_str(), &security);
         (void)zb::os::ReadFileSecurity((h + "/link").c_str(), &security);
         return 0;
       }},
      {"CopyFileOver onto his planted file", Threat::kOtherOwner,
       [](const std::string& h, const std::string&) {
         zbtest::WriteTextFile(h + "/out", "his\n");
         ASSERT_EQ(0, chmod((h + "/out").c_str(), 0644));
       },
       [this](const std::string& h, int) {
         if (zb::os::CopyFileOver((sentinel_ + "/secret").c_str(), (h + "/out").c_str()) != 0) {
           return 0;  // refused: nothing handed over
         }
         struct stat st {};
         if (lstat((h + "/out").c_str(), &st) != 0) return 70;
         return st.st_uid == 0 && (st.st_mode & 077) == 0 ? 0 : 71;
       }},
      // Every caller above the file layer of a door that takes a path: the
      // door opens the folder holding the name once, never through a link
      // another account placed, and acts on the entry there.
      {"the by-name doors and their callers", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         SwapPair(h, "d", s);
         for (const char* name : {"/secret", "/USER_MONIKER_ABSMAP_3.zbf", "/x"}) {
           zbtest::WriteTextFile(h + "/d" + name, "his\n");
         }
         zbtest::MakeFolders(h + "/d/drives");
         zbtest::MakeFolders(h + "/d/iCloudDrive");
       },
       [](const std::string& h, int) {
         const std::string d = h + "/d";
         (void)FXFile::RemoveFile(d + "/secret");
         (void)FXFile::ZBMoveFileEx(d + "/USER_MONIKER_ABSMAP_3.zbf", d + "/moved",
                                    MOVEFILE_REPLACE_EXISTING);
         (void)zbSafeRename((d + "/x").c_str(), (d + "/y").c_str());
         (void)zbSafeRmdir((d + "/drives").c_str());
         (void)zbRecursiveMkdir((d + "/made").c_str());
         myMkDir((d + "/made2/file").c_str());
         (void)FXFile::CreateFoldersIteratively(d + "/made3", nullptr);
         (void)FXFile::RemoveFolder(d + "/iCloudDrive", 0);
         ZBDirectory listing;
         if (listing.open(d.c_str()) == 0) (void)listing.removeFiles("none");
         try {
           std::string pass, path;
           Zbc::importPassPhrase((d + "/keys").c_str(), 1, &pass, &path);
         } catch (...) {
         }
         return 0;
       },
       "d", "d_alt"},
      {"C7zip::ExtractFilesFromArchive", Threat::kSwap,
       [](const std::string& h, const std::string& s) {
         SwapPair(h, "d", s);
         zbtest::MakeFolders(s + "/dest");  // where a second look-up by name would land
         zbtest::WriteTextFile(h + "-src/m.txt", "from the archive\n");
         C7zip zip("", C7zip::kFormatZip);
         ASSERT_FALSE(zip.Initialize().IsError());
         std::map<std::wstring, std::wstring> failures;
         ASSERT_FALSE(
             zip.AddFilesToArchive(h + "-src/m.zip", {h + "-src/m.txt"}, failures).IsError());
       },
       [](const std::string& h, int) {
         C7zip zip("", C7zip::kFormatZip);
         if (zip.Initialize().IsError()) return 92;
         (void)zip.ExtractFilesFromArchive(h + "-src/m.zip", h + "/d/dest");
         return 0;
       },
       "d", "d_alt"},
      {"CopyFileOver", Threat::kSwap,
       [](const std::string& h, const std::string& s) { SwapPair(h, "d", s); },
       [this](const std::string& h, int) {
         (void)zb::os::CopyFileOver((sentinel_ + "/secret").c_str(), (h + "/d/copy").c_str());
         return 0;
       },
       "d", "d_alt"},
  };
  RunRows(rows);
}

// What every door finds below a level it reaches: a file to remove,
// rename or replace, an empty folder, a list to sort.
void PlantDoorFolder(const std::string& b) {
  for (const char* name : {"/unlink", "/replace", "/rename"})
    zbtest::WriteTextFile(b + name, "kept\n");
  zbtest::WriteTextFile(b + "/list", "c\nb\na\n");
  zbtest::MakeFolders(b + "/empty");
}

// A door's answer as an errno value: 0 done, EACCES refused as access
// denied (ERROR_ACCESS_DENIED for the Windows forms), else what it gave.
int AsErrno(uint32_t win32) { return win32 == ERROR_ACCESS_DENIED ? EACCES : int(win32); }
int AsErrno(const CHxError& e) {
  return e.IsError() ? (e.Is(ERROR_ACCESS_DENIED) ? EACCES : int(e.GetErrorCode())) : 0;
}

// Each door of the file layer, acting on names below `p` (a path that
// passes a link above the last folder); `src` is a folder of root's with a
// file "src.txt" and an archive "src.zip" of it. The C run-time forms that
// answer -1 only give -1 for a refusal.
struct Door {
  const char* name;
  std::function<int(const std::string& p, const std::string& src)> run;
};
std::vector<Door> Doors() {
  return {
      {"RtUnlink", [](const std::string& p,
                      const std::string&) { return zb::os::RtUnlink((p + "/unlink").c_str()); }},
      {"RtReplace",
       [](const std::string& p, const std::string&) {
         return zb::os::RtReplace((p + "/replace").c_str(), (p + "/replaced").c_str());
       }},
      {"RtRename",
       [](const std::string& p, const std::string&) {
         return zb::os::RtRename((p + "/rename").c_str(), (p + "/renamed").c_str());
       }},
      {"RtRemoveDirectory",
       [](const std::string& p, const std::string&) {
         return zb::os::RtRemoveDirectory((p + "/empty").c_str());
       }},
      {"RtMakeDirectory",
       [](const std::string& p, const std::string&) {
         return zb::os::RtMakeDirectory((p + "/made").c_str());
       }},
      {"zbRecursiveMkdir",
       [](const std::string& p, const std::string&) {
         return zbRecursiveMkdir((p + "/made2/deeper").c_str()) == 0 ? 0 : -1;
       }},
      {"CopyFileOver",
       [](const std::string& p, const std::string& src) {
         return AsErrno(zb::os::CopyFileOver((src + "/src.txt").c_str(), (p + "/copy").c_str()));
       }},
      {"zbSortAndReplace",
       [](const std::string& p, const std::string&) {
         return zbSortAndReplace((p + "/list").c_str(), true, true, false) == 0 ? 0 : -1;
       }},
      {"C7zip::AddFilesToArchive",
       [](const std::string& p, const std::string& src) {
         C7zip zip("", C7zip::kFormatZip);
         if (zip.Initialize().IsError()) return 90;
         std::map<std::wstring, std::wstring> failures;
         return AsErrno(zip.AddFilesToArchive(p + "/src.zip", {src + "/src.txt"}, failures));
       }},
      {"C7zip::ExtractFilesFromArchive",
       [](const std::string& p, const std::string& src) {
         C7zip zip("", C7zip::kFormatZip);
         if (zip.Initialize().IsError()) return 91;
         return AsErrno(zip.ExtractFilesFromArchive(src + "/src.zip", p + "/out"));
       }},
      {"OpenFile for writing",
       [](const std::string& p, const std::string&) {
         int fd = -1;
         const uint32_t rc =
             zb::os::OpenFile((p + "/opened").c_str(), zb::os::FileAccess::kWrite,
                              zb::os::FileDisposition::kOpenAlways, false, 0644, &fd);
         if (fd >= 0) close(fd);
         return AsErrno(rc);
       }},
      {"C7zip::AddFilesToArchive of files there",
       [](const std::string& p, const std::string& src) {
         // Into root's own folder: what it reads there must be what he could read.
         C7zip zip("", C7zip::kFormatZip);
         if (zip.Initialize().IsError()) return 93;
         std::map<std::wstring, std::wstring> failures;
         const std::string archive = src + "/" + std::to_string(std::hash<std::string>{}(p));
         return zip.AddFilesToArchive(archive, {p + "/list"}, failures).IsError() ? -1 : 0;
       }},
  };
}

// Every door, as root, on a path with a link above its last folder: a link
// another account could have placed leads root only into a folder of that
// account's, whoever owns the link; root's own link in root's folder and
// his link to his own folder keep working. Whatever is refused, root's
// folder behind the link stays as it was.
TEST_F(RootPathsTest, EveryLevelOfRootsPathIsWalkedFromADescriptor) {
  const std::string src = env_.Path("src");
  ASSERT_NO_FATAL_FAILURE(MakeRootsSources(src));
  enum class To { kRootOnly, kHis, kRoots };
  struct Case {
    const char* what;
    const char* holder;  // "home": his folder (0755); "sticky": root's, sticky, open to all;
                         // "root": root's own (0755)
    uid_t link_owner;
    To to;  // root's folder in the sentinel, a folder of his, root's folder outside the sentinel
  };
  const Case cases[] = {
      {"another account's link in a root-owned sticky folder", "sticky", kOtherUser, To::kRootOnly},
      {"root's link in his folder", "home", 0, To::kRootOnly},
      {"his link in his folder, which only he writes", "home", kOtherUser, To::kRootOnly},
      {"his link in his folder to a folder of his", "home", kOtherUser, To::kHis},
      {"another account's link in a root-owned sticky folder to a folder of his", "sticky",
       kOtherUser, To::kHis},
      {"root's link in root's folder", "root", 0, To::kRoots},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = env_.Path("walk" + std::to_string(n++));
    const std::string holder = base + "/" + c.holder;
    zbtest::MakeFolders(holder);
    const std::string target = c.to == To::kRootOnly
                                   ? sentinel_ + "/" + c.holder + std::to_string(n)
                               : c.to == To::kHis ? base + "/his"
                                                  : base + "/roots";
    PlantDoorFolder(target + "/b");
    if (c.to == To::kHis) {
      for (const auto& e : fs::recursive_directory_iterator(target))
        ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
      ASSERT_EQ(0, chown(target.c_str(), kOtherUser, kOtherUser));
    }
    Link(target, holder + "/a");
    ASSERT_EQ(0, lchown((holder + "/a").c_str(), c.link_owner, c.link_owner));
    if (std::string(c.holder) == "home") {
      ASSERT_EQ(0, chown(holder.c_str(), kOtherUser, kOtherUser));
    } else if (std::string(c.holder) == "sticky") {
      ASSERT_EQ(0, chmod(holder.c_str(), 01777));
    }
    const auto before = Sentinel();
    for (const Door& door : Doors()) {
      const int got = door.run(holder + "/a/b", src);
      if (c.to != To::kRootOnly) {
        EXPECT_EQ(0, got) << door.name;
      } else if (got != -1) {
        EXPECT_EQ(EACCES, got) << door.name << " is refused as access denied";
      }
    }
    EXPECT_EQ("", Changes(before, Sentinel())) << "the sentinel changed";
    if (c.to != To::kRootOnly) {
      const std::string b = target + "/b";
      for (const char* gone : {"/unlink", "/replace", "/rename", "/empty"})
        EXPECT_FALSE(fs::exists(b + gone)) << gone;
      for (const char* made : {"/replaced", "/renamed", "/made", "/made2/deeper", "/copy",
                               "/src.zip", "/out/src.txt", "/opened"})
        EXPECT_TRUE(fs::exists(b + made)) << made;
      EXPECT_EQ("a\nb\nc\n", zbtest::ReadFile(b + "/list"));
    }
  }
}

// Every door, as root, on a folder of his that he swaps again and again
// with his link to a folder of root's: a name that stops being a link
// between two looks at it is looked at again, never handed to a call that
// resolves the path by name. Each run calls the door several times, so the
// window between the looks is met often.
TEST_F(RootPathsTest, EveryDoorActsOnlyWhereItsWalkLedAgainstASwap) {
  const std::string src = env_.Path("src");
  ASSERT_NO_FATAL_FAILURE(MakeRootsSources(src));
  constexpr int kCallsPerRun = 10;
  std::vector<Row> rows;
  for (const Door& door : Doors()) {
    rows.push_back({door.name, Threat::kSwap,
                    [](const std::string& h, const std::string& s) {
                      const std::string roots = s + "/" + fs::path(h).filename().string();
                      PlantDoorFolder(roots);
                      PlantDoorFolder(h + "/d");
                      Link(roots, h + "/d_alt");
                    },
                    [door, src](const std::string& h, int) {
                      for (int n = 0; n < kCallsPerRun; ++n) (void)door.run(h + "/d", src);
                      return 0;
                    },
                    "d", "d_alt"});
  }
  RunRows(rows);
}

// The shared objects' folder is /dev/shm, which anyone may write (sticky):
// the other account's link, FIFO or file at an object's leaf, and his link
// coming and going while root creates and closes.
TEST_F(RootPathsTest, NamedObjectsActOnlyOnTheirOwnLeaf) {
  const auto his = [](const std::string& leaf) {
    ASSERT_EQ(0, lchown(leaf.c_str(), kOtherUser, kOtherUser)) << leaf;
  };
  const std::vector<Row> rows = {
      {"a named object's /dev/shm leaf", Threat::kLink,
       [&](const std::string&, const std::string& s) {
         ASSERT_EQ(0, symlink((s + "/secret").c_str(), ObjectLeaf("rp_link").c_str()));
         his(ObjectLeaf("rp_link"));
       },
       [](const std::string&, int) { return ObjectsRefused("rp_link", S_IFLNK); }},
      {"a named object's /dev/shm leaf", Threat::kFifo,
       [&](const std::string&, const std::string&) {
         ASSERT_EQ(0, mkfifo(ObjectLeaf("rp_fifo").c_str(), 0666));
         his(ObjectLeaf("rp_fifo"));
       },
       [](const std::string&, int) { return ObjectsRefused("rp_fifo", S_IFIFO); }},
      {"closing a named object whose leaf changed", Threat::kLink,
       [](const std::string&, const std::string&) {},
       [this](const std::string&, int) {
         return CloseSparesWhatNowStandsThere("rp_close_link", sentinel_ + "/secret", true);
       }},
      {"closing a named object whose leaf changed", Threat::kOtherOwner,
       [](const std::string&, const std::string&) {},
       [this](const std::string&, int) {
         return CloseSparesWhatNowStandsThere("rp_close_file", sentinel_ + "/secret", false);
       }},
      {"creating named objects against a racing link", Threat::kSwap,
       [](const std::string&, const std::string&) {},
       [this](const std::string&, int) {
         return ObjectsAgainstARacingLink("rp_race", sentinel_ + "/secret");
       }},
  };
  RunRows(rows);
}

// A library loaded through the other account's link, which he turns after.
TEST_F(RootPathsTest, LoadedLibraryNamesAreOnlyReported) {
  std::string why, fixture;
  void* library = zb::os::LoadTrustedLibrary("libzbfixture.so", &why);
  ASSERT_NE(nullptr, library) << why;
  ASSERT_TRUE(zb::os::GetLibraryFilePath(library, &fixture));
  ASSERT_TRUE(zb::os::UnloadLibrary(library, &why)) << why;
  const std::string copy = env_.Path("libs") + "/libcopy.so";
  zbtest::MakeFolders(env_.Path("libs"));
  fs::copy_file(fixture, copy);
  const std::vector<Row> rows = {
      {"a library loaded through a link turned to a FIFO", Threat::kFifo,
       [&](const std::string& h, const std::string&) { Link(copy, h + "/lib.so"); },
       [](const std::string& h, int) { return LoadedThroughHisLink(h); }},
      {"a trusted library asked after by his names", Threat::kLink,
       [&](const std::string& h, const std::string& s) {
         Link(s + "/secret", h + "/to_root");
         Link(copy, h + "/to_copy");
         Fifo(h + "/fifo.so");
       },
       [&](const std::string& h, int) { return TrustedLibraryAgainstHisNames(h, copy); }},
      {"a library loaded through a link turned to root's file", Threat::kLink,
       [&](const std::string& h, const std::string& s) {
         Link(copy, h + "/lib.so");
         Link(s + "/secret", h + "/to_secret");
       },
       [&](const std::string& h, int) {
         return LoadedThroughATurnedLink(h, sentinel_ + "/secret", copy);
       }},
  };
  RunRows(rows);
}

// A log folder of root's that the other account's group may write: his link
// at the log's name goes aside (root renames only the name, never what it
// names) and root's log goes on, rather than the log being stopped by it.
TEST_F(RootPathsTest, LogWriterMovesAPlantedLinkAside) {
  const std::string home = env_.Path("link-home");
  zbtest::MakeFolders(home);
  const std::string folder = GroupFolder(home);
  const std::string his = home + "/his.txt";
  zbtest::WriteTextFile(his, "his\n");
  ASSERT_EQ(0, chown(his.c_str(), kOtherUser, kOtherUser));
  Link(his, folder + "/app.log");
  ASSERT_EQ(0, lchown((folder + "/app.log").c_str(), kOtherUser, kOtherUser));

  CHxLogger logger;
  const CHxError init = logger.Initialize("app", folder, 1, false, false);
  ASSERT_FALSE(init.IsError()) << init.AsString();
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "root's line");
  logger.CloseLogFile(true);
  EXPECT_EQ("his\n", zbtest::ReadFile(his));
  struct stat st {};
  ASSERT_EQ(0, lstat((folder + "/app.log").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_NE(std::string::npos, zbtest::ReadFile(folder + "/app.log").find("root's line"));
  bool aside = false;
  for (const auto& e : fs::directory_iterator(folder)) {
    aside |= e.path().filename().string().starts_with("app.log.untrusted-") &&
             fs::is_symlink(e.symlink_status());
  }
  EXPECT_TRUE(aside) << "his link kept under a name of its own";
}

// Pruning a sticky log folder (as /tmp is): another account's newer rotated
// names never push a third account's rotated logs past the count kept,
// which he could not remove himself.
TEST_F(RootPathsTest, PruningCountsEachAccountsLogsApart) {
  constexpr uid_t kThirdUser = 65533;
  const std::string folder = StickyFolder(env_.Path("sticky-home"));
  SetNumber("EventManager", "TurnOffLogCompress", 1);
  SetNumber("EventManager", "app_MAXLOGFILEBACKUPS", 3);
  auto put = [&](const std::string& name, uid_t owner) {
    zbtest::WriteTextFile(folder + "/" + name, "a log\n");
    ASSERT_EQ(0, chown((folder + "/" + name).c_str(), owner, owner));
  };
  put("app.log", kThirdUser);
  const std::vector<std::string> third = {"app_20240101000000.log", "app_20240102000000.log",
                                          "app_20240103000000.log"};
  for (const std::string& name : third) put(name, kThirdUser);
  for (int day = 1; day <= 5; ++day)
    put("app_2025010" + std::to_string(day) + "000000.log", kOtherUser);
  std::string walked = folder;
  ASSERT_FALSE(EvDebug::PruneLogFiles(walked).IsError());
  for (const std::string& name : third) EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
  // His own count is his: the oldest two of his five go.
  EXPECT_FALSE(fs::exists(folder + "/app_20250101000000.log"));
  EXPECT_TRUE(fs::exists(folder + "/app_20250105000000.log"));
}

// His process in a user and mount namespace of its own (as any account may
// make one on Debian), where `rootdir`, a folder of root's he may only
// search, is bind-mounted onto his `home`/D/sub; it lives until destroyed.
// `why_not` says why it could not be made (the rows are then skipped).
class HisNamespace {
 public:
  HisNamespace(const std::string& home, const std::string& rootdir) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      why_not = "no pipe";
      return;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const auto say = [&](const std::string& text) {
        (void)!write(ready[1], text.data(), text.size());
        _exit(0);
      };
      const auto put = [](const char* file, const std::string& text) {
        const int fd = open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      // Dumpable again after the change of account, so that its own /proc
      // files are its own to write.
      if (!zbtest::BecomeUser(kOtherUser) || prctl(PR_SET_DUMPABLE, 1) != 0)
        say("the other account cannot be taken");
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        say(std::string("an account may not make a user namespace here: ") + strerror(errno));
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 65534 1\n") ||
          !put("/proc/self/gid_map", "0 65534 1\n")) {
        say("the new namespace's ids cannot be mapped");
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(rootdir.c_str(), (home + "/D/sub").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        say(std::string("no bind mount in his namespace: ") + strerror(errno));
      }
      const int fd = open((home + "/D").c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || chdir((home + "/D").c_str()) != 0) say("his folder cannot be held");
      const std::string ok = "ok " + std::to_string(fd);
      (void)!write(ready[1], ok.data(), ok.size());
      close(ready[1]);
      for (;;) pause();
    }
    close(ready[1]);
    char reply[256] = {};
    const ssize_t n = read(ready[0], reply, sizeof reply - 1);
    close(ready[0]);
    const std::string text(reply, n > 0 ? size_t(n) : 0);
    if (text.rfind("ok ", 0) == 0) {
      fd_ = std::stoi(text.substr(3));
    } else {
      why_not = text.empty() ? "his process ended" : text;
    }
  }
  ~HisNamespace() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // His links' texts: through his namespace's root, his current folder and
  // his open descriptor, each leading to his D.
  std::vector<std::pair<std::string, std::string>> Ways(const std::string& home) const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    return {{"/proc/<pid>/root", proc + "/root" + home + "/D"},
            {"/proc/<pid>/cwd", proc + "/cwd"},
            {"/proc/<pid>/fd/N", proc + "/fd/" + std::to_string(fd_)}};
  }
  std::string why_not;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// His link through /proc into his own mount namespace, where a folder of
// root's is mounted below a folder of his: every door is refused with his
// link named, whatever way through /proc he took, and root's folder stays
// as it was.
TEST_F(RootPathsTest, HisLinkThroughProcLeadsNowhereRootsNamespaceDoesNotHave) {
  const std::string src = env_.Path("src");
  ASSERT_NO_FATAL_FAILURE(MakeRootsSources(src));
  const std::string home = env_.Path("nshome");
  const std::string rootdir = env_.Path("rootdir");  // root's, 0755: he may search it only
  PlantDoorFolder(rootdir);
  zbtest::WriteTextFile(rootdir + "/secret", "root's\n");
  ASSERT_EQ(0, chmod((rootdir + "/secret").c_str(), 0600));
  zbtest::MakeFolders(home + "/D/sub");
  for (const auto& e : fs::recursive_directory_iterator(home))
    ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0711));  // his way to his home and root's folder
  HisNamespace his(home, rootdir);
  if (!his.why_not.empty()) GTEST_SKIP() << his.why_not;
  const auto before = Snapshot(rootdir);
  int n = 0;
  for (const auto& [way, text] : his.Ways(home)) {
    SCOPED_TRACE(way);
    const std::string link = home + "/l" + std::to_string(n++);
    Link(text, link);
    ASSERT_EQ(0, lchown(link.c_str(), kOtherUser, kOtherUser));
    ASSERT_TRUE(fs::exists(link + "/sub/secret")) << "his view holds root's folder";
    for (const Door& door : Doors()) {
      const int got = door.run(link + "/sub", src);
      if (got != -1) {
        EXPECT_EQ(EACCES, got) << door.name;
      }
    }
    const std::string copy = home + "/copy" + std::to_string(n);
    EXPECT_EQ(uint32_t(ERROR_ACCESS_DENIED),
              zb::os::CopyFileOver((link + "/sub/secret").c_str(), copy.c_str()));
    EXPECT_FALSE(fs::exists(copy));
    int fd = -1;
    EXPECT_EQ(EACCES, zb::os::OpenRegularFile((link + "/sub/secret").c_str(), true, &fd));
    if (fd >= 0) close(fd);
    C7zip zip("", C7zip::kFormatZip);
    ASSERT_FALSE(zip.Initialize().IsError());
    std::map<std::wstring, std::wstring> failures;
    const CHxError e = zip.AddFilesToArchive(link + "/sub/x.zip", {src + "/src.txt"}, failures);
    EXPECT_NE(std::string::npos, e.AsString().find("link " + link + " placed by uid 65534"))
        << e.AsString();
  }
  EXPECT_EQ("", Changes(before, Snapshot(rootdir))) << "root's folder changed";
}

// The doors that answer from a path, through his link into his own mount
// namespace where root's folder is bound below a folder of his: none lists,
// makes, removes in or reports on root's folder, whichever spelling of the
// folder or the file; each answers as not found or refused, and a refusal
// names his link. Root's own paths answer as ever.
TEST_F(RootPathsTest, DoorsThatAnswerFromAPathWalkIt) {
  const std::string home = env_.Path("nshome2");
  const std::string rootdir = env_.Path("rootdir2");  // root's, 0755: he may search it only
  PlantDoorFolder(rootdir);
  zbtest::WriteTextFile(rootdir + "/secret", "root's\n");
  ASSERT_EQ(0, chmod((rootdir + "/secret").c_str(), 0600));
  zbtest::MakeFolders(home + "/D/sub");
  for (const auto& e : fs::recursive_directory_iterator(home))
    ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0711));
  HisNamespace his(home, rootdir);
  if (!his.why_not.empty()) GTEST_SKIP() << his.why_not;
  const auto before = Snapshot(rootdir);
  int n = 0;
  for (const auto& [way, text] : his.Ways(home)) {
    SCOPED_TRACE(way);
    const std::string link = home + "/n" + std::to_string(n++);
    Link(text, link);
    ASSERT_EQ(0, lchown(link.c_str(), kOtherUser, kOtherUser));
    const std::string sub = link + "/sub";
    ASSERT_TRUE(fs::exists(sub + "/secret")) << "his view holds root's folder";
    const auto named = [&](const std::string& what) {
      EXPECT_NE(std::string::npos, zb::os::LastWalkRefusal().why.find("link " + link))
          << what << ": " << zb::os::LastWalkRefusal().why;
    };

    zb::os::DirectoryReader reader;
    EXPECT_EQ(EACCES, reader.OpenFolderNoLink(sub.c_str()));
    EXPECT_NE(0, reader.Remove("unlink", false)) << "removed in root's folder";
    zb::os::MakeFoldersOptions defaults;
    EXPECT_EQ(EACCES, zb::os::MakeFolders(sub + "/made", defaults));
    named("MakeFolders");
    uint64_t available = 0, total = 0, free = 0;
    EXPECT_EQ(uint32_t(ERROR_ACCESS_DENIED),
              zb::os::DiskSpace(sub.c_str(), &available, &total, &free));
    named("DiskSpace");
    for (const std::string& folder :
         {sub, sub + "/", sub + "/.", sub + "//", link + "/./sub", link + "//sub/"}) {
      SCOPED_TRACE(folder);
      EXPECT_FALSE(FXFolder::DoesFolderExist(folder));
      EXPECT_EQ(zb::os::PathKind::kUnknown, zb::os::StatPath(folder.c_str()));
      zb_internal::DirectoryListing listing;
      uint32_t code = 0;
      EXPECT_NE(0, listing.Open(folder.c_str(), &code));
    }
    for (const std::string& file : {sub + "/secret", sub + "/./secret", sub + "//secret"}) {
      SCOPED_TRACE(file);
      zb::os::FileStatus st;
      EXPECT_EQ(EACCES, zb::os::StatFile(file.c_str(), &st));
      named("StatFile");
      EXPECT_EQ(EACCES, zb::os::StatFile(file.c_str(), &st, false));
      EXPECT_FALSE(zb::os::PathExists(file.c_str()));
      uint64_t size = 0;
      EXPECT_EQ(uint32_t(ERROR_ACCESS_DENIED), zb::os::PathSize(file.c_str(), &size));
      bool exists = true;
      EXPECT_TRUE(CHxPath::Exists(file, exists).IsError() || !exists);
      EXPECT_TRUE(CHxFile::Stat(file).IsError());
      uint32_t attributes = 0;
      EXPECT_TRUE(FXFile::ZBGetFileAttributes(file, attributes).IsError());
      EXPECT_EQ(uint32_t(INVALID_FILE_ATTRIBUTES), attributes);
    }
  }
  EXPECT_EQ("", Changes(before, Snapshot(rootdir))) << "root's folder changed";

  // Root's own paths, and root's own link to its /proc/self.
  const std::string roots = env_.Path("rootsdoors");
  Link("/proc/self", roots + "/self");
  Link(rootdir, roots + "/dir");
  zb::os::FileStatus st;
  EXPECT_EQ(0, zb::os::StatFile((roots + "/dir/secret").c_str(), &st));
  EXPECT_EQ(0600u, st.mode & 07777);
  EXPECT_EQ(0, zb::os::StatFile((roots + "/self/status").c_str(), &st));
  EXPECT_TRUE(zb::os::PathExists((roots + "/self").c_str()));
  EXPECT_TRUE(FXFolder::DoesFolderExist(roots + "/dir"));
  EXPECT_TRUE(FXFolder::DoesFolderExist("/sys/kernel"));
  uint64_t available = 0, total = 0, free = 0;
  EXPECT_EQ(0u, zb::os::DiskSpace((roots + "/dir").c_str(), &available, &total, &free));
  zb::os::DirectoryReader reader;
  EXPECT_EQ(0, reader.OpenFolderNoLink((roots + "/dir/empty").c_str()));
  EXPECT_EQ(0, zb::os::MakeFolders(roots + "/dir/made/deeper", {}));
}

// Reads and paths that end in a folder go through the walk as every other
// door does: his link to root's folder or file hands nothing of root's out,
// "." "/" and ".." after it lead nowhere, a "/" after a file is ENOTDIR,
// and his links to what is his, and root's own, keep working. Each refusal
// names his link.
TEST_F(RootPathsTest, ReadsAndFolderEndingsAreWalked) {
  const std::string home = env_.Path("readhome");
  const std::string inner = sentinel_ + "/inner";  // root's, behind root's 0700 folder
  zbtest::WriteTextFile(inner + "/notes.txt", "root's notes\n");
  zbtest::WriteTextFile(home + "/mine.txt", "his\n");
  zbtest::WriteTextFile(home + "/mydir/f", "his\n");
  zbtest::WriteTextFile(home + "/list", "c\nb\na\n");
  Link(inner, home + "/docs");
  Link(sentinel_ + "/secret", home + "/note");
  Link(home + "/mine.txt", home + "/mylink");
  for (const auto& e : fs::recursive_directory_iterator(home))
    ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
  const std::string roots = env_.Path("rootsown");  // root's link to root's file, in root's folder
  Link(sentinel_ + "/secret", roots + "/r");
  const auto before = Sentinel();

  struct Read {
    const char* name;
    std::function<int(const std::string&)> run;  // an errno value
  };
  int copies = 0;
  const std::vector<Read> reads = {
      {"CopyFileOver's source",
       [&](const std::string& p) {
         const std::string copy = home + "/copy" + std::to_string(copies++);
         const int got = AsErrno(zb::os::CopyFileOver(p.c_str(), copy.c_str()));
         if (got != 0 && fs::exists(copy)) ADD_FAILURE() << "a refused copy was made";
         return got;
       }},
      {"OpenRegularFile following a link",
       [](const std::string& p) {
         int fd = -1;
         const int got = zb::os::OpenRegularFile(p.c_str(), true, &fd);
         if (fd >= 0) close(fd);
         return got;
       }},
      {"OpenFile for reading",
       [](const std::string& p) {
         int fd = -1;
         const uint32_t rc =
             zb::os::OpenFile(p.c_str(), zb::os::FileAccess::kRead,
                              zb::os::FileDisposition::kOpenExisting, false, 0, &fd);
         if (fd >= 0) close(fd);
         return AsErrno(rc);
       }},
      {"OpenFile for writing",
       [](const std::string& p) {
         int fd = -1;
         const uint32_t rc = zb::os::OpenFile(p.c_str(), zb::os::FileAccess::kWrite,
                                              zb::os::FileDisposition::kOpenAlways, false, 0, &fd);
         if (fd >= 0) close(fd);
         return AsErrno(rc);
       }},
  };
  struct Case {
    std::string path;
    int want;  // for every read door
  };
  const Case cases[] = {
      {home + "/docs/notes.txt", EACCES},  // his link above, to root's folder
      {home + "/note", EACCES},            // his link at the name, to root's file
      {home + "/mylink", 0},               // his link to his own file
      {roots + "/r", 0},                   // root's own link
  };
  for (const Case& c : cases) {
    for (const Read& r : reads) {
      SCOPED_TRACE(c.path + ": " + r.name);
      EXPECT_EQ(c.want, r.run(c.path));
      if (c.want == EACCES) {
        EXPECT_NE(std::string::npos, zb::os::LastWalkRefusal().why.find("placed by uid 65534"))
            << zb::os::LastWalkRefusal().why;
      }
    }
  }

  // Folder endings: the last level is the folder itself, reached by the walk.
  const auto open_folder = [](const std::string& p) {
    zb::os::OpenOptions options;
    options.files_and_folders_only = true;
    int fd = -1;
    const int got = zb::os::OpenDescriptor(p.c_str(), options, &fd);
    if (fd >= 0) close(fd);
    return got;
  };
  const std::pair<std::string, int> endings[] = {
      {home + "/docs/.", EACCES}, {home + "/docs/", EACCES}, {home + "/docs/..", EACCES},
      {home + "/mydir/.", 0},     {home + "/mydir/", 0},     {home + "/mine.txt/", ENOTDIR},
  };
  for (const auto& [path, want] : endings) EXPECT_EQ(want, open_folder(path)) << path;
  EXPECT_EQ(ENOTDIR, zb::os::RtUnlink((home + "/mine.txt/").c_str()));
  EXPECT_TRUE(fs::exists(home + "/mine.txt"));
  EXPECT_EQ(ENOTDIR, zb::os::RtRename((home + "/mine.txt/").c_str(), (home + "/x").c_str()));
  EXPECT_EQ(EACCES, zb::os::RtRemoveDirectory((home + "/docs/.").c_str()));
  zb::os::DirectoryReader listing;
  EXPECT_EQ(EACCES, listing.OpenFolder((home + "/docs").c_str())) << "his link to root's folder";
  EXPECT_EQ(0, listing.OpenFolder((home + "/mydir").c_str()));

  // The line sort's work folder named by his link to root's folder: no work
  // file of root's is made there, and the error names his link.
  BatchSort sorter;
  ASSERT_EQ(0, sorter.init((home + "/list").c_str(), (home + "/sorted").c_str(),
                           (home + "/docs").c_str(), 1, 1, 0, 1));
  EXPECT_EQ(-1, sorter.sort());
  EXPECT_NE(std::string::npos,
            std::string(sorter.getLastError()).find("link " + home + "/docs placed by uid 65534"))
      << sorter.getLastError();
  EXPECT_EQ("", Changes(before, Sentinel())) << "the sentinel changed";
}

// Ordinary paths whose folder is a link of root's, of the caller's own or a
// kernel link of root's own process: the archive is made and read there,
// "make folders" on a file reached through a link answers as without it,
// and refusals name the path given and his link.
TEST_F(RootPathsTest, OrdinaryLinkedFoldersWorkAndRefusalsNameTheLink) {
  const std::string src = env_.Path("src");
  ASSERT_NO_FATAL_FAILURE(MakeRootsSources(src));
  const std::string base = env_.Path("ordinary");
  const std::string dir = base + "/rootsdir";
  zbtest::WriteTextFile(dir + "/file", "a file\n");
  Link(dir, base + "/abs");
  Link("rootsdir", base + "/rel");
  // A folder of root's its group writes, as /var/local (2775 root:staff).
  zbtest::MakeFolders(base + "/staff");
  ASSERT_EQ(0, chown((base + "/staff").c_str(), 0, 50));
  ASSERT_EQ(0, chmod((base + "/staff").c_str(), 02775));
  Link(dir, base + "/staff/l");
  const int held = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string folders[] = {base + "/abs", base + "/rel", base + "/staff/l",
                                 "/proc/self/fd/" + std::to_string(held)};
  C7zip zip("", C7zip::kFormatZip);
  ASSERT_FALSE(zip.Initialize().IsError());
  int n = 0;
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string archive = folder + "/a" + std::to_string(n++) + ".zip";
    std::map<std::wstring, std::wstring> failures;
    const CHxError added = zip.AddFilesToArchive(archive, {src + "/src.txt"}, failures);
    EXPECT_FALSE(added.IsError()) << added.AsString();
    std::list<std::string> members;
    EXPECT_FALSE(zip.ListArchive(archive, members).IsError());
    EXPECT_EQ(1u, members.size());
    errno = 0;
    EXPECT_EQ(0, zbRecursiveMkdir((folder + "/file").c_str())) << strerror(errno);
    EXPECT_EQ(-1, zbRecursiveMkdir((folder + "/file/below").c_str()));
  }
  close(held);

  // The caller's own link to a folder of his, as that account.
  const std::string home = env_.Path("ownhome");
  zbtest::WriteTextFile(home + "/his/f.txt", "his\n");
  Link(home + "/his", home + "/l");
  for (const auto& e : fs::recursive_directory_iterator(home))
    ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0711));  // his way to his home
  const pid_t child = zbtest::StartAs(kOtherUser, [&] {
    C7zip his_zip("", C7zip::kFormatZip);
    if (his_zip.Initialize().IsError()) return 2;
    std::map<std::wstring, std::wstring> failures;
    const CHxError e =
        his_zip.AddFilesToArchive(home + "/l/his.zip", {home + "/l/f.txt"}, failures);
    if (e.IsError()) fprintf(stderr, "%s\n", e.AsString().c_str());
    return e.IsError() ? 3 : 0;
  });
  EXPECT_EQ(0, zbtest::WaitChild(child)) << "his archive in his linked folder";

  // His link to a folder of root's: the refusal names the path given and
  // his link, never a link's text joined to it.
  Link(dir, home + "/docs");
  ASSERT_EQ(0, lchown((home + "/docs").c_str(), kOtherUser, kOtherUser));
  std::map<std::wstring, std::wstring> failures;
  const std::string text =
      zip.AddFilesToArchive(home + "/docs/x.zip", {src + "/src.txt"}, failures).AsString();
  EXPECT_NE(std::string::npos, text.find(home + "/docs/x.zip")) << text;
  EXPECT_NE(std::string::npos,
            text.find("link " + home + "/docs placed by uid 65534 leads into a folder not his"))
      << text;
  const CHxError made = FXFile::CreateFoldersIteratively(home + "/docs/new", nullptr);
  EXPECT_NE(std::string::npos,
            made.AsString().find(home + "/docs/new (link " + home +
                                 "/docs placed by uid 65534 leads into a folder not his)"))
      << made.AsString();
  const CHxError moved =
      FXFile::ZBMoveFileEx(src + "/src.txt", home + "/docs/moved", MOVEFILE_REPLACE_EXISTING);
  ASSERT_TRUE(moved.IsError());
  // The create, move, open and remove doors name his link too.
  const std::string why = "link " + home + "/docs placed by uid 65534 leads into a folder not his";
  EXPECT_NE(std::string::npos, moved.AsString().find(home + "/docs/moved (" + why))
      << moved.AsString();
  EXPECT_TRUE(fs::exists(src + "/src.txt"));
  auto_handle handle;
  const CHxError created = FXFile::ZBCreateFile(handle, home + "/docs/new.log", GENERIC_WRITE, 0,
                                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  EXPECT_NE(std::string::npos, created.AsString().find(home + "/docs/new.log (" + why))
      << created.AsString();
  CHxFile file;
  const CHxError opened = file.Open(home + "/docs/new.log", CHxFile::kWriteOnly | CHxFile::kCreate,
                                    CHxFile::kModeWrite);
  EXPECT_NE(std::string::npos, opened.AsString().find(home + "/docs/new.log (" + why))
      << opened.AsString();
  const CHxError removed = FXFile::RemoveFile(home + "/docs/file");
  EXPECT_NE(std::string::npos, removed.AsString().find(home + "/docs/file (" + why))
      << removed.AsString();
  EXPECT_TRUE(fs::exists(dir + "/file"));
  EXPECT_FALSE(fs::exists(dir + "/new.log"));
}

}  // namespace

namespace {

// His process in a user namespace of its own left without an id map: its
// /proc/<pid> folder and files show as his, though they are the kernel's
// (its uid_map written by root would make him root there over root's own
// id). `why_not` says why it could not be made.
class HisUnmappedProcess {
 public:
  HisUnmappedProcess() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      why_not = "no pipe";
      return;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      std::string reply = "ok";
      if (!zbtest::BecomeUser(kOtherUser) || prctl(PR_SET_DUMPABLE, 1) != 0) {
        reply = "the other account cannot be taken";
      } else if (unshare(CLONE_NEWUSER) != 0) {
        reply = std::string("an account may not make a user namespace here: ") + strerror(errno);
      }
      (void)!write(ready[1], reply.data(), reply.size());
      close(ready[1]);
      if (reply != "ok") _exit(0);
      for (;;) pause();
    }
    close(ready[1]);
    char reply[256] = {};
    const ssize_t n = read(ready[0], reply, sizeof reply - 1);
    close(ready[0]);
    const std::string text(reply, n > 0 ? size_t(n) : 0);
    if (text != "ok") why_not = text.empty() ? "his process ended" : text;
  }
  ~HisUnmappedProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Folder() const { return "/proc/" + std::to_string(pid_); }
  std::string why_not;

 private:
  pid_t pid_ = -1;
};

// Root's write open and read open of `path` (an errno value each, the open
// closed at once, nothing written): both must be refused with his link named.
void ExpectKernelFileRefused(const std::string& path, const std::string& link) {
  int fd = -1;
  const uint32_t wrote = zb::os::OpenFile(path.c_str(), zb::os::FileAccess::kWrite,
                                          zb::os::FileDisposition::kOpenExisting, false, 0, &fd);
  if (fd >= 0) close(fd);
  EXPECT_EQ(EACCES, AsErrno(wrote)) << path << " opened for writing";
  EXPECT_NE(std::string::npos,
            zb::os::LastWalkRefusal().why.find("link " + link + " placed by uid 65534"))
      << zb::os::LastWalkRefusal().why;
  fd = -1;
  EXPECT_EQ(EACCES, zb::os::OpenRegularFile(path.c_str(), true, &fd)) << path << " opened to read";
  if (fd >= 0) close(fd);
  EXPECT_NE(std::string::npos, zb::os::LastWalkRefusal().why.find("link " + link))
      << zb::os::LastWalkRefusal().why;
}

}  // namespace

// His link to his own process's kernel files, or to its /proc folder, and a
// kernel file system mounted below a folder of his: nothing on a kernel file
// system is opened after his link, though procfs shows the files as his.
// Root's own paths into /proc and /sys keep working.
TEST_F(RootPathsTest, KernelFilesPastHisLinkAreRefused) {
  const std::string home = env_.Path("kernelhome");
  zbtest::MakeFolders(home + "/sysdir");
  HisUnmappedProcess his;
  if (!his.why_not.empty()) GTEST_SKIP() << his.why_not;
  struct stat st;
  ASSERT_EQ(0, stat((his.Folder() + "/uid_map").c_str(), &st));
  ASSERT_EQ(kOtherUser, st.st_uid) << "his process's files show as his";
  Link(his.Folder(), home + "/L");
  Link(home, home + "/S");  // his link to his own folder
  for (const char* name : {"uid_map", "setgroups", "oom_score_adj", "pagemap"}) {
    SCOPED_TRACE(name);
    Link(his.Folder() + "/" + name, home + "/L" + name);
  }
  for (const auto& e : fs::recursive_directory_iterator(home))
    ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
  for (const char* name : {"uid_map", "setgroups", "oom_score_adj", "pagemap"}) {
    SCOPED_TRACE(name);
    ExpectKernelFileRefused(home + "/L" + name, home + "/L" + name);
    ExpectKernelFileRefused(home + "/L/" + name, home + "/L");
  }
  EXPECT_EQ("", zbtest::ReadWholeFile(his.Folder() + "/uid_map")) << "his namespace got a map";

  // Root's own paths: into its own /proc/self, into his process's folder
  // named by root, and through root's own link in root's folder.
  const std::string roots = env_.Path("rootskernel");
  Link("/proc/self", roots + "/self");
  for (const std::string& path :
       {std::string("/proc/self/status"), his.Folder() + "/status", roots + "/self/status",
        std::string("/sys/kernel/uevent_seqnum")}) {
    int fd = -1;
    EXPECT_EQ(0, zb::os::OpenRegularFile(path.c_str(), true, &fd)) << path;
    if (fd >= 0) close(fd);
  }
  zb::os::DirectoryReader listing;
  EXPECT_EQ(0, listing.OpenFolder("/sys/kernel"));

  // sysfs mounted below his folder (in a mount namespace of a child of
  // root's own): through his link to that folder of his nothing there
  // opens; root's own path to the mount does.
  const int sys = RunTimed([&] {
    if (zbtest::EnterPrivateMountNamespace() != 0) return 77;
    if (mount("sysfs", (home + "/sysdir").c_str(), "sysfs", 0, nullptr) != 0) return 78;
    int fd = -1;
    const std::string own = home + "/sysdir/kernel/uevent_seqnum";
    if (zb::os::OpenRegularFile(own.c_str(), true, &fd) != 0) return 1;
    close(fd);
    const std::string through = home + "/S/sysdir/kernel/rcu_expedited";
    fd = -1;
    const uint32_t wrote = zb::os::OpenFile(through.c_str(), zb::os::FileAccess::kWrite,
                                            zb::os::FileDisposition::kOpenExisting, false, 0, &fd);
    if (fd >= 0) close(fd);
    if (wrote != ERROR_ACCESS_DENIED) return 2;
    if (zb::os::LastWalkRefusal().why.find("link " + home + "/S placed by uid 65534") ==
        std::string::npos) {
      return 3;
    }
    fd = -1;
    const int read = zb::os::OpenRegularFile(through.c_str(), true, &fd);
    if (fd >= 0) close(fd);
    return read == EACCES ? 0 : 4;
  });
  if (sys == 77 || sys == 78) {
    std::cout << "[ NOTE ] the sysfs row needs a mount of sysfs here\n";
  } else {
    EXPECT_EQ(0, sys) << "1: root's own path failed; 2, 4: opened through his link; 3: unnamed";
  }
}

// A chain of his links, each text "a/../" repeated to about 4,000
// characters before the next link: root's open is refused at the first text
// past the walk's bound of levels, naming his link, instead of walking tens
// of thousands of levels. Short chains of up to 40 links, and paths of his
// of a few hundred levels, still open; a path past PATH_MAX is too long.
TEST_F(RootPathsTest, WalksAreBoundedInLevelsAsInLinks) {
  const std::string home = env_.Path("chainhome");
  zbtest::MakeFolders(home + "/a");
  zbtest::WriteTextFile(home + "/target", "his\n");
  std::string detour;
  while (detour.size() < 4000) detour += "a/../";
  constexpr int kChain = 39;
  for (int i = 0; i < kChain; ++i) {
    const std::string next = i + 1 < kChain ? "c" + std::to_string(i + 1) : "target";
    Link(detour + next, home + "/c" + std::to_string(i));
    Link(i + 1 < kChain ? "s" + std::to_string(i + 1) : "target", home + "/s" + std::to_string(i));
  }
  for (const auto& e : fs::recursive_directory_iterator(home))
    ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));

  int fd = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ELOOP, zb::os::OpenRegularFile((home + "/c0").c_str(), true, &fd));
  const auto took = std::chrono::steady_clock::now() - start;
  if (fd >= 0) close(fd);
  EXPECT_NE(std::string::npos,
            zb::os::LastWalkRefusal().why.find("link " + home + "/c0 leads past a walk's bounds"))
      << zb::os::LastWalkRefusal().why;
  // A hang guard, not a timing: refused at the first text, it takes
  // microseconds; walked whole it took hundreds of milliseconds.
  EXPECT_LT(took, std::chrono::seconds(5));

  // His short chain of 39 links to his own file, and a path of 300 levels.
  fd = -1;
  EXPECT_EQ(0, zb::os::OpenRegularFile((home + "/s0").c_str(), true, &fd));
  if (fd >= 0) close(fd);
  std::string deep = home + "/a";
  for (int i = 0; i < 300; ++i) deep += "/.";
  fd = -1;
  EXPECT_EQ(0, zb::os::OpenRegularFile((deep + "/../target").c_str(), true, &fd));
  if (fd >= 0) close(fd);
  std::string too_long = home;
  while (too_long.size() < 4200) too_long += "/.";
  fd = -1;
  EXPECT_EQ(ENAMETOOLONG, zb::os::OpenRegularFile((too_long + "/target").c_str(), true, &fd));
  if (fd >= 0) close(fd);
}

// Root's own link at the last name is opened in a few lookups, but only
// where the walk would follow it to the same file: a text past the walk's
// bounds, a text through his link, his link itself, and a kernel link (whose
// text names no file: "… (deleted)") all go the walk's way.
TEST_F(RootPathsTest, RootsOwnLastLinkLeadsWhereTheWalkWould) {
  const std::string base = env_.Path("ownlink");
  zbtest::WriteTextFile(base + "/roots/file", "root's\n");
  zbtest::MakeFolders(base + "/roots/a");
  const std::string home = base + "/home";
  zbtest::MakeFolders(home);
  Link(base + "/roots", home + "/l");  // his link to root's folder
  ASSERT_EQ(0, lchown((home + "/l").c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
  zbtest::MakeFolders(base + "/sticky");
  ASSERT_EQ(0, chmod((base + "/sticky").c_str(), 01777));
  Link(base + "/roots/file", base + "/sticky/his");
  ASSERT_EQ(0, lchown((base + "/sticky/his").c_str(), kOtherUser, kOtherUser));
  Link(base + "/roots/file", base + "/sticky/roots");
  std::string detour;
  for (int i = 0; i < 300; ++i) detour += "a/../";
  Link(detour + "file", base + "/roots/far");
  Link("file", base + "/roots/near");
  Link(home + "/l/file", base + "/roots/through");
  // A file held open and removed, and a plant at the text its kernel link
  // shows.
  const int held = open((base + "/roots/gone").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(6, write(held, "held.\n", 6));
  ASSERT_EQ(0, unlink((base + "/roots/gone").c_str()));
  zbtest::WriteTextFile(base + "/roots/gone (deleted)", "planted\n");
  const std::string kernel_link =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held);

  const struct {
    std::string link;
    int err;           // of the open and of the look
    const char* text;  // read when it opens
  } rows[] = {
      {base + "/roots/near", 0, "root's\n"},
      {base + "/sticky/roots", 0, "root's\n"},
      {kernel_link, 0, "held.\n"},
      {base + "/roots/far", ELOOP, nullptr},
      {base + "/roots/through", EACCES, nullptr},
      {base + "/sticky/his", EACCES, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    int fd = -1;
    EXPECT_EQ(row.err, zb::os::OpenRegularFile(row.link.c_str(), true, &fd));
    if (fd >= 0) {
      std::string text(64, '\0');
      text.resize(
          static_cast<size_t>(std::max<ssize_t>(0, pread(fd, text.data(), text.size(), 0))));
      EXPECT_EQ(row.text, text);
      close(fd);
    }
    zb::os::FileStatus st;
    EXPECT_EQ(row.err, zb::os::StatFile(row.link.c_str(), &st));
    if (row.err == 0) {
      EXPECT_EQ(strlen(row.text), st.size);
    }
  }
  close(held);
}

// His link to a folder of his on which mounts keep appearing while root walks
// through it (a home automounted as it is reached, say): every walk opens
// the folder, none is refused as leading into another namespace. In a child
// with a mount namespace of its own; the link's text is long, so that mounts
// land while walks are under way.
TEST_F(RootPathsTest, AMountMadeDuringTheWalkIsThisNamespaces) {
  const std::string home = env_.Path("mounthome");
  zbtest::MakeFolders(home + "/a");
  zbtest::MakeFolders(home + "/m");
  std::string text;
  for (int i = 0; i < 120; ++i) text += "a/../";
  Link(text + "m", home + "/L");
  for (const auto& e : fs::recursive_directory_iterator(home))
    ASSERT_EQ(0, lchown(e.path().c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
  const int got = RunTimed([&] {
    if (zbtest::EnterPrivateMountNamespace() != 0) return 77;
    const std::string folder = home + "/m";
    const std::string options = "uid=" + std::to_string(kOtherUser) + ",mode=0755";
    std::atomic<bool> done{false};
    std::atomic<int> mounts{0};
    std::thread mounter([&] {
      for (int i = 0; i < 150; ++i) {
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) break;
        ++mounts;
        std::this_thread::sleep_for(std::chrono::microseconds(700));
      }
      done = true;
    });
    int refused = 0;
    std::string why;
    while (!done) {
      zb::os::DirectoryReader listing;
      if (listing.OpenFolder((home + "/L").c_str()) != 0) {
        ++refused;
        why = zb::os::LastWalkRefusal().why;
      }
    }
    mounter.join();
    if (mounts == 0) return 78;
    if (refused != 0) fprintf(stderr, "%d walks refused: %s\n", refused, why.c_str());
    return refused == 0 ? 0 : 1;
  });
  if (got == 77 || got == 78) GTEST_SKIP() << "no right to mount here";
  EXPECT_EQ(0, got) << "a walk was refused (see the child's line above)";
}
