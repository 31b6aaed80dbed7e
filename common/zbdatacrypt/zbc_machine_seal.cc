// Machine-scope sealing over the library's AES-256-GCM.
#include "common/zbdatacrypt/zbc_machine_seal.h"

#include "platform/os/cancel_guard.h"
#include "platform/os/machine_keys.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"

namespace zbc {
namespace {

constexpr int kNonce = 12;
constexpr int kTag = 16;
// Binds a blob to its use: a sealed blob of another purpose does not open.
constexpr char kPurpose[] = "Solmira machine seal 1";

uint32_t Secret(ZbcBucket* key, std::string* why) {
  ZbcBucket secret(32);
  const uint32_t code =
      zb::os::ReadMachineKey(zb::os::MachineKey::kMachineSecret, secret.getData(), 32, why);
  if (code == 0) *key = secret;
  return code;
}

}  // namespace

// Each entry holds terminates off to its end: the key file's read holds
// the key cache's lock, and the primitives run in OpenSSL under its own.
uint32_t SealForMachine(const ZbcBucket& data, ZbcBucket* sealed, std::string* why) {
  const zb::os::EntryGuard noTerminate;
  ZbcBucket key;
  if (const uint32_t code = Secret(&key, why); code != 0) return code;
  Zbcl::init();
  const int length = data.getSize();
  ZbcBucket blob(kNonce + length + kTag);
  unsigned char* out = blob.getData();
  Zbc::getRand(out, kNonce);
  if (Zbcl::aes_gcm_seal(key.getData(), out, kPurpose, sizeof(kPurpose) - 1, data.getData(), length,
                         out + kNonce, out + kNonce + length) != 0) {
    return static_cast<uint32_t>(-1);
  }
  *sealed = blob;
  return 0;
}

uint32_t UnsealForMachine(const ZbcBucket& sealed, ZbcBucket* data, std::string* why) {
  const int length = sealed.getSize() - kNonce - kTag;
  if (length < 0) return static_cast<uint32_t>(-1);
  const zb::os::EntryGuard noTerminate;
  ZbcBucket key;
  if (const uint32_t code = Secret(&key, why); code != 0) return code;
  Zbcl::init();
  ZbcBucket tag(sealed.getData() + kNonce + length, kTag);
  ZbcBucket plain(length);
  if (Zbcl::aes_gcm_open(key.getData(), sealed.getData(), kPurpose, sizeof(kPurpose) - 1,
                         sealed.getData() + kNonce, length, plain.getData(), tag.getData()) != 0) {
    return static_cast<uint32_t>(-1);
  }
  *data = plain;
  return 0;
}

}  // namespace zbc
