// The folder the logging benchmarks write into, and a way to keep their files
// from growing through a run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace logbench {

// A folder made with mkdtemp under /tmp ("/tmp/<prefix>.XXXXXX") on first
// use and removed at exit. Never destroyed, so the exit handler can read it.
inline const std::string& Folder(const char* prefix) {
  static const std::string* folder = [prefix] {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    auto* made = new std::string(tmpl);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return made;
  }();
  return *folder;
}

// Empties every log file in the folder. Called after each benchmark run: a
// run writes hundreds of megabytes, and once the machine holds a few
// gigabytes of them unwritten, the kernel throttles every writer and the
// figures measure the disk instead of the loggers. The writers keep their
// descriptors; with O_APPEND they go on at the new end.
inline void DiscardLogs(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".log") truncate(entry.path().c_str(), 0);
  }
}

}  // namespace logbench
