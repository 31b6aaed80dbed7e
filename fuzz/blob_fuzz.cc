// The stored-blob readers over fuzzed bytes: a scrambled blob, a wrapped-key
// blob and a key-wrap output must each read back or throw ZbException, never
// read outside the input. The input is also scrambled and wrapped, and must
// read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_keywrap.h"
#include "shared/zbdatacrypt/zbc_scramble.h"
#include "shared/zblib/zbexception.h"

namespace {

template <class Fn>
void Tolerate(Fn&& fn) {
  try {
    fn();
  } catch (const ZbException&) {
  }
}

}  // namespace

// Keys and settings of a private world: the machine key file is made with
// random keys in a folder of this run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "blob_keys.XXXXXX";  // in the work folder run.sh gives
  if (mkdtemp(folder) == nullptr) abort();
  char* absolute = realpath(folder, nullptr);
  if (absolute == nullptr) abort();
  const std::string base(absolute);
  free(absolute);
  setenv("SOLMIRA_KEYS", (base + "/keys").c_str(), 1);
  setenv("SOLMIRA_REGISTRY", (base + "/registry.db").c_str(), 1);
  setenv("SOLMIRA_ZBD_WATCH", "0", 1);
  unsetenv("SOLMIRA_FOCUS");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const int length = static_cast<int>(size);
  const ZbcBucket input(data, length);

  Tolerate([&] { Zbc::descrambleFromBin(data, length); });
  Tolerate([&] { Zbc::unWrapKey(input); });
  // The same bytes as a blob that begins with the scrambled method, read in
  // two pieces as a streaming reader would.
  Tolerate([&] {
    ZbcScrambler scrambler;
    ZbcBucket out(length);
    const int split = length > 0 ? (data[0] % 4) * 8 + 8 : 0;
    if (split < length) {
      const int got = scrambler.descramble(data, split, out.getData(), length, false);
      scrambler.descramble(data + split, length - split, out.getData() + got, length - got, true);
    }
  });
  Tolerate([&] {
    ZbcBlowfish blowfish;
    blowfish.setKey("0123456789abcdef", 16);
    ZbcKeyWrap(&blowfish).unWrap(input);
  });

  if (Zbc::descrambleFromBin(Zbc::scrambleToBin(input)) != input) abort();
  if (Zbc::unWrapKey(Zbc::wrapKey(input, false)) != input) abort();
  return 0;
}
