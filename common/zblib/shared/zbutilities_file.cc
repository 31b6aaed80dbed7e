// The checked allocator, the parent-folder maker and the line reader.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/file.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbutilities.h"

namespace {

constexpr size_t kMaxMkDirPath = 1023;

}  // namespace

void* myMalloc(unsigned size) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) std::abort();
  return memory;
}

void myFree(void* memory) {
  if (memory != nullptr) std::free(memory);
}

void myMkDir(const char* path) {
  static const char kFunction[] = "::myMkDir";
  if (path == nullptr) return;
  std::string folders(path);
  if (folders.size() > kMaxMkDirPath) {
    EvDebug().Error(kFunction, "Refused a path of more than %zu bytes.", kMaxMkDirPath);
    return;
  }
  // The last element is a file's name: only the folders above it are made.
  const size_t last = folders.rfind('/');
  if (last == std::string::npos || last == 0) return;
  folders.resize(last + 1);
  for (size_t slash = folders.find('/', 1); slash != std::string::npos;
       slash = folders.find('/', slash + 1)) {
    const std::string level = folders.substr(0, slash);
    if (level.empty() || level.back() == '/' || level.back() == ':') continue;
    const int err = zb::os::RtMakeDirectory(level.c_str());
    if (err == 0) {
      EvDebug().DebugLvl(kFunction, 4, "Has created directory [%s]", level.c_str());
    } else if (err != EEXIST || zb::os::StatPath(level.c_str()) != zb::os::PathKind::kDirectory) {
      // A level that is missing now is an error, not a folder that existed.
      EvDebug().Error(kFunction, "Failed to create directory [%s], errno [%d]", level.c_str(), err);
    }
  }
}

bool myReadALine(int file, char* buffer, int size) {
  if (file == 0 || file == -1 || buffer == nullptr || size <= 0) return false;
  buffer[0] = '\0';
  // One byte stays free for the terminator.
  const auto room = static_cast<uint32_t>(size - 1);
  if (room == 0) return false;
  uint32_t got = 0;
  if (zb::os::ReadFile(file, buffer, room, &got) != 0 || got == 0) return false;
  buffer[got] = '\0';
  for (uint32_t i = 0; i < got && buffer[i] != '\0'; ++i) {
    if (buffer[i] != '\n') continue;
    buffer[i] = '\0';
    // The next read starts right after the line feed. A file that cannot
    // move back (a pipe) loses the rest, but the line stands.
    int64_t position = 0;
    (void)zb::os::SeekFile(file, -static_cast<int64_t>(got - i - 1), 1, &position);
    return true;
  }
  return true;
}
