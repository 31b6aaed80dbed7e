#include "common/zbdatacrypt/zbsiglib_binding.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/zbdatacrypt/zbc_module_trust.h"
#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_library.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmodule.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbsync.h"

namespace zbpwd {
namespace {

constexpr const char* kFunction = "ZBPassword::verify";

std::atomic<ZbVerifySignatureFn> g_entry{nullptr};
ZbCriticalSection g_bindLock;
// Kept loaded once bound: its entry is called without a lock.
CHxLibrary g_library ZB_GUARDED_BY(g_bindLock){false};

std::string LibraryPath() {
  const std::string file = CHxLibrary::GetLibraryNameForName("zbsiglib.dll");
  ZBPI_PlatformBase role;
  const char* home = role.getBaseHomeDirectory();
  if (home != nullptr && home[0] != '\0') return CHxPath::Append(home, file);
  const char* own = zbModuleDirectory();
  return CHxPath::Append(own != nullptr ? own : ".", file);
}

ZbVerifySignatureFn Bind() ZB_REQUIRES(g_bindLock) {
  const std::string path = LibraryPath();
  const std::string untrusted = zbcrypt::UntrustedModuleReason(path);
  if (!untrusted.empty()) {
    EvDebug().Error(kFunction, "Refusing %s: %s", path.c_str(), untrusted.c_str());
    return nullptr;
  }
  if (g_library.Load(path, false).IsError()) {
    EvDebug().Error(kFunction, "Failed to load %s", path.c_str());
    return nullptr;
  }
  void* address = nullptr;
  if (g_library.GetAddress(kZbVerifySignatureEntry, &address).IsError() || address == nullptr) {
    EvDebug().Error(kFunction, "%s has no %s", path.c_str(), kZbVerifySignatureEntry);
    (void)g_library.Free();
    return nullptr;
  }
  ZbVerifySignatureFn entry;
  std::memcpy(&entry, &address, sizeof(entry));
  return entry;
}

}  // namespace

ZbVerifySignatureFn SignatureEntry() {
  ZbVerifySignatureFn entry = g_entry.load(std::memory_order_acquire);
  if (entry != nullptr) return entry;
  ZbCriticalSectionLock hold(&g_bindLock);
  entry = g_entry.load(std::memory_order_acquire);
  if (entry == nullptr) {
    entry = Bind();
    g_entry.store(entry, std::memory_order_release);
  }
  return entry;
}

void ResetSignatureLibraryForTesting() {
  ZbCriticalSectionLock hold(&g_bindLock);
  g_entry.store(nullptr, std::memory_order_release);
  (void)g_library.Free();
}

}  // namespace zbpwd
