// Read-only views of shared memory: the block's pages mapped a second time
// and write-protected.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/os/error.h"
#include "platform/os/kernel_object.h"
#include "platform/os/kernel_object_impl.h"
#include "platform/os/mapping_guard.h"
#include "platform/os/mutex.h"

namespace zb::os {
namespace {

constexpr uint32_t kErrorInvalidAddress = 487;  // ERROR_INVALID_ADDRESS

Mutex g_views_mu;

// The views made here and their lengths: munmap needs the length, and only
// these addresses may be unmapped.
std::map<const void*, size_t>& Views() ZB_REQUIRES(g_views_mu) {
  static auto* views = new std::map<const void*, size_t>;
  return *views;
}

uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

}  // namespace

namespace kobj {

void LockViewsForFork() ZB_NO_THREAD_SAFETY_ANALYSIS { g_views_mu.Lock(); }
void UnlockViewsForFork() ZB_NO_THREAD_SAFETY_ANALYSIS { g_views_mu.Unlock(); }

}  // namespace kobj

uint32_t MapReadOnlyView(const Handle& memory, uint64_t size, const void** view) {
  *view = nullptr;
  void* data = SharedMemoryAddress(memory);
  if (data == nullptr) return Fail(ERROR_INVALID_HANDLE);
  const uint64_t whole = SharedMemorySize(memory);
  if (size == 0) size = whole;
  if (size > whole) return Fail(ERROR_INVALID_PARAMETER);
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const auto length = static_cast<size_t>((size + page - 1) / page * page);
  // An old size of 0 maps the same shared pages again at a new address (the
  // data starts on a page of its own).
  int how = MREMAP_MAYMOVE;
  void* place = nullptr;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer follows mmap, not mremap: the address is made by a plain
  // map first and the pages are moved onto it, else reads of the view are
  // judged against whatever it last saw at that address.
  place = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (place == MAP_FAILED) return SetLastErrorFromErrno(Errno(errno));
  how |= MREMAP_FIXED;
#endif
  void* copy = mremap(data, 0, length, how, place);
  if (copy == MAP_FAILED) {
    const Errno error{errno};
    if (place != nullptr) munmap(place, length);
    return SetLastErrorFromErrno(error);
  }
  if (mprotect(copy, length, PROT_READ) != 0) {
    const Errno error{errno};
    munmap(copy, length);
    return SetLastErrorFromErrno(error);
  }
  if (!GuardMapping(copy, length, false)) {
    // Unguarded, a cut block would end this process.
    munmap(copy, length);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  {
    MutexHold hold(&g_views_mu);
    Views()[copy] = length;
  }
  *view = copy;
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

uint32_t UnmapReadOnlyView(const void* view) {
  size_t length = 0;
  {
    MutexHold hold(&g_views_mu);
    auto it = Views().find(view);
    if (it == Views().end()) return Fail(kErrorInvalidAddress);
    length = it->second;
    Views().erase(it);
  }
  UnguardMapping(const_cast<void*>(view));
  munmap(const_cast<void*>(view), length);
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

}  // namespace zb::os
