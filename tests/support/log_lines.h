// Reading what the logger wrote: a log file, its lines, a line's head and a
// rotated file's name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zbtest {

// The file's bytes as they stand ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// The lines of a log file without its header lines (those starting "#").
std::vector<std::string> BodyLines(const std::string& path);

// The body lines of every file in `folder` whose name starts with `prefix`,
// file after file in the folder's listing order.
std::vector<std::string> FolderBodyLines(const std::string& folder, const std::string& prefix = "");

// How many of `lines` hold `part`.
int CountHolding(const std::vector<std::string>& lines, const std::string& part);

// The lines of `content` (views into it), the last one also without a line
// feed.
std::vector<std::string_view> Lines(const std::string& content);

// Whether `text` holds `part`.
bool Contains(const std::string& text, const std::string& part);

// Splits "<pid> <tid> <MM/DD HH:MM:SS.mmm> <rest>"; false for another shape.
bool SplitLine(const std::string& line, long* pid, long* tid, std::string* rest);

// The text after "<pid> <tid> <MM/DD HH:MM:SS.mmm> " when the line starts
// with that; "" otherwise.
std::string_view AfterHead(std::string_view line);

// "<base>_<14 digits>[_<n>].log": the stamp and n (0 without it).
bool ParseBackup(const std::string& name, const std::string& base, std::string* stamp,
                 long* serial);

}  // namespace zbtest
