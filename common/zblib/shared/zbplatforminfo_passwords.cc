// The store's stored and network passwords: moving stored texts between the
// registry and ZBPassword, the reporting-network plug-in, and the pass that
// brings saved passwords to the current form.
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "common/zblib/shared/stored_passwords.h"
#include "platform/os/secure_memory.h"
#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbpi_library.h"
#include "shared/zblib/zbplatforminfo.h"
#include "zbplatforminfo_internal.h"

namespace {

// A role keeps its network password under this name in its own section. Readers fall back from
// there to kCommonValue in kSession, which the roles share.
constexpr char kNetworkValue[] = "pTSNETPWD";
constexpr char kSession[] = "Session";
constexpr char kCommonValue[] = "pCntInfo";

// A stack buffer for one stored text, wiped when it goes.
struct StoredBuffer {
  // Zero-filled, so the buffer is an empty string until something is written to it. Copying is
  // deleted because a copy would be one more place holding the text.
  char text[ZBPlatformInfo::kTnPasswordBuffer] = {};
  StoredBuffer() = default;
  StoredBuffer(const StoredBuffer&) = delete;
  StoredBuffer& operator=(const StoredBuffer&) = delete;
  // The whole array is wiped, not just the part before the terminator, because a shorter text may
  // have overwritten a longer one.
  ~StoredBuffer() { zb::os::SecureZero(text, sizeof(text)); }
  // Callers copy this into a variable and pass its address, as the conversion calls take the
  // capacity through a pointer.
  unsigned room() const { return sizeof(text); }
};

// "...field [<name>] under section[<section>]. Error[<n>]." - the value is
// named, never shown.
std::string FieldReport(const char* lead, const char* valueName, const char* section,
                        uint32_t error) {
  // The lead must end with the opening bracket: "... field [" with pCntInfo, Session and 5 gives
  // "... field [pCntInfo] under section[Session]. Error[5].". Both names must be non-null, which
  // the callers check beforehand.
  return std::string(lead) + valueName + "] under section[" + section + "]. Error[" +
         std::to_string(error) + "].";
}

// Whether new stored texts are written in form '8': the machine-key engine
// decides (it falls back to form '3' while form '8' is off).
bool V8EncryptionEnabled() {
  const zbpwd::FormFamily* family = zbpwd::FamilyOf('8');
  // A missing family counts as form '8' being off.
  return family != nullptr && family->Target('8') == '8';
}

}  // namespace

// Loads the stored text into the password object and returns 1 only if the object accepts it. A
// missing value and a text that cannot be decrypted both return 0, but only the second is logged
// here.
int ZBPlatformInfo::getPassword(const char* section, const char* valueName, ZBPassword* password) {
  static constexpr char kFn[] = "ZBPlatformInfo::getPassword";
  if (password == nullptr) return refuse(kFn, "NULL password pointer passed as input.");
  if (valueName == nullptr) return refuse(kFn, "Invalid arguments passed.");
  secure_string stored;
  {
    std::string read;
    const int ok = getString(section, valueName, &read);
    stored.assign(read);
    // The wipe comes before the result is looked at, so the plain std::string is cleared on the
    // failing path too.
    zb::os::SecureZero(read.data(), read.size());
    if (ok == 0) return 0;
  }
  if (password->putEncPwd(stored.c_str()) != 0) return 1;
  logError(kFn, std::string("Failed to decrypt password stored as field ") + valueName +
                    " under section " + (section == nullptr ? "" : section) + "]. Error[" +
                    std::to_string(password->getLastError()) + "].");
  // The registry read itself succeeded, so the decrypt failure has to be recorded in regError by
  // hand.
  regError = -1;
  return 0;
}

// Hands back the text still encrypted, after proving that it can be decrypted. On a decrypt
// failure the result is false although password already holds the stored text, so callers must
// test the result and not the string.
bool ZBPlatformInfo::getPassword(const char* section, const char* valueName,
                                 zbpassword_string& password) {
  static constexpr char kFn[] = "ZBPlatformInfo::getPassword";
  if (section == nullptr || valueName == nullptr) {
    refuse(kFn, "Invalid arguments passed.");
    return false;
  }
  {
    StoredBuffer buffer;
    if (getString(section, valueName, buffer.text, ZBPassword::kMaxStored) == 0) return false;
    // The inner block ends right after this copy, so the stack buffer is wiped before decryption
    // starts.
    password.assign(buffer.text);
  }
  // Cleared first because the test after the trial decryption reads this field, and an earlier
  // error would look like a new one.
  password.error = 0;
  // An empty stored value is a valid answer, with nothing to decrypt.
  if (password.empty()) return true;
  // A check only: the plain text is wiped as it goes out of scope.
  { secure_string plain = password.decryptSecureString(); }
  if (password.error == 0) return true;
  logError(kFn, FieldReport("Failed to decrypt password stored in field [", valueName, section,
                            password.error));
  regError = -1;
  return false;
}

// Reads the stored text into value and then replaces it with the converted text. If the conversion
// fails, value still holds the text as it was stored, so it may be used only when the result is
// true.
bool ZBPlatformInfo::getPasswordAsV3(const char* section, const char* valueName,
                                     std::string& value) {
  static constexpr char kFn[] = "ZBPlatformInfo::getPasswordAsV3";
  if (section == nullptr || valueName == nullptr) {
    refuse(kFn, "Invalid arguments passed.");
    return false;
  }
  if (getString(section, valueName, &value) == 0) return false;
  if (value.empty()) return true;
  ZBPassword converter;
  StoredBuffer out;
  unsigned len = out.room();
  // A non-zero result means success here, as it does for the other password conversions.
  if (converter.ConvertToV3(value.c_str(), out.text, &len) != 0) {
    value.assign(out.text);
    return true;
  }
  logError(kFn, FieldReport("Failed to decrypt password stored in field [", valueName, section,
                            converter.getLastError()));
  regError = -1;
  return false;
}

int ZBPlatformInfo::setPassword(const char* section, const char* valueName, ZBPassword* password) {
  static constexpr char kFn[] = "ZBPlatformInfo::setPassword";
  // A size of 1 is treated as empty along with 0, so an object without a password cannot overwrite
  // a stored one.
  if (password == nullptr || password->getEncPwdSize(ZBPassword::kVersionAsStored) <= 1)
    return refuse(kFn, "NULL or empty password object passed as input");
  StoredBuffer out;
  unsigned len = out.room();
  if (password->getEncPwd(out.text, &len, ZBPassword::kVersionAsStored) == 0)
    return refuse(kFn, "Failed to extract encrypted password from the ZBPassword object.");
  // setRegString takes a full key, so the section name is translated first; the setString calls
  // further down take the section name itself.
  return setRegString(sectionNameToKey(section).c_str(), valueName, out.text) ? 1 : 0;
}

// Takes plain text, unlike setEncryptedPasswordAsV8, which takes a text already in stored form. A
// failed encryption returns before setString, so the value stored earlier stays as it was.
int ZBPlatformInfo::setPasswordAsV8(const char* section, const char* valueName, const char* plain) {
  static constexpr char kFn[] = "ZBPlatformInfo::setPasswordAsV8";
  if (section == nullptr || valueName == nullptr) return refuse(kFn, "Invalid arguments passed.");
  ZBPassword encrypter;
  StoredBuffer out;
  unsigned len = out.room();
  if (encrypter.encryptV8(plain, out.text, &len) == 0)
    return refuse(kFn, FieldReport("Failed to encrypt password to be stored in field [", valueName,
                                   section, encrypter.getLastError())
                           .c_str());
  return setString(section, valueName, out.text);
}

int ZBPlatformInfo::setEncryptedPasswordAsV8(const char* section, const char* valueName,
                                             const char* stored) {
  static constexpr char kFn[] = "ZBPlatformInfo::setEncryptedPasswordAsV8";
  if (section == nullptr || valueName == nullptr) return refuse(kFn, "Invalid arguments passed.");
  // An empty text is written as it is, which clears the stored password. It never reaches the
  // converter, so clearing cannot fail on conversion.
  if (zbpi::IsEmpty(stored)) return setString(section, valueName, "");
  ZBPassword converter;
  StoredBuffer out;
  unsigned len = out.room();
  // As with plain text, a failed conversion returns before the write and leaves the old value in
  // place.
  if (converter.ConvertToV8(stored, out.text, &len) == 0)
    return refuse(kFn, FieldReport("Failed to encrypt password to be stored in field [", valueName,
                                   section, converter.getLastError())
                           .c_str());
  return setString(section, valueName, out.text);
}

int ZBPlatformInfo::getValue(const std::string& section, const std::string& valueName,
                             ZBPassword& password) {
  return getPassword(section.c_str(), valueName.c_str(), &password);
}

int ZBPlatformInfo::setValue(const std::string& section, const std::string& valueName,
                             ZBPassword& password) {
  return setPassword(section.c_str(), valueName.c_str(), &password);
}

// --- Network passwords of the roles ------------------------------------------------

int ZBPlatformInfo::checkPlatformType(const char* tag, unsigned long mask, unsigned long needed) {
  // The two masks test differently: one shared bit is enough for mask, while needed must be
  // present in full. Type 10 with mask 2 and needed 8 passes, since 10 & 2 is 2 and 10 & 8 is 8;
  // type 2 fails because 2 & 8 is 0. A needed of 0 demands nothing more.
  const unsigned long type = getZBPlatformType();
  // With no type there is nothing to judge, so 0 goes back without the "Invalid platform type."
  // report.
  if (type == 0) return 0;
  if ((type & mask) == 0 || (type & needed) != needed) return refuse(tag, "Invalid platform type.");
  return 1;
}

int ZBPlatformInfo::getNetworkPassword(const char* tag, unsigned long mask, const char* section,
                                       ZBPassword* password) {
  if (password == nullptr) return refuse(tag, "Invalid buffer passed as input.");
  if (checkPlatformType(tag, mask, 0) == 0) return 0;
  // Any failure moves on to the common password, whether the role's own value is absent or cannot
  // be decrypted. After such a fallback regError reflects the later attempt.
  if (getPassword(section, kNetworkValue, password) != 0) return 1;
  return getPassword(kSession, kCommonValue, password);
}

int ZBPlatformInfo::setNetworkPassword(const char* tag, unsigned long mask, const char* section,
                                       ZBPassword* password) {
  if (password == nullptr) return refuse(tag, "Invalid buffer passed as input.");
  if (checkPlatformType(tag, mask, 0) == 0) return 0;
  // Mask 1 needs no probe: it writes the common value directly, the same one findNetworkPassword
  // reads for type bit 1.
  if (mask == 1) return setPassword(kSession, kCommonValue, password);
  ZBPassword current;
  // The probe decides where the new password goes. If the role's own value is readable it is
  // replaced, because getNetworkPassword would return it before the common one and a new common
  // value would stay hidden. Otherwise the common value is written, which is where that reader
  // ends up.
  if (getPassword(section, kNetworkValue, &current) != 0)
    return setPassword(section, kNetworkValue, password);
  return setPassword(kSession, kCommonValue, password);
}

int ZBPlatformInfo::getRoraZuzorrNetworkPassword(ZBPassword* password) {
  return getNetworkPassword("ZBPlatformInfo::getRoraZuzorrNetworkPassword", 1, kSession, password);
}
int ZBPlatformInfo::getDuderOzidoNetworkPassword(ZBPassword* password) {
  return getNetworkPassword("ZBPlatformInfo::getDuderOzidoNetworkPassword", 2, "DuderOzido",
                            password);
}
// The section is "VeloAgent", not the role's name in the method. The setter and
// findNetworkPassword use the same string, and the three must stay equal or a password written by
// one is not found by another.
int ZBPlatformInfo::getToviClientNetworkPassword(ZBPassword* password) {
  return getNetworkPassword("ZBPlatformInfo::getToviClientNetworkPassword", 4, "VeloAgent",
                            password);
}
int ZBPlatformInfo::setRoraZuzorrNetworkPassword(ZBPassword* password) {
  return setNetworkPassword("ZBPlatformInfo::setRoraZuzorrNetworkPassword", 1, kSession, password);
}
int ZBPlatformInfo::setDuderOzidoNetworkPassword(ZBPassword* password) {
  return setNetworkPassword("ZBPlatformInfo::setDuderOzidoNetworkPassword", 2, "DuderOzido",
                            password);
}
int ZBPlatformInfo::setToviClientNetworkPassword(ZBPassword* password) {
  return setNetworkPassword("ZBPlatformInfo::setToviClientNetworkPassword", 4, "VeloAgent",
                            password);
}

// Chooses the role from the machine's own type instead of a mask given by the caller, then reads
// in the same order as getNetworkPassword.
int ZBPlatformInfo::findNetworkPassword(ZBPassword* password) {
  static constexpr char kFn[] = "findNetworkPassword";
  if (password == nullptr) return refuse(kFn, "Invalid ZBPassword pointer passed as input.");
  const unsigned long type = getZBPlatformType();
  if (type == 0) return 0;
  if (type & 1) return getPassword(kSession, kCommonValue, password);
  // Lower bits win when several are set: type 6 reads "DuderOzido" because bit 2 is tested before
  // bit 4. Type 8 alone matches no role and is refused.
  const char* section = (type & 2) ? "DuderOzido" : (type & 4) ? "VeloAgent" : nullptr;
  if (section == nullptr) return refuse(kFn, "Invalid platform type.");
  if (getPassword(section, kNetworkValue, password) != 0) return 1;
  return getPassword(kSession, kCommonValue, password);
}

// --- Reporting-network plug-in ------------------------------------------------------

void* ZBPlatformInfo::tnEntry(const char* entryKey) {
  // A fresh object per call; the library it loads stays loaded.
  ZBPI_Library library("sLNTNDBACCESS", entryKey);
  // The library object gets this object's focus before the load, so both work on the same
  // instance.
  library.setFocus(getFocus());
  if (library.loadLibrary() == nullptr) return nullptr;
  // The pointer carries no type. Each caller casts it to the signature belonging to the entry key
  // it passed, and pairing a key with the wrong type would make the call undefined.
  return reinterpret_cast<void*>(library.getEntryPoint());
}

int ZBPlatformInfo::tnGetNetworkPasswordOnChild(const char* tag, unsigned long mask,
                                                const char* child, ZBPassword* password) {
  if (password == nullptr) return refuse(tag, "Invalid ZBPassword pointer passed as input.");
  // The child calls need type bit 8 besides a role from the mask; the parent calls need bit 16.
  if (checkPlatformType(tag, mask, 8) == 0) return 0;
  auto entry = reinterpret_cast<TnGetChildPassword>(tnEntry("sLPGETCHLDPWD"));
  if (entry == nullptr) return 0;
  StoredBuffer out;
  // The plug-in receives the buffer without its size, so the kTnPasswordBuffer size of
  // StoredBuffer is part of the agreement with it and must not shrink.
  if (!entry(child, out.text)) return 0;
  // Forces an end to the text before putEncPwd reads it as a C string, even if the plug-in filled
  // the last byte.
  out.text[sizeof(out.text) - 1] = '\0';
  // A text the password object refuses is a failure, not an empty success.
  if (password->putEncPwd(out.text) == 0) {
    regError = -1;
    return 0;
  }
  return 1;
}

int ZBPlatformInfo::tnSetNetworkPasswordOnChild(const char* tag, unsigned long mask,
                                                const char* child, ZBPassword* password) {
  if (password == nullptr) return refuse(tag, "Invalid ZBPassword pointer passed as input.");
  if (checkPlatformType(tag, mask, 8) == 0) return 0;
  auto entry = reinterpret_cast<TnSetChildPassword>(tnEntry("sLPSETCHLDPWD"));
  if (entry == nullptr) return 0;
  StoredBuffer stored;
  unsigned len = stored.room();
  // The text is extracted before the plug-in is called, so a password object that cannot supply
  // one never reaches the child.
  if (password->getEncPwd(stored.text, &len, ZBPassword::kVersionAsStored) == 0) return 0;
  return entry(child, stored.text) ? 1 : 0;
}

int ZBPlatformInfo::tnGetNetworkPasswordOnParent(const char* tag, unsigned long mask, char* name,
                                                 uint32_t number, ZBPassword* password) {
  if (password == nullptr) return refuse(tag, "Invalid pointer to ZBPassword passed as input.");
  if (checkPlatformType(tag, mask, 16) == 0) return 0;
  return tnGetNetworkPasswordOnParent(name, number, password);
}

// The form without a tag checks no platform type and logs nothing for a null password. The tagged
// callers check first and then come here, so a refusal is reported under their own name.
int ZBPlatformInfo::tnGetNetworkPasswordOnParent(char* name, uint32_t number,
                                                 ZBPassword* password) {
  if (password == nullptr) return 0;
  auto entry = reinterpret_cast<TnGetParentPassword>(tnEntry("sLPGETPRNTPWD"));
  if (entry == nullptr) return 0;
  StoredBuffer out;
  if (!entry(name, number, out.text)) return 0;
  // Same precaution as for the child: the entry is not told the buffer size, and the text must end
  // before it is parsed.
  out.text[sizeof(out.text) - 1] = '\0';
  // A text the password object refuses is a failure, not an empty success.
  if (password->putEncPwd(out.text) == 0) {
    regError = -1;
    return 0;
  }
  return 1;
}

int ZBPlatformInfo::tnSetNetworkPasswordOnParent(const char* tag, unsigned long mask, char* name,
                                                 ZBPassword* password) {
  if (password == nullptr) return refuse(tag, "Invalid pointer to ZBPassword passed as input.");
  if (checkPlatformType(tag, mask, 16) == 0) return 0;
  return tnSetNetworkPasswordOnParent(name, password);
}

int ZBPlatformInfo::tnSetNetworkPasswordOnParent(char* name, ZBPassword* password) {
  if (password == nullptr) return 0;
  auto entry = reinterpret_cast<TnSetParentPassword>(tnEntry("sLPSETPRNTPWD"));
  if (entry == nullptr) return 0;
  StoredBuffer stored;
  unsigned len = stored.room();
  if (password->getEncPwd(stored.text, &len, ZBPassword::kVersionAsStored) == 0) return 0;
  // The plug-in's answer is reduced to 1 or 0, in line with the other setters.
  return entry(name, stored.text) ? 1 : 0;
}

namespace {
// The physical machine's name in a 256-byte buffer, cut to 255 characters.
struct MachineName {
  char text[256] = {};
  explicit MachineName(const char* name) {
    // At most 255 bytes are copied into a zero-filled array, so the last byte stays a terminator
    // even for a longer name. A null name leaves an empty string.
    if (name != nullptr) std::strncpy(text, name, sizeof(text) - 1);
  }
};
}  // namespace

int ZBPlatformInfo::tnGetSelfNetworkPasswordOnParent(const char* tag, unsigned long mask,
                                                     ZBPassword* password) {
  if (password == nullptr) return refuse(tag, "Invalid pointer to ZBPassword passed as input.");
  if (checkPlatformType(tag, mask, 16) == 0) return 0;
  // The copy also supplies the writable char pointer that the parent call takes.
  MachineName machine(getPhysicalMachine());
  return tnGetNetworkPasswordOnParent(machine.text, 16, password);
}

int ZBPlatformInfo::tnSetSelfNetworkPasswordOnParent(const char* tag, unsigned long mask,
                                                     ZBPassword* password) {
  if (password == nullptr) return refuse(tag, "Invalid pointer to ZBPassword passed as input.");
  // The type is checked here because the untagged setter called below does not check it.
  if (checkPlatformType(tag, mask, 16) == 0) return 0;
  MachineName machine(getPhysicalMachine());
  return tnSetNetworkPasswordOnParent(machine.text, password);
}

// --- Bringing saved passwords to the current form ----------------------------------

void ZBPlatformInfo::UpdateSavedPasswordsToLatestVersion() {
  using zbpi::PasswordPlace;
  // The places to visit are gathered first as section and value name, so fixed sections and
  // per-client ones go through a single conversion loop.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const zbpi::StoredPassword& row : zbpi::StoredPasswords()) {
    if (row.upgraded && row.place == PasswordPlace::kSection)
      saved.emplace_back(row.section, row.name);
  }
  std::list<std::string> clients;
  getClientList(clients);
  for (const std::string& client : clients) {
    for (const zbpi::StoredPassword& row : zbpi::StoredPasswords()) {
      // Such a row stands for one value per client: section "A" with clients x and y gives "A\x"
      // and "A\y". With no clients it adds nothing.
      if (row.upgraded && row.place == PasswordPlace::kEachClient)
        saved.emplace_back(std::string(row.section) + "\\" + client, row.name);
    }
  }

  const bool v8 = V8EncryptionEnabled();
  for (const auto& [section, name] : saved) {
    std::string stored;
    // A missing or empty value is skipped, so the pass never creates a password entry.
    if (getString(section.c_str(), name.c_str(), &stored) == 0 || stored.empty()) continue;
    // Only a mismatch is rewritten: form '8' on with an older text, or off with a form '8' text.
    // When both agree the value is left alone, so repeating the pass changes nothing more. The
    // result is not examined; a text that fails to convert stays as stored and the loop goes on.
    if (v8 != ZBPassword::isV8Password(stored.c_str()))
      setEncryptedPasswordAsV8(section.c_str(), name.c_str(), stored.c_str());
  }
}
