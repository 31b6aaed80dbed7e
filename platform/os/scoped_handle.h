// Owners of operating-system handles: each closes what it holds exactly once,
// at scope end or on reset, and is move-only.
//
// ScopedGeneric<Traits> is the one template. Traits says what a handle is
// and how it ends:
//   struct Traits {
//     using Handle = ...;
//     static Handle InvalidValue();   // the value that owns nothing
//     static void Free(Handle h);     // ends a valid handle; never fails loudly
//   };
// Owners for this platform's handles:
//   ScopedFd       a descriptor (close)
//   ScopedDir      a directory stream (closedir)
//   ScopedMapping  a memory mapping: address and length (munmap)
//   ScopedChild    a child process id, reaped (waited for) when the owner ends
// Free never reports a failure: callers that must know whether a close
// succeeded release() the handle and close it themselves.
//
// Not thread-safe: one owner belongs to one thread at a time, as any value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zb::os {

template <typename Traits>
class ScopedGeneric {
 public:
  using Handle = typename Traits::Handle;

  ScopedGeneric() = default;
  explicit ScopedGeneric(Handle handle) : handle_(handle) {}
  ~ScopedGeneric() { reset(); }
  ScopedGeneric(ScopedGeneric&& other) noexcept : handle_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;

  Handle get() const { return handle_; }
  bool valid() const { return handle_ != Traits::InvalidValue(); }
  explicit operator bool() const { return valid(); }
  // Ends the handle held (if any) and takes `handle`.
  void reset(Handle handle = Traits::InvalidValue()) {
    if (valid()) Traits::Free(handle_);
    handle_ = handle;
  }
  // Gives up ownership without closing.
  [[nodiscard]] Handle release() { return std::exchange(handle_, Traits::InvalidValue()); }

 private:
  Handle handle_ = Traits::InvalidValue();
};

struct FdTraits {
  using Handle = int;
  static constexpr int InvalidValue() { return -1; }
  static void Free(int fd);
};
using ScopedFd = ScopedGeneric<FdTraits>;

struct DirTraits {
  using Handle = void*;  // a DIR*, kept opaque so this header needs no <dirent.h>
  static constexpr void* InvalidValue() { return nullptr; }
  static void Free(void* dir);
};
using ScopedDir = ScopedGeneric<DirTraits>;

// Reaps the child when the owner ends (waits for it without limit: end the
// child first, or release() the id to leave it running).
struct ChildTraits {
  using Handle = int32_t;
  static constexpr int32_t InvalidValue() { return -1; }
  static void Free(int32_t pid);
};
using ScopedChild = ScopedGeneric<ChildTraits>;

// A mapping is two values, so it has an owner of its own with the same shape.
class ScopedMapping {
 public:
  ScopedMapping() = default;
  ScopedMapping(void* address, size_t length) : address_(address), length_(length) {}
  ~ScopedMapping() { reset(); }
  ScopedMapping(ScopedMapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)),
        length_(std::exchange(other.length_, 0)) {}
  ScopedMapping& operator=(ScopedMapping&& other) noexcept {
    if (this != &other) {
      reset();
      address_ = std::exchange(other.address_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  ScopedMapping(const ScopedMapping&) = delete;
  ScopedMapping& operator=(const ScopedMapping&) = delete;

  void* get() const { return address_; }
  size_t length() const { return length_; }
  bool valid() const { return address_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void reset(void* address = nullptr, size_t length = 0);
  // Gives up ownership without unmapping; the address (length() before the call).
  [[nodiscard]] void* release() {
    length_ = 0;
    return std::exchange(address_, nullptr);
  }

 private:
  void* address_ = nullptr;
  size_t length_ = 0;
};

}  // namespace zb::os
