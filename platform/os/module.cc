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

void* LoadModule(const std::string& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return module;
}

void* GetModuleSymbol(void* module, const char* name) {
  void* address = module != nullptr && name != nullptr ? dlsym(module, name) : nullptr;
  if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

}  // namespace zb::os
