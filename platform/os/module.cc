#include "platform/os/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/os/error.h"

namespace zb::os {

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
  std::unique_ptr<char, decltype(&free)> resolved(realpath(map->l_name, nullptr), &free);
  path->assign(resolved ? resolved.get() : map->l_name);
  return true;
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

void* LoadLibrary(const char* path, std::string* why) {
  dlerror();
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && why != nullptr) *why = LoaderReason();
  return library;
}

void* PinLoadedLibrary(const char* path) {
  dlerror();
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE);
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
  if (dlclose(library) == 0) return true;
  if (why != nullptr) *why = LoaderReason();
  return false;
}

}  // namespace zb::os
