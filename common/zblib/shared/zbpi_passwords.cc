// The role's network password: which store operation serves which role, and
// the write-then-restore order of the setters.
#include <cstring>
#include <string>

#include "platform/os/secure_memory.h"
#include "platform/os/utf.h"
#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zblib/zbpi_base.h"

namespace {

// Frees a new[] text at the end of a scope.
template <class C>
struct NewBuffer {
  C* text = nullptr;
  // delete[] on a null pointer does nothing, so a scope that never received a text needs no test.
  ~NewBuffer() { delete[] text; }
};

// The wide form of a narrow plain text, without an unwiped copy left behind.
secure_wstring WidePlain(const char* text) {
  std::wstring wide = zb::os::Utf8ToWide(text);
  // The copy must be taken before the wipe below, which clears the buffer it is copied from.
  secure_wstring kept(wide.data(), wide.size());
  zb::os::SecureZero(wide.data(), wide.capacity() * sizeof(wchar_t));
  return kept;
}

}  // namespace

// Reads the password into password_ and returns its address, so the pointer belongs to this object
// and a later read into password_ changes what it shows. Two of the roles share one stored
// password. The result is null for a role not listed here and whenever the store answers anything
// but 1.
ZBPassword* ZBPI_PlatformBase::getNetworkPassword() {
  int found = 0;
  switch (requestedType_) {
    case ZBPI_PLATFORM_RORAZUZORR:
      found = store().getRoraZuzorrNetworkPassword(&password_);
      break;
    case ZBPI_PLATFORM_DUDEROZIDO:
    case ZBPI_PLATFORM_TOVICLIENT:
      found = store().getToviClientNetworkPassword(&password_);
      break;
    default:
      return nullptr;
  }
  return found == 1 ? &password_ : nullptr;
}

ZBPassword* ZBPI_PlatformBase::tnGetNetworkPasswordOnChild(const char* name) {
  if (requestedType_ != ZBPI_PLATFORM_TOVINETCHILD) return nullptr;
  // The name is checked before the store is called, so a refused name is never used for a read.
  if (!reader().SafeName(name)) return nullptr;
  return store().tnGetNetworkPasswordOnChild("ZBPI_PlatformBase::tnGetNetworkPasswordOnChild",
                                             ZBPI_PLATFORM_TOVINETCHILD, name, &password_) == 1
             ? &password_
             : nullptr;
}

ZBPassword* ZBPI_PlatformBase::tnGetNetworkPasswordOnParent(char* name, unsigned long nameSize) {
  if (requestedType_ != ZBPI_PLATFORM_TOVINETPARENT) return nullptr;
  if (!reader().SafeName(name)) return nullptr;
  return store().tnGetNetworkPasswordOnParent("ZBPI_PlatformBase::tnGetNetworkPasswordOnParent",
                                              ZBPI_PLATFORM_TOVINETPARENT, name,
                                              static_cast<uint32_t>(nameSize), &password_) == 1
             ? &password_
             : nullptr;
}

ZBPassword* ZBPI_PlatformBase::tnGetSelfNetworkPasswordOnParent() {
  if (requestedType_ != ZBPI_PLATFORM_TOVINETPARENT) return nullptr;
  return store().tnGetSelfNetworkPasswordOnParent(
             "ZBPI_PlatformBase::tnGetSelfNetworkPasswordOnParent", ZBPI_PLATFORM_TOVINETPARENT,
             &password_) == 1
             ? &password_
             : nullptr;
}

// Fills next with the encrypted form that the setters write. Text that is already encrypted goes
// in directly, while plain text passes through wideEncrypt first. On failure lastError_ holds the
// number from the step that failed, and the setters stop before anything has been written to the
// store.
bool ZBPI_PlatformBase::preparePassword(const char* password, bool isEncrypted, ZBPassword& next) {
  if (isEncrypted) {
    if (next.putEncPwd(password) == 1) return true;
    lastError_.Set(next.getLastError(), std::string());
    return false;
  }
  char* stored = nullptr;
  int storedSize = 0;
  const int code = wideEncrypt(const_cast<char*>(password), stored, storedSize);
  // Takes ownership before the code is tested, because wideEncrypt can still fail after it has
  // allocated the text.
  NewBuffer<char> owned{stored};
  if (code != 0) {
    lastError_.Set(static_cast<uint32_t>(code), std::string());
    return false;
  }
  if (next.putEncPwd(stored) == 1) return true;
  lastError_.Set(next.getLastError(), std::string());
  return false;
}

// Returns 1 only when the new password was written. The work that can fail without harm, choosing
// the role, encrypting and reading the current password, is done before the first write.
int ZBPI_PlatformBase::setNetworkPassword(const char* password, bool isEncrypted) {
  if (password == nullptr) return 0;
  // One pointer serves the first write and the restore, so both are sure to use the same store
  // method.
  int (ZBPlatformInfo::*write)(ZBPassword*) = nullptr;
  switch (requestedType_) {
    case ZBPI_PLATFORM_RORAZUZORR:
      write = &ZBPlatformInfo::setRoraZuzorrNetworkPassword;
      break;
    case ZBPI_PLATFORM_DUDEROZIDO:
    case ZBPI_PLATFORM_TOVICLIENT:
      write = &ZBPlatformInfo::setToviClientNetworkPassword;
      break;
    default:
      return 0;
  }
  ZBPassword next;
  if (!preparePassword(password, isEncrypted, next)) return 0;
  // Read before the write because it is what a failed write puts back. It lives in password_,
  // apart from next. If it cannot be read, nothing is written.
  ZBPassword* current = getNetworkPassword();
  if (current == nullptr) return 0;
  if ((store().*write)(&next) == 1) return 1;
  // A restore that works still ends in 0, since the new password was not stored. A restore that
  // fails is recorded as kZbpiErrRestore.
  if ((store().*write)(current) != 1) lastError_.Set(kZbpiErrRestore, std::string());
  return 0;
}

int ZBPI_PlatformBase::tnSetNetworkPasswordOnChild(const char* password, bool isEncrypted,
                                                   const char* name) {
  static constexpr char kTag[] = "ZBPI_PlatformBase::setCHildToviNetNetworkPassword";
  if (requestedType_ != ZBPI_PLATFORM_TOVINETCHILD) return 0;
  if (password == nullptr) {
    lastError_.Set(kZbpiErrNoPassword, std::string());
    return 0;
  }
  // Checked here, before the password is encrypted, although the read below checks the name again.
  if (!reader().SafeName(name)) return 0;
  ZBPassword next;
  if (!preparePassword(password, isEncrypted, next)) return 0;
  ZBPassword* current = tnGetNetworkPasswordOnChild(name);
  if (current == nullptr) return 0;
  if (store().tnSetNetworkPasswordOnChild(kTag, ZBPI_PLATFORM_TOVINETCHILD, name, &next) == 1)
    return 1;
  // The store's own number may be 0 after a plug-in refusal: never record success.
  lastError_.Set(ZbRoleReader::FailureNumber(store()), store().getLastErrorMsg());
  // The first failure is recorded before this second store call, which could replace the store's
  // own error. If the restore fails as well, its number takes the place of that record.
  if (store().tnSetNetworkPasswordOnChild(kTag, ZBPI_PLATFORM_TOVINETCHILD, name, current) != 1)
    lastError_.Set(kZbpiErrRestore, std::string());
  return 0;
}

// Calls encrypt twice, first with no buffer to learn the size and then to fill one. Returns 0, -1
// for a null text, or an error number. The text comes from new[] and belongs to the caller, even
// when the second call fails.
int ZBPI_PlatformBase::wideEncrypt(char* text, char*& stored, int& storedSize) {
  if (text == nullptr) return -1;
  // Bytes that are no UTF-8 would widen to U+FFFD: another password than
  // the caller's would be stored.
  if (!zb::os::IsValidUtf8(text)) return static_cast<int>(kZbPwdErrBadArgument);
  const secure_wstring wide = WidePlain(text);
  ZBPassword encoder(0);
  unsigned size = 0;
  if (encoder.encrypt(wide.c_str(), nullptr, &size) != 1)
    return static_cast<int>(encoder.getLastError());
  // One extra char and the zero fill guarantee a terminator: a size of 40 allocates 41 chars, all
  // zero at first.
  stored = new char[size + 1]();
  unsigned room = size;
  if (encoder.encrypt(wide.c_str(), stored, &room) != 1)
    return static_cast<int>(encoder.getLastError());
  // Counts the terminator, so 40 chars written are reported as 41.
  storedSize = static_cast<int>(room) + 1;
  return 0;
}

// The reverse of wideEncrypt, with the same two calls and the same ownership: once allocated, text
// is the caller's to delete[], also after a failing second call.
int ZBPI_PlatformBase::wideDecrypt(char* stored, wchar_t*& text, int& textSize) {
  if (stored == nullptr) return -1;
  ZBPassword decoder(0);
  unsigned size = 0;
  // The typed null selects the wchar_t form of decrypt.
  if (decoder.decrypt(stored, static_cast<wchar_t*>(nullptr), &size) != 1)
    return static_cast<int>(decoder.getLastError());
  text = new wchar_t[size + 1]();
  unsigned room = size;
  if (decoder.decrypt(stored, text, &room) != 1) return static_cast<int>(decoder.getLastError());
  // Measured in wide characters with the terminator, not in bytes: 8 characters are reported as 9.
  textSize = static_cast<int>(room) + 1;
  return 0;
}
