// The header every zbcl context starts with, and the error rules of the
// entries.
//
// A context is a Handle of one family (cipher, hash, RSA, generator). Each
// keeps the number and text of its last failure for get_last_error and
// get_last_errno. A failure that has no usable handle (null, or a handle of
// another family) is kept per thread instead, and get_last_error(null) reads
// it. Entries never let a C++ exception cross into the caller: Run turns one
// into a failure of the handle.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "platform/zbcl/library.h"

namespace zbcl {

// Error numbers of the entries.
enum Errno : int {
  kOk = 0,
  kInvalidArgument = 1,
  kInvalidHandle = 2,
  kCryptoFailure = 3,
  kBufferTooSmall = 4,  // fixed by the callers: the size argument holds the size needed
  kKeyNotSet = 5,
  kBadKey = 6,
  kUnsupported = 7,
};

enum class Family : uint32_t {
  kCipher = 0x7a62c001,
  kHash = 0x7a62c002,
  kRsa = 0x7a62c003,
  kTwister = 0x7a62c004,
  kFrand = 0x7a62c005,
};

class Handle {
 public:
  explicit Handle(Family family) : family_(family) {}
  virtual ~Handle() { family_ = Family{0}; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  Family family() const { return family_; }
  int last_errno() const { return errno_; }
  const char* last_error() const { return error_.c_str(); }

  // Records a failure and returns its number (what the entry returns).
  int Fail(int number, std::string text) {
    errno_ = number;
    error_ = std::move(text);
    return number;
  }

 private:
  Family family_;
  int errno_ = kOk;
  std::string error_;
};

// The calling thread's failure without a handle; returns its number.
int FailThread(int number, const char* text);
const char* ThreadError();
int ThreadErrno();
// Releases the calling thread's record.
void ReleaseThreadError();

// The handle as family T, or null (and a thread failure) when it is not one.
template <typename T>
T* As(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr || h->family() != T::kFamily) {
    FailThread(kInvalidHandle, h == nullptr ? "null context handle" : "context of another kind");
    return nullptr;
  }
  return static_cast<T*>(h);
}

// Runs `body` (returning an Errno) for an entry on handle `h`; an exception
// becomes kCryptoFailure with its text.
template <typename T, typename Body>
int Run(void* handle, Body&& body) {
  T* h = As<T>(handle);
  if (h == nullptr) return kInvalidHandle;
  try {
    return body(*h);
  } catch (const std::exception& e) {
    return h->Fail(kCryptoFailure, e.what());
  } catch (const abi::__forced_unwind&) {
    throw;  // a terminate's unwind goes on
  } catch (...) {
    return h->Fail(kCryptoFailure, "unexpected failure");
  }
}

// Writes `text` into an init entry's error buffer (cut to fit, always
// terminated when `size` > 0).
void WriteError(char* buffer, int size, const std::string& text);

// Makes a context of family T for an init entry; null with the reason in the
// buffer when it fails.
template <typename T, typename... Args>
void* Create(char* error, int errorSize, Args&&... args) {
  if (Status() == ZBCL_STATE_ERROR) {
    WriteError(error, errorSize, "the library failed its self tests");
    return nullptr;
  }
  try {
    return new T(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    WriteError(error, errorSize, e.what());
  } catch (const abi::__forced_unwind&) {
    throw;  // a terminate's unwind goes on
  } catch (...) {
    WriteError(error, errorSize, "unexpected failure");
  }
  return nullptr;
}

template <typename T>
void Destroy(void* handle) {
  if (T* h = As<T>(handle)) delete h;
}

}  // namespace zbcl
