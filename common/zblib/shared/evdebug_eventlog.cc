// Event-log writers over the system log, and the source registration in the
// settings store.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_library.h"
#include "platform/os/registry.h"
#include "platform/os/system_log.h"
#include "platform/os/winerror.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/cwineventlog.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbmodule.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

// Parent of the per-source keys: PrepareRegistry appends a backslash and the source name to it,
// and DeleteRegistryEntries opens it to remove that child key by name.
constexpr const char* kSourcesParent = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// Must name each value that CreateRegistryEntries can write. A name missing here would survive the
// delete step, and a leftover category value makes CheckRegistryEntries reject a registration
// without categories.
constexpr const char* kRegistrationValues[] = {"EventMessageFile", "TypesSupported",
                                               "CategoryMessageFile", "CategoryCount"};
// Sum of the event types the Log*Event methods pass: 1 for errors, 2 for warnings and 4 for
// information.
constexpr uint32_t kTypesSupported = 7;
constexpr size_t kPathBuffer = 260;

// Reads a string value into a buffer of `kPathBuffer` bytes, as the product
// has always read it; a longer value counts as unreadable.
bool ReadText(ZBPlatformInfo& store, const char* keyPath, const char* name, std::string* text) {
  char buffer[kPathBuffer] = {};
  uint32_t size = sizeof buffer;
  uint32_t type = 0;
  if (!store.getRegValue(keyPath, name, &type, buffer, size)) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // A stored string need not end in a zero byte, so the last byte is forced to zero before the
  // buffer is read as text.
  buffer[sizeof buffer - 1] = '\0';
  *text = buffer;
  return true;
}

// Undoes the signed cast made when the number was stored: a count of 0xFFFFFFFF is written as -1
// and comes back as 0xFFFFFFFF. On failure *value keeps its old content.
bool ReadNumber(ZBPlatformInfo& store, const char* keyPath, const char* name, uint32_t* value) {
  int32_t number = 0;
  if (!store.getRegInt(keyPath, name, &number)) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

bool ValueExists(ZBPlatformInfo& store, const char* keyPath, const char* name) {
  uint32_t type = 0;
  uint8_t probe[4];
  uint32_t size = sizeof probe;
  // A value too long for the probe exists all the same.
  return store.getRegValue(keyPath, name, &type, probe, size) || store.getRegError() == -4;
}

// The localized-text entry of "Parvendi_C.dll" in the library's own folder:
// bound once and kept for the process. Racing first callers may each load the
// library; they store the same entry.
using LocTextEntry = void (*)(uint32_t id, char* buffer, uint32_t size, uint32_t reserved,
                              va_list args);
// Tells "not settled yet" from "settled, and there is no entry", which a null g_entry alone could
// not do.
std::atomic<bool> g_entryKnown{false};
std::atomic<LocTextEntry> g_entry{nullptr};

// Returns null when the entry can't be had. A missing folder, an overlong path or a failed load
// leaves g_entryKnown false, so the next call tries again; once the library has loaded, the result
// of the lookup is final, even when it is null.
LocTextEntry LocalizedTextEntry() {
  if (g_entryKnown.load(std::memory_order_acquire)) return g_entry.load();
  const char* folder = zbModuleDirectory();
  if (folder == nullptr || *folder == '\0') return nullptr;
  char path[kPathBuffer];
  const int length = std::snprintf(path, sizeof path, "%s/%s", folder,
                                   CHxLibrary::GetLibraryNameForName("Parvendi_C.dll").c_str());
  // snprintf returns the length it needed, so 259 characters still fit in the 260 bytes and 260 or
  // more means the path was cut.
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return nullptr;
  CHxLibrary library(/*free_on_destroy=*/false);
  if (library.Load(path).IsError()) return nullptr;
  void* address = nullptr;
  if (library.GetAddress("EvGetLocTextVAArgs", &address).IsError()) address = nullptr;
  g_entry.store(reinterpret_cast<LocTextEntry>(address));
  // Set after g_entry, with release order: a thread that reads true with acquire also sees the
  // stored entry. Swapping the two stores would let it return null too early.
  g_entryKnown.store(true, std::memory_order_release);
  return g_entry.load();
}

}  // namespace

// --- CWinEventLog -------------------------------------------------------------------

CWinEventLog::CWinEventLog(const char* source) {
  // A null source becomes an empty name, which PrepareRegistry refuses. A name too long for the
  // member is cut and still terminated.
  std::snprintf(m_szSource, sizeof m_szSource, "%s", source != nullptr ? source : "");
}

// Returns 1 when the registration is already right or has been written, 0 otherwise. The check
// comes first so that a matching registration is left untouched.
int CWinEventLog::PrepareRegistry(const char* messageFile, const char* categoryFile,
                                  uint32_t categoryCount) {
  // An empty name would make the key path the folder of every source, and a
  // separator would reach into another source's key.
  if (m_szSource[0] == '\0' || std::strpbrk(m_szSource, "\\/") != nullptr) return 0;
  const std::string keyPath = std::string(kSourcesParent) + "\\" + m_szSource;
  if (CheckRegistryEntries(keyPath.c_str(), messageFile, categoryFile, categoryCount) != 0) {
    return 1;
  }
  // Clearing first matters when categoryFile is null: CreateRegistryEntries then writes no
  // category values and would leave old ones standing.
  DeleteRegistryEntries(keyPath.c_str());
  return CreateRegistryEntries(keyPath.c_str(), messageFile, categoryFile, categoryCount);
}

// Returns 1 only when the stored registration matches in full. File names are compared without
// regard to case, and categoryCount counts only when a category file is given.
int CWinEventLog::CheckRegistryEntries(const char* keyPath, const char* messageFile,
                                       const char* categoryFile, uint32_t categoryCount) {
  ZBPlatformInfo store(0, 0);
  std::string text;
  uint32_t number = 0;
  if (!ReadText(store, keyPath, "EventMessageFile", &text)) return 0;
  if (messageFile == nullptr || !FXString::EqualsNoCase(text, messageFile)) return 0;
  if (!ReadNumber(store, keyPath, "TypesSupported", &number) || number != kTypesSupported) return 0;
  // Without a category file both category values must be absent; a leftover one is a mismatch and
  // leads to a fresh registration.
  if (categoryFile == nullptr) {
    if (ValueExists(store, keyPath, "CategoryMessageFile")) return 0;
    if (ValueExists(store, keyPath, "CategoryCount")) return 0;
    return 1;
  }
  if (!ReadText(store, keyPath, "CategoryMessageFile", &text) ||
      !FXString::EqualsNoCase(text, categoryFile)) {
    return 0;
  }
  if (!ReadNumber(store, keyPath, "CategoryCount", &number) || number != categoryCount) return 0;
  return 1;
}

int CWinEventLog::CreateRegistryEntries(const char* keyPath, const char* messageFile,
                                        const char* categoryFile, uint32_t categoryCount) {
  ZBPlatformInfo store(0, 0);
  const int32_t types = kTypesSupported;
  // The chain stops at the first failure and values already written stay. The next PrepareRegistry
  // finds the set incomplete and starts over.
  if (messageFile == nullptr ||
      !store.setRegValue(keyPath, "EventMessageFile", REG_EXPAND_SZ, messageFile, 0) ||
      !store.setRegInt(keyPath, "TypesSupported", types)) {
    return 0;
  }
  if (categoryFile != nullptr) {
    if (!store.setRegValue(keyPath, "CategoryMessageFile", REG_EXPAND_SZ, categoryFile, 0) ||
        !store.setRegInt(keyPath, "CategoryCount", static_cast<int32_t>(categoryCount))) {
      return 0;
    }
  }
  return 1;
}

// Only the registration's own values go; the key goes too when nothing but
// values is left in it: sub-keys another program keeps there survive.
void CWinEventLog::DeleteRegistryEntries(const char* keyPath) {
  {
    // The inner scope ends this handle's life before the key itself is deleted below.
    zb::os::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_SET_VALUE) != ERROR_SUCCESS) return;
    // Results are ignored because absent values are normal, for example the two category values of
    // a plain registration.
    for (const char* name : kRegistrationValues) (void)key.DeleteValue(name);
  }
  // The key is deleted by m_szSource, not by keyPath, so keyPath has to end in this object's own
  // source name, as PrepareRegistry builds it.
  zb::os::RegKey sources;
  if (sources.Open(HKEY_LOCAL_MACHINE, kSourcesParent, DELETE_ACCESS) != ERROR_SUCCESS) return;
  (void)sources.DeleteKey(m_szSource);
}

// The handle is only a non-zero marker made from the object's address; nothing is opened. LogEvent
// sets it around each report.
void CWinEventLog::Register() { m_hEventSource = reinterpret_cast<uintptr_t>(this); }

void CWinEventLog::Deregister() { m_hEventSource = 0; }

int CWinEventLog::LogEvent(uint32_t eventId, uint16_t type, uint16_t category, const void* user) {
  return LogEvent(eventId, nullptr, 0, nullptr, 0, type, category, user);
}

// A null text still gives the event one string, an empty one.
int CWinEventLog::LogEvent(uint32_t eventId, const char* text, uint16_t type, uint16_t category,
                           const void* user) {
  const char* texts[1] = {text};
  return LogEvent(eventId, texts, 1, nullptr, 0, type, category, user);
}

// The other overloads end up here. Of the data only its size goes into the record, and the user
// argument is not used. Returns 1 when the event was reported, else 0.
int CWinEventLog::LogEvent(uint32_t eventId, const char** texts, uint16_t count,
                           const void* /*data*/, uint32_t dataSize, uint16_t type,
                           uint16_t category, const void* /*user*/) {
  zb::os::EventLogRecord event;
  event.source = m_szSource;
  event.type = type;
  event.category = category;
  event.id = eventId;
  event.dataSize = dataSize;
  // A null element becomes an empty string instead of being skipped, so later strings keep their
  // positions.
  for (uint16_t i = 0; i < count && texts != nullptr; ++i) {
    event.strings.emplace_back(texts[i] != nullptr ? texts[i] : "");
  }
  Register();
  const bool reported = zb::os::ReportEventLog(event);
  Deregister();
  return reported ? 1 : 0;
}

int CWinEventLog::LogEventW(uint32_t eventId, const wchar_t** texts, uint16_t count,
                            const void* data, uint32_t dataSize, uint16_t type, uint16_t category,
                            const void* user) {
  std::vector<std::string> narrow;
  for (uint16_t i = 0; i < count && texts != nullptr; ++i) {
    narrow.push_back(texts[i] != nullptr ? FXString::ToString(texts[i]) : std::string());
  }
  // The pointers are taken only once narrow is complete: a push_back may move its strings and
  // leave earlier c_str() results dangling.
  std::vector<const char*> pointers;
  for (const std::string& text : narrow) pointers.push_back(text.c_str());
  // With null texts nothing was converted, and passing null keeps the callee from reading count
  // entries out of an empty array.
  return LogEvent(eventId, pointers.empty() ? nullptr : pointers.data(), count, data, dataSize,
                  type, category, user);
}

// --- CSolmiraWinEventLog --------------------------------------------------------------

CSolmiraWinEventLog::CSolmiraWinEventLog() : CWinEventLog("Solmira") {}

CSolmiraWinEventLog::CSolmiraWinEventLog(int alternative)
    : CWinEventLog(alternative != 0 ? "Mirelstow" : "Solmira") {}

// Registers the message file under the home folder found in the settings store, without
// categories. Returns 0 when no home is set.
int CSolmiraWinEventLog::PrepareRegistry() {
  ZBPlatformInfo store(0, 0);
  store.setFocus(ZBPI_Focus::getFocus());
  std::string home;
  if (store.getString("Base", "dBASEHOME", &home) != 1 || home.empty()) return 0;
  char path[1024];
  const int length =
      std::snprintf(path, sizeof path, "%s/%s", home.c_str(), "SolmiraWinEventLogMsgs.DLL");
  // A path that does not fit would name another file.
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return 0;
  return CWinEventLog::PrepareRegistry(path, nullptr, 0);
}

int CSolmiraWinEventLog::LogEvent(const char* text, uint16_t type) {
  return CWinEventLog::LogEvent(kEventId, text, type, 0, nullptr);
}

// Unlike the narrow overload, which logs a null text as an empty string, this one returns 0 for
// null and logs nothing.
int CSolmiraWinEventLog::LogEvent(const wchar_t* text, uint16_t type) {
  char* narrow = nullptr;
  if (ConvertWCStringToMBString(text, &narrow) == 0) return 0;
  const int result = LogEvent(narrow, type);
  delete[] narrow;
  return result;
}

int CSolmiraWinEventLog::LogErrorEvent(const char* text) { return LogEvent(text, 1); }
int CSolmiraWinEventLog::LogErrorEvent(const wchar_t* text) { return LogEvent(text, 1); }
int CSolmiraWinEventLog::LogWarningEvent(const char* text) { return LogEvent(text, 2); }
int CSolmiraWinEventLog::LogWarningEvent(const wchar_t* text) { return LogEvent(text, 2); }
int CSolmiraWinEventLog::LogInfoEvent(const char* text) { return LogEvent(text, 4); }
int CSolmiraWinEventLog::LogInfoEvent(const wchar_t* text) { return LogEvent(text, 4); }

// On success *out is a new[] array that the caller must release with delete[]; on 0 it is left
// unchanged.
int CSolmiraWinEventLog::ConvertWCStringToMBString(const wchar_t* text, char** out) {
  if (text == nullptr || out == nullptr) return 0;
  const std::string narrow = FXString::ToString(text);
  *out = new char[narrow.size() + 1]();
  // The extra byte copies the terminating zero: a text of 5 characters takes 6 bytes.
  std::memcpy(*out, narrow.c_str(), narrow.size() + 1);
  return 1;
}

// --- CZBOSLog ---------------------------------------------------------------------

int CZBOSLog::Initialize() { return m_log.PrepareRegistry(); }

// Formats the localized message and logs it with the given type. When no entry is available the
// text stays empty, and the event is reported all the same.
int CZBOSLog::Report(uint16_t type, int messageId, va_list args) {
  char text[2048] = {};
  if (LocTextEntry entry = LocalizedTextEntry()) {
    entry(static_cast<uint32_t>(messageId), text, sizeof text, 0, args);
    text[sizeof text - 1] = '\0';
  }
  return m_log.LogEvent(text, type);
}

// The three Log*Msg methods differ only in the type they hand to Report. The argument list is
// opened and closed here, and Report may use it up, so it can't be read again afterwards.
int CZBOSLog::LogErrorMsg(int messageId, ...) {
  va_list args;
  va_start(args, messageId);
  const int result = Report(1, messageId, args);
  va_end(args);
  return result;
}

int CZBOSLog::LogWarningMsg(int messageId, ...) {
  va_list args;
  va_start(args, messageId);
  const int result = Report(2, messageId, args);
  va_end(args);
  return result;
}

int CZBOSLog::LogInfoMsg(int messageId, ...) {
  va_list args;
  va_start(args, messageId);
  const int result = Report(4, messageId, args);
  va_end(args);
  return result;
}
