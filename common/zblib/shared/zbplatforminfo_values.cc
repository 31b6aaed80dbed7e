// ZBPlatformInfo: 64-bit numbers, lists, trimmed strings, multi-strings,
// folders and whole value sets, on top of the raw operations.
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/zblib/shared/zbplatforminfo_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

using zbpi::IsEmpty;

// The store's own delimiter list, in the order the text is split.
constexpr std::array<std::string_view, 5> kDefaultDelimiters = {",", ";", " ", ":", "|"};

// The folder read into a string reads this much and no more.
constexpr int kDirectoryBuffer = 1025;

// Leading white space, an optional sign, then digits. Unsigned, so every
// number setLongLong writes reads back exactly; beyond 2^64 - 1 it saturates.
// A negative number is taken as signed: below -2^63 it stays at -2^63 rather
// than wrapping round to a positive value.
uint64_t ParseUnsigned(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // The index moves past the sign in the same expression, and only one sign is taken: "+-5" stops
  // at the '-' and yields 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  bool overflow = false;
  // Parsing ends at the first other character, so "12abc" gives 12 and a text without digits gives
  // 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, since the product itself would wrap. With 1844674407370955161 so
    // far, a digit 5 just fits at 2^64 - 1, while for 6 the limit drops to 1844674407370955160 and
    // overflow is set.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  constexpr uint64_t kMostNegative = uint64_t{1} << 63;  // -2^63 as unsigned
  // Subtracting from zero gives the two's complement pattern: "-5" becomes 2^64 - 5, which reads
  // as -5 once cast to a signed 64-bit number.
  if (negative) return overflow || value > kMostNegative ? kMostNegative : uint64_t{0} - value;
  return overflow ? UINT64_MAX : value;
}

uint32_t Le32(const std::vector<uint8_t>& d) {
  // Lowest byte first, so 01 02 00 00 gives 1 + 2 * 256 = 513. The caller must have checked for at
  // least 4 bytes; each byte is widened before its shift.
  return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}

uint64_t Le64(const std::vector<uint8_t>& d) {
  uint64_t v = 0;
  // Runs from the highest byte down, so d[0] ends in the lowest 8 bits. At least 8 bytes are
  // required.
  for (int i = 7; i >= 0; --i) v = v << 8 | d[static_cast<size_t>(i)];
  return v;
}

// The text of one enumerated value, or false for a type that has none.
// `strings` tells which string types count.
bool ValueText(uint32_t type, const std::vector<uint8_t>& data, bool allStrings,
               std::string* text) {
  if (type == REG_SZ || (allStrings && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ))) {
    const char* bytes = reinterpret_cast<const char*>(data.data());
    // Registry text may lack its terminator, so the length is bounded by the data. For
    // REG_MULTI_SZ this stops after the first string of the list.
    text->assign(bytes, strnlen(bytes, data.size()));
    return true;
  }
  // A number with too few bytes fails this test and ends up as a value without text.
  if (type == REG_DWORD && data.size() >= 4) {
    *text = std::to_string(Le32(data));
    return true;
  }
  // Shown as signed, so eight bytes of 0xFF give "-1".
  if (type == REG_QWORD && data.size() >= 8) {
    *text = std::to_string(static_cast<int64_t>(Le64(data)));
    return true;
  }
  return false;
}

bool AcceptsMulti(uint32_t type) { return type == REG_MULTI_SZ; }

}  // namespace

// --- Numbers, lists and trimmed strings ----------------------------------------------

int ZBPlatformInfo::refuse(const char* function, const char* message) {
  // The fixed result 0 lets callers log, set regError and leave in a single return statement.
  logError(function, message);
  regError = -1;
  return 0;
}

bool ZBPlatformInfo::openToRead(const char* function, const std::string& expanded,
                                zb::os::RegKey* key) {
  const uint32_t opened =
      key->Open(HKEY_LOCAL_MACHINE, expanded, KEY_READ | zbpi::AdditionalFlags());
  if (opened == ERROR_SUCCESS) return true;
  // An absent key is an ordinary outcome: it sets -2 and is not logged. Any other failure sets -1
  // and is, so callers can tell the two apart after a false result.
  regError = opened == ERROR_FILE_NOT_FOUND ? -2 : -1;
  if (regError == -1) {
    logError(function, "Failed to open key [" + expanded + "]: " + zbpi::OpenFailureText(opened));
  }
  return false;
}

int ZBPlatformInfo::getLongLong(const char* section, const char* valueName, uint64_t* value) {
  if (IsEmpty(valueName) || value == nullptr) return refuse("ZBPlatformInfo::getLongLong");
  std::string text;
  // When the value is missing, the caller's number is left unchanged. A text without digits still
  // succeeds and gives 0.
  if (getString(section, valueName, &text) == 0) return 0;
  *value = ParseUnsigned(text);
  return 1;
}

int ZBPlatformInfo::setLongLong(const char* section, const char* valueName, uint64_t value) {
  char text[128];
  // Stored as decimal text because getLongLong reads a string. The largest number has 20 digits,
  // well within the buffer.
  std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  return setString(section, valueName, text);
}

int ZBPlatformInfo::getStringList(const char* section, const char* valueName,
                                  std::vector<std::string>& items,
                                  const std::vector<std::string>* delimiters) {
  if (IsEmpty(valueName)) return refuse("ZBPlatformInfo::getStringList");
  std::string text;
  if (getString(section, valueName, &text) == 0) return 0;
  // Starts as one piece and is cut again by each delimiter in turn. "a,b;c" becomes "a" and "b;c"
  // after the comma, then "a", "b" and "c" after the semicolon.
  std::vector<std::string> pieces{text};
  const auto splitAll = [&](std::string_view delimiter) {
    std::vector<std::string> parts;
    for (const std::string& piece : pieces) {
      FXString::SplitArguments(piece, delimiter, parts, FXString::kSplitDefault);
    }
    // Copied before the move below, which leaves parts without its contents.
    items = parts;
    pieces = std::move(parts);
  };
  if (delimiters == nullptr) {
    for (const std::string_view d : kDefaultDelimiters) splitAll(d);
  } else {
    for (const std::string& d : *delimiters) splitAll(d);
  }
  return 1;
}

int ZBPlatformInfo::getStringTrim(const char* section, const char* valueName, std::string* value) {
  if (IsEmpty(valueName) || value == nullptr) return refuse("ZBPlatformInfo::getStringTrim");
  if (getString(section, valueName, value) == 0) return 0;
  *value = FXString::Trim(*value, " \t");
  return 1;
}

// --- Multi-strings and folders ------------------------------------------------------------

int ZBPlatformInfo::getTypedBuffer(const char* function, const char* what,
                                   bool (*accepts)(uint32_t), const char* section,
                                   const char* valueName, char* buffer, int* size) {
  if (IsEmpty(valueName) || buffer == nullptr || size == nullptr || *size < 0) {
    return refuse(function);
  }
  const std::string key = sectionNameToKey(section);
  uint32_t type = REG_NONE;
  uint32_t reported = static_cast<uint32_t>(*size);
  const bool ok = getRegValue(key.c_str(), valueName, &type, buffer, reported);
  // The size is handed back on success and on failures other than -1, so a caller can learn it
  // from those; after -1 its own number stays.
  if (ok || regError != -1) *size = static_cast<int>(reported);
  if (!ok) return 0;
  // The type is known only after the read, so on a mismatch the buffer has already been written
  // although the result is 0.
  if (!accepts(type)) {
    logError(function, std::string("Field ") + valueName + " in key " + key + what);
    regError = -1;
    return 0;
  }
  return 1;
}

int ZBPlatformInfo::getMultiString(const char* section, const char* valueName, char* buffer,
                                   int* size) {
  return getTypedBuffer("ZBPlatformInfo::getMultiString", " is not a REG_MULTI_SZ string.",
                        AcceptsMulti, section, valueName, buffer, size);
}

int ZBPlatformInfo::setMultiString(const char* section, const char* valueName, const char* data,
                                   int size) {
  return setRegValue(sectionNameToKey(section).c_str(), valueName, REG_MULTI_SZ, data, size) ? 1
                                                                                             : 0;
}

void ZBPlatformInfo::FromMultiSZStringToSet(const char* data, int size,
                                            std::set<std::string>& set) {
  if (data == nullptr || size <= 0) return;
  const size_t end = static_cast<size_t>(size);
  size_t at = 0;
  while (at < end) {
    // Bounded by what is left, so a last string without its terminator is still taken whole.
    const size_t length = strnlen(data + at, end - at);
    // An empty string marks the end of the list. For "a\0bc\0\0" with size 6 the steps start at 0,
    // 2 and 5, and the last finds length 0. The set drops duplicates and sorts the names.
    if (length == 0) break;
    set.emplace(data + at, length);
    at += length + 1;
  }
}

void ZBPlatformInfo::FromSetToMultiSZString(const std::set<std::string>& set, char* buffer,
                                            int* size) {
  if (size == nullptr) return;
  // A null buffer or a size of 0 or less counts as no room, which turns the call into a query for
  // the size.
  const size_t capacity = buffer != nullptr && *size > 0 ? static_cast<size_t>(*size) : 0;
  // One byte for the closing terminator, then each string with its own: "a" and "bc" need 1 + 2 +
  // 3 = 6.
  size_t needed = 1;
  for (const std::string& s : set) needed += s.size() + 1;
  if (needed > static_cast<size_t>(INT32_MAX)) needed = INT32_MAX;
  if (needed > capacity) {
    // Too small: an empty list where there is room for one, and the size needed.
    if (capacity > 0) buffer[0] = '\0';
    *size = static_cast<int>(needed);
    return;
  }
  // The zero fill supplies all the terminators; the loop below copies characters only and steps
  // over one byte after each string.
  std::memset(buffer, 0, capacity);
  size_t at = 0;
  for (const std::string& s : set) {
    std::memcpy(buffer + at, s.data(), s.size());
    at += s.size() + 1;
  }
  *size = static_cast<int>(needed);
}

int ZBPlatformInfo::getDirectory(const char* section, const char* valueName, char* buffer,
                                 int* size) {
  return getTypedBuffer("ZBPlatformInfo::getDirectory", " is not a string.", zbpi::IsStringType,
                        section, valueName, buffer, size);
}

int ZBPlatformInfo::getDirectory(const char* section, const char* valueName, std::string* value) {
  char buffer[kDirectoryBuffer];
  int size = sizeof(buffer);
  if (getDirectory(section, valueName, buffer, &size) == 0) return 0;
  // A null value is allowed and makes the call a check that the folder can be read. The length is
  // bounded because stored text may come without a terminator.
  if (value != nullptr) value->assign(buffer, strnlen(buffer, static_cast<size_t>(size)));
  return 1;
}

int ZBPlatformInfo::setDirectory(const char* section, const char* valueName, const char* text,
                                 int size) {
  // REG_EXPAND_SZ is the type for text that may contain environment variable references.
  return setRegValue(sectionNameToKey(section).c_str(), valueName, REG_EXPAND_SZ, text, size) ? 1
                                                                                              : 0;
}

// --- Whole value sets ------------------------------------------------------------------------

bool ZBPlatformInfo::getRegValues(const char* keyPath, std::map<std::string, std::string>* values) {
  static constexpr char kFn[] = "ZBPlatformInfo::getRegValues";
  if (IsEmpty(keyPath) || values == nullptr) return refuse(kFn) != 0;
  const std::string expanded = expandKeyName(keyPath);
  if (expanded.empty()) return false;
  // Cleared so that an error left by an earlier call is not taken for this one's.
  regError = 0;
  zb::os::RegKey key;
  if (!openToRead(kFn, expanded, &key)) return false;
  // Emptied only once the key is open, so a failed open leaves the caller's map as it was. A
  // failure during enumeration leaves the values read up to then.
  values->clear();
  std::string name, text;
  std::vector<uint8_t> data;
  for (uint32_t index = 0;; ++index) {
    uint32_t type = REG_NONE;
    const uint32_t rc = key.EnumValue(index, &name, &type, &data);
    // Running out of items is the normal end of the loop and the only way to success.
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    if (rc != ERROR_SUCCESS) {
      logError(kFn, "Failed to enumerate values of [" + expanded + "]: " + formatWin32Error(rc));
      regError = -1;
      return false;
    }
    // Every string type counts here, and types without a text form, such as binary data, are left
    // out.
    if (ValueText(type, data, true, &text)) (*values)[name] = text;
  }
}

// Collects the texts of a key's values without their names. They are appended, so whatever the
// container already held stays in front, and a failure midway leaves those added so far.
template <class Container>
int ZBPlatformInfo::getValue_main(std::string section, Container& texts, bool relative) {
  static constexpr char kFn[] = "ZBPlatformInfo::getValue_main";
  // A relative name gets a leading '~' unless it has one, and an empty name is left empty.
  // "Session\" becomes "~Session\" and then, with the trailing backslash removed, "~Session".
  if (relative && !section.empty() && section[0] != '~') section.insert(0, 1, '~');
  section = FXString::RemoveRight(section, std::string_view("\\"));
  const std::string expanded = expandKeyName(section.c_str());
  // A name that expands to nothing is logged and sets regError here, whereas getRegValues just
  // returns false.
  if (expanded.empty()) return refuse(kFn);
  regError = 0;
  zb::os::RegKey key;
  if (!openToRead(kFn, expanded, &key)) return 0;
  std::string name, text;
  std::vector<uint8_t> data;
  for (uint32_t index = 0;; ++index) {
    uint32_t type = REG_NONE;
    const uint32_t rc = key.EnumValue(index, &name, &type, &data);
    if (rc == ERROR_NO_MORE_ITEMS) return 1;
    if (rc != ERROR_SUCCESS) {
      logError(kFn, "Failed to enumerate values of [" + expanded + "]: " + formatWin32Error(rc));
      regError = -1;
      return 0;
    }
    // Of the string types only REG_SZ is taken, next to the two number types; expandable and
    // multi-strings are passed over.
    if (ValueText(type, data, false, &text)) texts.push_back(text);
  }
}

int ZBPlatformInfo::getValue(const std::string& section, std::list<std::string>& texts) {
  return getValue_main(section, texts, true);
}

int ZBPlatformInfo::getValue(const std::string& section, std::vector<std::string>& texts) {
  return getValue_main(section, texts, true);
}

int ZBPlatformInfo::getValue(const std::string& section, const std::string& valueName,
                             uint64_t& value) {
  return getLongLong(section.c_str(), valueName.c_str(), &value);
}

int ZBPlatformInfo::setValue(const std::string& section, const std::string& valueName,
                             uint64_t value) {
  return setLongLong(section.c_str(), valueName.c_str(), value);
}
