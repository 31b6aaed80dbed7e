#include "platform/os/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/os/cancel_guard.h"
#include "platform/os/child_launch_internal.h"
#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/kernel_object.h"
#include "platform/os/poll_internal.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/winerror.h"

extern char** environ;

namespace zb::os {
namespace {

uint32_t Fail(int err) { return SetLastErrorFromErrno(Errno(err)); }

// Children let go of while running: reaped at the next start or close.
std::mutex g_orphans_mu;
std::vector<pid_t>& Orphans() {
  static auto* orphans = new std::vector<pid_t>;
  return *orphans;
}

void ReapOrphans() {
  HoldAcrossFork<&g_orphans_mu>();
  std::lock_guard<std::mutex> lock(g_orphans_mu);
  auto& orphans = Orphans();
  for (size_t i = 0; i < orphans.size();) {
    int status = 0;
    const pid_t got = waitpid(orphans[i], &status, WNOHANG);
    if (got == orphans[i] || (got < 0 && errno == ECHILD)) {
      orphans[i] = orphans.back();
      orphans.pop_back();
    } else {
      ++i;
    }
  }
}

uint32_t StatusCode(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 1;
}

// The places the program may be: itself, or each PATH folder joined with it.
std::vector<std::string> Candidates(const ChildSpec& spec) {
  if (!spec.search_path || spec.program.find('/') != std::string::npos) return {spec.program};
  std::vector<std::string> out;
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    // An empty entry would mean the current folder: never searched.
    if (!folder.empty() && folder[0] == '/') out.push_back(folder + "/" + spec.program);
    start = end + 1;
  }
  return out;
}

}  // namespace

Child::~Child() { Close(); }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      exit_code_(std::exchange(other.exit_code_, 0)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = std::exchange(other.exit_code_, 0);
  }
  return *this;
}

uint32_t Child::Wait(uint32_t timeout_ms) {
  if (pidfd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  if (reaped_) return ERROR_SUCCESS;
  struct pollfd entry = {};
  entry.fd = pidfd_;
  entry.events = POLLIN;
  const int rc = PollRestarting(&entry, 1, PollTimeout(timeout_ms));
  if (rc < 0) return Fail(errno);
  if (rc == 0) {
    SetLastError(WAIT_TIMEOUT);
    return WAIT_TIMEOUT;
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail(errno);
  reaped_ = true;
  exit_code_ = StatusCode(status);
  return ERROR_SUCCESS;
}

uint32_t Child::Terminate() {
  if (pidfd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  if (reaped_) return ERROR_SUCCESS;
  if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return Fail(errno);
  }
  return ERROR_SUCCESS;
}

uint32_t Child::Duplicate(int* descriptor) const {
  if (pidfd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  const int fd = fcntl(pidfd_, F_DUPFD, 0);
  if (fd < 0) return Fail(errno);
  *descriptor = fd;
  return ERROR_SUCCESS;
}

void Child::Close() {
  if (pidfd_ < 0) return;
  // The destructor closes: no terminate may land in the look or the close.
  const CancelGuard no_terminate;
  if (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      HoldAcrossFork<&g_orphans_mu>();
      std::lock_guard<std::mutex> lock(g_orphans_mu);
      Orphans().push_back(pid_);
    }
  }
  close(pidfd_);
  pidfd_ = -1;
  reaped_ = false;
  ReapOrphans();
}

uint32_t StartChild(const ChildSpec& spec, Child* out) {
  ReapOrphans();
  // The start hands C strings on: a text with a NUL in it would arrive cut
  // short, another argument than the caller gave.
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(spec.program) || std::any_of(spec.argv.begin(), spec.argv.end(), has_nul) ||
      (spec.environment != nullptr &&
       std::any_of(spec.environment->begin(), spec.environment->end(), has_nul))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  if (spec.program.empty()) return Fail(ENOENT);
  const std::vector<std::string> candidates = Candidates(spec);
  if (candidates.empty()) return Fail(ENOENT);
  std::vector<char*> argv;
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(spec.program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (spec.environment != nullptr) {
    for (const std::string& entry : *spec.environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    env = envp.data();
  }
  std::vector<uint32_t> groups;
  if (spec.user != nullptr) {
    for (uint32_t g : spec.user->groups) groups.push_back(g);
    if (groups.empty()) groups.push_back(spec.user->gid);
    // -1 is "leave unchanged" to the set-id calls: the program would run as
    // the caller while another user was asked for.
    if (spec.user->uid == UINT32_MAX || spec.user->gid == UINT32_MAX ||
        std::find(groups.begin(), groups.end(), UINT32_MAX) != groups.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return ERROR_INVALID_PARAMETER;
    }
  }
  // A source that is not open now could be taken by the start's own pipe.
  const int sources[3] = {spec.std_input, spec.std_output, spec.std_error};
  for (const int source : sources) {
    if (source >= 0 && fcntl(source, F_GETFD) < 0) return Fail(EBADF);
  }

  std::vector<const char*> files;
  for (const std::string& candidate : candidates) files.push_back(candidate.c_str());

  childlaunch::Plan plan;
  plan.candidates = files.data();
  plan.candidate_count = files.size();
  plan.argv = argv.data();
  plan.envp = env;
  plan.sources[0] = spec.std_input;
  plan.sources[1] = spec.std_output;
  plan.sources[2] = spec.std_error;
  plan.directory = spec.directory;
  plan.nice = spec.nice;
  plan.new_session = spec.new_session;
  if (spec.user != nullptr) {
    plan.set_user = true;
    plan.uid = spec.user->uid;
    plan.gid = spec.user->gid;
    plan.groups = groups.data();
    plan.group_count = groups.size();
  }

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(errno);
  ScopedFd report_read(report[0]);
  ScopedFd report_write(report[1]);
  // Closed by another thread since the test above, and the number reused.
  for (const int source : sources) {
    if (source >= 0 && (source == report[0] || source == report[1])) return Fail(EBADF);
  }
  plan.report = report_write.get();
  int32_t pid = -1;
  int pidfd = -1;
  {
    // The child starts as the process, never as an impersonated user with
    // root's real and saved ids beside; it takes the user it asks for itself.
    AsProcessIdentity asProcess;
    if (const uint32_t refused = asProcess.error()) {
      SetLastError(refused);
      return refused;
    }
    if (const int err = childlaunch::Launch(plan, &pid, &pidfd)) return Fail(err);
    if (const uint32_t lost = asProcess.Restore()) {
      // The caller would go on as the process believing it is the user: no
      // child, and the error.
      (void)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      close(pidfd);
      SetLastError(lost);
      return lost;
    }
  }
  report_write.reset();

  int child_err = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &child_err, sizeof(child_err));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(child_err))) {
    // The program never ran: collect what is left of the child.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return Fail(child_err);
  }
  Child started;
  started.pid_ = static_cast<int32_t>(pid);
  started.pidfd_ = pidfd;
  *out = std::move(started);
  return ERROR_SUCCESS;
}

bool DrainPipes(int out_fd, int err_fd, std::string* out, std::string* err, size_t limit) {
  struct pollfd entries[2] = {};
  entries[0].fd = out_fd;
  entries[1].fd = err_fd;
  std::string* sinks[2] = {out, err};
  entries[0].events = entries[1].events = POLLIN;
  int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  char chunk[4096];
  bool dropped = false;
  while (open_count > 0) {
    if (PollRestarting(entries, 2, -1) < 0) return dropped;
    for (int i = 0; i < 2; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      const ssize_t n = read(entries[i].fd, chunk, sizeof(chunk));
      if (n > 0) {
        const size_t room = limit - std::min(limit, sinks[i]->size());
        const size_t kept = std::min(room, static_cast<size_t>(n));
        sinks[i]->append(chunk, kept);
        if (kept < static_cast<size_t>(n)) dropped = true;
      } else if (n == 0 || errno != EINTR) {
        entries[i].fd = -1;  // poll skips it from now on
        --open_count;
      }
    }
  }
  return dropped;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

}  // namespace zb::os
