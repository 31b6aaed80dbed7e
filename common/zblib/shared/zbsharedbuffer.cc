// Shared blocks between processes: the block, its lock and its signal.

#include "shared/zblib/zbsharedbuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/error.h"

namespace {

// Everyone may use the block, its lock and its signal.
constexpr uint32_t kWorldMode = 0666;
// Counts the terminating NUL, so a longer message is cut to 9999 characters.
constexpr size_t kMessageSize = 10000;
// The error text keeps its newest bytes only: a buffer waited on in a loop
// adds a line at every wait another handle ends.
constexpr size_t kErrorTextLimit = 65536;
// Together with the buffer's own event, one wait covers at most 64 objects.
constexpr uint32_t kMaxExtraHandles = 63;

}  // namespace

// State behind SharedProcessBuffer, made in its constructor and deleted in its destructor.
// SyncBufferAccess also reaches in, to share the lock handle.
struct SharedProcessBufferImpl {
  std::string name;
  zb::os::Handle mapping;
  // Points into the mapping's memory and stays null when creating, opening or the size check
  // fails.
  char* view = nullptr;
  // The size the caller asked for; the block itself may be larger.
  int size = 0;
  std::string errors;
  uint32_t lastError = 0;
  // The block's lock, kept open while the buffer lives: guards share its
  // mapping instead of opening the name each time, and a holder's death
  // stays visible to the next guard.
  zb::os::Handle lock;
};

// State of one guard: its own handle on the lock and its own error number, apart from the
// buffer's.
struct SyncBufferAccess_pmpl {
  virtual ~SyncBufferAccess_pmpl() = default;
  std::string name;
  zb::os::Handle mutex;
  // Belongs to this guard, not to the block: another guard may hold the lock while this is false.
  // It is a flag and not a count, so locks don't nest.
  bool held = false;
  uint32_t lastError = 0;
};

namespace {

// The block's memory when it holds at least `size` bytes: a block made
// smaller by another process must not be read or written past its end.
char* MapView(const zb::os::Handle& mapping, int size, uint32_t* error) {
  // A larger block is accepted: asking for 4096 bytes of 8192 works, of 1024 fails. Zero needs its
  // own test, since no block is smaller than that.
  if (size <= 0 || zb::os::SharedMemorySize(mapping) < static_cast<uint64_t>(size)) {
    *error = ERROR_INVALID_PARAMETER;
    zb::os::SetLastError(*error);
    return nullptr;
  }
  return static_cast<char*>(zb::os::SharedMemoryAddress(mapping));
}

}  // namespace

// --- SharedProcessBuffer ------------------------------------------------------

SharedProcessBuffer::SharedProcessBuffer(const char* name, int size, bool create)
    : impl_(new SharedProcessBufferImpl) {
  // A null name is treated as an empty one.
  impl_->name = name != nullptr ? name : "";
  impl_->size = size;
  // The result of creating the lock isn't checked: without a valid handle, SyncBufferAccess opens
  // the same ".smlock" name itself. It has to come before the guard below, which duplicates this
  // handle.
  bool lockExisted = false;
  (void)zb::os::CreateMutexObject((impl_->name + ".smlock").c_str(), false, kWorldMode,
                                  &impl_->lock, &lockExisted);
  // A zero or negative size becomes 0, which the create path refuses before making a block.
  const uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
  if (create) {
    // The lock makes creating and zero-filling one step for every creator.
    SyncBufferAccess guard(*this, true);
    bool existed = false;
    uint32_t error = bytes == 0 ? ERROR_INVALID_PARAMETER
                                : zb::os::CreateSharedMemory(impl_->name.c_str(), bytes, kWorldMode,
                                                             &impl_->mapping, &existed);
    if (error == 0) {
      std::printf("Success CreateFileMappingA(%s)\n", impl_->name.c_str());
      // Success is written to the error text too, so a non-empty GetErrStr doesn't mean failure.
      AppendErrStr("Success CreateFileMappingA(%s)\n", impl_->name.c_str());
      // An existing block is no failure: the view is still mapped, and this number tells the
      // caller that it wasn't the first creator.
      impl_->lastError = existed ? ERROR_ALREADY_EXISTS : 0;
      uint32_t viewError = 0;
      impl_->view = MapView(impl_->mapping, size, &viewError);
      if (impl_->view == nullptr) {
        // Replaces ERROR_ALREADY_EXISTS when the existing block is smaller than the size asked
        // for.
        impl_->lastError = viewError;
        AppendErrStr(
            "SharedProcessBuffer::SharedProcessBuffer(341): -Warn--: Failed MapViewOfFile(%i) "
            "errno = %i\n",
            size, static_cast<int>(viewError));
      } else if (!existed) {
        // Only a newly made block is cleared; an existing one may already carry other processes'
        // data.
        std::memset(impl_->view, 0, bytes);
      }
    } else {
      impl_->lastError = error;
      AppendErrStr(
          "SharedProcessBuffer::SharedProcessBuffer(348): -Warn--: Failed CreateFileMappingA(%s) "
          "errno = %i\n",
          impl_->name.c_str(), static_cast<int>(error));
    }
    // Leaving destroys the guard, so the lock is let go only after the block is filled.
    return;
  }
  // Opening makes no block and clears nothing: a missing one is an error, and a present one is
  // taken with its contents.
  const uint32_t error = zb::os::OpenSharedMemory(impl_->name.c_str(), &impl_->mapping);
  if (error == 0) {
    uint32_t viewError = 0;
    impl_->view = MapView(impl_->mapping, size, &viewError);
    if (impl_->view == nullptr) {
      impl_->lastError = viewError;
      AppendErrStr(
          "SharedProcessBuffer::SharedProcessBuffer(362): -Warn--: Failed MapViewOfFile(%i) "
          "errno = %i\n",
          size, static_cast<int>(viewError));
    }
  } else {
    impl_->lastError = error;
    AppendErrStr(
        "SharedProcessBuffer::SharedProcessBuffer(369): -Warn--: Failed OpenFileMappingA(%s) "
        "errno = %i\n",
        impl_->name.c_str(), static_cast<int>(error));
  }
}

SharedProcessBuffer::~SharedProcessBuffer() { delete impl_; }

// The check runs again at every call, so fetch the address anew for each use instead of keeping
// it. A view that is null since construction leaves the constructor's error number alone.
char* SharedProcessBuffer::GetBuffer() {
  // Every account may write the block, and cut it short: it then reads as
  // zeros shared with nobody, which its user must not take for its peers'.
  if (impl_->view != nullptr && !zb::os::SharedMemoryIntact(impl_->mapping)) {
    impl_->lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return impl_->view;
}

// Refers to the live text, which later messages change; copy it to keep it.
const std::string& SharedProcessBuffer::GetErrStr() const { return impl_->errors; }

// After waitForEvent this is the wait's result, not necessarily an error code.
uint32_t SharedProcessBuffer::GetLastErrNo() const { return impl_->lastError; }

// The pointer is good for as long as the buffer lives.
const char* SharedProcessBuffer::GetNameOfMyMapView() const { return impl_->name.c_str(); }

void SharedProcessBuffer::SetLastErrNo(uint32_t number) { impl_->lastError = number; }

// Takes a printf format and adds no line break of its own.
void SharedProcessBuffer::AppendErrStr(const char* format, ...) {
  std::vector<char> text(kMessageSize);
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  impl_->errors += text.data();
  if (impl_->errors.size() > kErrorTextLimit) {
    // Drops from the front, where the oldest text is: 66000 bytes lose 464 and leave 65536. The
    // cut may fall inside a line.
    impl_->errors.erase(0, impl_->errors.size() - kErrorTextLimit);
  }
}

// Discards all earlier messages. The text is taken literally, not as a format, and must not be
// null.
void SharedProcessBuffer::ReplaceErrStr(const char* text) { impl_->errors = text; }

// --- SyncBufferAccess ---------------------------------------------------------

SyncBufferAccess::SyncBufferAccess(SharedProcessBuffer& buffer, bool lockNow)
    : buffer_(buffer), pmpl_(new SyncBufferAccess_pmpl) {
  // Has to match the name built in the SharedProcessBuffer constructor, or the fallback below
  // would lock a different object.
  pmpl_->name = std::string(buffer.GetNameOfMyMapView()) + ".smlock";
  if (buffer.impl_->lock.valid()) {
    pmpl_->lastError = buffer.impl_->lock.Duplicate(&pmpl_->mutex);
  } else {
    bool existed = false;
    pmpl_->lastError =
        zb::os::CreateMutexObject(pmpl_->name.c_str(), false, kWorldMode, &pmpl_->mutex, &existed);
  }
  if (lockNow) Lock();
}

// Leaving the scope is enough to let the lock go.
SyncBufferAccess::~SyncBufferAccess() {
  if (pmpl_->held) Unlock();
  delete pmpl_;
}

// Waits without limit and returns nothing, so callers ask IsLock whether it worked. With no valid
// handle, or when this guard already holds the lock, it returns at once.
void SyncBufferAccess::Lock() {
  if (!pmpl_->mutex.valid() || pmpl_->held) return;
  const uint32_t result = zb::os::WaitForObject(pmpl_->mutex, zb::os::kInfinite);
  // After an abandoned lock this is kWaitAbandoned0 although the lock is held. The dead holder may
  // have left the block half written.
  pmpl_->lastError = result;
  // An abandoned lock is ours now: its holder died without letting go.
  if (result == zb::os::kWaitObject0 || result == zb::os::kWaitAbandoned0) pmpl_->held = true;
}

void SyncBufferAccess::Unlock() {
  if (!pmpl_->held) return;
  const uint32_t error = zb::os::ReleaseMutexObject(pmpl_->mutex);
  if (error == 0) {
    // Cleared only after a successful release; otherwise IsLock stays true and the destructor
    // tries once more.
    pmpl_->held = false;
  } else {
    pmpl_->lastError = error;
  }
}

bool SyncBufferAccess::IsLock() const { return pmpl_->held; }

// Doesn't look at the lock; holding it while using the address is up to the caller.
char* SyncBufferAccess::GetBuffer() { return buffer_.GetBuffer(); }

uint32_t SyncBufferAccess::GetLastErrNo() const { return pmpl_->lastError; }

// --- Buffers with a signal ----------------------------------------------------

SharedProcessBufferWithSignal_Base::SharedProcessBufferWithSignal_Base(const char* eventName,
                                                                       const char* name, int size,
                                                                       bool create)
    : SharedProcessBufferSync(name, size, create) {
  bool existed = false;
  const uint32_t error =
      zb::os::CreateEventObject(eventName, false, false, kWorldMode, &event_, &existed);
  // The base constructor has already dealt with the block, so an event failure here overwrites its
  // error number but keeps its text.
  if (!event_.valid()) {
    SetLastErrNo(error);
    AppendErrStr(
        "SharedProcessBufferWithSignal_Base::SharedProcessBufferWithSignal_Base(606): -Error-: "
        "CreateEventA for %s",
        eventName != nullptr ? eventName : "");
  } else if (GetBuffer() == nullptr) {
    // The thread's last error here is the event's (183 when it existed).
    const uint32_t last = zb::os::GetLastError();
    // The fallback keeps the number from being 0 when there is no buffer.
    SetLastErrNo(last != 0 ? last : 99999);
    ReplaceErrStr(
        "SharedProcessBufferWithSignal_Base::SharedProcessBufferWithSignal_Base(616): -Error-: "
        "GetBuffer");
  }
}

SharedProcessBufferWithSignal_Base::~SharedProcessBufferWithSignal_Base() = default;

// Name "cfg" gives the event "cfg.smevent". The temporary string lives until the base constructor
// returns.
SharedProcessBufferWithSignal::SharedProcessBufferWithSignal(const char* name, int size,
                                                             bool create)
    : SharedProcessBufferWithSignal_Base(
          (std::string(name != nullptr ? name : "") + ".smevent").c_str(), name, size, create) {}

// Name "cfg" and session 3 give "cfg.smevent.SessionID.3". The block's name has no session in it,
// so sessions share the block and its lock but signal separately.
SharedProcessBufferWithSignal::SharedProcessBufferWithSignal(uint32_t sessionId, const char* name,
                                                             int size, bool create)
    : SharedProcessBufferWithSignal_Base((std::string(name != nullptr ? name : "") +
                                          ".smevent.SessionID." + std::to_string(sessionId))
                                             .c_str(),
                                         name, size, create) {}

SharedProcessBufferWithSignal::SharedProcessBufferWithSignal(const char* eventName,
                                                             const char* name, int size,
                                                             bool create)
    : SharedProcessBufferWithSignal_Base(eventName, name, size, create) {}

SharedProcessBufferWithSignal::~SharedProcessBufferWithSignal() { event_.Close(); }

bool SharedProcessBufferWithSignal::setEvent() {
  return event_.valid() && zb::os::SetEventObject(event_) == 0;
}

// Sets and at once resets, so a process that starts waiting afterwards finds no signal; setEvent
// leaves it set. If only the reset fails, the result is false although the signal went out.
bool SharedProcessBufferWithSignal::pulseEvent() {
  if (!event_.valid()) return false;
  if (zb::os::SetEventObject(event_) != 0) return false;
  return zb::os::ResetEventObject(event_) == 0;
}

bool SharedProcessBufferWithSignal::resetEvent() {
  return event_.valid() && zb::os::ResetEventObject(event_) == 0;
}

// Returns true only for kWaitObject0. When any object may end the wait, that means the buffer's
// own event; a wait ended by an extra handle returns false, with the result in GetLastErrNo.
// Without a valid event it returns false and records nothing.
bool SharedProcessBufferWithSignal::waitForEvent(void** extra, uint32_t count, int waitAll) {
  if (!event_.valid()) return false;
  uint32_t result = 0;
  const bool several = extra != nullptr && count > 0;
  if (several) {
    if (count > kMaxExtraHandles) {
      zb::os::SetLastError(ERROR_INVALID_PARAMETER);
      result = zb::os::kWaitFailed;
    } else {
      std::vector<const zb::os::Handle*> objects;
      // Must stay first: the test for kWaitObject0 at the end relies on the buffer's event being
      // at position 0.
      objects.push_back(&event_);
      for (uint32_t i = 0; i < count; ++i) {
        // Each entry has to be the address of a zb::os::Handle, not a raw system handle.
        const auto* handle = static_cast<const zb::os::Handle*>(extra[i]);
        if (handle == nullptr || !handle->valid()) break;
        objects.push_back(handle);
      }
      // The loop stops at the first bad entry. With count 3 and a null second entry there are 2
      // objects instead of 4, and the wait is refused.
      if (objects.size() != count + 1) {
        zb::os::SetLastError(ERROR_INVALID_HANDLE);
        result = zb::os::kWaitFailed;
      } else {
        result = zb::os::WaitForObjects(objects.data(), static_cast<uint32_t>(objects.size()),
                                        waitAll != 0, zb::os::kInfinite);
      }
    }
  } else {
    // Taken when extra is null or count is 0; waitAll then plays no part.
    result = zb::os::WaitForObject(event_, zb::os::kInfinite);
  }
  // Stored on success too, replacing any earlier error number.
  SetLastErrNo(result);
  if (result == zb::os::kWaitObject0) return true;
  AppendErrStr("SharedProcessBufferWithSignal::waitForEvent(702): -Error-: %s failed with %u;EN=%u",
               several ? "WaitForMultipleObjects" : "WaitForSingleObject", result,
               zb::os::GetLastError());
  return false;
}
