#include "platform/os/pam_logon.h"

#include "platform/os/error.h"
#include "platform/os/module.h"
#include "platform/os/pam/pam_module.h"
#include "platform/os/settings.h"

namespace zb::os {

namespace {

// The PAM module's entry, bound once; null when the module or libpam cannot
// be loaded, which every logon then reports as no logon service.
pam_module::LogonFn Logon() {
  static const pam_module::LogonFn bound = []() -> pam_module::LogonFn {
    static const int anchor = 0;
    std::string path;
    if (!GetModuleFilePath(ModuleOfAddress(&anchor), &path)) return nullptr;
    path.resize(path.rfind('/') + 1);
    // Loaded for the life of the process: the bound function is kept.
    void* module = LoadTrustedLibrary((path + pam_module::kModuleFile).c_str(), nullptr);
    void* entry = nullptr;
    if (module == nullptr || !FindSymbol(module, pam_module::kLogonSymbol, &entry, nullptr)) {
      return nullptr;
    }
    return reinterpret_cast<pam_module::LogonFn>(entry);
  }();
  return bound;
}

}  // namespace

uint32_t PamLogon(const std::string& user, const char* password, std::string* account) {
  // A name with a NUL inside would reach PAM cut short.
  if (user.empty() || user.find('\0') != std::string::npos || password == nullptr) {
    SetLastError(ERROR_LOGON_FAILURE);
    return ERROR_LOGON_FAILURE;
  }
  const pam_module::LogonFn logon = Logon();
  const uint32_t code =
      logon != nullptr
          ? logon(std::string(SettingValue(Setting::kPamService)).c_str(), user, password, account)
          : ERROR_NO_LOGON_SERVERS;
  SetLastError(code);
  return code;
}

}  // namespace zb::os
