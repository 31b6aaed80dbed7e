// The FIPS generator behind Zbc::getRand and Zbc::seedRand: one context of
// libzbcl per process, made at first use under its lock and released by
// Zbcl::destroy (at unload, before the library goes). Both entries hold
// terminates off to their end: the generator runs in OpenSSL under its
// locks and ours.
#include <string>

#include "common/zbdatacrypt/zbc_random_internal.h"
#include "common/zbdatacrypt/zbcl_context_internal.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/fork.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbsync.h"

namespace {

constexpr const char* kSourceFile = "zbc";

// Constant-initialised and without a destructor of consequence, so both stay
// usable while other files' statics are torn down at unload.
ZbCriticalSection g_fipsLock;
void* g_fips ZB_GUARDED_BY(g_fipsLock) = nullptr;

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

// The generator, made when there is none yet (the next call tries again
// after a failure).
void* Generator(const char* function) ZB_REQUIRES(g_fipsLock) {
  if (g_fips != nullptr) return g_fips;
  std::string reason;
  void* handle = zbcrypt::NewLibraryContext(&Zbcl::frand_init, &reason);
  if (handle == nullptr) Raise(function, "Failed to instantiate FIPS PRNG: " + reason);
  g_fips = handle;
  return handle;
}

using zbcrypt::LibraryReason;

}  // namespace

void Zbc::getRand(void* out, int length) {
  const zb::os::EntryGuard noTerminate;
  zb::os::HoldAcrossFork<&g_fipsLock>();
  ZbCriticalSectionLock guard(&g_fipsLock);
  void* generator = Generator("Zbc::getRand");
  if (Zbcl::frand_get(generator, out, length) != 0) {
    Raise("Zbc::getRand", "FIPS PRNG failed: " + LibraryReason(generator));
  }
}

ZbcBucket Zbc::getRand(int length) {
  ZbcBucket bytes(length);
  getRand(bytes.getData(), length);
  return bytes;
}

void Zbc::seedRand(const void* data, int length) {
  const zb::os::EntryGuard noTerminate;
  zb::os::HoldAcrossFork<&g_fipsLock>();
  ZbCriticalSectionLock guard(&g_fipsLock);
  void* generator = Generator("Zbc::seedRand");
  if (Zbcl::frand_seed(generator, data, length) != 0) {
    Raise("Zbc::seedRand", "Failed to seed FIPS PRNG: " + LibraryReason(generator));
  }
}

void ZbcReleaseFipsGenerator() {
  zb::os::HoldAcrossFork<&g_fipsLock>();
  ZbCriticalSectionLock guard(&g_fipsLock);
  if (g_fips == nullptr) return;
  Zbcl::frand_destroy(g_fips);
  g_fips = nullptr;
}
