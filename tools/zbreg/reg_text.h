// The text form of zbreg: key names, value lines and the export file.
//
// An export file is UTF-8: the line "ZBREG Registry Export 1", then one block
// per key, "[HKEY_LOCAL_MACHINE\path]" followed by its values as
// "name"=data ("@" names the default value). Data is "text" for a REG_SZ of
// valid UTF-8 ending in exactly one zero byte, dword:xxxxxxxx for a 4-byte
// REG_DWORD, and hex(N):aa,bb,... (N the type in hex) for everything else, so
// an import reproduces types and bytes exactly. In quoted texts \ " and
// control characters are escaped (\\ \" \n \r \xHH). In a block line a key
// name holding a control character or starting with a quote is written as such
// a quoted text; a name may hold "]", since the block line ends at its last "]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry.h"

namespace zbreg {

inline constexpr char kExportHeader[] = "ZBREG Registry Export 1";

// "HKLM\a\b" -> hive and path "a\b". False for an unknown root.
bool ParseKeyName(std::string_view text, zb::os::RegHive* hive, std::string* path);
// Whether a key path typed by a person names every key: no empty name
// between two separators or before the first (a\\b, \a); one
// trailing separator is allowed. The store itself passes over such runs,
// which would hide a typing mistake.
bool KeyPathIsWhole(std::string_view path);
std::string HiveName(zb::os::RegHive hive);

// One value line's data ("text", dword:..., hex(N):...) and back.
std::string FormatData(uint32_t type, const std::vector<uint8_t>& data);
bool ParseData(std::string_view text, uint32_t* type, std::vector<uint8_t>* data);

// A quoted text with escapes, and back (`text` starts at the opening quote;
// *used receives the characters read).
std::string Quote(std::string_view raw);
bool Unquote(std::string_view text, std::string* raw, size_t* used);

// The block line of a key, and back ("[...]" with escapes).
std::string FormatKeyLine(zb::os::RegHive hive, std::string_view path);
bool ParseKeyLine(std::string_view line, zb::os::RegHive* hive, std::string* path);

// How `reg query` shows a type and its data.
std::string TypeName(uint32_t type);
bool TypeFromName(std::string_view name, uint32_t* type);
std::string DisplayData(uint32_t type, const std::vector<uint8_t>& data);

}  // namespace zbreg
