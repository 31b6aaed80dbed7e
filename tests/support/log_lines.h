// Reading what the logger wrote: a line's head and a rotated file's name.
#pragma once

#include <string>

namespace zbtest {

// Splits "<pid> <tid> <MM/DD HH:MM:SS.mmm> <rest>"; false for another shape.
bool SplitLine(const std::string& line, long* pid, long* tid, std::string* rest);

// "<base>_<14 digits>[_<n>].log": the stamp and n (0 without it).
bool ParseBackup(const std::string& name, const std::string& base, std::string* stamp,
                 long* serial);

}  // namespace zbtest
