/*
 * Reads a whole mount table into memory, then cuts it into lines and fields as views into that
 * text, copying what a row keeps. Escapes are undone only after the split at spaces, so an escaped
 * space in a mount point cannot break its field in two.
 */
#include "platform/os/mountinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/os/scoped_handle.h"

namespace zb::os {
namespace {

bool ReadAll(const char* path, std::string* text) {
  ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(buffer, static_cast<size_t>(got));
  }
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: "\040" gives 0 * 64 + 4 * 8 + 0 =
    // 32, a space. A backslash without three such digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

bool ReadMountInfo(const char* path, std::vector<MountInfoRow>* rows) {
  rows->clear();
  std::string text;
  if (!ReadAll(path, &text)) return false;
  std::vector<std::string_view> fields;
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    // A last line without a newline runs to the end of the text; `line` then lies past it and the
    // loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string_view row(text.data() + line, end - line);
    line = end + 1;
    // Fields: id, parent, major:minor, root, mount point, options,
    // [optional...], "-", type, source, super options.
    fields.clear();
    for (size_t start = 0;;) {
      const size_t stop = row.find(' ', start);
      fields.push_back(row.substr(start, stop == std::string_view::npos ? row.npos : stop - start));
      if (stop == std::string_view::npos) break;
      start = stop + 1;
    }
    if (fields.size() < 5) continue;
    MountInfoRow mount;
    mount.id = fields[0];
    mount.device = fields[2];
    mount.point = Unescape(fields[4]);
    // The optional fields vary in number, so type and source are found by the first "-" that has
    // two fields after it; without one both stay empty.
    for (size_t dash = 5; dash + 2 < fields.size(); ++dash) {
      if (fields[dash] != "-") continue;
      mount.type = Unescape(fields[dash + 1]);
      mount.source = Unescape(fields[dash + 2]);
      break;
    }
    rows->push_back(std::move(mount));
  }
  return true;
}

}  // namespace zb::os
