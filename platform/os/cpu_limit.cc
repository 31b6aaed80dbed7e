/*
 * Caps the calling process's processor use through the cgroup file system. LimitProcessCpu checks
 * its arguments, finds a cpu controller in the mount table, makes the shared base folder and the
 * group's folder below it, writes the cap, and only then moves the process in, so it never runs in
 * a new group that has no cap yet. CpuGroupFolder repeats the same lookup but creates nothing.
 * Nothing is undone on failure: folders and a cap already written stay.
 */
#include "platform/os/cpu_limit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/mountinfo.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/winerror.h"

namespace zb::os {
namespace {

constexpr char kBase[] = "solmira";
constexpr int64_t kPeriodUs = 100000;

struct Controller {
  std::string root;
  bool v2 = false;
};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Opens without O_CREAT, so a control file the kernel does not offer shows up as ENOENT. A short
// write counts as EIO, because a control file takes its value from a single write.
int WriteText(const std::string& path, const std::string& text) {
  ScopedFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno;
  const ssize_t n = write(fd.get(), text.data(), text.size());
  if (n < 0) return errno;
  return n == static_cast<ssize_t>(text.size()) ? 0 : EIO;
}

bool ReadText(const std::string& path, std::string* text) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[4096];
  const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
  if (n < 0) return false;
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

// A cgroup v2 tree that offers "cpu", else a v1 cpu hierarchy.
bool FindController(Controller* out) {
  std::vector<MountInfoRow> rows;
  if (!ReadMountInfo("/proc/self/mountinfo", &rows)) return false;
  for (const MountInfoRow& row : rows) {
    std::string controllers;
    if (row.type == "cgroup2" && ReadText(row.point + "/cgroup.controllers", &controllers)) {
      // Matches "cpu" as a whole word: in "cpuset cpu io" the hit at 0 fails on the following 's',
      // and the one at 7 is taken.
      for (size_t at = controllers.find("cpu"); at != std::string::npos;
           at = controllers.find("cpu", at + 1)) {
        const bool starts = at == 0 || controllers[at - 1] == ' ';
        const bool ends = at + 3 == controllers.size() || controllers[at + 3] == ' ' ||
                          controllers[at + 3] == '\n';
        if (starts && ends) {
          *out = {row.point, true};
          return true;
        }
      }
    }
  }
  // Reached only when no v2 tree offers cpu, as on a machine that mounts both versions and keeps
  // cpu under v1.
  for (const MountInfoRow& row : rows) {
    if (row.type == "cgroup" && Exists(row.point + "/cpu.cfs_quota_us")) {
      *out = {row.point, false};
      return true;
    }
  }
  return false;
}

uint32_t Fail(int err) { return SetLastErrorFromErrno(Errno(err)); }

// Whether the cgroup v2 folder already hands "cpu" down to its children.
bool HandsDownCpu(const std::string& folder) {
  std::string text;
  if (!ReadText(folder + "/cgroup.subtree_control", &text)) return false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find_first_of(" \n", start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, "cpu") == 0) return true;
    start = end + 1;
  }
  return false;
}

uint32_t MakeFolder(const std::string& path) {
  // An existing folder is fine, since other processes may share the group. The lstat below does
  // not follow links, so a symbolic link in that place ends as ENOTDIR.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(errno);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(errno);
  if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
  return ERROR_SUCCESS;
}

}  // namespace

bool IsSafeGroupName(const std::string& group) {
  if (group.empty() || group.size() > 255 || group == "." || group == "..") return false;
  for (char c : group) {
    // The cast lets bytes from 0x80 up pass, as in UTF-8 names; as a signed char they would be
    // negative and count as control characters.
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string CpuGroupFolder(const std::string& group) {
  Controller controller;
  if (!IsSafeGroupName(group) || !FindController(&controller)) return "";
  return controller.root + "/" + kBase + "/" + group;
}

int32_t AllowedProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed query counts as one processor, which keeps the quota above zero.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

uint32_t LimitProcessCpu(const std::string& group, int32_t percent, CpuLimitStep* failed) {
  CpuLimitStep step = CpuLimitStep::kCreate;
  // Captures step by reference, so each phase must advance step before its first call that can
  // fail.
  auto fail = [&](uint32_t error) {
    if (failed != nullptr) *failed = step;
    SetLastError(error);
    return error;
  };
  if (failed != nullptr) *failed = CpuLimitStep::kNone;
  if (!IsSafeGroupName(group)) return fail(ERROR_INVALID_NAME);
  if (percent <= 0 || percent >= 100) return fail(ERROR_INVALID_PARAMETER);
  Controller controller;
  if (!FindController(&controller)) return fail(ERROR_NOT_SUPPORTED);
  const std::string base = controller.root + "/" + kBase;
  const std::string folder = base + "/" + group;
  uint32_t error = MakeFolder(base);
  if (error != 0) return fail(error);
  // The percent is of the whole machine the process sees, not of one
  // processor.
  const int64_t quota = kPeriodUs * percent * AllowedProcessorCount() / 100;
  int err = 0;
  if (controller.v2) {
    // Each level hands the cpu controller down to the next; a level that
    // already does is left alone (it may not be ours to write).
    if (!HandsDownCpu(controller.root)) {
      (void)WriteText(controller.root + "/cgroup.subtree_control", "+cpu");
    }
    // A failed write at the root is ignored above; if cpu is really missing there, the write here
    // fails and reports it.
    if (!HandsDownCpu(base)) {
      err = WriteText(base + "/cgroup.subtree_control", "+cpu");
      if (err != 0) return fail(Fail(err));
    }
    error = MakeFolder(folder);
    if (error != 0) return fail(error);
    step = CpuLimitStep::kSetLimit;
    err = WriteText(folder + "/cpu.max", std::to_string(quota) + " " + std::to_string(kPeriodUs));
  } else {
    error = MakeFolder(folder);
    if (error != 0) return fail(error);
    step = CpuLimitStep::kSetLimit;
    err = WriteText(folder + "/cpu.cfs_period_us", std::to_string(kPeriodUs));
    if (err == 0) err = WriteText(folder + "/cpu.cfs_quota_us", std::to_string(quota));
  }
  if (err != 0) return fail(Fail(err));
  step = CpuLimitStep::kAssign;
  // Writing the process id moves all its threads, and children forked later start in the group
  // too.
  err = WriteText(folder + "/cgroup.procs", std::to_string(getpid()));
  if (err != 0) return fail(Fail(err));
  return ERROR_SUCCESS;
}

}  // namespace zb::os
