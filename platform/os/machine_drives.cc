#include "platform/os/machine_drives.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/os/scoped_handle.h"
#include "platform/os/settings.h"

namespace zb::os {
namespace {

constexpr char kMachineTable[] = "/proc/1/mountinfo";

bool ReadTable(const char* path, std::string* text) {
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

// The mount point (fifth field) of one mountinfo line; empty when malformed.
std::string MountPoint(std::string_view row) {
  size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    start = row.find(' ', start);
    if (start == std::string_view::npos) return {};
    ++start;
  }
  const size_t stop = row.find(' ', start);
  return Unescape(row.substr(start, stop == std::string_view::npos ? row.npos : stop - start));
}

}  // namespace

bool MachineLogicalDrives(uint32_t* drives) {
  *drives = 0;
  std::string table;
  if (!ReadTable(kMachineTable, &table)) return false;
  // The drives folder as mount tables spell it: links resolved. Without the
  // folder no drive can be mounted anywhere.
  char resolved[PATH_MAX];
  const std::string configured(SettingValue(Setting::kDrives));
  if (realpath(configured.c_str(), resolved) == nullptr) return true;
  const std::string root(resolved);
  for (size_t line = 0; line < table.size();) {
    size_t end = table.find('\n', line);
    if (end == std::string::npos) end = table.size();
    const std::string point = MountPoint(std::string_view(table).substr(line, end - line));
    line = end + 1;
    if (point.size() != root.size() + 2 || point.compare(0, root.size(), root) != 0 ||
        point[root.size()] != '/') {
      continue;
    }
    const char letter = point[root.size() + 1];
    if (letter >= 'A' && letter <= 'Z') *drives |= 1u << (letter - 'A');
  }
  return true;
}

}  // namespace zb::os
