// The way watch's one inotify instance and the thread that takes its events
// off: an event that may lead a watched name elsewhere disarms the words that
// watch it; a word is never disarmed late by an event of a watch it dropped.
#include "platform/os/registry_way_watch.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include <string_view>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "platform/os/mapping_guard.h"
#include "platform/os/mutex.h"
#include "platform/os/poll_internal.h"

namespace zb::os::regcache::way {

const uint32_t kWayEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                            IN_MOVE_SELF | IN_ONLYDIR;

HitWords g_hit;

namespace {

// The instance as a hit may look at it (-1: none), and the thread's reads
// begun and done: odd while it holds events it has not applied yet.
std::atomic<int> g_fd{-1};
std::atomic<uint64_t> g_taking{0};
std::atomic<bool> g_held_for_testing{false};

// Whether the kernel keeps its monotonic clock on the time-stamp counter
// (found at the first watch), and the learning of the counter's rate by one
// look at a time, once a millisecond at most.
std::atomic<bool> g_counter_is_clock{false};
std::atomic_flag g_learning = ATOMIC_FLAG_INIT;
std::atomic<int64_t> g_next_learn_ns{0};
TickRate g_rate;  // by the look that set g_learning

// The folder itself gone, moved or no longer watched: every name in it.
constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

struct Step {
  int wd;
  Word* word;
  std::string name;
};

struct Watcher {
  Mutex mu;
  int fd ZB_GUARDED_BY(mu) = -1;    // the inotify instance
  int wake ZB_GUARDED_BY(mu) = -1;  // an eventfd that ends the thread
  bool thread_live ZB_GUARDED_BY(mu) = false;
  bool restart ZB_GUARDED_BY(mu) = false;  // over a fork: the parent starts it again
  bool ending ZB_GUARDED_BY(mu) = false;   // the library is going: start nothing
  // ThreadSanitizer cannot follow a thread started in the child of a fork
  // taken while other threads ran: such a child starts no watcher there.
  bool threaded_fork ZB_GUARDED_BY(mu) = false;
  bool forking_threaded ZB_GUARDED_BY(mu) = false;  // over a fork
  pthread_t thread ZB_GUARDED_BY(mu){};
  std::vector<Step> steps ZB_GUARDED_BY(mu);
};

// Never freed: the thread and the fork handlers use it to the end.
Watcher& TheWatcher() {
  static Watcher* w = new Watcher();
  return *w;
}

void Seen(Word* word) {
  uint64_t v = word->load(std::memory_order_relaxed);
  while (!word->compare_exchange_weak(v, (v + 2) & ~uint64_t{1}, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
  }
}

// Disarms the words an event names (all of them on an overflow).
void Take(Watcher& w, const inotify_event& ev) ZB_REQUIRES(w.mu) {
  const std::string_view name =
      ev.len != 0 ? std::string_view(ev.name, strnlen(ev.name, ev.len)) : std::string_view();
  for (Step& step : w.steps) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0 ||
        (ev.wd == step.wd && ((ev.mask & kGone) != 0 || name == step.name)))
      Seen(step.word);
  }
}

struct ThreadArgs {
  int fd, wake;
};

// Allocates nothing: a fork may come at any instant it is not under the lock.
void* Run(void* arg) {
  const ThreadArgs args = *static_cast<ThreadArgs*>(arg);
  Watcher& w = TheWatcher();
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{args.fd, POLLIN, 0}, {args.wake, POLLIN, 0}};
    if (PollRestarting(fds, 2, -1) < 0) break;
    if (fds[1].revents != 0) break;  // events left queued go to the next thread
    if (g_held_for_testing.load(std::memory_order_relaxed)) {
      usleep(1000);
      continue;
    }
    g_taking.fetch_add(1, std::memory_order_seq_cst);
    const ssize_t n = read(args.fd, buf, sizeof(buf));
    if (n > 0) {
      MutexHold hold(&w.mu);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        Take(w, *ev);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    g_taking.fetch_add(1, std::memory_order_seq_cst);
  }
  return nullptr;
}

// Starts the thread on the instance; the thread takes no signal of the
// host's, but its faults' signals stay open (mapping_guard.h).
bool StartThread(Watcher& w) ZB_REQUIRES(w.mu) {
  static ThreadArgs args;
  args = {w.fd, w.wake};
  SignalMask old;
  BlockAllButFaultSignals(&old);
  w.thread_live = pthread_create(&w.thread, nullptr, Run, &args) == 0;
  SetSignalMask(old);
  return w.thread_live;
}

// Ends the thread and waits for it; the lock is let go meanwhile (the
// thread takes it). False when there was none.
bool StopThread(Watcher& w) ZB_REQUIRES(w.mu) ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (!w.thread_live) return false;
  const uint64_t one = 1;
  if (write(w.wake, &one, sizeof(one)) != sizeof(one)) return false;
  const pthread_t thread = w.thread;
  w.thread_live = false;
  w.mu.Unlock();
  pthread_join(thread, nullptr);
  w.mu.Lock();
  uint64_t count = 0;
  if (read(w.wake, &count, sizeof(count)) < 0) count = 0;  // ready for the next thread
  return true;
}

// Nothing is watched any more: every word disarmed, the instance closed.
void Abandon(Watcher& w) ZB_REQUIRES(w.mu) {
  for (Step& s : w.steps) Seen(s.word);
  w.steps.clear();
  g_fd.store(-1, std::memory_order_seq_cst);
  if (w.fd >= 0) close(w.fd);
  if (w.wake >= 0) close(w.wake);
  w.fd = w.wake = -1;
}

// Whether the kernel's clock source is the time-stamp counter: it then
// found the counter of constant rate and in step on every processor.
bool CounterIsClock() {
#if defined(__x86_64__)
  FILE* file = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
  if (file == nullptr) return false;
  char line[32] = {};
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  return read && std::string_view(line) == "tsc\n";
#else
  return false;
#endif
}

// The instance and its thread, made at the first watch.
bool Started(Watcher& w) ZB_REQUIRES(w.mu) {
  if (w.fd >= 0) return true;
  if (w.ending || w.threaded_fork) return false;
  static const bool counter_is_clock = CounterIsClock();
  g_counter_is_clock.store(counter_is_clock, std::memory_order_relaxed);
  w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  w.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w.fd >= 0 && w.wake >= 0 && StartThread(w)) {
    g_fd.store(w.fd, std::memory_order_seq_cst);
    return true;
  }
  Abandon(w);
  return false;
}

// Ends the thread when the library is unloaded or the process exits. The
// words stay as they are: the process is ending.
struct Ender {
  ~Ender() {
    // The stop writes and joins: no terminate may land in a destructor.
    const CancelGuard no_terminate;
    Watcher& w = TheWatcher();
    MutexHold hold(&w.mu);
    w.ending = true;
    StopThread(w);
  }
};
Ender ender;

}  // namespace

void HoldWatcherForTesting(bool held) { g_held_for_testing.store(held); }

namespace {

// The counter read in its place: not before what comes before it, nor
// after what follows.
uint64_t OrderedTicks() {
#if defined(__x86_64__)
  _mm_lfence();
  const uint64_t ticks = __rdtsc();
  _mm_lfence();
  return ticks;
#else
  return 0;
#endif
}

// One more reading for the counter's rate, when no other look is taking one.
void LearnRate(uint64_t ticks, int64_t ns_before) {
  if (ns_before < g_next_learn_ns.load(std::memory_order_relaxed)) return;
  const int64_t ns_after = clock_internal::NowNs();
  if (g_learning.test_and_set(std::memory_order_acquire)) return;
  g_next_learn_ns.store(ns_before + 1'000'000, std::memory_order_relaxed);
  g_hit.window_ticks.store(g_rate.Take({ticks, ns_before, ns_after}), std::memory_order_relaxed);
  g_learning.clear(std::memory_order_release);
}

}  // namespace

uint64_t TickRate::Take(const Reading& r) {
  constexpr int64_t kWidestBracketNs = 5'000;
  constexpr int64_t kShortestStretchNs = 1'000'000;
  constexpr int64_t kLearnedAfterNs = 20'000'000;
  if (given_up_ || r.ns_after - r.ns_before > kWidestBracketNs || r.ns_after < r.ns_before)
    return window_;
  if (!started_) {
    started_ = true;
    first_ = last_ = r;
    return window_;
  }
  // Readings come from any thread, in any order: only one clearly later
  // than the last counts.
  if (r.ns_before - last_.ns_after < kShortestStretchNs) return window_;
  if (r.ticks <= last_.ticks) {
    given_up_ = true;
    return window_ = 0;
  }
  const auto ticks = static_cast<double>(r.ticks - last_.ticks);
  if (rate_ != 0 && (ticks / static_cast<double>(r.ns_before - last_.ns_after) < rate_ * 0.9 ||
                     ticks / static_cast<double>(r.ns_after - last_.ns_before) > rate_ * 1.1)) {
    given_up_ = true;
    return window_ = 0;
  }
  last_ = r;
  if (rate_ == 0 && r.ns_before - first_.ns_after >= kLearnedAfterNs) {
    rate_ = static_cast<double>(r.ticks - first_.ticks) /
            static_cast<double>(r.ns_after - first_.ns_before);
    window_ = static_cast<uint64_t>(static_cast<double>(kCaughtUpForNs) * rate_);
  }
  return window_;
}

bool LookCaughtUp() { return LookCaughtUp(clock_internal::NowNs()); }

bool LookCaughtUp(int64_t now_ns) {
  // `now_ns` is read before the kernel is asked: what the look finds holds
  // from then on.
  const uint64_t now_ticks = OrderedTicks();
  if (g_counter_is_clock.load(std::memory_order_relaxed)) LearnRate(now_ticks, now_ns);
  // The queue first, then the thread: an event it took off before the
  // queue was found empty is applied, or it is still counted as held.
  const int fd = g_fd.load(std::memory_order_seq_cst);
  int pending = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &pending) != 0 || pending != 0) return false;
  if ((g_taking.load(std::memory_order_seq_cst) & 1) != 0) return false;
  g_hit.caught_up_ns.store(now_ns, std::memory_order_release);
  g_hit.caught_up_ticks.store(now_ticks, std::memory_order_release);
  return true;
}

uint64_t Disarm(Word* word) {
  return word->fetch_and(~uint64_t{1}, std::memory_order_acq_rel) & ~uint64_t{1};
}

bool Arm(Word* word, uint64_t since) {
  uint64_t expected = since;
  return word->compare_exchange_strong(expected, since | 1, std::memory_order_acq_rel);
}

namespace {

// Adds `path` to the instance with `events` for `word`; its events that
// carry `name` (every nameless one when empty) disarm the word.
bool AddStep(Word* word, const std::string& path, uint32_t events, const std::string& name) {
  Watcher& w = TheWatcher();
  MutexHold hold(&w.mu);
  if (!Started(w)) return false;
  const int wd = inotify_add_watch(w.fd, path.c_str(), events | IN_MASK_ADD);
  if (wd < 0) return false;
  w.steps.push_back({wd, word, name});
  return true;
}

}  // namespace

bool Watch(Word* word, const std::string& folder, const std::string& name) {
  return AddStep(word, folder, kWayEvents, name);
}

bool WatchFile(Word* word, const std::string& path) {
  // A file's events carry no name: the empty one matches them all.
  return AddStep(word, path, IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW,
                 std::string());
}

void Forget(Word* word) {
  Watcher& w = TheWatcher();
  MutexHold hold(&w.mu);
  std::vector<int> dropped;
  std::erase_if(w.steps, [&](const Step& s) {
    if (s.word != word) return false;
    dropped.push_back(s.wd);
    return true;
  });
  for (const int wd : dropped) {
    bool used = false;
    for (const Step& s : w.steps) used = used || s.wd == wd;
    if (!used && w.fd >= 0) inotify_rm_watch(w.fd, wd);
  }
}

// The thread does not cross a fork: a process is forked with no thread of
// the library's running (a child may start threads of its own then, under
// sanitizers too), and the parent starts it again; events meanwhile wait in
// the queue.
void ForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Watcher& w = TheWatcher();
  w.mu.Lock();
  w.restart = StopThread(w);
#if defined(__SANITIZE_THREAD__)
  int threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(tasks)) threads += e->d_name[0] != '.';
    closedir(tasks);
  }
  w.forking_threaded = threads > 1;
#endif
}

void ForkParent() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Watcher& w = TheWatcher();
  if (w.restart && !StartThread(w)) Abandon(w);
  w.restart = false;
  w.mu.Unlock();
}

void ForkChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  Watcher& w = TheWatcher();
  // The instance's queue is the parent's.
  Abandon(w);
  w.threaded_fork = w.threaded_fork || w.forking_threaded;
  w.restart = false;
  w.mu.Unlock();
}

}  // namespace zb::os::regcache::way
