// The instance and machine keys of the password forms.
#include "common/zbdatacrypt/zbpassword_keys.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/zbdatacrypt/zbc_machine_seal.h"
#include "common/zblib/shared/named_object_log.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/kernel_object.h"
#include "platform/os/mutex.h"
#include "platform/os/secure_memory.h"
#include "platform/os/winerror.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"

namespace zbpwd {
namespace {

constexpr char kKeySection[] = "Zbd";
constexpr char kV5Value[] = "sZbPwdV5EncKey";
constexpr char kFocusValue[] = "sZBPasswordFocus";
constexpr char kDefaultInstance[] = "Instance001";
constexpr char kV8Value[] = "GlobalMiscProp";
constexpr char kSwitchValue[] = "CryptUseV8Encryption";
constexpr char kChatterSection[] = "Session";
constexpr char kChatterValue[] = "nChatterFlag";
constexpr char kKeyMutex[] = "V8_KEK_MUTEX";
constexpr int kV8KeySize = 32;

std::string FamilyKey() {
  return std::string("SOFTWARE\\Zembrik Systems\\") + ZBPI_Focus::getProductName();
}

// A string that may hold key material: wiped when it goes.
struct WipedString {
  std::string text;
  ~WipedString() { zb::os::SecureZero(text.data(), text.capacity()); }
};

zb::os::Mutex g_keyLock;
std::atomic<bool> g_v8Cached{false};

// The machine key, once opened, held for the life of the process on a page
// of its own that core dumps leave out.
zb::os::SecretPages& HeldKey() ZB_REQUIRES(g_keyLock) {
  static auto* held = new zb::os::SecretPages(kV8KeySize);
  return *held;
}

zb::os::Mutex g_switchLock;
bool g_switch ZB_GUARDED_BY(g_switchLock) = true;
std::atomic<bool> g_switchKnown{false};
std::atomic<bool> g_chatterCheck{true};

// The named mutex, held for a scope. Anyone may make a name first: the
// platform layer refuses a privileged process an object another user made,
// and an ordinary user does not trust another user's either. Every refusal
// is logged, since the caller sees only the password layer's number.
class KeyMutex {
 public:
  uint32_t Take() {
    static constexpr const char* kFunction = "GetV8Key";
    bool existed = false;
    if (zb::os::CreateMutexObject(kKeyMutex, false, 0600, &handle_, &existed) != 0) {
      const uint32_t error = zb::os::GetLastError();
      if (!LogRefusedNamedObject(kFunction, kKeyMutex)) {
        EvDebug().DebugLvl(kFunction, -1, "Cannot make or open the named mutex [%s]: %u", kKeyMutex,
                           error);
      }
      return kZbPwdErrKeyException;
    }
    uint32_t owner = 0;
    if (zb::os::GetObjectOwner(handle_, &owner) != 0 ||
        (owner != 0 && owner != zb::os::EffectiveUserId())) {
      EvDebug().DebugLvl(kFunction, -1,
                         "Named object [%s] belongs to uid %u, not to this user: refused",
                         kKeyMutex, owner);
      return kZbPwdErrKeyException;
    }
    const uint32_t wait = zb::os::WaitForObject(handle_, zb::os::kInfinite);
    // An owner that died held nothing half-written: the store's writes are
    // whole, so an abandoned mutex is simply ours now.
    if (wait != zb::os::kWaitObject0 && wait != zb::os::kWaitAbandoned0) {
      EvDebug().DebugLvl(kFunction, -1, "Waiting for the named mutex [%s] failed: %u", kKeyMutex,
                         zb::os::GetLastError());
      return kZbPwdErrKeyException;
    }
    held_ = true;
    return 0;
  }
  ~KeyMutex() {
    if (held_) (void)zb::os::ReleaseMutexObject(handle_);
  }

 private:
  zb::os::Handle handle_;
  bool held_ = false;
};

// The machine key's text under the product-family key, copied into the
// instance's section when found there.
void ReadFamilyText(ZBPlatformInfo& store, bool haveInstance, std::string* text) {
  std::string found;
  if (store.getRegStringFromAbsPath(FamilyKey().c_str(), kV8Value, &found) && !found.empty()) {
    if (haveInstance) (void)store.setString(kKeySection, kV8Value, found);
    *text = found;
  }
  zb::os::SecureZero(found.data(), found.capacity());
}

// Looks for the key text and, with `create`, makes it; 0 or an error code.
uint32_t FindOrMakeText(bool create, std::string* text) {
  ZBPlatformInfo store(0, 0);
  const bool haveInstance = store.getFocus()[0] != '\0';
  if (haveInstance && (store.getString(kKeySection, kV8Value, text) == 0 || text->empty())) {
    text->clear();
  }
  if (text->empty()) ReadFamilyText(store, haveInstance, text);
  if (!text->empty()) return 0;

  KeyMutex mutex;
  if (const uint32_t code = mutex.Take(); code != 0) return code;
  ReadFamilyText(store, haveInstance, text);
  if (!text->empty() || !create) return 0;

  ZbcBucket sealed;
  std::string why;
  if (const uint32_t code = zbc::SealForMachine(Zbc::getRand(kV8KeySize), &sealed, &why);
      code != 0) {
    return why.empty() ? kZbPwdErrProtect : MachineKeyFailure(code, why);
  }
  *text = Zbc::bin2hex(sealed);
  if (!store.setRegString(FamilyKey().c_str(), kV8Value, text->c_str())) {
    text->clear();
    return kZbPwdErrKeyWrite;
  }
  if (haveInstance) (void)store.setString(kKeySection, kV8Value, *text);
  return 0;
}

}  // namespace

uint32_t MachineKeyFailure(uint32_t code, const std::string& why) {
  const char* what = code == ERROR_ACCESS_DENIED ? "Machine key file refused"
                     : code == ERROR_BADDB       ? "Machine key file damaged"
                                                 : "Machine key missing";
  // A process without an instance has no log of its own to write to.
  const char* focus = ZBPI_Focus::getFocus();
  if (focus != nullptr && focus[0] != '\0') {
    EvDebug().Error("ZBPassword", "%s: %s", what, why.c_str());
  }
  if (code == ERROR_ACCESS_DENIED) return kZbPwdErrKeyException;
  if (code == ERROR_BADDB) return kZbPwdErrBadKey;
  return kZbPwdErrNoKey;
}

uint32_t GetV5Key(ZbcBucket* key) {
  std::string instance = ZBPI_Focus::getFocus();
  if (instance.empty()) {
    ZBPlatformInfo family(0, 0);
    if (!family.getRegStringFromAbsPath(FamilyKey().c_str(), kFocusValue, &instance) ||
        instance.empty()) {
      instance = kDefaultInstance;
    }
  }
  // The instance name goes into a key path.
  if (!ZbRoleReader::IsSafeName(instance.c_str())) return kZbPwdErrBadArgument;
  ZBPlatformInfo store(instance);
  WipedString stored;
  if (store.getString(kKeySection, kV5Value, &stored.text) == 0 || stored.text.empty())
    return kZbPwdErrNoKey;
  // A key kept under itself cannot be read; refused, never recursed into.
  if (stored.text[0] == '5') return kZbPwdErrBadKey;
  ZBPassword reader;
  secure_string hex;
  if (reader.decrypt(secure_string(stored.text.data(), stored.text.size()), hex) == 0 ||
      hex.empty()) {
    return kZbPwdErrBadKey;
  }
  try {
    ZbcBucket unwrapped = Zbc::unWrapKey(hex.c_str());
    if (unwrapped.getSize() == 0) return kZbPwdErrBadKey;
    *key = unwrapped;
  } catch (const ZbException&) {
    return kZbPwdErrBadKey;
  }
  return 0;
}

uint32_t GetV8Key(ZbcBucket* key, bool create) {
  zb::os::ReplaceLockInChild<&g_keyLock>();
  zb::os::MutexHold hold(&g_keyLock);
  if (g_v8Cached.load(std::memory_order_relaxed)) {
    *key = ZbcBucket(HeldKey().data(), kV8KeySize);
    return 0;
  }
  WipedString text;
  try {
    if (const uint32_t code = FindOrMakeText(create, &text.text); code != 0) return code;
  } catch (const ZbException&) {
    return kZbPwdErrKeyException;
  }
  if (text.text.empty()) return kZbPwdErrNoKey;
  ZbcBucket opened;
  try {
    std::string why;
    if (const uint32_t code = zbc::UnsealForMachine(Zbc::hex2bin(text.text.c_str()), &opened, &why);
        code != 0) {
      return why.empty() ? kZbPwdErrProtect : MachineKeyFailure(code, why);
    }
  } catch (const ZbException&) {
    return kZbPwdErrBadKey;
  }
  if (opened.getSize() != kV8KeySize) return kZbPwdErrBadKey;
  // Without a page of its own the key is not held: it is opened again.
  if (HeldKey().data() != nullptr) {
    std::memcpy(HeldKey().data(), opened.getData(), kV8KeySize);
    g_v8Cached.store(true, std::memory_order_release);
  }
  *key = opened;
  return 0;
}

bool V8EncryptionEnabled() {
  ZBPlatformInfo store(0, 0);
  if (store.getFocus()[0] == '\0') return false;
  if (g_chatterCheck.load(std::memory_order_acquire)) {
    uint32_t chatter = 0;
    if (store.getNumber(kChatterSection, kChatterValue, &chatter) != 0 && chatter == 1)
      return false;
    g_chatterCheck.store(false, std::memory_order_release);
  }
  zb::os::ReplaceLockInChild<&g_switchLock>();
  zb::os::MutexHold hold(&g_switchLock);
  if (g_switchKnown.load(std::memory_order_relaxed)) return g_switch;
  int32_t value = 1;
  uint32_t atRoot = 0;
  if (store.getNumber("", kSwitchValue, &atRoot) != 0) {
    value = static_cast<int32_t>(atRoot);
  } else {
    int32_t atFamily = 0;
    if (store.getRegInt(FamilyKey().c_str(), kSwitchValue, &atFamily)) value = atFamily;
  }
  g_switch = value != 0;
  g_switchKnown.store(true, std::memory_order_release);
  return g_switch;
}

void ResetKeyCachesForTesting() {
  {
    zb::os::ReplaceLockInChild<&g_keyLock>();
    zb::os::MutexHold hold(&g_keyLock);
    if (HeldKey().data() != nullptr) zb::os::SecureZero(HeldKey().data(), kV8KeySize);
    g_v8Cached.store(false, std::memory_order_release);
  }
  zb::os::ReplaceLockInChild<&g_switchLock>();
  zb::os::MutexHold hold(&g_switchLock);
  g_switchKnown.store(false, std::memory_order_release);
  g_chatterCheck.store(true, std::memory_order_release);
}

const void* HeldMachineKeyForTesting() {
  zb::os::ReplaceLockInChild<&g_keyLock>();
  zb::os::MutexHold hold(&g_keyLock);
  return HeldKey().data();
}

}  // namespace zbpwd

int ZBPassword::getV5EncKey(ZbcBucket& key) {
  const uint32_t code = zbpwd::GetV5Key(&key);
  return code == 0 ? 1 : fail("getV5EncKey", code);
}

int ZBPassword::getV8EncKey(ZbcBucket& key, bool create) {
  const uint32_t code = zbpwd::GetV8Key(&key, create);
  return code == 0 ? 1 : fail("getV8EncKey", code);
}

bool ZBPassword::isV8EncryptionEnabled() { return zbpwd::V8EncryptionEnabled(); }
