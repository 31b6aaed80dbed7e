#include "common/zbdatacrypt/zbsiglib_binding.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_library.h"
#include "platform/os/fork.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmodule.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbsync.h"

namespace zbpwd {
namespace {

constexpr const char* kFunction = "ZBPassword::verify";

std::atomic<ZbVerifySignatureFn> g_entry{nullptr};
// Held only inside a fork step, so a fork finds it free.
ZbCriticalSection g_bindLock;
// Kept loaded once bound: its entry is called without a lock.
CHxLibrary g_library ZB_GUARDED_BY(g_bindLock){false};

bool HasFocus() {
  const char* focus = ZBPI_Focus::getFocus();
  return focus != nullptr && focus[0] != '\0';
}

// The instance's base home folder when the process has an instance and the
// folder is set, else the folder of libtarrowby.so: a process without an
// instance never reads instance settings (that read stops it).
std::string LibraryPath() {
  const std::string file = CHxLibrary::GetLibraryNameForName("zbsiglib.dll");
  if (HasFocus()) {
    ZBPI_PlatformBase role;
    const char* home = role.getBaseHomeDirectory();
    if (home != nullptr && home[0] != '\0') return CHxPath::Append(home, file);
  }
  const char* own = zbModuleDirectory();
  return CHxPath::Append(own != nullptr ? own : ".", file);
}

ZbVerifySignatureFn Bind() ZB_REQUIRES(g_bindLock) {
  const std::string path = LibraryPath();
  if (const CHxError loaded = g_library.Load(path, false); loaded.IsError()) {
    // A process without an instance has no log of its own to write to.
    if (HasFocus()) {
      EvDebug().Error(kFunction, "Failed to load %s: %s", path.c_str(), loaded.AsString().c_str());
    }
    return nullptr;
  }
  void* address = nullptr;
  if (g_library.GetAddress(kZbVerifySignatureEntry, &address).IsError() || address == nullptr) {
    if (HasFocus()) {
      EvDebug().Error(kFunction, "%s has no %s", path.c_str(), kZbVerifySignatureEntry);
    }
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
  // The lock is held across the library's load: a fork waits for it, and a
  // child forked while it still ran binds nothing.
  const zb::os::ForkStep step;
  if (!step.ok()) return nullptr;
  ZbCriticalSectionLock hold(&g_bindLock);
  entry = g_entry.load(std::memory_order_acquire);
  if (entry == nullptr) {
    entry = Bind();
    g_entry.store(entry, std::memory_order_release);
  }
  return entry;
}

void ResetSignatureLibraryForTesting() {
  const zb::os::ForkStep step;
  ZbCriticalSectionLock hold(&g_bindLock);
  g_entry.store(nullptr, std::memory_order_release);
  (void)g_library.Free();
}

}  // namespace zbpwd
