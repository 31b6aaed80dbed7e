/*
 * Wraps the library's Twister generator in an object that owns one library context, made in the
 * constructor and released in the destructor. The methods hand that context to the bound library
 * entries and turn a nonzero status into a ZbException that carries the library's own text.
 */
#include "shared/zbdatacrypt/zbc_twister.h"

#include <cstdint>
#include <string>

#include "common/zbdatacrypt/zbcl_context_internal.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc_twister";

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

using zbcrypt::LibraryReason;

// Runs in the constructor's initialiser list, so a throw here means the destructor does not run
// and twister_destroy is not handed a null context.
void* Create() {
  std::string reason;
  void* context = zbcrypt::NewLibraryContext(&Zbcl::twister_init, &reason);
  if (context == nullptr) Raise("ZbcTwister", "Failed to instantiate Twister PRNG: " + reason);
  return context;
}

constexpr const char* kGetFailure = "Failed to get pseudo-random sequence from Twister PRNG: ";

}  // namespace

ZbcTwister::ZbcTwister() : context_(Create()) {}

ZbcTwister::~ZbcTwister() { Zbcl::twister_destroy(context_); }

void ZbcTwister::seed(const unsigned char* data, int length) {
  if (Zbcl::twister_seed(context_, data, length) != 0) {
    Raise("ZbcTwister::seed", "Failed to seed Twister PRNG: " + LibraryReason(context_));
  }
}

ZbcBucket ZbcTwister::get(int length) {
  ZbcBucket bytes(length);
  if (Zbcl::twister_get(context_, bytes.getData(), length) != 0) {
    Raise("ZbcTwister::get", kGetFailure + LibraryReason(context_));
  }
  return bytes;
}

// Joins four drawn bytes by shifts, so the value does not depend on the host's byte order: 01 02
// 00 00 gives 0x0201, which is 513.
unsigned int ZbcTwister::getInt() {
  uint8_t bytes[4] = {};
  if (Zbcl::twister_get(context_, bytes, 4) != 0) {
    Raise("ZbcTwister::getInt", kGetFailure + LibraryReason(context_));
  }
  // Little-endian, as on the platform the sequences were first drawn on.
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}
