// zbreg: read and change the settings store from a shell, as Windows' reg.
//
//   zbreg query  <KEY> [/v NAME | /ve] [/s]
//   zbreg add    <KEY> [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   zbreg delete <KEY> [/v NAME | /ve | /va] [/f]
//   zbreg export <KEY> <FILE>
//   zbreg import <FILE>
//
// Exit code 0 on success, 1 on failure with one line on stderr; no message
// ever shows value data.
#include <strings.h>

#include <cstdarg>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/registry.h"
#include "platform/os/terminal.h"
#include "tools/zbreg/reg_text.h"

namespace {

using zb::os::RegHive;
using zb::os::RegKey;

constexpr int kOk = 0;
constexpr int kFail = 1;

// Returns the failure code so that a caller can report and leave in one statement. The attribute
// makes the compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) int Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("ERROR: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  return kFail;
}

// The Windows text of `code` without its line end.
std::string ErrorText(uint32_t code) {
  std::string text = zb::os::Win32ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A code without a text still yields a message that names its number.
  if (text.empty()) text = "Error " + std::to_string(code) + ".";
  return text;
}

int FailCode(uint32_t code) {
  // The same code stands for a missing key and a missing value, so the message names both.
  if (code == ERROR_FILE_NOT_FOUND)
    return Fail("The system was unable to find the specified registry key or value.");
  return Fail("%s", ErrorText(code).c_str());
}

int Usage() {
  std::fputs(
      "ERROR: Invalid syntax.\n"
      "Usage: zbreg query <KEY> [/v NAME | /ve] [/s]\n"
      "       zbreg add <KEY> [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
      "       zbreg delete <KEY> [/v NAME | /ve | /va] [/f]\n"
      "       zbreg export <KEY> <FILE>\n"
      "       zbreg import <FILE>\n"
      "KEY starts with HKLM\\ (HKEY_LOCAL_MACHINE\\) or HKU\\ (HKEY_USERS\\).\n",
      stderr);
  return kFail;
}

bool IsSwitch(const char* arg, const char* name) {
  // An empty argument ends here, before the text behind its first character is looked at.
  if (arg[0] != '/' && arg[0] != '-') return false;
  return strcasecmp(arg + 1, name) == 0;
}

// The optional members tell a switch that was not given from one given an empty text. That matters
// for the value name, where the empty text means the default value of the key.
struct Options {
  std::optional<std::string> value;  // /v NAME, or "" for /ve
  bool all_values = false;           // /va
  bool recursive = false;            // /s
  bool force = false;                // /f
  std::optional<std::string> type;   // /t
  std::optional<std::string> data;   // /d
};

// Parses the switches after the key; false on anything unknown.
bool ParseOptions(int argc, char** argv, int first, Options* o) {
  for (int i = first; i < argc; ++i) {
    const char* a = argv[i];
    // A switch that needs an argument takes the next one as it stands, even if it looks like a
    // switch: /d /f stores /f as data. With no argument left, or when the value was already named
    // by /v or /ve, no branch matches and the parse fails.
    if (IsSwitch(a, "v") && i + 1 < argc && !o->value) {
      o->value = argv[++i];
    } else if (IsSwitch(a, "ve") && !o->value) {
      o->value = std::string();
    } else if (IsSwitch(a, "va")) {
      o->all_values = true;
    } else if (IsSwitch(a, "s")) {
      o->recursive = true;
    } else if (IsSwitch(a, "f")) {
      o->force = true;
    } else if (IsSwitch(a, "t") && i + 1 < argc && !o->type) {
      o->type = argv[++i];
    } else if (IsSwitch(a, "d") && i + 1 < argc && !o->data) {
      o->data = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// Asks on the terminal; without one, only /f says yes.
bool Confirm(const std::string& question) {
  // In a script nobody can answer, so the question counts as refused and the tool does not wait.
  if (!zb::os::IsTerminal(zb::os::StandardStream::kInput)) return false;
  // The question goes to stderr, which keeps stdout for results.
  std::fprintf(stderr, "%s (Yes/No)? ", question.c_str());
  char answer[16] = {};
  if (!std::fgets(answer, sizeof(answer), stdin)) return false;
  // The first character decides, so an empty line or anything but y is a no.
  return answer[0] == 'y' || answer[0] == 'Y';
}

std::string FullName(RegHive hive, const std::string& path) {
  // The root of a hive has an empty path and is shown without a trailing backslash.
  return path.empty() ? zbreg::HiveName(hive) : zbreg::HiveName(hive) + "\\" + path;
}

// ---- query ----------------------------------------------------------------

void PrintValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(),
              zbreg::TypeName(type).c_str(), zbreg::DisplayData(type, data).c_str());
}

// Visits `top` and, when `below`, every key below it: parents before their
// sub-keys, sub-keys in enumeration order. `visit(key, subkeys)` sees each
// key with the names of its sub-keys. The levels of the walk are kept on the
// heap, so the deepest tree the store holds needs no more stack than one key.
template <typename Visit>
uint32_t WalkKeys(RegKey top, bool below, Visit&& visit) {
  // One key on the way from the top to the current key, with the names below it and the index of
  // the next one to open.
  struct Level {
    RegKey key;
    std::vector<std::string> subkeys;
    size_t next = 0;
  };
  std::vector<Level> levels;
  // Reads all names below a key, visits it, and keeps it on the stack if the walk goes deeper. The
  // names are complete before the visit starts. Running out of items is the normal end of the
  // listing; any other code stops the walk.
  const auto enter = [&](RegKey key) -> uint32_t {
    Level level{std::move(key), {}, 0};
    uint32_t rc;
    std::string name;
    for (uint32_t i = 0; (rc = level.key.EnumKey(i, &name)) == ERROR_SUCCESS; ++i)
      level.subkeys.push_back(name);
    if (rc != ERROR_NO_MORE_ITEMS) return rc;
    rc = visit(level.key, level.subkeys);
    if (rc == ERROR_SUCCESS && below) levels.push_back(std::move(level));
    return rc;
  };
  uint32_t rc = enter(std::move(top));
  while (rc == ERROR_SUCCESS && !levels.empty()) {
    Level& level = levels.back();
    // All keys below this one are done, so its level goes and the parent carries on with its own
    // next name.
    if (level.next == level.subkeys.size()) {
      levels.pop_back();
      continue;
    }
    RegKey child;
    // The index moves on before the child is entered. That order matters: entering may add to the
    // vector and move its elements, after which the reference to the level no longer holds.
    rc = child.Open(level.key, level.subkeys[level.next++], KEY_READ);
    // A key deleted since its name was read is passed over, and the code is reset so that the loop
    // does not end on it.
    if (rc == ERROR_FILE_NOT_FOUND) {  // gone meanwhile
      rc = ERROR_SUCCESS;
      continue;
    }
    if (rc == ERROR_SUCCESS) rc = enter(std::move(child));
  }
  return rc;
}

// Prints one key in one of two ways. With a value name it prints the key just when it holds that
// value; without one it prints the key and all its values. Each printed value adds to the count,
// by which Query tells an empty search from a successful one.
uint32_t QueryKey(const RegKey& key, const std::vector<std::string>& subkeys, const Options& o,
                  int* matches) {
  const std::string full = FullName(key.hive(), key.path());
  uint32_t rc;
  if (o.value) {
    uint32_t type = 0;
    uint32_t size = 0;
    // The first call asks for the size alone and the second fetches the data. A value deleted
    // between the two counts as not found.
    rc = key.QueryValue(*o.value, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      std::vector<uint8_t> data(size);
      rc = key.QueryValue(*o.value, &type, data.data(), &size);
      if (rc == ERROR_SUCCESS) {
        // The second call reports the size it really filled, which may be smaller if the value
        // changed in between.
        data.resize(size);
        std::printf("\n%s\n", full.c_str());
        PrintValue(*o.value, type, data);
        ++*matches;
      }
    }
    // In a recursive search a key without the value is normal, so it is no error here.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
  } else {
    std::printf("\n%s\n", full.c_str());
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; (rc = key.EnumValue(i, &name, &type, &data)) == ERROR_SUCCESS; ++i) {
      PrintValue(name, type, data);
      ++*matches;
    }
    if (rc != ERROR_NO_MORE_ITEMS) return rc;
  }
  // A recursive query prints each sub-key under its own heading, so the list of names is left to
  // the flat form.
  if (!o.recursive && !o.value) {
    if (!subkeys.empty()) std::printf("\n");
    for (const std::string& sub : subkeys) std::printf("%s\\%s\n", full.c_str(), sub.c_str());
  }
  return ERROR_SUCCESS;
}

int Query(RegHive hive, const std::string& path, const Options& o) {
  // Switches that have no meaning for a query are refused rather than ignored.
  if (o.all_values || o.force || o.type || o.data) return Usage();
  RegKey key;
  uint32_t rc = key.Open(hive, path, KEY_READ);
  if (rc != ERROR_SUCCESS) return FailCode(rc);
  int matches = 0;
  rc = WalkKeys(std::move(key), o.recursive,
                [&](const RegKey& k, const std::vector<std::string>& subkeys) {
                  return QueryKey(k, subkeys, o, &matches);
                });
  if (rc != ERROR_SUCCESS) return FailCode(rc);
  // Without a hit a search for a named value fails, while a key that simply holds no values is a
  // success.
  if (o.value && matches == 0) return FailCode(ERROR_FILE_NOT_FOUND);
  return kOk;
}

// ---- add ------------------------------------------------------------------

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  // strtoull accepts a minus sign and wraps the result, so -1 would read as 18446744073709551615.
  // A text that begins with a sign is refused before that.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: 0x10 is 16 and 010 is 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The end pointer must reach the terminator, or 12x would pass as 12.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The bytes that /d gives for a type.
bool EncodeData(uint32_t type, const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      out->assign(text.begin(), text.end());
      // The terminator is part of the stored data, so ab takes three bytes.
      out->push_back(0);
      return true;
    case REG_MULTI_SZ: {
      // Strings separated by a literal "\0", as Windows' reg takes them.
      size_t start = 0;
      // Each string gets its own terminator and the list one more. For a\0b the separator is at 1,
      // so a goes out and the start moves to 3; b runs to the end at 4, and a start of 6 ends the
      // loop. The result is a, 0, b, 0, 0. An empty text skips the loop and leaves the single
      // closing zero.
      while (!text.empty() && start <= text.size()) {
        size_t sep = text.find("\\0", start);
        if (sep == std::string::npos) sep = text.size();
        out->insert(out->end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                    text.begin() + static_cast<std::ptrdiff_t>(sep));
        out->push_back(0);
        start = sep + 2;
      }
      out->push_back(0);
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      const bool dword = type == REG_DWORD;
      uint64_t v = 0;
      // Missing data counts as 0. A number too large for the type is refused, not cut.
      if (!ParseUnsigned(text.empty() ? "0" : text, dword ? UINT32_MAX : UINT64_MAX, &v))
        return false;
      // The lowest byte goes first: 258 as a REG_DWORD becomes 02 01 00 00.
      for (int i = 0; i < (dword ? 4 : 8); ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
      return true;
    }
    default: {
      // REG_BINARY and REG_NONE: hex digits.
      std::vector<uint8_t> bytes;
      // The digits are rewritten in the export notation, so that 0aff becomes hex(0):0a,ff and the
      // import parser can check and convert them. The type it reports is dropped, since the caller
      // already has one.
      std::string hex = "hex(0):";
      for (size_t i = 0; i < text.size(); i += 2) {
        if (i) hex.push_back(',');
        hex.append(text.substr(i, 2));
      }
      // An odd count would leave a lone digit as the last byte.
      if (text.size() % 2 != 0) return false;
      uint32_t ignored = 0;
      return zbreg::ParseData(hex, &ignored, out);
    }
  }
}

int Add(RegHive hive, const std::string& path, const Options& o) {
  if (o.all_values || o.recursive) return Usage();
  // A type or data without a value name has nothing to apply to; a bare key is created with
  // neither.
  if ((o.type || o.data) && !o.value) return Usage();
  uint32_t type = REG_SZ;
  if (o.type && !zbreg::TypeFromName(*o.type, &type)) return Fail("Invalid type.");
  // EncodeData would read the data of any other type as hex digits, so just the types it handles
  // go through.
  if (type != REG_NONE && type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ &&
      type != REG_DWORD && type != REG_QWORD && type != REG_BINARY)
    return Fail("Invalid type.");
  std::vector<uint8_t> data;
  // The data is encoded before the key is created, so a bad text does not leave a new, empty key
  // behind.
  if (!EncodeData(type, o.data.value_or(""), &data)) return Fail("Invalid data for the type.");

  if (o.value && path.empty())
    return Fail("A value needs a key below the hive root, as in %s\\<key>.",
                zbreg::HiveName(hive).c_str());

  RegKey key;
  uint32_t rc = key.Create(hive, path, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr);
  if (rc != ERROR_SUCCESS) return FailCode(rc);
  if (!o.value) return kOk;
  uint32_t size = 0;
  // Asks for the size alone, to learn whether the value is there. If it is not, or if the question
  // fails, the write below goes ahead and reports its own result.
  rc = key.QueryValue(*o.value, nullptr, nullptr, &size);
  if (rc == ERROR_SUCCESS && !o.force &&
      !Confirm("Value " + (o.value->empty() ? std::string("(Default)") : *o.value) +
               " exists, overwrite"))
    return Fail("The value exists; give /f to overwrite it.");
  rc = key.SetValue(*o.value, type, data.data(), static_cast<uint32_t>(data.size()));
  if (rc != ERROR_SUCCESS) return FailCode(rc);
  return kOk;
}

// ---- delete ---------------------------------------------------------------

int Delete(RegHive hive, const std::string& path, const Options& o) {
  // A single value and all values exclude each other; with neither, the key itself is deleted.
  if (o.recursive || o.type || o.data || (o.value && o.all_values)) return Usage();
  RegKey key;
  uint32_t rc = key.Open(hive, path, KEY_ALL_ACCESS);
  if (rc != ERROR_SUCCESS) return FailCode(rc);
  const std::string full = FullName(hive, key.path());
  if (o.value) {
    if (!o.force && !Confirm("Delete the registry value " +
                             (o.value->empty() ? std::string("(Default)") : *o.value)))
      return Fail("Not deleted; give /f to delete without asking.");
    rc = key.DeleteValue(*o.value);
    return rc == ERROR_SUCCESS ? kOk : FailCode(rc);
  }
  if (o.all_values) {
    if (!o.force && !Confirm("Delete all values under the registry key " + full))
      return Fail("Not deleted; give /f to delete without asking.");
    // The names are collected first because deleting shifts the positions: with value 0 gone, the
    // old value 1 would take its place and be skipped.
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; (rc = key.EnumValue(i, &name, nullptr, nullptr)) == ERROR_SUCCESS; ++i)
      names.push_back(name);
    if (rc != ERROR_NO_MORE_ITEMS) return FailCode(rc);
    for (const std::string& n : names) {
      rc = key.DeleteValue(n);
      // A value that vanished meanwhile is as good as deleted. Any other failure stops here, and
      // the values already deleted stay deleted.
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return FailCode(rc);
    }
    return kOk;
  }
  // Values may be asked for above, but the key itself must have a name below the hive.
  if (key.path().empty()) return Fail("The root of a hive cannot be deleted.");
  if (!o.force && !Confirm("Permanently delete the registry key " + full))
    return Fail("Not deleted; give /f to delete without asking.");
  // The key that was confirmed, never another that took its name meanwhile.
  rc = key.DeleteSelf();
  return rc == ERROR_SUCCESS ? kOk : FailCode(rc);
}

// ---- export / import --------------------------------------------------------

uint32_t ExportKey(const RegKey& key, std::string* out) {
  *out += "\n" + zbreg::FormatKeyLine(key.hive(), key.path()) + "\n";
  uint32_t rc;
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Writes one line per value as name, equals sign and data. The default value has no name and is
  // written as @, unquoted, so it differs from a value that is really named @. Import reads both
  // forms back.
  for (uint32_t i = 0; (rc = key.EnumValue(i, &name, &type, &data)) == ERROR_SUCCESS; ++i) {
    *out += (name.empty() ? std::string("@") : zbreg::Quote(name)) + "=" +
            zbreg::FormatData(type, data) + "\n";
  }
  return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
}

// Root runs this tool on names a user may have placed: a link in the last
// name is never followed, and a FIFO or a device there never holds it.
bool WriteWhole(const std::string& file, const std::string& text) {
  zb::os::OpenOptions options;
  options.access = zb::os::FileAccess::kWrite;
  options.create = true;
  options.truncate = true;
  options.files_and_folders_only = true;
  options.links = zb::os::LinkPolicy::kNeverFollow;
  // The process's umask takes away from these permissions.
  options.mode = 0666;
  int fd = zb::os::kNoFile;
  if (zb::os::OpenDescriptor(file.c_str(), options, &fd) != 0) return false;
  zb::os::ScopedFd owner(fd);
  // The slice type takes a pointer to non-const bytes, though writing just reads them.
  zb::os::IoSlice slice{const_cast<char*>(text.data()), text.size()};
  // Some file systems report a failed write at close, so the result of closing counts too. The
  // owner gives up the descriptor first, or it would be closed twice; when the write fails, the
  // owner closes it on return.
  return zb::os::WriteAll(fd, &slice, 1) == 0 && zb::os::CloseDescriptor(owner.release()) == 0;
}

bool ReadWhole(const std::string& file, std::string* text) {
  int fd = zb::os::kNoFile;
  // Unlike writing, reading may follow a link, but the target must be a regular file.
  if (zb::os::OpenRegularFile(file.c_str(), /*follow_link=*/true, &fd) != 0) return false;
  const zb::os::ScopedFd owner(fd);
  char piece[65536];
  for (;;) {
    uint32_t done = 0;
    if (zb::os::ReadFile(fd, piece, sizeof(piece), &done) != ERROR_SUCCESS) return false;
    // A read of zero bytes is the end of the file. The text is added to what the caller's string
    // holds, so Import passes an empty one.
    if (done == 0) return true;
    text->append(piece, done);
  }
}

int Export(RegHive hive, const std::string& path, const std::string& file) {
  RegKey key;
  uint32_t rc = key.Open(hive, path, KEY_READ);
  if (rc != ERROR_SUCCESS) return FailCode(rc);
  // Import demands this header as the first line. The whole text is built in memory, so a walk
  // that fails leaves an existing file of that name untouched.
  std::string text = std::string(zbreg::kExportHeader) + "\n";
  rc = WalkKeys(std::move(key), true, [&](const RegKey& k, const std::vector<std::string>&) {
    return ExportKey(k, &text);
  });
  if (rc != ERROR_SUCCESS) return FailCode(rc);
  if (!WriteWhole(file, text)) return Fail("Cannot write the file %s.", file.c_str());
  return kOk;
}

// The whole file is read and checked first, then applied as one change: a
// bad line anywhere leaves the store as it was.
int Import(const std::string& file) {
  std::string whole;
  if (!ReadWhole(file, &whole)) return Fail("Cannot open the file %s.", file.c_str());
  std::istringstream in(whole);
  std::string line;
  size_t line_no = 0;
  // A key line and a value line each become one write, in file order. A key without values is
  // therefore created as well.
  std::vector<zb::os::RegWrite> writes;
  std::vector<size_t> lines;  // the line of each write
  // An index stays valid when the vector grows and moves its elements; a pointer to the write
  // would not.
  size_t key = SIZE_MAX;      // the write of the current key line
  while (std::getline(in, line)) {
    ++line_no;
    // Files with Windows line ends are accepted: getline leaves the carriage return at the end of
    // the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line_no == 1) {
      // An editor may have put a byte order mark before the header; it is removed on the first
      // line alone.
      if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
      if (line != zbreg::kExportHeader) return Fail("%s is not a zbreg export file.", file.c_str());
      continue;
    }
    // Blank lines and comment lines are skipped but still counted, so the line numbers in messages
    // match the file.
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      zb::os::RegWrite w;
      if (!zbreg::ParseKeyLine(line, &w.hive, &w.path))
        return Fail("Line %zu: a key line that cannot be read.", line_no);
      key = writes.size();
      writes.push_back(std::move(w));
      lines.push_back(line_no);
      continue;
    }
    if (key == SIZE_MAX) return Fail("Line %zu: a value before any key.", line_no);
    // A line that names just the root of a hive is accepted, but no value may follow it.
    if (writes[key].path.empty())
      return Fail("Line %zu: a value needs a key below the hive root.", line_no);
    zb::os::RegWrite w;
    // Each write carries its own hive and path, copied from the key line above it, and does not
    // depend on its neighbours.
    w.hive = writes[key].hive;
    w.path = writes[key].path;
    w.set_value = true;
    size_t used = 0;
    if (line[0] == '@') {
      // The default value keeps the empty name of a fresh write; the position moves past the @.
      used = 1;
    } else if (!zbreg::Unquote(line, &w.name, &used)) {
      return Fail("Line %zu: a value name that cannot be read.", line_no);
    }
    // The position is just behind the name: for "a"=1 it is 3, where the equals sign must stand.
    if (used >= line.size() || line[used] != '=')
      return Fail("Line %zu: a value line that cannot be read.", line_no);
    if (!zbreg::ParseData(std::string_view(line).substr(used + 1), &w.type, &w.data))
      return Fail("Line %zu: value data that cannot be read.", line_no);
    writes.push_back(std::move(w));
    lines.push_back(line_no);
  }
  // An empty file never enters the loop, so the header check there did not see it.
  if (line_no == 0) return Fail("%s is not a zbreg export file.", file.c_str());
  size_t failed = 0;
  std::vector<zb::os::RegHivePart> written;
  const uint32_t rc = zb::os::RegApplyWrites(writes, &failed, &written);
  if (rc == ERROR_SUCCESS) return kOk;
  if (!written.empty()) {
    // A later hive's commit failed after an earlier one's: say which stayed.
    std::string kept;
    for (const zb::os::RegHivePart& part : written)
      kept += (kept.empty() ? "" : ", ") + FullName(part.hive, part.loaded);
    return Fail(
        "Only part was imported: the keys and values below %s were written, the others "
        "not: %s",
        kept.c_str(), ErrorText(rc).c_str());
  }
  // A position past the last write means that no single line is to blame, so the message names
  // none.
  if (failed >= writes.size()) return Fail("Nothing was imported: %s", ErrorText(rc).c_str());
  return Fail("Line %zu: cannot %s: %s Nothing was imported.", lines[failed],
              writes[failed].set_value ? "write the value" : "create the key",
              ErrorText(rc).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const auto is = [&](const char* name) { return strcasecmp(command.c_str(), name) == 0; };
  // Import names a file instead of a key, so it must be handled before the argument is read as a
  // key name.
  if (is("import")) {
    if (argc != 3) return Usage();
    return Import(argv[2]);
  }
  RegHive hive;
  std::string path;
  if (!zbreg::ParseKeyName(argv[2], &hive, &path)) {
    return Fail("Invalid key name: it must start with HKLM\\ or HKU\\.");
  }
  // A doubled separator would leave a key name empty in the middle of the path.
  if (!zbreg::KeyPathIsWhole(path)) {
    return Fail("Invalid key name: a name between two separators is missing.");
  }
  // Export takes a file name in the place where other commands have switches, so it is handled
  // before those are parsed.
  if (is("export")) {
    if (argc != 4) return Usage();
    return Export(hive, path, argv[3]);
  }
  Options o;
  if (!ParseOptions(argc, argv, 3, &o)) return Usage();
  if (is("query")) return Query(hive, path, o);
  if (is("add")) return Add(hive, path, o);
  if (is("delete")) return Delete(hive, path, o);
  // An unknown command ends here, after the key and the switches were checked, so a bad key name
  // is reported first.
  return Usage();
}
