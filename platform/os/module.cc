#include "platform/os/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/trusted_file.h"
#include "platform/os/winerror.h"

namespace zb::os {

namespace {

// A file the kernel has mapped into the process, as /proc/self/maps shows
// it. The kernel keeps the file itself, not a name: its path is where the
// file lies now (followed through renames, " (deleted)" appended once it is
// unlinked), whatever becomes of the name it was loaded through.
struct MappedFile {
  uintptr_t start = 0;
  uintptr_t end = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

// Lines hold a path of at most PATH_MAX after a bounded head; the count of
// mappings is bounded by the kernel's own limit, far below this.
constexpr size_t kMaxMapsLine = PATH_MAX + 256;
constexpr size_t kMaxMapsLines = size_t{1} << 20;

// Calls `each` with every mapping of a file, in rising address order, until
// it returns true; true when one did. The table is read a line at a time: a
// process may have many mappings. A line too long to hold is skipped whole.
template <typename Each>
bool FindMappedFile(Each each) {
  std::unique_ptr<FILE, decltype(&fclose)> maps(fopen("/proc/self/maps", "re"), &fclose);
  if (!maps) return false;
  std::vector<char> line(kMaxMapsLine);
  bool cut = false;
  for (size_t n = 0; n < kMaxMapsLines &&
                     fgets(line.data(), static_cast<int>(line.size()), maps.get()) != nullptr;
       ++n) {
    const size_t length = strlen(line.data());
    const bool whole = length > 0 && line[length - 1] == '\n';
    const bool skip = cut || !whole;
    cut = !whole;
    if (skip) continue;
    line[length - 1] = '\0';
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    unsigned major_number = 0, minor_number = 0;
    char perms[5] = {};
    int used = 0;
    if (sscanf(line.data(), "%lx-%lx %4s %lx %x:%x %lu %n", &start, &end, perms, &offset,
               &major_number, &minor_number, &inode, &used) != 7 ||
        inode == 0 || line[used] != '/') {
      continue;  // anonymous memory, the vdso, the stack: no file
    }
    MappedFile file{start, end, makedev(major_number, minor_number), static_cast<ino_t>(inode),
                    line.data() + used};
    if (each(file)) return true;
  }
  return false;
}

// The file mapped at `address`; false when none is.
bool MappedFileAt(const void* address, MappedFile* found) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  return FindMappedFile([&](MappedFile& file) {
    if (at < file.start || at >= file.end) return false;
    *found = std::move(file);
    return true;
  });
}

// The path to report for a mapped file: where it lies now, or, once it is
// unlinked, where it lay (the kernel's " (deleted)" taken off, unless the
// file's own name ends so).
std::string ReportedPath(const MappedFile& file) {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string_view path = file.path;
  if (!path.ends_with(kDeleted)) return file.path;
  struct stat st;
  if (lstat(file.path.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode)
    return file.path;
  return std::string(path.substr(0, path.size() - kDeleted.size()));
}

}  // namespace

void* ModuleOfAddress(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return info.dli_fbase;
}

bool GetModuleFilePath(void* module, std::string* path) {
  Dl_info info;
  link_map* map = nullptr;
  if (module == nullptr || path == nullptr ||
      dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      info.dli_fbase != module || map == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  // The program heads the loader's list and has no name of its own there.
  if (map->l_prev == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return false;
    }
    path->assign(buffer, static_cast<size_t>(length));
    return true;
  }
  // The file mapped there, never the loader's name for it resolved now: the
  // name may be a link its owner has since turned elsewhere.
  MappedFile file;
  if (MappedFileAt(module, &file)) {
    path->assign(ReportedPath(file));
    return true;
  }
  // No file behind it (the vdso): its name is only a name.
  if (strchr(map->l_name, '/') == nullptr) {
    path->assign(map->l_name);
    return true;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return false;
}

uint32_t GetModuleFileName(void* module, char* buffer, uint32_t size) {
  std::string path;
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (!GetModuleFilePath(module, &path)) {
    buffer[0] = '\0';
    return 0;
  }
  if (path.size() >= size) {
    memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<uint32_t>(path.size());
}

namespace {

// The loader's last reason; it is kept per thread, so dlerror() right after
// the call is ours.
std::string LoaderReason() {
  const char* why = dlerror();
  return why != nullptr ? why : "unknown reason";
}

}  // namespace

namespace {

// The files trusted loads came from, per library handle, with the count of
// loads not yet dropped. Every descriptor of a library stays open until the
// library is gone: each load adds its "/proc/self/fd/N" to the names the
// loader knows the library by. Never destroyed: libraries may be dropped
// by destructors at exit.
struct HeldFiles {
  uint32_t loads = 0;
  std::vector<int> fds;
};

struct LoadedFiles {
  std::mutex mu;
  std::unordered_map<void*, HeldFiles> held;
};

LoadedFiles& Loaded() {
  static auto* loaded = new LoadedFiles();
  return *loaded;
}

std::string DescriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Loads the library from an opened, checked file; the file stays with the
// library. The loader's lock is never taken under ours: a library's
// constructor may load another.
void* LoadFromOpenFile(ScopedFd file, const std::string& shown, std::string* why) {
  dlerror();
  void* library = dlopen(DescriptorName(file.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    if (why != nullptr) *why = shown + ": " + LoaderReason();
    return nullptr;
  }
  LoadedFiles& loaded = Loaded();
  std::lock_guard<std::mutex> hold(loaded.mu);
  HeldFiles& held = loaded.held[library];
  ++held.loads;
  held.fds.push_back(file.release());
  return library;
}

void* LoadCheckedPath(const std::string& path, std::string* why) {
  ScopedFd file;
  if (OpenTrustedFile(path.c_str(), &file, why) != ERROR_SUCCESS) return nullptr;
  return LoadFromOpenFile(std::move(file), path, why);
}

// The folder of this library's own file; empty when unknown.
std::string OwnFolder() {
  static const char kHere = 0;
  std::string file;
  if (!GetModuleFilePath(ModuleOfAddress(&kHere), &file)) return {};
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// The folders a bare name is looked for in, in the order the system's loader
// would search them from this library (LD_LIBRARY_PATH, our run path, which
// is our own folder, the system folders), each once; our own folder last
// when the run path does not name it.
std::vector<std::string> SearchFolders() {
  std::vector<std::string> folders;
  auto add = [&folders](const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return;  // never the current folder
    for (const std::string& known : folders) {
      if (known == folder) return;
    }
    folders.push_back(folder);
  };
  static const char kHere = 0;
  Dl_info info;
  link_map* self = nullptr;
  Dl_serinfo size_query;
  if (dladdr1(&kHere, &info, reinterpret_cast<void**>(&self), RTLD_DL_LINKMAP) == 0 ||
      self == nullptr || dlinfo(self, RTLD_DI_SERINFOSIZE, &size_query) != 0 ||
      size_query.dls_size == 0) {
    add(OwnFolder());
    return folders;
  }
  std::vector<std::max_align_t> storage(size_query.dls_size / sizeof(std::max_align_t) + 1);
  auto* list = reinterpret_cast<Dl_serinfo*>(storage.data());
  list->dls_size = size_query.dls_size;
  list->dls_cnt = size_query.dls_cnt;
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, list) == 0 && dlinfo(self, RTLD_DI_SERINFO, list) == 0) {
    for (unsigned i = 0; i < list->dls_cnt; ++i) {
      std::string folder = list->dls_serpath[i].dls_name;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      add(folder);
    }
  }
  add(OwnFolder());
  return folders;
}

void* LoadBareName(const std::string& name, std::string* why) {
  for (const std::string& folder : SearchFolders()) {
    const std::string path = folder + "/" + name;
    ScopedFd file;
    std::string reason;
    const uint32_t found = OpenTrustedFile(path.c_str(), &file, &reason);
    if (found == ERROR_FILE_NOT_FOUND || found == ERROR_PATH_NOT_FOUND) continue;
    if (found != ERROR_SUCCESS) {
      if (why != nullptr) *why = reason;
      return nullptr;
    }
    return LoadFromOpenFile(std::move(file), path, why);
  }
  if (why != nullptr) *why = name + ": not found in the library folders";
  return nullptr;
}

}  // namespace

void* LoadTrustedLibrary(const char* path, std::string* why) {
  if (path == nullptr || path[0] == '\0') {
    if (why != nullptr) *why = "no library named";
    return nullptr;
  }
  // The loader's lock and ours are held while it loads: a fork waits.
  const ForkStep step;
  if (!step.ok()) {
    if (why != nullptr) *why = std::string(path) + ": " + kForkStepRefused;
    return nullptr;
  }
  const std::string name(path);
  return name.find('/') == std::string::npos ? LoadBareName(name, why) : LoadCheckedPath(name, why);
}

bool GetLibraryFilePath(void* library, std::string* path) {
  link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      map->l_name == nullptr || map->l_name[0] == '\0') {
    dlerror();
    return false;
  }
  MappedFile file;
  void* module = ModuleOfAddress(map->l_ld);
  if (module == nullptr || !MappedFileAt(module, &file)) return false;
  path->assign(ReportedPath(file));
  return true;
}

namespace {

// A loaded object by the address of its first loadable segment, which lies
// in a mapping of the very file the loader opened.
struct LoadedObject {
  uintptr_t first_segment;
  std::string name;
};

int ListLoadedObject(dl_phdr_info* info, size_t /*size*/, void* data) {
  // The program has no name here; it is not a library to be found.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
    static_cast<std::vector<LoadedObject>*>(data)->push_back(
        {info->dlpi_addr + info->dlpi_phdr[i].p_vaddr, info->dlpi_name});
    break;
  }
  return 0;
}

// The loader's name for the loaded object mapped from the file `device`,
// `inode`. Matched by the file the kernel mapped, never by the loader's
// name looked up now: that name may be a link turned since to another file.
bool MatchLoadedFile(dev_t device, ino_t inode, std::string* name) {
  std::vector<LoadedObject> objects;
  dl_iterate_phdr(&ListLoadedObject, &objects);
  if (objects.empty()) return false;
  return FindMappedFile([&](const MappedFile& file) {
    if (file.device != device || file.inode != inode) return false;
    for (const LoadedObject& object : objects) {
      if (object.first_segment >= file.start && object.first_segment < file.end) {
        *name = object.name;
        return true;
      }
    }
    return false;
  });
}

// The name the loader knows the library at `path` by, when it is loaded.
// The file is opened without blocking and never handed to the loader: a
// FIFO or a device in its place cannot hold the caller.
bool LoadedNameOf(const std::string& path, std::string* name) {
  int opened = -1;
  ScopedFd file(OpenRegularFile(path.c_str(), true, &opened) == 0 ? opened : -1);
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return MatchLoadedFile(st.st_dev, st.st_ino, name);
}

}  // namespace

void* PinLoadedLibrary(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  const ForkStep step;
  if (!step.ok()) return nullptr;
  std::string name;
  if (strchr(path, '/') != nullptr) {
    if (!LoadedNameOf(path, &name)) return nullptr;
  } else {
    bool found = false;
    for (const std::string& folder : SearchFolders()) {
      const std::string candidate = folder + "/" + path;
      if (access(candidate.c_str(), F_OK) != 0) continue;
      found = LoadedNameOf(candidate, &name);
      break;
    }
    if (!found) return nullptr;
  }
  // By the loader's own name for it: found among the loaded, no file opened.
  dlerror();
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE);
  dlerror();  // "not loaded" is an answer, not a failure to keep
  return library;
}

bool FindSymbol(void* library, const char* symbol, void** address, std::string* why) {
  dlerror();
  void* found = dlsym(library, symbol);
  // A symbol may be null by right; only dlerror tells a missing one apart.
  if (const char* reason = dlerror(); reason != nullptr) {
    if (why != nullptr) *why = reason;
    return false;
  }
  *address = found;
  return true;
}

bool UnloadLibrary(void* library, std::string* why) {
  // In a child cut off from the loader, the library simply stays.
  const ForkStep step;
  if (!step.ok()) {
    if (why != nullptr) *why = kForkStepRefused;
    return false;
  }
  std::vector<int> fds;
  {
    LoadedFiles& loaded = Loaded();
    std::lock_guard<std::mutex> hold(loaded.mu);
    if (auto it = loaded.held.find(library); it != loaded.held.end() && --it->second.loads == 0) {
      fds = std::move(it->second.fds);
      loaded.held.erase(it);
    }
  }
  if (dlclose(library) != 0) {
    // Whether it is still loaded is unknown: its files stay open.
    if (why != nullptr) *why = LoaderReason();
    return false;
  }
  if (fds.empty()) return true;
  // Still there (pinned, or loaded again meanwhile): its names stay in use,
  // so its files stay open for the life of the process.
  dlerror();
  if (void* still = dlopen(DescriptorName(fds.front()).c_str(), RTLD_LAZY | RTLD_NOLOAD);
      still != nullptr) {
    dlclose(still);
    return true;
  }
  dlerror();
  for (const int fd : fds) (void)CloseDescriptor(fd);
  return true;
}

}  // namespace zb::os
