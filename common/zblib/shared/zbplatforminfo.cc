/*
 * Maps section names and key paths to full registry keys for a product and focus, then reads,
 * writes or deletes values under HKEY_LOCAL_MACHINE. Section calls prefix "~", expand the path and
 * end in a raw operation, with strings, numbers and booleans layered on top. An object's focus and
 * productName steer the expansion, and readKeyMemo_ keeps the last expanded key. regError tells
 * why a call failed and must be read before the next call on the object. A "~" path on a product
 * with instances needs a focus first.
 */
#include "shared/zblib/zbplatforminfo.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/zblib/shared/zbplatforminfo_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_error.h"
#include "platform/os/error.h"
#include "platform/os/registry.h"
#include "platform/os/utf.h"
#include "platform/os/winerror.h"
#include "platform/zbfocus/focus_generation.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"

int32_t ZBPlatformInfo::Reg_Additional_Flags = 0;

namespace {

using zbpi::AdditionalFlags;
using zbpi::EqualsNoCase;
using zbpi::IsEmpty;
using zbpi::IsStringType;
using zbpi::kVendorKey;
using zbpi::OpenFailureText;
using zbpi::SectionKey;

// Size of the stack buffer for a first read. TakeShortText() uses the same limit, so the one-read
// path accepts no text that the general path would have to read again.
constexpr size_t kFirstStringBuffer = 2048;
// Heap buffers for long strings stop growing here; a value this large is a
// damaged store, not a setting.
constexpr uint64_t kMaxStringBuffer = uint64_t{1} << 30;

// Whether `text` is `kept` from byte `from` on (a section read asks it every
// time). strncmp stops at the first difference or zero and never reads past
// either text.
bool SameText(const std::string& kept, const char* text, size_t from = 0) {
  // The size test keeps the start pointer inside the kept text. With kept "~Zbd", from 1 and text
  // "Zbd", four bytes are compared, the closing zero among them, so "Zbd2" does not match.
  return kept.size() >= from &&
         std::strncmp(kept.c_str() + from, text, kept.size() - from + 1) == 0;
}

// operator== without the call to memcmp, for the few short names of a key path.
inline bool SameString(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  // Short names are handled apart because the eight-byte reads below would start before the text:
  // n - 8 would wrap for n under 8.
  if (n < 8) {
    if (n < 4) {
      for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
      }
      return true;
    }
    uint32_t a, b, c, d;  // the first and the last four bytes, overlapping
    std::memcpy(&a, x, 4);
    std::memcpy(&b, y, 4);
    std::memcpy(&c, x + n - 4, 4);
    std::memcpy(&d, y + n - 4, 4);
    // For n = 5 the two reads cover bytes 0 to 3 and 1 to 4; the overlap costs nothing and no byte
    // is missed.
    return ((a ^ b) | (c ^ d)) == 0;
  }
  // Whole words, then the last eight bytes (overlapping).
  uint64_t v, w, diff = 0;
  // For n = 11 the loop takes bytes 0 to 7 and the final pair of reads takes 3 to 10. For n = 16
  // the loop has covered everything and the last word is merely compared twice.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&v, x + i, 8);
    std::memcpy(&w, y + i, 8);
    diff |= v ^ w;
  }
  std::memcpy(&v, x + n - 8, 8);
  std::memcpy(&w, y + n - 8, 8);
  return (diff | (v ^ w)) == 0;
}

void SlashesToBackslashes(std::string& path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
}

}  // namespace

// --- Construction and focus --------------------------------------------------

ZBPlatformInfo::ZBPlatformInfo() : ZBPlatformInfo(0, 1) {}

// Starts on the process's focus. That may be empty, which does no harm until a "~" path has to be
// expanded for a product with instances.
ZBPlatformInfo::ZBPlatformInfo(int print, int log)
    : printErrors(print),
      logErrors(log),
      regError(0),
      lastError(0),
      productName(ZBPI_Focus::getProductName()),
      event(nullptr) {
  setToDefaultFocus();
}

ZBPlatformInfo::ZBPlatformInfo(EvDebug* ev) : ZBPlatformInfo(0, 1) { event = ev; }

// Takes the given focus instead of the process's. An empty name is refused by setFocus(), and its
// result is not checked here.
ZBPlatformInfo::ZBPlatformInfo(const std::string& name)
    : printErrors(0),
      logErrors(1),
      regError(0),
      lastError(0),
      productName(ZBPI_Focus::getProductName()),
      event(nullptr) {
  setFocus(name.c_str());
}

int ZBPlatformInfo::setFocus(const char* name) {
  // An empty name is refused with 0 and the previous focus stays in force.
  if (IsEmpty(name)) return 0;
  focus = name;
  return 1;
}

void ZBPlatformInfo::setToDefaultFocus() {
  const char* name = ZBPI_Focus::getFocus();
  focus = name != nullptr ? name : "";
}

// --- Reporting ---------------------------------------------------------------

void ZBPlatformInfo::logError(const char* function, const char* message) {
  // The check for an empty message also protects message[length - 1] below. Such a call leaves
  // lastErrorMsg alone.
  if (function == nullptr || IsEmpty(message)) return;
  if (logErrors != 0) EvDebug().Error(function, "%s", message);
  if (printErrors != 0) {
    const size_t length = std::strlen(message);
    // Picks the format so that the printed line ends in a newline whether or not the message
    // brought one.
    std::fprintf(stdout, message[length - 1] == '\n' ? "%s(): %s" : "%s(): %s\n", function,
                 message);
  }
  // Kept even when both logging and printing are switched off. regError is not set here; callers
  // do that themselves, after this call or before it.
  lastErrorMsg = message;
}

std::string ZBPlatformInfo::formatWin32Error(uint32_t code) {
  std::string text = zb::os::Win32ErrorText(code);
  // A code without a system text still yields something readable, and any text is then limited to
  // 1023 characters.
  if (text.empty()) text = FXString::Format("Unknown error %u", code);
  if (text.size() > 1023) text.resize(1023);
  return text;
}

// --- Key paths -----------------------------------------------------------------

std::string ZBPlatformInfo::sectionNameToKey(const char* section) {
  // "Zbd" becomes "~Zbd", "~Zbd" stays as it is, and a null section becomes "~", which names the
  // focus's own key.
  if (section == nullptr) return "~";
  if (section[0] == '~') return section;
  std::string key;
  key.reserve(std::strlen(section) + 1);
  key += '~';
  key += section;
  return key;
}

// Joins "A" and "B" to "A\B". A null section with a subsection gives "\B"; the leading backslash
// disappears later when expandKeyName() expands an instance path.
std::string ZBPlatformInfo::getSectionName(const char* section, const char* subsection) {
  std::string name = section != nullptr ? section : "";
  if (subsection != nullptr) {
    name += '\\';
    name += subsection;
  }
  return name;
}

// Returns the full key, or an empty string with regError -1. For an instance product, "~Zbd/X"
// becomes kVendorKey, productName, the focus and "Zbd\X", joined by backslashes. A path without
// "~" is taken as absolute and only has its slashes turned.
std::string ZBPlatformInfo::expandKeyName(const char* keyPath) {
  regError = 0;
  if (keyPath == nullptr) {
    regError = -1;
    return std::string();
  }
  const ZEMBRIK_PRODUCT_TYPE productType = ZBPI_Focus::getProductType();
  const std::string_view path(keyPath);
  const bool instancePath = !path.empty() && path[0] == '~';
  std::string expanded;

  if (productType == ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE || !instancePath) {
    // No instance level: the tail is taken as it stands.
    if (instancePath && productType == ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE) {
      expanded.reserve(sizeof(kVendorKey) + productName.size() + path.size());
      expanded += kVendorKey;
      expanded += productName;
      expanded += '\\';
      expanded.append(path.substr(1));
    } else {
      expanded.assign(path);
    }
    SlashesToBackslashes(expanded);
    return expanded;
  }

  // Without a focus the key would lose its instance level and name a different place, so the
  // expansion stops here.
  if (focus.empty()) {
    std::string message = "Can't resolve registry key [";
    message.append(path);
    message += "]: current focus is unknown";
    logError("ZBPlatformInfo::expandKeyName", message);
    regError = -1;
    // The stop loses what standard output still buffers (a file or a pipe),
    // and this report is the only text that names the key.
    std::fflush(stdout);
    // The return after this call matters if the process goes on: the caller then sees an empty key
    // and the regError set above.
    ZBPI_Focus::doCrashThisProcess(true,
                                   "ZBPI_Focus::setFocus() is not set. Cannot access registry "
                                   "at this point. Causing a debugger break now");
    return std::string();
  }

  const std::string_view tail = path.substr(1);
  const char* remote = ZBPI_Focus::getRemoteToviCellFocus();
  // Only these two sections move under the remote cell's key, and only when the whole tail
  // matches; "RoraZuzor\X" stays under the focus.
  const bool redirect =
      !IsEmpty(remote) && (EqualsNoCase(tail, "RoraZuzor") || EqualsNoCase(tail, "__Cache"));

  // The 2 counts the separators after productName and focus; the 18 counts the 17 characters of
  // "RemoteRoraZuzors\" and the backslash after the remote name.
  expanded.reserve(sizeof(kVendorKey) + productName.size() + focus.size() + tail.size() + 2 +
                   (redirect ? std::strlen(remote) + 18 : 0));
  expanded += kVendorKey;
  expanded += productName;
  expanded += '\\';
  expanded += focus;
  expanded += '\\';
  if (redirect) {
    expanded += "RemoteRoraZuzors\\";
    expanded += remote;
    expanded += '\\';
  }
  // Leading backslashes and runs of them collapse; "/" is left for the last step.
  for (const char c : tail) {
    // The key built so far ends in a backslash when the loop starts, so back() is valid on an
    // empty key tail and the tail "\A\\B" comes out as "A\B".
    if (c == '\\' && expanded.back() == '\\') continue;
    expanded += c;
  }
  SlashesToBackslashes(expanded);
  return expanded;
}

// Remembers one expansion, since a handle tends to use the same section repeatedly. The result
// refers to the memo, so it holds only until this object expands another key. A failed expansion
// leaves the memo empty, and an empty memo never matches.
const std::string& ZBPlatformInfo::expandKeyNameForRead(const char* keyPath) {
  ExpandedKeyMemo& memo = readKeyMemo_;
  // Taken before the expansion reads the values it stands for.
  const uint64_t generation = zbfocus::FocusGeneration();
  if (keyPath != nullptr && !memo.expanded.empty() && memo.focusGeneration == generation &&
      SameText(memo.keyPath, keyPath) && SameString(memo.focus, focus) &&
      SameString(memo.productName, productName)) {
    // A hit skips expandKeyName(), which would have cleared an earlier error, so that is done
    // here.
    regError = 0;
    return memo.expanded;
  }
  memo.expanded = expandKeyName(keyPath);
  if (!memo.expanded.empty()) {
    // Reached only after a successful expansion, so keyPath is not null here. The older generation
    // is stored on purpose: a focus change during the expansion makes the next lookup miss.
    memo.keyPath = keyPath;
    memo.focus = focus;
    memo.productName = productName;
    memo.focusGeneration = generation;
  }
  return memo.expanded;
}

// Does the same lookup by section name without building the "~" string on a hit. For "Zbd" the
// kept path "~Zbd" is compared from byte 1; for "~Zbd" from byte 0.
const std::string& ZBPlatformInfo::expandSectionForRead(const char* section) {
  // A section names the key path "~" + section unless it begins with "~".
  if (section == nullptr) section = "";
  const ExpandedKeyMemo& memo = readKeyMemo_;
  const size_t from = section[0] == '~' ? 0 : 1;
  // The test of the first character matters when comparison starts at byte 1: a kept absolute path
  // "XZbd" would otherwise pass for section "Zbd".
  if (!memo.expanded.empty() && memo.focusGeneration == zbfocus::FocusGeneration() &&
      (from == 0 || memo.keyPath[0] == '~') && SameText(memo.keyPath, section, from) &&
      SameString(memo.focus, focus) && SameString(memo.productName, productName)) {
    regError = 0;
    return memo.expanded;
  }
  return expandNewSectionForRead(section);
}

// Held out of line so the hit path above carries no string building. The temporary key may die on
// return because the result refers to the memo.
__attribute__((noinline)) const std::string& ZBPlatformInfo::expandNewSectionForRead(
    const char* section) {
  return expandKeyNameForRead(SectionKey(section).c_str());
}

// --- Raw operations --------------------------------------------------------------

bool ZBPlatformInfo::queryValue(const char* keyPath, std::string_view valueName, uint32_t* type,
                                void* data, uint32_t& size, bool wide) {
  static constexpr char kFn[] = "ZBPlatformInfo::getRegValue";
  const std::string& expanded = expandKeyNameForRead(keyPath);
  // expandKeyName() has already set regError, so nothing is added here.
  if (expanded.empty()) return false;
  regError = 0;

  // The hot road: open and query in one statement.
  const uint32_t access = KEY_READ | AdditionalFlags();
  bool keyMissing = false;
  uint32_t reported = size;
  uint32_t rc = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, expanded, access, valueName, type,
                                          data, &reported, &keyMissing);
  // Success, a missing item and a short buffer are ordinary outcomes that the switch below
  // handles; only other codes are worth a second attempt.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_MORE_DATA) {
    // A rare failure: take the two steps apart to tell an open failure from a
    // query failure, and report the one that happened.
    zb::os::RegKey key;
    const uint32_t opened = key.Open(HKEY_LOCAL_MACHINE, expanded, access);
    if (opened != ERROR_SUCCESS) {
      // The key can be gone by the time of this second look. That is reported as a missing key,
      // without a log entry.
      if (opened == ERROR_FILE_NOT_FOUND) {
        regError = -2;
        return false;
      }
      logError(kFn, "Failed to open registry key [" + expanded + "]: " + OpenFailureText(opened));
      regError = -1;
      return false;
    }
    // The first attempt may have changed both variables, so the capacity is restored. The key is
    // open now, hence a missing item can only be the value.
    reported = size;
    keyMissing = false;
    rc = key.QueryValue(valueName, type, data, &reported);
  }
  // Passed back for failures too: after ERROR_MORE_DATA the caller learns from it how large the
  // value is.
  size = reported;

  // The meaning of regError for callers: -2 is a missing key, -3 a missing value, -4 a buffer that
  // is too small and -1 anything else. Missing items are not logged. Queries by wide name report a
  // short buffer as -1 and do not log a failed query.
  switch (rc) {
    case ERROR_SUCCESS:
      return true;
    case ERROR_FILE_NOT_FOUND:
      regError = keyMissing ? -2 : -3;
      return false;
    case ERROR_MORE_DATA:
      regError = wide ? -1 : -4;
      return false;
    default:
      if (!wide) {
        std::string message = "Failed to query field [";
        message.append(valueName);
        message += "] under registry key [" + expanded + "]: " + formatWin32Error(rc);
        logError(kFn, message);
      }
      regError = -1;
      return false;
  }
}

bool ZBPlatformInfo::getRegValue(const char* keyPath, const char* valueName, uint32_t* type,
                                 void* data, uint32_t& size) {
  if (IsEmpty(keyPath) || IsEmpty(valueName) || type == nullptr || data == nullptr) {
    logError("ZBPlatformInfo::getRegValue", "Invalid arguments.");
    regError = -1;
    return false;
  }
  return queryValue(keyPath, valueName, type, data, size, false);
}

bool ZBPlatformInfo::getRegValue(const char* keyPath, const wchar_t* valueName, uint32_t* type,
                                 void* data, uint32_t& size) {
  if (IsEmpty(keyPath) || valueName == nullptr || *valueName == L'\0' || type == nullptr ||
      data == nullptr) {
    logError("ZBPlatformInfo::getRegValue", "Invalid arguments.");
    regError = -1;
    return false;
  }
  // The converted name is a temporary, but it lives until the full call has finished, so the view
  // taken of it stays valid.
  return queryValue(keyPath, zb::os::WideToUtf8(valueName), type, data, size, true);
}

bool ZBPlatformInfo::getRegInt(const char* keyPath, const char* valueName, int32_t* value) {
  static constexpr char kFn[] = "ZBPlatformInfo::getRegInt";
  if (IsEmpty(keyPath) || IsEmpty(valueName) || value == nullptr) {
    logError(kFn, "Invalid arguments.");
    regError = -1;
    return false;
  }
  // The bytes are joined lowest first, whatever the machine's own order: 0x10, 0x27, 0, 0 gives
  // 10000. A value longer than four bytes fails in getRegValue() with -4 before its type is looked
  // at.
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t type = REG_NONE;
  uint32_t size = sizeof(bytes);
  if (!getRegValue(keyPath, valueName, &type, bytes, size)) return false;
  if (type != REG_DWORD) {
    logError(kFn, std::string("Field ") + valueName + " in key " + keyPath + " is not a DWORD.");
    regError = -1;
    return false;
  }
  *value = static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
  return true;
}

// Reads a string into a buffer of size bytes and ends it with a zero. textLength leaves the zero
// out. needed is set when the query fails or the terminator has no room, but not when the type is
// wrong, so callers look at regError -4 first.
bool ZBPlatformInfo::readString(const char* keyPath, const char* valueName, char* buffer,
                                uint32_t size, uint32_t* textLength, uint32_t* needed) {
  uint32_t type = REG_NONE;
  uint32_t reported = size;
  if (!getRegValue(keyPath, valueName, &type, buffer, reported)) {
    *needed = reported;
    return false;
  }
  if (!IsStringType(type)) {
    logError("ZBPlatformInfo::getRegStringImpl",
             std::string("Field ") + valueName + " in key " + keyPath + " is not a string.");
    regError = -1;
    return false;
  }
  // The text ends at its first zero byte, never beyond the data read. Data
  // without a zero that fills the whole buffer leaves no room for one: the
  // buffer is too small.
  const size_t length = strnlen(buffer, reported);
  // No zero was found in the data. With a size of 2048, 2047 such bytes get their zero at index
  // 2047, while 2048 bytes fail with -4 and ask for 2049. Empty data becomes an empty string.
  if (length == reported) {
    if (reported >= size) {
      *needed = reported + 1;
      regError = -4;
      return false;
    }
    buffer[reported] = '\0';
  }
  *textLength = static_cast<uint32_t>(length);
  return true;
}

bool ZBPlatformInfo::getRegStringImpl(const char* keyPath, const char* valueName, char* buffer,
                                      int size, uint32_t* textLength) {
  static constexpr char kFn[] = "ZBPlatformInfo::getRegStringImpl";
  // Checked before the cast to unsigned below, which would turn a negative size into a huge one.
  if (size < 0) {
    logError(kFn, "Invalid arguments passed.");
    regError = -1;
    return false;
  }
  if (buffer == nullptr) {
    logError("ZBPlatformInfo::getRegValue", "Invalid arguments.");
    regError = -1;
    return false;
  }
  // Read into a buffer of our own and copy only a string that fits, so that
  // a value of another type or size leaves the caller's buffer as it was.
  const uint32_t wanted = static_cast<uint32_t>(size);
  char first[kFirstStringBuffer];
  // Never more than the caller's own size: a buffer of 100 bytes limits this read to 100, so a
  // longer text fails instead of being cut.
  const uint32_t firstSize = std::min<uint32_t>(wanted, sizeof(first));
  uint32_t length = 0;
  uint32_t needed = 0;
  const char* source = first;
  bool ok = readString(keyPath, valueName, first, firstSize, &length, &needed);
  std::unique_ptr<char[]> heap;
  // Retried only when a larger read can help. With room for 4096, a value of 3000 bytes gets a
  // heap buffer, while one of 5000 keeps its -4 and is not read again.
  if (!ok && regError == -4 && wanted > firstSize && needed <= wanted) {
    heap.reset(new (std::nothrow) char[wanted]);
    if (!heap) {
      logError(kFn, FXString::Format("Failed to allocate new buffer of size [%u] to read the "
                                     "registry key [%s]",
                                     wanted, keyPath));
      return false;
    }
    ok = readString(keyPath, valueName, heap.get(), wanted, &length, &needed);
    source = heap.get();
  }
  if (!ok) return false;
  // The extra byte is the terminator, which readString() has placed within the size it was given,
  // so the copy fits the caller's buffer.
  std::memcpy(buffer, source, length + 1);
  if (textLength != nullptr) *textLength = length;
  return true;
}

bool ZBPlatformInfo::getRegStringImpl(const char* keyPath, const char* valueName,
                                      std::string* value) {
  static constexpr char kFn[] = "ZBPlatformInfo::getRegStringImpl";
  if (keyPath == nullptr || valueName == nullptr || value == nullptr) {
    logError(kFn, "Invalid arguments passed.");
    return false;
  }
  char first[kFirstStringBuffer];
  uint32_t length = 0;
  uint32_t needed = 0;
  if (readString(keyPath, valueName, first, sizeof(first), &length, &needed)) {
    value->assign(first, length);
    return true;
  }
  // Longer values: double the buffer, skipping sizes the registry has already
  // said are too small.
  uint64_t size = sizeof(first);
  // Goes on only while the buffer is the problem. A value that grows between two reads leads to
  // another round, and any other error ends the loop.
  while (regError == -4) {
    do {
      // For a needed size of 5000 the buffer goes from 2048 through 4096 to 8192 before anything
      // is allocated.
      size *= 2;
    } while (size < needed);
    std::unique_ptr<char[]> heap;
    // Beyond the limit nothing is allocated and the empty pointer takes the same exit as a failed
    // allocation. The limit also keeps the later cast to 32 bits exact.
    if (size <= kMaxStringBuffer) heap.reset(new (std::nothrow) char[size]);
    if (!heap) {
      logError(kFn, FXString::Format("Failed to allocate new buffer of size [%llu] to read the "
                                     "registry key [%s]",
                                     static_cast<unsigned long long>(size), keyPath));
      return false;
    }
    if (readString(keyPath, valueName, heap.get(), static_cast<uint32_t>(size), &length, &needed)) {
      value->assign(heap.get(), length);
      return true;
    }
  }
  return false;
}

bool ZBPlatformInfo::getRegStringFromAbsPath(const char* keyPath, const char* valueName,
                                             char* buffer, int size) {
  // Takes absolute paths only. A "~" path depends on the focus and is refused before anything is
  // read; a null path goes on to be reported by getRegStringImpl().
  if (keyPath != nullptr && keyPath[0] == '~') {
    logError("ZBPlatformInfo::getRegStringFromAbsPath",
             "Incorrect API being used, please use getString(...) when using ~");
    return false;
  }
  return getRegStringImpl(keyPath, valueName, buffer, size);
}

bool ZBPlatformInfo::getRegStringFromAbsPath(const char* keyPath, const char* valueName,
                                             std::string* value) {
  if (keyPath != nullptr && keyPath[0] == '~') {
    logError("ZBPlatformInfo::getRegStringFromAbsPath",
             "Incorrect API being used, please use getString(...) when using ~");
    return false;
  }
  return getRegStringImpl(keyPath, valueName, value);
}

bool ZBPlatformInfo::setRegValue(const char* keyPath, const char* valueName, uint32_t type,
                                 const void* data, int size) {
  static constexpr char kFn[] = "ZBPlatformInfo::setRegValue";
  if (IsEmpty(keyPath) || IsEmpty(valueName) || data == nullptr || size < 0) {
    logError(kFn, "Invalid arguments.");
    regError = -1;
    return false;
  }
  // A handle writes the same few sections again and again, as it reads them.
  const std::string& expanded = expandKeyNameForRead(keyPath);
  if (expanded.empty()) return false;

  uint32_t bytes = static_cast<uint32_t>(size);
  // Declared outside the branch because data may point into it until the write below is done.
  std::string multi;
  // A size of 0 asks for the length to be worked out from the text, which must then end in a zero.
  // Only the string types allow that; a size above 0 is written as given.
  if (bytes == 0) {
    const char* text = static_cast<const char*>(data);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      bytes = static_cast<uint32_t>(std::strlen(text) + 1);
    } else if (type == REG_MULTI_SZ) {
      // The first string, its terminator and the list's closing zero, taken
      // from a copy so that a single string is never read past its end.
      multi.assign(text);
      // "ab" becomes three characters with the added zero, and c_str() supplies the closing one,
      // so 4 bytes are written.
      multi += '\0';
      bytes = static_cast<uint32_t>(multi.size() + 1);
      data = multi.c_str();
    } else {
      logError(kFn, "ZERO value length passed as input");
      regError = -1;
      return false;
    }
  }

  regError = 0;
  bool failedAtCreate = false;
  const uint32_t rc =
      zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, expanded, KEY_ALL_ACCESS | AdditionalFlags(),
                              valueName, type, data, bytes, &failedAtCreate);
  if (rc == ERROR_SUCCESS) return true;
  // The data may be a stored password: reports name the field, never its value.
  if (failedAtCreate) {
    logError(kFn, "Failed to open registry key [" + expanded + "]: " + formatWin32Error(rc));
  } else {
    logError(kFn, std::string("Failed to set field [") + valueName + "] under registry key [" +
                      expanded + "]: " + formatWin32Error(rc));
  }
  regError = -1;
  return false;
}

bool ZBPlatformInfo::setRegInt(const char* keyPath, const char* valueName, int32_t value) {
  if (IsEmpty(keyPath) || IsEmpty(valueName)) {
    logError("ZBPlatformInfo::setRegInt", "Invalid arguments.");
    regError = -1;
    return false;
  }
  // Made unsigned first so the shifts work on plain bits. The lowest byte goes first, as
  // getRegInt() expects: -1 is stored as four bytes of 0xFF.
  const uint32_t u = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                            static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  return setRegValue(keyPath, valueName, REG_DWORD, bytes, sizeof(bytes));
}

bool ZBPlatformInfo::setRegString(const char* keyPath, const char* valueName, const char* text) {
  // The terminator is counted, so an empty text has length 1 and is stored as such. Null gives 0
  // and is turned away by setRegValue() because its data is null.
  const size_t length = text != nullptr ? std::strlen(text) + 1 : 0;
  // The length travels on as an int, and a larger one would change its value in the cast.
  if (length > static_cast<size_t>(INT_MAX)) {
    logError("ZBPlatformInfo::setRegValue", "Invalid arguments.");
    regError = -1;
    return false;
  }
  return setRegValue(keyPath, valueName, REG_SZ, text, static_cast<int>(length));
}

bool ZBPlatformInfo::delRegField(const char* keyPath, const char* valueName) {
  static constexpr char kFn[] = "ZBPlatformInfo::delRegField";
  if (IsEmpty(keyPath) || IsEmpty(valueName)) {
    logError(kFn, "Invalid arguments.");
    regError = -1;
    return false;
  }
  // Expanded afresh, without going through the memo that reads and writes share.
  const std::string expanded = expandKeyName(keyPath);
  if (expanded.empty()) return false;
  regError = 0;

  zb::os::RegKey key;
  const uint32_t opened =
      key.Open(HKEY_LOCAL_MACHINE, expanded, KEY_ALL_ACCESS | AdditionalFlags());
  if (opened != ERROR_SUCCESS) {
    // Deleting something that is not there returns false without a log entry; -2 for the key and
    // -3 below for the field let a caller accept that case.
    if (opened == ERROR_FILE_NOT_FOUND) {
      regError = -2;
      return false;
    }
    logError(kFn, "Failed to open key [" + expanded + "]: " + OpenFailureText(opened));
    regError = -1;
    return false;
  }
  const uint32_t rc = key.DeleteValue(valueName);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_FILE_NOT_FOUND) {
    regError = -3;
    return false;
  }
  logError(kFn, std::string("Failed to delete field [") + valueName + "] from key [" + expanded +
                    "]: " + formatWin32Error(rc));
  regError = -1;
  return false;
}

// --- Section operations -------------------------------------------------------------

namespace {

// The first read of getString: a string value that the first buffer of the
// general road would hold whole, copied straight into the caller's string
// (its text up to the first zero). Anything else is left to the general
// road (ERROR_MORE_DATA).
uint32_t TakeShortText(void* ctx, uint32_t type, const void* data, size_t size,
                       size_t text_length) {
  // A value of 2048 bytes whose last byte is the zero has a text of 2047 and is taken. The same
  // size without a zero is passed on, because the general path has no room there for a terminator.
  if (!IsStringType(type) || size > kFirstStringBuffer ||
      (text_length == size && size == kFirstStringBuffer))
    return ERROR_MORE_DATA;
  auto* value = static_cast<std::string*>(ctx);
  // Sized first, then filled: the same length again (a repeated read)
  // neither moves nor clears anything.
  value->resize(text_length);
  // memcpy requires valid pointers even for a length of 0, so an empty text skips it.
  if (text_length != 0) std::memcpy(value->data(), data, text_length);
  return ERROR_SUCCESS;
}

}  // namespace

int ZBPlatformInfo::getString(const char* section, const char* valueName, std::string* value) {
  // The common case in one read: a string value that fits the first buffer.
  // Anything else (too long, another type, a failure to report) takes the
  // general road below, which reads again and says what went wrong.
  if (!IsEmpty(valueName) && value != nullptr) {
    const std::string& expanded = expandSectionForRead(section);
    // The expansion has already set regError and reported; the general path would only repeat
    // that.
    if (expanded.empty()) return 0;
    bool keyMissing = false;
    const uint32_t rc =
        zb::os::RegQueryPathValueTo(HKEY_LOCAL_MACHINE, expanded, KEY_READ | AdditionalFlags(),
                                    valueName, &TakeShortText, value, &keyMissing);
    if (rc == ERROR_SUCCESS) {
      regError = 0;
      return 1;
    }
    // A missing key or value is final and needs no second read. Other codes fall through to the
    // general path, which finds the cause.
    if (rc == ERROR_FILE_NOT_FOUND) {
      regError = keyMissing ? -2 : -3;
      return 0;
    }
  }
  return getRegStringImpl(SectionKey(section).c_str(), valueName, value) ? 1 : 0;
}

// length is the buffer's capacity on entry and the text with its terminator on success: "abc" sets
// it to 4. After a failure it is unchanged.
int ZBPlatformInfo::getString(const char* section, const char* valueName, char* buffer,
                              int* length) {
  if (length == nullptr) {
    logError("ZBPlatformInfo::getRegStringImpl", "Invalid arguments passed.");
    regError = -1;
    return 0;
  }
  uint32_t textLength = 0;
  if (!getRegStringImpl(SectionKey(section).c_str(), valueName, buffer, *length, &textLength)) {
    return 0;
  }
  *length = static_cast<int>(textLength + 1);
  return 1;
}

int ZBPlatformInfo::getString(const char* section, const char* valueName, char* buffer,
                              int length) {
  // The address is that of the local parameter, so the resulting length is not passed back to the
  // caller.
  return getString(section, valueName, buffer, &length);
}

int ZBPlatformInfo::getNumber(const char* section, const char* valueName, uint32_t* value) {
  if (value == nullptr) {
    logError("ZBPlatformInfo::getRegInt", "Invalid arguments.");
    regError = -1;
    return 0;
  }
  // Read into a local, so the caller's value changes only on success.
  int32_t number = 0;
  if (!getRegInt(SectionKey(section).c_str(), valueName, &number)) return 0;
  *value = static_cast<uint32_t>(number);
  return 1;
}

int ZBPlatformInfo::getNumber(const char* section, const char* valueName, int32_t* value) {
  uint32_t number = 0;
  // A null pointer is handed to the unsigned form so that the report and regError come from one
  // place.
  if (value == nullptr) return getNumber(section, valueName, static_cast<uint32_t*>(nullptr));
  if (!getNumber(section, valueName, &number)) return 0;
  *value = static_cast<int32_t>(number);
  return 1;
}

int ZBPlatformInfo::getNumber(const char* section, const char* valueName, long* value) {
  uint32_t number = 0;
  if (value == nullptr) return getNumber(section, valueName, static_cast<uint32_t*>(nullptr));
  if (!getNumber(section, valueName, &number)) return 0;
  *value = static_cast<int32_t>(number);  // a Windows long is 32 bits: sign-extend
  return 1;
}

// Any number other than 0 counts as true; there is no separate boolean type in the store.
int ZBPlatformInfo::getBoolean(const char* section, const char* valueName, bool* value) {
  uint32_t number = 0;
  if (value == nullptr) return getNumber(section, valueName, static_cast<uint32_t*>(nullptr));
  if (!getNumber(section, valueName, &number)) return 0;
  *value = number != 0;
  return 1;
}

int ZBPlatformInfo::setString(const char* section, const char* valueName, const char* text) {
  return setRegString(SectionKey(section).c_str(), valueName, text) ? 1 : 0;
}

// The length is ignored, so the text must end in a zero.
int ZBPlatformInfo::setString(const char* section, const char* valueName, const char* text,
                              int /*length*/) {
  return setString(section, valueName, text);
}

int ZBPlatformInfo::setString(const char* section, const char* valueName, const std::string& text) {
  // Goes through c_str(), so a text with a zero inside is stored only up to that zero.
  return setString(section, valueName, text.c_str());
}

int ZBPlatformInfo::setNumber(const char* section, const char* valueName, uint32_t value) {
  return setRegInt(SectionKey(section).c_str(), valueName, static_cast<int32_t>(value)) ? 1 : 0;
}

int ZBPlatformInfo::setBoolean(const char* section, const char* valueName, bool value) {
  return setNumber(section, valueName, value ? 1u : 0u);
}

int ZBPlatformInfo::deleteField(const char* section, const char* valueName) {
  return delRegField(SectionKey(section).c_str(), valueName) ? 1 : 0;
}

// --- Forms by string reference --------------------------------------------------------

int ZBPlatformInfo::getValue(const std::string& section, const std::string& valueName,
                             uint32_t& value) {
  return getNumber(section.c_str(), valueName.c_str(), &value);
}

int ZBPlatformInfo::getValue(const std::string& section, const std::string& valueName,
                             std::string& value, const char* defaultValue) {
  // With a default this is more than a read: when the setting is absent the default is written to
  // the store, and the call succeeds with it. A null default makes it a plain read.
  const int read = getString(section.c_str(), valueName.c_str(), &value);
  if (read != 0 || defaultValue == nullptr) return read;
  // Only a setting that is not there takes the default; one that exists in
  // another shape is the caller's data and stays.
  if (regError != -2 && regError != -3) return 0;
  // The caller's value takes the default only after the store has accepted it, so a failed write
  // returns 0 and leaves no default in value.
  if (setString(section.c_str(), valueName.c_str(), defaultValue) == 0) return 0;
  value = defaultValue;
  return 1;
}

int ZBPlatformInfo::getValue(const std::string& section, const std::string& valueName, char* buffer,
                             int& length, const char* defaultValue) {
  const int read = getString(section.c_str(), valueName.c_str(), buffer, &length);
  if (read != 0 || defaultValue == nullptr) return read;
  if (regError != -2 && regError != -3) return 0;
  if (setString(section.c_str(), valueName.c_str(), defaultValue) == 0) return 0;
  // The store receives the whole default while the buffer gets what fits: a length of 4 turns
  // "abcdef" into "abc". The test for a positive length keeps length - 1 from wrapping.
  if (buffer != nullptr && length > 0) {
    const size_t copied = strnlen(defaultValue, static_cast<size_t>(length) - 1);
    std::memcpy(buffer, defaultValue, copied);
    buffer[copied] = '\0';
  }
  return 1;
}

int ZBPlatformInfo::setValue(const std::string& section, const std::string& valueName,
                             const std::string& value) {
  return setString(section.c_str(), valueName.c_str(), value);
}

int ZBPlatformInfo::setValue(const std::string& section, const std::string& valueName,
                             uint32_t value) {
  return setNumber(section.c_str(), valueName.c_str(), value);
}

int ZBPlatformInfo::setValue(const std::string& section, const std::string& valueName,
                             const char* text, int length) {
  // Ends in the setString() form that disregards length, so here too the text's own zero decides
  // how much is stored.
  return setString(section.c_str(), valueName.c_str(), text, length);
}
