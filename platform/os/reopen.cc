#include "platform/os/reopen_internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/os/fork.h"
#include "platform/os/scoped_handle.h"

namespace zb::os {
namespace {

// The folder's descriptor plus one (0: none yet), alone in a page marked
// MADV_WIPEONFORK: in any child that does not share the memory it reads 0,
// so the child opens its own folder. Checking costs one load.
struct Page {
  std::atomic<int> folder_plus_one;
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr size_t kPageBytes = 4096;
// The page once made; kNoPage where the kernel cannot wipe one (each reopen
// then looks its whole path up).
constexpr uintptr_t kNoPage = 1;
std::atomic<uintptr_t> g_page{0};

// The folder's descriptor in this process and who opened it, for the fork
// service's child step, which closes the child's copy. In ordinary memory:
// the child step reads them after the page was wiped. A child made without
// the step keeps the copy (close-on-exec) and never uses it; a pid other
// than the parent's tells a later child that the number may since have
// been reused.
std::atomic<int> g_opened{-1};
std::atomic<pid_t> g_opened_by{0};

void CloseCopyInChild() {
  const int copy = g_opened.exchange(-1, std::memory_order_relaxed);
  if (copy >= 0 && g_opened_by.load(std::memory_order_relaxed) == getppid()) {
    const ScopedFd gone(copy);
  }
}

Page* ThePage() {
  uintptr_t page = g_page.load(std::memory_order_acquire);
  if (page == 0) {
    uintptr_t made = kNoPage;
    void* at =
        mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED) {
      if (madvise(at, kPageBytes, MADV_WIPEONFORK) == 0) {
        made = reinterpret_cast<uintptr_t>(new (at) Page{});
      } else {
        munmap(at, kPageBytes);
      }
    }
    if (g_page.compare_exchange_strong(page, made, std::memory_order_acq_rel)) {
      page = made;
    } else if (made != kNoPage) {
      munmap(reinterpret_cast<void*>(made), kPageBytes);  // another thread's page won
    }
  }
  return page == kNoPage ? nullptr : reinterpret_cast<Page*>(page);
}

// This process's descriptor folder, opened at the first use; -1 when it
// cannot be held.
int OwnFolder() {
  Page* page = ThePage();
  if (page == nullptr) return -1;
  const int cached = page->folder_plus_one.load(std::memory_order_acquire) - 1;
  if (cached >= 0) return cached;
  ScopedFd mine(open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!mine.valid()) return -1;
  int seen = 0;
  if (!page->folder_plus_one.compare_exchange_strong(seen, mine.get() + 1,
                                                     std::memory_order_acq_rel)) {
    return seen - 1;  // another thread's came first; ours closes
  }
  static std::atomic<bool> step_added{false};
  if (!step_added.exchange(true)) AddForkHandlers(nullptr, nullptr, CloseCopyInChild);
  g_opened_by.store(getpid(), std::memory_order_relaxed);
  g_opened.store(mine.get(), std::memory_order_relaxed);
  return mine.release();
}

int OpenRetrying(int at, const char* name, int flags) {
  int opened;
  do {
    opened = openat(at, name, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

}  // namespace

int ReopenDescriptor(int held, int flags) {
  char path[40] = "/proc/thread-self/fd/";
  const size_t prefix = strlen(path);
  char* const number = path + prefix;
  const auto written = std::to_chars(number, path + sizeof path - 1, held);
  if (written.ec != std::errc()) {
    errno = EBADF;
    return -1;
  }
  *written.ptr = '\0';
  if (const int folder = OwnFolder(); folder >= 0) {
    const int opened = OpenRetrying(folder, number, flags);
    // ENOENT: the first thread, whose table the folder shows, has ended.
    if (opened >= 0 || errno != ENOENT) return opened;
  }
  return OpenRetrying(AT_FDCWD, path, flags);
}

}  // namespace zb::os
