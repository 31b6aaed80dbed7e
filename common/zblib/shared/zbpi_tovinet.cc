/*
 * Fetches ToviNet registration data in two ways. The child class loads a plug-in library on each
 * query, has its entry point fill a PlatHvarRegStruct on the stack and hands out one field of it,
 * so nothing is cached between calls; setLookup() chooses the name and mode passed along. The
 * parent class reads three texts from the settings store and keeps each in a member once it is
 * non-empty. Texts from the child belong to the caller, whereas those from the parent point into
 * the object.
 */
#include "shared/zblib/zbpi_tovinet.h"

#include <cstring>

#include "platform/os/utf.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/zbpi_library.h"

namespace {

constexpr const char* kPluginLibraryKey = "sLNTNDYNAMIC";
constexpr const char* kPluginEntryKey = "sLPTNDYNAMIC";

constexpr ZbRoleSetting kHvarHostName{.section = "ToviNet",
                                      .name = "sHVARHOSTNAME",
                                      .kind = ZbRoleKind::kText,
                                      .record = ZbRoleRecord::kNumber};
// Derived from the host name row, so the section, kind and record are written down once.
constexpr ZbRoleSetting kHvarVersion = kHvarHostName.Named("sVERSION");
constexpr ZbRoleSetting kHvarName = kHvarHostName.Named("sHVARNAME");
// Texts of at most 1024 characters; the name is read through 1024 bytes.
constexpr uint32_t kHvarTextBuffer = 1025;
constexpr uint32_t kHvarNameBuffer = 1024;

// Returns a new[] array that the caller must release with delete[]. The length counts characters:
// three wchar_t of 4 bytes copy 12 bytes, then a terminator goes into the fourth place.
template <typename Char>
Char* NewCopy(const Char* text, size_t length) {
  Char* copy = new Char[length + 1];
  std::memcpy(copy, text, length * sizeof(Char));
  copy[length] = Char();
  return copy;
}

char* NewCopy(const std::string& text) { return NewCopy(text.data(), text.size()); }
wchar_t* NewCopy(const std::wstring& text) { return NewCopy(text.data(), text.size()); }

}  // namespace

int ZBPI_ToviNetChild::setLookup(const char* name, int32_t mode) {
  // A null name becomes an empty one, and a longer name is cut to kLookupNameMax rather than
  // refused, which is why the result is 1 in every case.
  lookupName_.assign(name != nullptr ? name : "");
  if (lookupName_.size() > kLookupNameMax) lookupName_.resize(kLookupNameMax);
  lookupMode_ = mode;
  return 1;
}

ZBPI_Library_Enum ZBPI_ToviNetChild::openEx(PlatHvarRegStruct& record) {
  // The plug-in of the process's instance, whatever this object's focus.
  ZBPI_Library library(kPluginLibraryKey, kPluginEntryKey);
  library.setFocus(ZBPI_Focus::getFocus());
  // Linux shows no critical-error dialogs: nothing to switch off around the load.
  if (library.loadLibrary() == nullptr) return ZBPI_LIBRARY_NOT_LOADED;
  // The library hands entries out untyped; the plug-in's contract gives the type.
  auto entry =
      reinterpret_cast<ZbToviNetEntry>(reinterpret_cast<void (*)()>(library.getEntryPoint()));
  // The library object stays in scope until the entry has returned, because the code being called
  // belongs to it.
  if (entry == nullptr) return ZBPI_LIBRARY_NO_ENTRY;
  // Cleared before the call so the plug-in never sees an indeterminate value there. The entry's
  // own result is dropped: ZBPI_LIBRARY_CALLED says that it ran, not that it found anything.
  record.reserved = 0;
  (void)entry(lookupMode_, lookupName_.c_str(), &record);
  return ZBPI_LIBRARY_CALLED;
}

// Folds "not loaded" and "no entry" into false; callers that must tell them apart use openEx().
bool ZBPI_ToviNetChild::open(PlatHvarRegStruct& record) {
  return openEx(record) == ZBPI_LIBRARY_CALLED;
}

wchar_t* ZBPI_ToviNetChild::getActiveAgentName() {
  PlatHvarRegStruct record;
  return open(record) ? NewCopy(record.activeAgentName) : nullptr;
}

char* ZBPI_ToviNetChild::getActiveAgentHostName() {
  PlatHvarRegStruct record;
  return open(record) ? NewCopy(record.activeAgentHostName) : nullptr;
}

wchar_t* ZBPI_ToviNetChild::getToviCellName() {
  PlatHvarRegStruct record;
  return open(record) ? NewCopy(record.toviCellName) : nullptr;
}

char* ZBPI_ToviNetChild::getToviCellHostName() {
  PlatHvarRegStruct record;
  return open(record) ? NewCopy(record.toviCellHostName) : nullptr;
}

// Returns 0 on failure, which a caller cannot tell from a number that is really 0.
unsigned long ZBPI_ToviNetChild::getToviCellNumber() {
  PlatHvarRegStruct record;
  return open(record) ? record.toviCellNumber : 0;
}

char* ZBPI_ToviNetChild::getVersion() {
  PlatHvarRegStruct record;
  return open(record) ? NewCopy(record.version) : nullptr;
}

char* ZBPI_ToviNetChild::getNetworkPassword() {
  PlatHvarRegStruct record;
  if (!open(record)) return nullptr;
  // Copies the field's full size, zero bytes included, and adds one terminator; the caller is not
  // told the length.
  return NewCopy(record.networkPassword.data(), record.networkPassword.size());
}

int ZBPI_ToviNetChild::getConnectionType() {
  PlatHvarRegStruct record;
  return open(record) ? record.connectionType : 0;
}

unsigned long ZBPI_ToviNetChild::getLastRegistrationModifiedTime() {
  PlatHvarRegStruct record;
  return open(record) ? record.lastRegistrationModifiedTime : 0;
}

int ZBPI_ToviNetChild::isPrimaryServer() {
  PlatHvarRegStruct record;
  return open(record) ? record.primaryServer : 0;
}

int ZBPI_ToviNetChild::getToviNetChildActive() {
  PlatHvarRegStruct record;
  // Only state 1 counts as active. The test of open() comes first because the record is not filled
  // when it fails.
  return open(record) && record.state == 1 ? 1 : 0;
}

ZBPI_Library_Enum ZBPI_ToviNetChild::getToviNetChildActive(bool& active) {
  PlatHvarRegStruct record;
  const ZBPI_Library_Enum result = openEx(record);
  // Set on every path, so a caller that ignores the result still gets false when the plug-in could
  // not be called.
  active = result == ZBPI_LIBRARY_CALLED && record.state == 1;
  return result;
}

// The pointer refers to the member string and lasts no longer than this object. A failed read
// gives "" and not null.
const char* ZBPI_ToviNetParent::getHvarHostName() {
  if (hvarHostName_.empty() &&
      reader().Bounded(kHvarHostName, kHvarTextBuffer, hvarHostName_) == nullptr)
    return "";
  return hvarHostName_.c_str();
}

const char* ZBPI_ToviNetParent::getHvarVersion() {
  if (hvarVersion_.empty() &&
      reader().Bounded(kHvarVersion, kHvarTextBuffer, hvarVersion_) == nullptr)
    return "";
  return hvarVersion_.c_str();
}

const wchar_t* ZBPI_ToviNetParent::getHvarName() {
  if (!hvarName_.empty()) return hvarName_.c_str();
  std::string utf8;
  // The store holds UTF-8, so the text goes through a local and only the wide form is kept.
  if (reader().Bounded(kHvarName, kHvarNameBuffer, utf8) == nullptr) return L"";
  hvarName_ = zb::os::Utf8ToWide(utf8);
  return hvarName_.c_str();
}
