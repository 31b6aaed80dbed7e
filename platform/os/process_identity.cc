#include "platform/os/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/error.h"

namespace zb::os {
namespace {

constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

// Reads a small /proc file whole; false when it cannot be read.
bool ReadSmallFile(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  out->clear();
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > (1u << 20)) break;
  }
  close(fd);
  return true;
}

// Where this boot's start times begin, as a file time. The kernel keeps a
// process's start in clock ticks since boot, which nothing moves; the wall
// clock's boot time ("btime", or now - uptime) moves whenever the clock is
// stepped, so two processes reading it at different moments would disagree
// on the identity of a third. The origin is drawn from the boot id instead:
// the same in every process of this boot, another one after a restart. A
// start time is therefore an identity and an order within one boot, not the
// wall-clock moment the process began.
int64_t BootOrigin() {
  static const int64_t origin = [] {
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : CurrentBootId()) hash = (hash ^ c) * 1099511628211ULL;
    // Past 1970 and far from overflow, whatever the hash.
    return kUnixEpochAsFileTime + static_cast<int64_t>(hash % (1ULL << 56));
  }();
  return origin;
}

}  // namespace

const std::string& CurrentBootId() {
  // Never destroyed: threads still reading settings while the process ends
  // use it.
  static const std::string& id = *[] {
    auto* s = new std::string();
    ReadSmallFile("/proc/sys/kernel/random/boot_id", s);
    while (!s->empty() && (s->back() == '\n' || s->back() == ' ')) s->pop_back();
    if (s->empty()) *s = "unknown-boot";
    return s;
  }();
  return id;
}

bool ReadProcessStat(uint32_t pid, char* state, uint64_t* ticks) {
  char path[48];
  snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  std::string text;
  if (!ReadSmallFile(path, &text)) return false;
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return false;
  const char* p = text.c_str() + close_paren + 2;
  *state = *p;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  *ticks = strtoull(p, nullptr, 10);
  return true;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::string CurrentExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

bool GetProcessStartTime(uint32_t pid, uint64_t* file_time) {
  char state = 0;
  uint64_t ticks = 0;
  if (pid == 0 || pid > INT_MAX || !ReadProcessStat(pid, &state, &ticks) || state == 'Z' ||
      state == 'X') {
    SetLastError(ERROR_INVALID_PARAMETER);  // as OpenProcess says of a dead id
    return false;
  }
  const int64_t hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  const int64_t since_boot = static_cast<int64_t>(ticks) * 10000000 / hz;
  *file_time = static_cast<uint64_t>(BootOrigin() + since_boot);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetProcessImageName(uint32_t pid, std::string* name) {
  if (pid == 0 || pid > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  char path[48];
  snprintf(path, sizeof(path), "/proc/%u/exe", pid);
  char buf[PATH_MAX];
  ssize_t n = readlink(path, buf, sizeof(buf) - 1);
  if (n <= 0) {
    SetLastErrorFromErrno(Errno(errno == ENOENT ? ESRCH : errno));
    return false;
  }
  buf[n] = '\0';
  // A replaced executable reads "<path> (deleted)": the name is still the path's.
  std::string full(buf);
  const char kDeleted[] = " (deleted)";
  if (full.size() > sizeof(kDeleted) - 1 &&
      full.compare(full.size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) == 0) {
    full.resize(full.size() - (sizeof(kDeleted) - 1));
  }
  size_t slash = full.rfind('/');
  *name = slash == std::string::npos ? full : full.substr(slash + 1);
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint32_t QueryProcessRunning(uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return ERROR_FILE_NOT_FOUND;
  if (kill(static_cast<pid_t>(pid), 0) != 0) {
    return errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  char state = 0;
  uint64_t ticks = 0;
  if (ReadProcessStat(pid, &state, &ticks) && (state == 'Z' || state == 'X'))
    return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

uint32_t TerminateProcessById(uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return ERROR_INVALID_PARAMETER;
  if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) return SetLastErrorFromErrno(Errno(errno));
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

void EndCurrentProcess(uint32_t exit_code) {
  // As Windows ends a process: no exit handlers, no destructors of globals.
  _exit(static_cast<int>(exit_code & 0xFF));
}

}  // namespace zb::os
