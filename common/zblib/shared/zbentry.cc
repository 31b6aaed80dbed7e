// The library's entry: an ELF constructor and destructor pair calls DllMain.
//
// At dlclose the destructor runs before the library's global objects are
// destroyed (they go in __cxa_finalize, which the run time calls last), so
// the log writer is handed back while everything it names still exists. At
// process exit the order is the other way round; the hand-back needs nothing
// but the utility library's writer slot, which is never destroyed.

#include "common/zblib/shared/evdebug_daemonwatch_internal.h"
#include "common/zblib/shared/evdebug_internal.h"
#include "shared/zblib/zbmodule.h"

int DllMain(void* instance, uint32_t reason, void* /*reserved*/) {
  switch (reason) {
    case kDllProcessAttach:
      // Without a handle the module is looked up on first use.
      if (instance != nullptr) zbSetModuleHandle(instance);
      break;
    case kDllProcessDetach:
      // The watch thread runs the library's code: it ends before that goes.
      evdebug_internal::StopDaemonWatch();
      evdebug_internal::HandBackLogWriter();
      break;
    default:
      break;
  }
  return 1;
}

namespace {

// No handle is passed: finding the module (dladdr) walks the library's whole
// symbol table, which every process start would pay; zbModuleHandle finds it
// when first asked.
__attribute__((constructor)) void LibraryAttach() { DllMain(nullptr, kDllProcessAttach, nullptr); }

__attribute__((destructor)) void LibraryDetach() { DllMain(nullptr, kDllProcessDetach, nullptr); }

}  // namespace
