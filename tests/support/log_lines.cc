/*
 * Reads log files back and takes their lines and names apart. HeadLength is the one judge of a
 * line's head, and both SplitLine and AfterHead cut where it says. The folder reader goes through
 * BodyLines and ReadFile for each matching file.
 */
#include "support/log_lines.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zbtest {
namespace {

// The length of "<pid> <tid> <MM/DD HH:MM:SS.mmm> " at the start of `line`;
// 0 when it does not start so.
size_t HeadLength(std::string_view line) {
  // "12 34 01/02 03:04:05.678 hi" gives 25: 3 for each number with its space, then 19 for the
  // stamp with its space.
  size_t pos = 0;
  for (int field = 0; field < 2; ++field) {
    const size_t start = pos;
    while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    // Each number needs at least one digit and a space right after it.
    if (pos == start || pos >= line.size() || line[pos] != ' ') return 0;
    ++pos;
  }
  // 'd' stands for any digit and the rest must match exactly. Ranges are not checked, so "99/99"
  // passes, but the closing space is required.
  const std::string_view shape = "dd/dd dd:dd:dd.ddd ";
  if (line.size() < pos + shape.size()) return 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[pos + i];
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return 0;
  }
  return pos + shape.size();
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> BodyLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // Drops "#" lines wherever they stand, not just at the top; empty lines are kept.
    if (!line.empty() && line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> FolderBodyLines(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> lines;
  // Looks at this folder alone, not below it, and throws when it cannot be opened.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (!e.path().filename().string().starts_with(prefix)) continue;
    for (std::string& line : BodyLines(e.path().string())) lines.push_back(std::move(line));
  }
  return lines;
}

int CountHolding(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  // A line counts once, however often it holds `part`.
  for (const std::string& line : lines) n += Contains(line, part) ? 1 : 0;
  return n;
}

std::vector<std::string_view> Lines(const std::string& content) {
  std::vector<std::string_view> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a". The views point into `content`,
    // which must outlive them.
    const size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool SplitLine(const std::string& line, long* pid, long* tid, std::string* rest) {
  const size_t head = HeadLength(line);
  // The outputs stay untouched on false.
  if (head == 0) return false;
  const size_t space = line.find(' ');
  *pid = std::stol(line.substr(0, space));
  *tid = std::stol(line.substr(space + 1, line.find(' ', space + 1) - space - 1));
  *rest = line.substr(head);
  return true;
}

std::string_view AfterHead(std::string_view line) {
  const size_t head = HeadLength(line);
  // A head with nothing after it also gives ""; SplitLine tells the two apart.
  return head == 0 ? std::string_view() : line.substr(head);
}

bool ParseBackup(const std::string& name, const std::string& base, std::string* stamp,
                 long* serial) {
  const std::string head = base + "_";
  if (!name.starts_with(head) || !name.ends_with(".log")) return false;
  // `head` ends in "_", which ".log" lacks, so the two cannot overlap and the length cannot wrap
  // below zero. With base "app", "app_20240102030405_3.log" leaves "20240102030405_3": that stamp
  // and serial 3.
  const std::string mid = name.substr(head.size(), name.size() - head.size() - 4);
  if (mid.size() < 14) return false;
  for (size_t i = 0; i < mid.size(); ++i) {
    const bool ok = i == 14 ? mid[i] == '_' : isdigit(static_cast<unsigned char>(mid[i])) != 0;
    if (!ok) return false;
  }
  // Fifteen characters mean a "_" with no number after it.
  if (mid.size() == 15) return false;
  *stamp = mid.substr(0, 14);
  *serial = mid.size() > 14 ? std::stol(mid.substr(15)) : 0;
  return true;
}

}  // namespace zbtest
