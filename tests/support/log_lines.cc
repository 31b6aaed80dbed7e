#include "support/log_lines.h"

#include <cctype>
#include <string_view>

namespace zbtest {

// Splits "<pid> <tid> <MM/DD HH:MM:SS.mmm> <rest>"; false for another shape.
bool SplitLine(const std::string& line, long* pid, long* tid, std::string* rest) {
  size_t pos = 0;
  auto number = [&](long* out) {
    const size_t start = pos;
    while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos == start || pos >= line.size() || line[pos] != ' ') return false;
    *out = std::stol(line.substr(start, pos - start));
    ++pos;
    return true;
  };
  if (!number(pid) || !number(tid)) return false;
  const std::string_view shape = "dd/dd dd:dd:dd.ddd ";
  if (line.size() < pos + shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[pos + i];
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  *rest = line.substr(pos + shape.size());
  return true;
}

// "<base>_<14 digits>[_<n>].log": the stamp and n (0 without it).
bool ParseBackup(const std::string& name, const std::string& base, std::string* stamp,
                 long* serial) {
  const std::string head = base + "_";
  if (!name.starts_with(head) || !name.ends_with(".log")) return false;
  const std::string mid = name.substr(head.size(), name.size() - head.size() - 4);
  if (mid.size() < 14) return false;
  for (size_t i = 0; i < mid.size(); ++i) {
    const bool ok = i == 14 ? mid[i] == '_' : isdigit(static_cast<unsigned char>(mid[i])) != 0;
    if (!ok) return false;
  }
  if (mid.size() == 15) return false;
  *stamp = mid.substr(0, 14);
  *serial = mid.size() > 14 ? std::stol(mid.substr(15)) : 0;
  return true;
}

}  // namespace zbtest
