/*
 * Loads libzbos_icu from the folder of the module that holds this code; the first call's result,
 * null included, is kept for all later calls.
 */
#include <string>

#include "platform/os/icu/zone_source.h"
#include "platform/os/icu_module_internal.h"
#include "platform/os/module.h"

namespace zb::os {

void* IcuModule() {
  static void* const module = []() -> void* {
    static const int anchor = 0;
    std::string path;
    if (!GetModuleFilePath(ModuleOfAddress(&anchor), &path)) return nullptr;
    path.resize(path.rfind('/') + 1);
    return LoadTrustedLibrary((path + icu_zones::kModuleFile).c_str(), nullptr);
  }();
  return module;
}

}  // namespace zb::os
