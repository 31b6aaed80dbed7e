#include "shared/zbdatacrypt/zbc_zbcl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/zbdatacrypt/zbc_random_internal.h"
#include "platform/hxutils/hx_library.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/module.h"
#include "platform/os/process_identity.h"
#include "platform/zbcl/zbcl.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbmodule.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbthread.h"

#define ZBCL_DEFINE_ENTRY(member, symbol, Shape) Shape Zbcl::member = nullptr;
ZBCL_ENTRY_LIST(ZBCL_DEFINE_ENTRY)
#undef ZBCL_DEFINE_ENTRY

namespace {

constexpr const char* kSourceFile = "zbc_zbcl";
constexpr const char* kFunction = "Zbcl::init";
constexpr int kErrorBufferSize = 1024;

// The loaded library; non-null exactly while the binding stands.
std::atomic<void*> g_module{nullptr};

// At unload the binding lock goes first, then the unloader releases the
// library: objects are destroyed in the reverse order of their definition.
struct Unloader {
  ~Unloader() { Zbcl::destroy(); }
};
Unloader g_unloader;
// Serialises init; held only inside a fork step, so a fork finds it free.
ZbCriticalSection g_bindLock;

// One entry of the binding order: its name and where its address goes.
struct EntrySlot {
  const char* name;
  void* slot;  // the address of a Zbcl member (a function pointer)
};
#define ZBCL_ENTRY_SLOT(member, symbol, Shape) {#symbol, &Zbcl::member},
const EntrySlot kEntries[] = {ZBCL_ENTRY_LIST(ZBCL_ENTRY_SLOT)};
#undef ZBCL_ENTRY_SLOT

struct FipsQuery {
  const char* name;
  const char* label;
};
#define ZBCL_FIPS_ROW(symbol, label) {#symbol, label},
const FipsQuery kFipsQueries[] = {ZBCL_FIPS_QUERY_LIST(ZBCL_FIPS_ROW)};
#undef ZBCL_FIPS_ROW

const std::string& LibraryFileName() {
  static const std::string name = CHxLibrary::GetLibraryNameForName("zbcl.dll");
  return name;
}

bool HasFocus() {
  const char* focus = ZBPI_Focus::getFocus();
  return focus != nullptr && focus[0] != '\0';
}

// The instance's base home folder when it holds the library, else the folder
// of libtarrowby.so (else of the program).
std::string FindLibrary() {
  const std::string& file = LibraryFileName();
  if (HasFocus()) {
    ZBPI_Base base;
    const char* home = base.getHomeDirectory();
    if (home != nullptr && home[0] != '\0') {
      const std::string candidate = std::string(home) + "/" + file;
      if (zb::os::PathExists(candidate.c_str())) return candidate;
    }
  }
  const char* own = zbModuleDirectory();
  std::string folder = own != nullptr ? own : "";
  if (folder.empty()) {
    const std::string program = zb::os::CurrentExecutablePath();
    const size_t slash = program.rfind('/');
    if (slash != std::string::npos) folder = program.substr(0, slash);
  }
  return folder + "/" + file;
}

[[noreturn]] void Raise(const std::string& message) {
  throw ZbException(kFunction, message, kSourceFile, __LINE__, -1);
}

// Logs through the "zbcl" log of its own (and the default log where said).
class ZbclLog {
 public:
  ZbclLog() : log_(&instance_) { log_.initialize(EvDebug::getLogId("zbcl"), 0, false, ""); }
  EvDebug& own() { return log_; }

 private:
  EvDebugFileInstance instance_;
  EvDebug log_;
};

const char* StatusWord(int status) {
  switch (status) {
    case ZBCL_STATE_LOADED:
      return "LOADED";
    case ZBCL_STATE_FIPS:
      return "Running in FIPS Mode";
    case ZBCL_STATE_POST:
      return "POST are running";
    case ZBCL_STATE_ERROR:
      return "ERROR STATE";
    default:
      return "Unknown status";
  }
}

void LogStatus(void* module) {
  ZbclLog log;
  char line[256];
  snprintf(line, sizeof(line), "ZBCL: %s", StatusWord(Zbcl::get_status()));
  EvDebug().Debug(kFunction, "%s", line);
  log.own().Debug(kFunction, "%s", line);
  for (const FipsQuery& query : kFipsQueries) {
    void* address = nullptr;
    std::string why;
    if (!zb::os::FindSymbol(module, query.name, &address, &why) || address == nullptr) continue;
    ZbclFipsQueryFn approved;
    memcpy(&approved, &address, sizeof(approved));
    log.own().Debug(kFunction, "   %s: %sFIPS-approved", query.label,
                    approved() != 0 ? "" : "Not ");
  }
}

void LogFailure(const ZbException& e) {
  ZbclLog log;
  log.own().Error(kFunction, "ZBCL: %s", e.getMessage());
  EvDebug().Error(kFunction, "ZBCL: %s", e.getMessage());
}

// Steps that may fail: find, load, resolve, initialise. Returns the module;
// `*loaded` holds it from the load on, so the caller can unload it.
void* Bind(void** loaded) {
  const std::string path = FindLibrary();
  std::string why;
  void* module = zb::os::LoadTrustedLibrary(path.c_str(), &why);
  if (module == nullptr) Raise("Failed to load " + path + ": " + why);
  *loaded = module;
  for (const EntrySlot& entry : kEntries) {
    void* address = nullptr;
    if (!zb::os::FindSymbol(module, entry.name, &address, &why) || address == nullptr) {
      Raise(std::string("Failed to resolve ") + entry.name + " in " + LibraryFileName());
    }
    memcpy(entry.slot, &address, sizeof(address));
  }
  char error[kErrorBufferSize] = {};
  if (Zbcl::zbcl_init(path.c_str(), error, kErrorBufferSize) != 0) {
    error[kErrorBufferSize - 1] = '\0';
    Raise(std::string("Failed to initialize ZBCL library: ") + error);
  }
  return module;
}

}  // namespace

void Zbcl::init() {
  if (g_module.load(std::memory_order_acquire) != nullptr) return;
  // The load runs the library's self tests inside OpenSSL, under its locks
  // and ours: a terminate waits for the binding to stand.
  const zb::os::EntryGuard noTerminate;
  // The lock is held across the library's load and self-tests: a fork
  // waits for them, and a child forked while they still ran cannot load it.
  const zb::os::ForkStep step;
  if (!step.ok()) Raise(std::string("Failed to load ZBCL library: ") + zb::os::kForkStepRefused);
  ZbCriticalSectionLock guard(&g_bindLock);
  if (g_module.load(std::memory_order_acquire) != nullptr) return;
  const bool focus = HasFocus();
  void* loaded = nullptr;
  try {
    void* module = Bind(&loaded);
    if (focus) LogStatus(module);
    g_module.store(module, std::memory_order_release);
  } catch (const ZbException& e) {
    if (focus) LogFailure(e);
    if (loaded != nullptr) {
      std::string why;
      zb::os::UnloadLibrary(loaded, &why);
    }
    throw;
  }
  ZbThread::addAtExitCB(&Zbcl::cleanupThreadCtx, nullptr);
}

void Zbcl::destroy() {
  void* module = g_module.exchange(nullptr, std::memory_order_acq_rel);
  if (module == nullptr) return;
  // The FIPS generator is a context of the library: it goes first.
  ZbcReleaseFipsGenerator();
  zbcl_destroy();
  std::string why;
  zb::os::UnloadLibrary(module, &why);
}

void Zbcl::cleanupThreadCtx(void* /*ignored*/) {
  if (g_module.load(std::memory_order_acquire) != nullptr) cleanup_thread_ctx();
}

bool Zbcl::isBound() { return g_module.load(std::memory_order_acquire) != nullptr; }
