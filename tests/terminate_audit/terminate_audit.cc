// The terminate rule, checked where it matters: at run time, over every test
// program of the normal build.
//
// A terminate (TerminateThread, a pool's terminateAllThreads) acts at the
// C library's cancellation points of a thread the library started. The
// library's own code must never reach one while a terminate could act there,
// save inside a wait its caller chose: a terminate in a destructor stops the
// process, one in the middle of an entry leaves a lock, a count or a file
// half done. This object is linked into each test program, where its
// definitions of the cancellation points come before the C library's; each
// asks, before it calls the real one:
//   - was this thread started by zb::os::StartThread (a thread with a handle
//     a terminate can be given)?
//   - are terminates on (its cancel state)?
//   - whose code called: the first frame of the library's folder or of the
//     test program, passing over the C library, libstdc++, SQLite and the
//     like? The test's own calls are its own business.
// A call from the library with terminates on is a finding, unless every
// frame of the library up to the test's code is a wait a caller chooses
// (kChosenWaits); one of them a destructor never is. A finding prints the
// stack and stops the program (abort), so its test fails.
// TARROWBY_TERMINATE_AUDIT=report prints each finding once and goes on (a
// survey); =off turns the check off.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Waits a caller chooses: a terminate acting in them is what the caller
// asked for. Matched against the start of a frame's function name.
constexpr const char* kChosenWaits[] = {
    "zb::os::WaitForThread(",
    "zb::os::Sleep(",
    "hx::Sleep(",
    "ZbThread::joinThread(",
    "ZbMonitor::wait(",
    "ZbMonitor::sleep(",
    "ZbThreadPool2::wait(",
    "ZbThreadPool::waitForAllThreads(",
    // The manager's own thread, which only its stop terminates, between turns.
    "ZbPeriodicTaskMgr::RunPeriodicTasks(",
};

enum class Mode { kAbort, kReport, kOff };

Mode ModeFromEnvironment() {
  const char* text = getenv("TARROWBY_TERMINATE_AUDIT");
  if (text == nullptr) return Mode::kAbort;
  if (strcmp(text, "report") == 0) return Mode::kReport;
  if (strcmp(text, "off") == 0) return Mode::kOff;
  return Mode::kAbort;
}

const Mode g_mode = ModeFromEnvironment();

// The folder of the library's shared objects (that of libzbos).
char g_library_folder[4096];
size_t g_library_folder_size = 0;
// The test program's own image (where this object lives).
const void* g_program = nullptr;
char g_program_name[256] = "?";

thread_local bool t_library_thread = false;
thread_local bool t_in_audit = false;

struct Start {
  void* (*routine)(void*);
  void* arg;
  bool library;
};

void* StartTrampoline(void* param) {
  Start start = *static_cast<Start*>(param);
  free(param);
  t_library_thread = start.library;
  return start.routine(start.arg);
}

enum class Owner { kOther, kLibrary, kProgram };

Owner OwnerOf(const void* address, Dl_info* info) {
  if (dladdr(address, info) == 0 || info->dli_fname == nullptr) return Owner::kOther;
  const char* file = info->dli_fname;
  if (g_library_folder_size > 0 && strncmp(file, g_library_folder, g_library_folder_size) == 0 &&
      strchr(file + g_library_folder_size, '/') == nullptr) {
    return Owner::kLibrary;
  }
  if (info->dli_fbase == g_program) return Owner::kProgram;
  return Owner::kOther;
}

std::string NameOf(const Dl_info& info) {
  if (info.dli_sname == nullptr) return "?";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  free(demangled);
  return name;
}

bool IsDestructor(const std::string& name) {
  const size_t paren = name.find('(');
  const size_t tilde = name.rfind("::~", paren);
  return tilde != std::string::npos;
}

// The bases of threads, under a thread's own body: they decide nothing.
constexpr const char* kThreadBases[] = {
    "ZbThread::threadTrampoline(",
    "ZbPeriodicTaskMgr::RunPeriodicTasksStatic(",
};

bool IsThreadBase(const std::string& name) {
  for (const char* base : kThreadBases) {
    if (name.rfind(base, 0) == 0) return true;
  }
  return false;
}

// Code of the standard library instantiated in ours (a condition's wait)
// belongs to the frame that called it.
bool IsStandardLibrary(const std::string& name) {
  const std::string head = name.substr(0, name.find_first_of("<("));
  return head.rfind("std::", 0) == 0 || head.find(" std::") != std::string::npos;
}

bool IsChosenWait(const std::string& name) {
  for (const char* wait : kChosenWaits) {
    if (name.rfind(wait, 0) == 0) return true;
  }
  return false;
}

// Whether the library says the thread is in a wait it opened to terminates
// on purpose (zb::os::InChosenWait, looked up once: a program without the
// library has none).
bool InChosenWait() {
  using Ask = bool (*)();
  static const Ask ask = reinterpret_cast<Ask>(dlsym(RTLD_DEFAULT, "_ZN2zb2os12InChosenWaitEv"));
  return ask != nullptr && ask();
}

bool TerminatesOn() {
  int old = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  if (old != PTHREAD_CANCEL_ENABLE) return false;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
  return true;
}

std::atomic<int> g_reported{0};
constexpr int kReportLimit = 64;
pthread_mutex_t g_seen_lock = PTHREAD_MUTEX_INITIALIZER;
constexpr int kSeenSize = 512;
size_t g_seen[kSeenSize];
int g_seen_count = 0;

// Whether this stack (its library frames) was reported before.
bool SeenBefore(size_t hash) {
  pthread_mutex_lock(&g_seen_lock);
  bool seen = false;
  for (int i = 0; i < g_seen_count; ++i) seen = seen || g_seen[i] == hash;
  if (!seen && g_seen_count < kSeenSize) g_seen[g_seen_count++] = hash;
  pthread_mutex_unlock(&g_seen_lock);
  return seen;
}

// To standard error, and to $TARROWBY_TERMINATE_AUDIT_LOG when set (a
// survey of a whole run).
void Emit(const std::string& report) {
  const char* text = report.data();
  const size_t n = report.size();
  (void)!::syscall(SYS_write, 2, text, n);
  static const int log = [] {
    const char* path = getenv("TARROWBY_TERMINATE_AUDIT_LOG");
    return path != nullptr ? static_cast<int>(::syscall(
                                 SYS_open, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600))
                           : -1;
  }();
  if (log >= 0) (void)!::syscall(SYS_write, log, text, n);
}

// Frame 0 is this function, 1 the definition that called it.
__attribute__((noinline)) void Audit(const char* call) {
  if (g_mode == Mode::kOff || !t_library_thread || t_in_audit) return;
  if (!TerminatesOn()) return;
  t_in_audit = true;
  void* frames[64];
  const int count = backtrace(frames, 64);
  bool library_seen = false;
  // Frames the loader cannot name are the library's internal functions: the
  // named ones decide, and at least one must be a chosen wait.
  bool chosen = true;
  bool wait_named = false;
  bool in_destructor = false;
  int last_library_frame = -1;
  size_t hash = std::hash<std::string>()(call);
  for (int i = 2; i < count; ++i) {
    Dl_info info{};
    const Owner owner = OwnerOf(static_cast<char*>(frames[i]) - 1, &info);
    if (owner == Owner::kProgram) break;
    if (owner != Owner::kLibrary) continue;
    library_seen = true;
    last_library_frame = i;
    const std::string name = NameOf(info);
    hash = hash * 31 + std::hash<std::string>()(name);
    if (IsDestructor(name)) in_destructor = true;
    if (IsChosenWait(name)) {
      wait_named = true;
    } else if (info.dli_sname != nullptr && !IsStandardLibrary(name) && !IsThreadBase(name)) {
      chosen = false;
    }
  }
  // A wait the library opened to terminates on purpose (TerminableWait).
  if (!in_destructor && InChosenWait()) chosen = wait_named = true;
  if (library_seen && (!chosen || !wait_named || in_destructor) && !SeenBefore(hash) &&
      g_reported.fetch_add(1) < kReportLimit) {
    std::string report =
        std::string("terminate audit: ") + call + "() reached from the library with terminates on" +
        (in_destructor ? " (in a destructor)" : "") + ", in " + g_program_name + ":\n";
    for (int i = 2; i < count && i <= last_library_frame + 1; ++i) {
      Dl_info info{};
      OwnerOf(static_cast<char*>(frames[i]) - 1, &info);
      char offset[32];
      snprintf(offset, sizeof offset, "+0x%zx",
               static_cast<size_t>(static_cast<char*>(frames[i]) -
                                   static_cast<const char*>(info.dli_fbase)));
      report += "  #" + std::to_string(i) + " " + NameOf(info) + " [" +
                (info.dli_fname != nullptr ? info.dli_fname : "?") + offset + "]\n";
    }
    Emit(report);
    if (g_mode == Mode::kAbort) abort();
  }
  t_in_audit = false;
}

template <typename F>
F Next(const char* name, const char* version = nullptr) {
  void* found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
  if (found == nullptr) abort();
  return reinterpret_cast<F>(found);
}

int NoteTheLibraryFolder(struct dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  const char* slash = name != nullptr ? strrchr(name, '/') : nullptr;
  if (slash == nullptr || strncmp(slash + 1, "libzbos.so", 10) != 0) return 0;
  g_library_folder_size = static_cast<size_t>(slash - name) + 1;
  memcpy(g_library_folder, name, g_library_folder_size);
  return 1;
}

// Knows the library's folder and loads the unwinder before any audit.
__attribute__((constructor)) void FindTheLibrary() {
  dl_iterate_phdr(&NoteTheLibraryFolder, nullptr);
  if (g_library_folder_size == 0) {
    static const char kNone[] = "terminate audit: the library (libzbos) is not loaded\n";
    (void)!::write(2, kNone, sizeof kNone - 1);
    abort();
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&FindTheLibrary), &info) != 0)
    g_program = info.dli_fbase;
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    const char* slash = strrchr(path, '/');
    snprintf(g_program_name, sizeof g_program_name, "%s", slash != nullptr ? slash + 1 : path);
  }
  void* frames[2];
  backtrace(frames, 2);
}

}  // namespace

#define TARROWBY_AUDITED(ret, name, params, args)        \
  extern "C" ret name params {                           \
    static const auto real = Next<ret(*) params>(#name); \
    Audit(#name);                                        \
    return real args;                                    \
  }

TARROWBY_AUDITED(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
TARROWBY_AUDITED(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
TARROWBY_AUDITED(ssize_t, pread64, (int fd, void* buf, size_t n, off_t at), (fd, buf, n, at))
TARROWBY_AUDITED(ssize_t, pwrite64, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at))
TARROWBY_AUDITED(ssize_t, readv, (int fd, const struct iovec* v, int n), (fd, v, n))
TARROWBY_AUDITED(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
TARROWBY_AUDITED(int, close, (int fd), (fd))
TARROWBY_AUDITED(int, fsync, (int fd), (fd))
TARROWBY_AUDITED(int, fdatasync, (int fd), (fd))
TARROWBY_AUDITED(int, fclose, (FILE * f), (f))
TARROWBY_AUDITED(int, fflush, (FILE * f), (f))
TARROWBY_AUDITED(int, nanosleep, (const struct timespec* t, struct timespec* rest), (t, rest))
TARROWBY_AUDITED(int, clock_nanosleep,
                 (clockid_t c, int flags, const struct timespec* t, struct timespec* rest),
                 (c, flags, t, rest))
TARROWBY_AUDITED(int, usleep, (useconds_t us), (us))
TARROWBY_AUDITED(unsigned int, sleep, (unsigned int s), (s))
TARROWBY_AUDITED(int, poll, (struct pollfd * fds, nfds_t n, int timeout), (fds, n, timeout))
TARROWBY_AUDITED(pid_t, waitpid, (pid_t pid, int* status, int options), (pid, status, options))
TARROWBY_AUDITED(int, waitid, (idtype_t type, id_t id, siginfo_t* info, int options),
                 (type, id, info, options))
TARROWBY_AUDITED(int, pthread_join, (pthread_t t, void** result), (t, result))
TARROWBY_AUDITED(int, sem_wait, (sem_t * s), (s))
TARROWBY_AUDITED(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))

extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  static const auto real =
      Next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait", "GLIBC_2.3.2");
  Audit("pthread_cond_wait");
  return real(cond, mutex);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                      const struct timespec* t) {
  static const auto real = Next<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>(
      "pthread_cond_timedwait", "GLIBC_2.3.2");
  Audit("pthread_cond_timedwait");
  return real(cond, mutex, t);
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t c,
                                      const struct timespec* t) {
  static const auto real =
      Next<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>(
          "pthread_cond_clockwait");
  Audit("pthread_cond_clockwait");
  return real(cond, mutex, c, t);
}

// open and openat take their mode only with O_CREAT or O_TMPFILE.
extern "C" int open(const char* path, int flags, ...) {
  static const auto real = Next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  Audit("open");
  return real(path, flags, mode);
}
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const auto real = Next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  Audit("openat");
  return real(dir, path, flags, mode);
}
extern "C" int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

// Only the waiting lock commands wait.
extern "C" int fcntl(int fd, int command, ...) {
  static const auto real = Next<int (*)(int, int, ...)>("fcntl");
  va_list args;
  va_start(args, command);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (command == F_SETLKW || command == F_OFD_SETLKW) Audit("fcntl");
  return real(fd, command, arg);
}
extern "C" int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  static const auto real =
      Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create",
                                                                                "GLIBC_2.34");
  auto* start = static_cast<Start*>(malloc(sizeof(Start)));
  if (start == nullptr) return EAGAIN;
  // Only threads of zb::os::StartThread have a handle to terminate them by;
  // the library's own helpers (a folder watch) have none.
  Dl_info info{};
  const void* caller = __builtin_return_address(0);
  *start = {routine, arg,
            OwnerOf(caller, &info) == Owner::kLibrary &&
                NameOf(info).rfind("zb::os::StartThread(", 0) == 0};
  const int rc = real(thread, attr, StartTrampoline, start);
  if (rc != 0) free(start);
  return rc;
}
