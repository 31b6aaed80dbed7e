/*
 * Converts registry key names, types and value data between their stored form and text. One path
 * is exact in both directions: FormatKeyLine and FormatData write lines that ParseKeyLine and
 * ParseData read back, both relying on Quote and Unquote for text that can't stand bare. The
 * other, TypeName and DisplayData, is for people to read and may drop information, so its output
 * can't be parsed back. Nothing here keeps state between calls; parsers report failure by
 * returning false and hand results back through pointers.
 */
#include "tools/zbreg/reg_text.h"

#include <cstdio>
#include <cstring>

#include "platform/hxutils/fx_string.h"
#include "platform/os/utf.h"

namespace zbreg {
namespace {

using FXString::EqualsNoCase;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

struct TypeRow {
  uint32_t type;
  const char* name;
};
constexpr TypeRow kTypes[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

// A key name needs the quoted form in a block line.
bool NeedsQuotes(std::string_view name) {
  // A bare leading quote would make ParseKeyLine take the name as quoted text, so such a name has
  // to be quoted itself. A quote further in is harmless.
  if (name.empty() || name.front() == '"') return true;
  for (char c : name) {
    if (IsControl(static_cast<unsigned char>(c))) return true;
  }
  return !zb::os::IsValidUtf8(name);
}

}  // namespace

bool ParseKeyName(std::string_view text, zb::os::RegHive* hive, std::string* path) {
  // Either slash ends the root, and only that first separator is removed: "HKLM\a\b" leaves "a\b".
  // With no separator the whole text is the root and the path comes back empty.
  const size_t sep = text.find_first_of("\\/");
  const std::string_view root = text.substr(0, sep);
  if (EqualsNoCase(root, "HKLM") || EqualsNoCase(root, "HKEY_LOCAL_MACHINE")) {
    *hive = HKEY_LOCAL_MACHINE;
  } else if (EqualsNoCase(root, "HKU") || EqualsNoCase(root, "HKEY_USERS")) {
    *hive = HKEY_USERS;
  } else {
    return false;
  }
  path->assign(sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1));
  return true;
}

bool KeyPathIsWhole(std::string_view path) {
  if (path.empty()) return true;
  // The length check keeps a lone "\" from being stripped to an empty path and accepted; it
  // reaches the loop and fails there.
  if (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t start = 0;
  // Runs one step past the end so that the last name is tested too. For "a\\" one separator is
  // stripped, leaving "a\"; start becomes 2, and i == 2 finds an empty name.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i == start) return false;
      start = i + 1;
    }
  }
  return true;
}

std::string HiveName(zb::os::RegHive hive) {
  return hive == HKEY_USERS ? "HKEY_USERS" : "HKEY_LOCAL_MACHINE";
}

std::string Quote(std::string_view raw) {
  // Validity is judged for the whole text, not per character. One bad sequence makes every byte
  // from 0x80 up come out as \xHH, which keeps the output valid UTF-8; otherwise those bytes pass
  // through unchanged.
  const bool valid = zb::os::IsValidUtf8(raw);
  std::string out = "\"";
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (IsControl(c) || (!valid && c >= 0x80)) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Reads up to the first unescaped quote and leaves whatever follows to the caller, who finds it
// through *used. For "ab" with its quotes, *used is 4. Both outputs are written only on success.
bool Unquote(std::string_view text, std::string* raw, size_t* used) {
  if (text.empty() || text.front() != '"') return false;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {
      *raw = std::move(out);
      *used = i + 1;
      return true;
    }
    if (ch != '\\') {
      out.push_back(ch);
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\':
      case '"':
        out.push_back(text[i]);
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'x': {
        // i stands on the 'x', so both digits must lie inside the text. Adding 2 below leaves i on
        // the second digit, and the loop's own step moves past it.
        if (i + 2 >= text.size()) return false;
        const int hi = HexDigit(text[i + 1]);
        const int lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;  // no closing quote
}

std::string FormatKeyLine(zb::os::RegHive hive, std::string_view path) {
  std::string out = "[" + HiveName(hive);
  size_t start = 0;
  // An empty path skips the loop and gives just the hive in brackets. Only a backslash separates
  // names here, so a "/" stays part of a name.
  while (start < path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    out.push_back('\\');
    if (NeedsQuotes(name))
      out += Quote(name);
    else
      out.append(name);
    start = end + 1;
  }
  out.push_back(']');
  return out;
}

// On failure *hive may already be set and *path may hold the names read so far, so callers should
// use them only after true.
bool ParseKeyLine(std::string_view line, zb::os::RegHive* hive, std::string* path) {
  const size_t close = line.rfind(']');
  if (line.empty() || line.front() != '[' || close == std::string_view::npos || close == 0)
    return false;
  // Only blanks may follow the block line's "]".
  for (char c : line.substr(close + 1)) {
    if (c != ' ' && c != '\t') return false;
  }
  const std::string_view inner = line.substr(1, close - 1);
  const size_t sep = inner.find('\\');
  std::string ignored;
  if (!ParseKeyName(inner.substr(0, sep), hive, &ignored)) return false;
  path->clear();
  if (sep == std::string_view::npos) return true;
  size_t i = sep + 1;
  // The bound includes inner.size() so that "[HKLM\]" enters the loop, yields an empty name and is
  // refused, instead of passing as the hive itself.
  while (i <= inner.size()) {
    std::string name;
    if (i < inner.size() && inner[i] == '"') {
      size_t used = 0;
      if (!Unquote(inner.substr(i), &name, &used)) return false;
      i += used;
      // A quoted name must be followed by a separator or the end; text stuck to its closing quote
      // is refused.
      if (i < inner.size() && inner[i] != '\\') return false;
    } else {
      size_t end = inner.find('\\', i);
      if (end == std::string_view::npos) end = inner.size();
      name.assign(inner.substr(i, end - i));
      i = end;
    }
    if (name.empty()) return false;
    if (!path->empty()) path->push_back('\\');
    path->append(name);
    if (i >= inner.size()) break;
    ++i;                                  // the separator
    if (i == inner.size()) return false;  // a trailing separator
  }
  return true;
}

std::string FormatData(uint32_t type, const std::vector<uint8_t>& data) {
  // The quoted form doesn't show the final zero, and ParseData adds exactly one back. Text with no
  // final zero, or with another zero inside, therefore goes to the hex form, which keeps each
  // byte.
  if (type == REG_SZ && !data.empty() && data.back() == 0 &&
      std::memchr(data.data(), 0, data.size() - 1) == nullptr) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size() - 1);
    if (zb::os::IsValidUtf8(text)) return Quote(text);
  }
  char buf[32];
  // The bytes are little-endian: 78 56 34 12 is written as dword:12345678. A REG_DWORD of another
  // size falls through to hex(4).
  if (type == REG_DWORD && data.size() == 4) {
    const uint32_t v = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                       (static_cast<uint32_t>(data[2]) << 16) |
                       (static_cast<uint32_t>(data[3]) << 24);
    std::snprintf(buf, sizeof(buf), "dword:%08x", v);
    return buf;
  }
  std::snprintf(buf, sizeof(buf), "hex(%x):", type);
  std::string out = buf;
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i ? ",%02x" : "%02x", data[i]);
    out += buf;
  }
  return out;
}

// *type and *data may be partly filled when this returns false.
bool ParseData(std::string_view text, uint32_t* type, std::vector<uint8_t>* data) {
  data->clear();
  if (!text.empty() && text.front() == '"') {
    std::string raw;
    size_t used = 0;
    if (!Unquote(text, &raw, &used) || used != text.size()) return false;
    *type = REG_SZ;
    data->assign(raw.begin(), raw.end());
    data->push_back(0);
    return true;
  }
  if (text.substr(0, 6) == "dword:") {
    const std::string_view digits = text.substr(6);
    if (digits.size() != 8) return false;
    uint32_t v = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    *type = REG_DWORD;
    for (int i = 0; i < 4; ++i) data->push_back(static_cast<uint8_t>(v >> (8 * i)));
    return true;
  }
  std::string_view bytes;
  if (text.substr(0, 4) == "hex:") {
    *type = REG_BINARY;
    bytes = text.substr(4);
  } else if (text.substr(0, 4) == "hex(") {
    const size_t close = text.find("):");
    // Allows one to eight hex digits between "hex(" at 0 to 3 and the ")", so close lies in 5 to
    // 12 and t can't overflow 32 bits.
    if (close == std::string_view::npos || close == 4 || close > 12) return false;
    uint32_t t = 0;
    for (char c : text.substr(4, close - 4)) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      t = t * 16 + static_cast<uint32_t>(d);
    }
    *type = t;
    bytes = text.substr(close + 2);
  } else {
    return false;
  }
  size_t i = 0;
  // Takes pairs of digits with single commas between them, so "41,42" gives two bytes, while "4",
  // "4142" and "41," fail. No bytes at all is accepted, matching what FormatData writes for empty
  // data.
  while (i < bytes.size()) {
    if (i + 2 > bytes.size()) return false;
    const int hi = HexDigit(bytes[i]);
    const int lo = HexDigit(bytes[i + 1]);
    if (hi < 0 || lo < 0) return false;
    data->push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    if (i < bytes.size()) {
      if (bytes[i] != ',') return false;
      ++i;
      if (i == bytes.size()) return false;
    }
  }
  return true;
}

std::string TypeName(uint32_t type) {
  for (const TypeRow& row : kTypes) {
    if (row.type == type) return row.name;
  }
  // The number is decimal here, unlike in hex(N), and TypeFromName doesn't accept this form.
  return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

bool TypeFromName(std::string_view name, uint32_t* type) {
  for (const TypeRow& row : kTypes) {
    if (EqualsNoCase(name, row.name)) {
      *type = row.type;
      return true;
    }
  }
  return false;
}

std::string DisplayData(uint32_t type, const std::vector<uint8_t>& data) {
  const auto* p = reinterpret_cast<const char*>(data.data());
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      const std::string_view s(p, data.size());
      // Shows only what comes before the first zero; with no zero, find returns npos and the whole
      // data is shown.
      return std::string(s.substr(0, s.find('\0')));
    }
    case REG_MULTI_SZ: {
      // Windows shows the strings joined by a literal "\0".
      std::string out;
      // Trailing zeros are dropped first, so the bytes of "a", 0, "b", 0, 0 show as a\0b.
      std::string_view s(p, data.size());
      while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
      for (char c : s) {
        if (c == '\0')
          out += "\\0";
        else
          out.push_back(c);
      }
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        uint32_t v = 0;
        // Starts at the highest index because the last byte is the most significant: 1f 00 00 00
        // shows as 0x1f.
        for (int i = 3; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
        std::snprintf(buf, sizeof(buf), "0x%x", v);
        return buf;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
        std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
        return buf;
      }
      break;
    default:
      break;
  }
  // Reached by types without a case above and by REG_DWORD or REG_QWORD data of the wrong size,
  // which is dumped as plain hex digits; empty data gives an empty string.
  std::string out;
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof(buf), "%02X", b);
    out += buf;
  }
  return out;
}

}  // namespace zbreg
