/*
 * Reads version texts in several layouts into release, service pack, letter and update numbers,
 * and compares service packs across their short and long forms. It also packs a host name, client
 * name, two ports and an extra text into one string separated by stars, and takes that string
 * apart again. Both halves rest on one forgiving number reader that stops at the first character
 * it cannot use, so trailing text after a number does no harm.
 */
#include "shared/zblib/zbversion.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_string.h"

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer at the start of `text`, as strtol would read it, except that a
// leading 0 means decimal (version texts pad with zeros: "08" is 8) and the
// value saturates at the 32-bit limits. No number reads as 0.
int32_t ReadNumber(std::string_view text, bool allowHex) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // The prefix counts only when a hex digit follows it; "0x" alone reads as the number 0 and stops
  // at the x.
  if (allowHex && i + 2 < text.size() && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X') && HexDigit(text[i + 2]) >= 0) {
    base = 16;
    i += 2;
  }
  int64_t value = 0;
  // The negative limit is one larger, 2147483648, so that INT32_MIN itself can be reached.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    // HexDigit also knows the letters a to f; in base 10 their values of 10 and more end the
    // number.
    if (digit < 0 || digit >= base) break;
    value = value * base + digit;
    // Capping after each digit keeps the next multiplication well inside 64 bits, however long the
    // text is.
    if (value > limit) value = limit;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

int32_t ReadVersionNumber(std::string_view text) { return ReadNumber(text, true); }

}  // namespace

// Accepts "SP20", a bare number, three or four dotted parts, and a release followed by " SP". Only
// the fields that the text carries are written, so the others keep the caller's values; on false
// nothing is changed.
bool GetAllInfoFromVersionStr(const char* versionText, ZbStdVersion& version) {
  if (versionText == nullptr || *versionText == '\0') return false;
  const std::string_view text(versionText);

  if (text.starts_with("SP")) {
    version.servicePack = ReadVersionNumber(text.substr(2));
    return true;
  }

  const size_t sp = text.find(" SP");
  if (sp == std::string_view::npos) {
    // A number without any dot is taken as the service pack, not the release.
    if (text.find('.') == std::string_view::npos) {
      version.servicePack = ReadVersionNumber(text);
      return true;
    }
    const std::vector<std::string> parts = FXString::Split(text, ".");
    if (parts.size() == 3) {
      version.release = ReadVersionNumber(parts[0]);
      version.servicePack = ReadVersionNumber(parts[1]);
      version.update = ReadVersionNumber(parts[2]);
      return true;
    }
    if (parts.size() == 4) {
      // Four parts carry the service pack ten times over ("200" for SP20)
      // unless it is already in the long form (2011).
      int32_t servicePack = ReadVersionNumber(parts[2]);
      if (servicePack < 2001) servicePack /= 10;
      version.release = ReadVersionNumber(parts[0]);
      version.servicePack = servicePack;
      version.update = ReadVersionNumber(parts[3]);
      return true;
    }
    return false;
  }

  version.release = ReadVersionNumber(text.substr(0, sp));
  std::string_view rest = text.substr(sp + 3);
  if (!rest.empty()) {
    const char last = rest.back();
    if (last == '+' || last == '-') {
      // Drops one closing sign. It is not stored anywhere.
      rest.remove_suffix(1);
    } else if ((last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z')) {
      // Setting bit 0x20 makes the letter lower case, so A and a both give 1 and Z gives 26.
      version.servicePackLetter = (last | 0x20) - 'a' + 1;
      rest.remove_suffix(1);
    }
  }
  // The update follows either " HPK" or a dot, and skip is the length of whichever was found: both
  // "20 HPK5" and "20.5" give service pack 20 and update 5.
  size_t cut = rest.find(" HPK");
  size_t skip = 4;
  if (cut == std::string_view::npos) {
    cut = rest.find('.');
    skip = 1;
  }
  if (cut == std::string_view::npos) {
    version.servicePack = ReadVersionNumber(rest);
  } else {
    version.servicePack = ReadVersionNumber(rest.substr(0, cut));
    version.update = ReadVersionNumber(rest.substr(cut + skip));
  }
  return true;
}

// -1 means that the text could not be read or the field is unknown. A field absent from a readable
// text returns the value a new ZbStdVersion starts with.
int GetInfoFromVersionStr(const char* versionText, VersionFields field) {
  ZbStdVersion version;
  if (!GetAllInfoFromVersionStr(versionText, version)) return -1;
  switch (field) {
    case VERSION_RELEASE:
      return version.release;
    case VERSION_SERVICE_PACK:
      return version.servicePack;
    case VERSION_SERVICE_PACK_LETTER:
      return version.servicePackLetter;
    case VERSION_UPDATE:
      return version.update;
  }
  return -1;
}

std::string FormatZbStdVersionString(const ZbStdVersion& version) {
  // A release of 0 counts as unset and gives an empty string, while 0 is accepted for the other
  // two numbers.
  if (version.release <= 0 || version.servicePack < 0 || version.update < 0) return std::string();
  return CHxString::Format("{1}.{2}.{3}", version.release, version.servicePack, version.update);
}

SP_VERSION_COMPARE CompareSPVersion(int first, int second) {
  const auto split = [](int sp) {
    // Long forms hold the minor number in the last two digits: 2011 splits into 20 and 11, while a
    // plain 20 becomes 20 and 0. So 2000 equals 20, and 2011 is newer than 20 but older than 21.
    return sp >= 1000 ? std::pair<int, int>(sp / 100, sp % 100) : std::pair<int, int>(sp, 0);
  };
  const auto [firstMajor, firstMinor] = split(first);
  const auto [secondMajor, secondMinor] = split(second);
  if (firstMajor == secondMajor && firstMinor == secondMinor) return SP_VERSION_EQUAL;
  if (firstMajor > secondMajor || (firstMajor == secondMajor && firstMinor > secondMinor))
    return SP_VERSION_NEWER;
  return SP_VERSION_OLDER;
}

SP_VERSION_COMPARE CompareSPVersion(const char* first, int second) {
  const int firstSP = GetInfoFromVersionStr(first, VERSION_SERVICE_PACK);
  // A negative service pack stands for unreadable text, so it must be caught before the numeric
  // comparison, which would just call it older.
  if (firstSP < 0) return SP_VERSION_INVALID;
  return CompareSPVersion(firstSP, second);
}

SP_VERSION_COMPARE CompareSPVersion(const char* first, const char* second) {
  const int firstSP = GetInfoFromVersionStr(first, VERSION_SERVICE_PACK);
  const int secondSP = GetInfoFromVersionStr(second, VERSION_SERVICE_PACK);
  if (firstSP < 0 || secondSP < 0) return SP_VERSION_INVALID;
  return CompareSPVersion(firstSP, secondSP);
}

// --- Mangled host names -------------------------------------------------------------

std::string MangleHostName(const char* host, const char* client, int port1, int port2,
                           const char* extra) {
  // The parts are joined as host*client*port1*port2*extra, and unused ones at the end are left
  // off. A part that is followed by a used one keeps its place: host h with only port2 set to 7
  // gives "h**0*7". With nothing but a host, no star is added.
  const bool hasClient = client != nullptr && *client != '\0';
  const bool hasExtra = extra != nullptr && *extra != '\0';
  std::string out = host != nullptr ? host : "";
  if (hasClient || port1 != 0 || port2 != 0 || hasExtra) {
    out += '*';
    if (hasClient) out += client;
  }
  if (port1 != 0 || port2 != 0 || hasExtra) out += FXString::Format("*%d", port1);
  if (port2 != 0 || hasExtra) out += FXString::Format("*%d", port2);
  if (hasExtra) {
    out += '*';
    out += extra;
  }
  return out;
}

std::string MangleHostName(const char* host, const char* client, int port1, int port2) {
  return MangleHostName(host, client, port1, port2, nullptr);
}

// Undoes MangleHostName by position. Parts that are absent come out as empty strings or 0, and a
// null output pointer skips that part.
void DemangleHostName(const char* mangled, std::string* host, std::string* client, int* port1,
                      int* port2, std::string* extra) {
  std::string_view fields[5];
  if (mangled != nullptr) {
    std::string_view rest(mangled);
    for (size_t i = 0; i < 5 && !rest.empty(); ++i) {
      const size_t star = rest.find('*');
      fields[i] = rest.substr(0, star);
      // Without another star this was the last part. At most five are taken, so whatever follows a
      // fifth star is ignored.
      if (star == std::string_view::npos) break;
      rest.remove_prefix(star + 1);
    }
  }
  if (host != nullptr) *host = fields[0];
  if (client != nullptr) *client = fields[1];
  // Ports are decimal only; "0x10" reads as 0.
  if (port1 != nullptr) *port1 = ReadNumber(fields[2], false);
  if (port2 != nullptr) *port2 = ReadNumber(fields[3], false);
  if (extra != nullptr) *extra = fields[4];
}

void DemangleHostName(const char* mangled, std::string& host, std::string& client, int& port1,
                      int& port2, std::string& extra) {
  DemangleHostName(mangled, &host, &client, &port1, &port2, &extra);
}

void DemangleHostName(const char* mangled, std::string& host, std::string& client, int& port1,
                      int& port2) {
  DemangleHostName(mangled, &host, &client, &port1, &port2, nullptr);
}

std::string GetHostNameFromMangledHostName(const char* mangled) {
  std::string host;
  DemangleHostName(mangled, &host, nullptr, nullptr, nullptr, nullptr);
  return host;
}

std::string GetClientNameFromMangledHostName(const char* mangled) {
  std::string client;
  DemangleHostName(mangled, nullptr, &client, nullptr, nullptr, nullptr);
  return client;
}
