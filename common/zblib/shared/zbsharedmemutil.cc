// Named semaphores and shared memory through plain static calls.

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "common/zblib/shared/named_object_log.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/mutex.h"
#include "shared/zblib/zbsharedbuffer.h"
#include "shared/zblib/zbsync.h"

namespace {

constexpr uint32_t kDefaultMode = zb::os::kDefaultObjectMode;

zb::os::Handle* AsHandle(void* handle) { return static_cast<zb::os::Handle*>(handle); }

void* Give(zb::os::Handle&& handle) { return new zb::os::Handle(std::move(handle)); }

// One unit back; 1 when released, 0 when not (at the maximum, or a failure).
bool ReleaseOne(const zb::os::Handle& semaphore, uint32_t& error) {
  int32_t previous = 0;
  const bool released = zb::os::ReleaseSemaphoreObject(semaphore, 1, &previous) == 0;
  error = released ? 1 : 0;
  return released;
}

bool WaitOne(const zb::os::Handle& semaphore, uint32_t milliseconds, bool& timedOut,
             uint32_t& error) {
  const uint32_t result = zb::os::WaitForObject(semaphore, milliseconds);
  error = result;
  if (result == zb::os::kWaitObject0) return true;
  if (result == zb::os::kWaitTimeout) {
    timedOut = true;
  } else if (result == zb::os::kWaitFailed) {
    error = zb::os::GetLastError();
  }
  return false;
}

// The block's memory when it holds `size` bytes (see MapView of the buffers);
// 0 is the whole block.
void* View(const zb::os::Handle& mapping, int size, uint32_t& error) {
  if (size < 0 || zb::os::SharedMemorySize(mapping) < static_cast<uint64_t>(size)) {
    error = ERROR_INVALID_PARAMETER;
    zb::os::SetLastError(error);
    return nullptr;
  }
  return zb::os::SharedMemoryAddress(mapping);
}

// Which mapping made each read-only view handed out here (null once that
// mapping is closed: the view outlives it), and the views each open mapping
// made that have ended since. A view is unmapped only through the mapping
// that made it, even after its address went to another block's view; and a
// mapping closes with a view of its own already ended.
struct ViewBook {
  zb::os::Mutex mu;
  std::map<const void*, const zb::os::Handle*> maker ZB_GUARDED_BY(mu);
  std::map<const zb::os::Handle*, std::set<const void*>> ended ZB_GUARDED_BY(mu);
};

// Its mutex is a leaf (map changes): the fork's prepare step takes it, so a
// child finds it free and the book whole.
ViewBook* g_forkBook = nullptr;
void ForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS { g_forkBook->mu.Lock(); }
void ForkRelease() ZB_NO_THREAD_SAFETY_ANALYSIS { g_forkBook->mu.Unlock(); }

ViewBook& Book() {
  static auto* book = [] {
    auto* made = new ViewBook();
    g_forkBook = made;
    zb::os::AddForkHandlers(ForkPrepare, ForkRelease, ForkRelease);
    return made;
  }();
  return *book;
}

void NoteMade(const zb::os::Handle& mapping, const void* view) {
  ViewBook& book = Book();
  zb::os::MutexHold hold(&book.mu);
  book.maker[view] = &mapping;
  auto ended = book.ended.find(&mapping);
  if (ended != book.ended.end()) ended->second.erase(view);
}

// Whether closing `mapping` may end `view` (null: none): its writable view,
// a read-only view it made (unmapped here), or one of those that ended.
bool EndWithMapping(ViewBook& book, const zb::os::Handle* mapping, const void* view)
    ZB_REQUIRES(book.mu) {
  if (view == nullptr) return true;
  if (mapping == nullptr) return false;
  if (zb::os::SharedMemoryAddress(*mapping) == view) return true;
  auto made = book.maker.find(view);
  if (made != book.maker.end() && made->second == mapping) {
    book.maker.erase(made);
    return zb::os::UnmapReadOnlyView(view) == ERROR_SUCCESS;
  }
  auto ended = book.ended.find(mapping);
  return ended != book.ended.end() && ended->second.count(view) != 0;
}

// A view that faults on a write, of `size` bytes (0: the whole block).
void* ReadOnlyView(const zb::os::Handle& mapping, int size, uint32_t& error) {
  const void* view = nullptr;
  if (size < 0) {
    error = ERROR_INVALID_PARAMETER;
    zb::os::SetLastError(error);
    return nullptr;
  }
  const uint32_t made = zb::os::MapReadOnlyView(mapping, static_cast<uint64_t>(size), &view);
  if (made != 0) {
    error = made;
    return nullptr;
  }
  NoteMade(mapping, view);
  // The callers' type has no const; the pages themselves refuse writes.
  return const_cast<void*>(view);
}

}  // namespace

// --- ZBSemaphorUtil -----------------------------------------------------------

bool ZBSemaphorUtil::createSemaphor(void*& handle, uint32_t& error, int32_t maximum) {
  zb::os::Handle made;
  bool existed = false;
  error = zb::os::CreateSemaphoreObject(nullptr, 0, maximum, kDefaultMode, &made, &existed);
  if (!made.valid()) return false;
  handle = Give(std::move(made));
  return true;
}

bool ZBSemaphorUtil::createSemaphor(void*& handle, const char* name, bool& alreadyExists,
                                    uint32_t& error, int32_t maximum) {
  alreadyExists = false;
  zb::os::Handle made;
  bool existed = false;
  ZbSecurityDescriptor descriptor;
  const bool named = name != nullptr && *name != '\0';
  if (named && buildSystemAdminsUsersDacl(&descriptor)) {
    error = zb::os::CreateSemaphoreObject(name, 0, maximum, descriptor.mode, &made, &existed);
  }
  if (!made.valid()) {
    error = zb::os::CreateSemaphoreObject(named ? name : nullptr, 0, maximum, kDefaultMode, &made,
                                          &existed);
  }
  if (!made.valid()) {
    LogRefusedNamedObject("ZBSemaphorUtil::createSemaphor", name);
    return false;
  }
  if (existed) {
    alreadyExists = true;
    error = ERROR_ALREADY_EXISTS;
  }
  handle = Give(std::move(made));
  return true;
}

bool ZBSemaphorUtil::openSemaphor(void*& handle, const char* name, uint32_t& error) {
  zb::os::Handle opened;
  error = zb::os::OpenSemaphoreObject(name, &opened);
  if (!opened.valid()) {
    LogRefusedNamedObject("ZBSemaphorUtil::openSemaphor", name);
    return false;
  }
  handle = Give(std::move(opened));
  return true;
}

bool ZBSemaphorUtil::releaseResource(void* handle, uint32_t& error) {
  if (handle == nullptr) return false;
  return ReleaseOne(*AsHandle(handle), error);
}

bool ZBSemaphorUtil::releaseResource(const char* name, uint32_t& error) {
  zb::os::Handle opened;
  error = zb::os::OpenSemaphoreObject(name, &opened);
  if (!opened.valid()) return false;
  return ReleaseOne(opened, error);
}

bool ZBSemaphorUtil::waitForResource(void* handle, uint32_t milliseconds, bool& timedOut,
                                     uint32_t& error) {
  timedOut = false;
  if (handle == nullptr) return false;
  return WaitOne(*AsHandle(handle), milliseconds, timedOut, error);
}

bool ZBSemaphorUtil::waitForResource(const char* name, uint32_t milliseconds, bool& timedOut,
                                     uint32_t& error) {
  timedOut = false;
  zb::os::Handle opened;
  error = zb::os::OpenSemaphoreObject(name, &opened);
  if (!opened.valid()) return false;
  return WaitOne(opened, milliseconds, timedOut, error);
}

void ZBSemaphorUtil::destroySemaphor(void* handle) { delete AsHandle(handle); }

// --- ZBSharedMemUtil ----------------------------------------------------------

void* ZBSharedMemUtil::createSharedMemory(const char* name, void*& mapping, int size,
                                          uint32_t& error) {
  mapping = nullptr;
  if (size <= 0) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  zb::os::Handle made;
  bool existed = false;
  error =
      zb::os::CreateSharedMemory(name, static_cast<uint64_t>(size), kDefaultMode, &made, &existed);
  if (!made.valid()) return nullptr;
  if (existed) {
    error = ERROR_ALREADY_EXISTS;
    return nullptr;
  }
  void* view = View(made, size, error);
  if (view == nullptr) return nullptr;
  mapping = Give(std::move(made));
  return view;
}

void* ZBSharedMemUtil::getSharedMemory(void*& mapping, int size, uint32_t& error) {
  if (mapping == nullptr) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return ReadOnlyView(*AsHandle(mapping), size, error);
}

void* ZBSharedMemUtil::getSharedMemoryByName(void*& mapping, const char* name, int size,
                                             uint32_t& error, bool readOnly) {
  mapping = nullptr;
  if (size < 0) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  zb::os::Handle made;
  if (size == 0) {
    // No size to make a block of: the block must exist, and is viewed whole.
    error = zb::os::OpenSharedMemory(name, &made);
  } else {
    bool existed = false;
    error = zb::os::CreateSharedMemory(name, static_cast<uint64_t>(size), kDefaultMode, &made,
                                       &existed);
  }
  if (!made.valid()) return nullptr;
  // On the heap first: a view is known by the mapping that made it.
  auto held = std::make_unique<zb::os::Handle>(std::move(made));
  void* view = readOnly ? ReadOnlyView(*held, size, error) : View(*held, size, error);
  if (view == nullptr) return nullptr;
  mapping = held.release();
  return view;
}

bool ZBSharedMemUtil::closeSharedMemory(void*& mapping, void* view, uint32_t& error) {
  zb::os::Handle* handle = AsHandle(mapping);
  {
    ViewBook& book = Book();
    zb::os::MutexHold hold(&book.mu);
    if (!EndWithMapping(book, handle, view)) {
      error = ERROR_INVALID_PARAMETER;
      zb::os::SetLastError(error);
      return false;
    }
    // Its other views live on, and are ended by deleteSharedMemory alone.
    for (auto& [address, maker] : book.maker) {
      if (maker == handle) maker = nullptr;
    }
    book.ended.erase(handle);
  }
  delete handle;
  mapping = nullptr;
  return true;
}

bool ZBSharedMemUtil::deleteSharedMemory(void* view, uint32_t& error) {
  if (view == nullptr) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  ViewBook& book = Book();
  zb::os::MutexHold hold(&book.mu);
  // Forgotten before it is unmapped, so a view made at the same address
  // next is known as its own mapping's.
  auto made = book.maker.find(view);
  if (made != book.maker.end()) {
    if (made->second != nullptr) book.ended[made->second].insert(view);
    book.maker.erase(made);
  }
  // A writable view is the mapping's own and goes with it.
  (void)zb::os::UnmapReadOnlyView(view);
  return true;
}
