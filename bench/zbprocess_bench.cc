// Child processes, captured commands and shared-buffer hand-offs, each
// against the plain system facility.

#include <linux/futex.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "paired_run.h"
#include "shared/zblib/zbprocess.h"
#include "shared/zblib/zbsharedbuffer.h"

// Handed to posix_spawn below, so those children also get whatever UseOwnNamespace has put in the
// environment.
extern char** environ;

namespace {

// The name and the folder are static, made on the first call and shared by each benchmark in this
// process; later calls only set the same values again. Process 4242, for example, gets
// "procbench4242". Benchmarks call this before they create a ZbProcess or a shared buffer.
void UseOwnNamespace() {
  static const std::string ns = "procbench" + std::to_string(getpid());
  static char folder[] = "/tmp/procbenchXXXXXX";
  // mkdtemp overwrites the X's in place, so the array must be writable and the call must run once:
  // a second call would find no X's left and fail.
  static const bool made = mkdtemp(folder) != nullptr;
  setenv("SOLMIRA_OBJECTS", ns.c_str(), 1);
  setenv("SOLMIRA_FOCUS", "Instance001", 1);
  if (made) setenv("SOLMIRA_REGISTRY", (std::string(folder) + "/registry.db").c_str(), 1);
}

void BM_ZbProcessTrue(benchmark::State& state) {
  UseOwnNamespace();
  for (auto _ : state) {
    ZbProcess process;
    // Starts at -1 so that a wait which leaves it unset cannot pass for exit code 0.
    int code = -1;
    if (process.StartProcess("/bin/true", "true", 0, 0, -1, -1, -1, nullptr, 0) != 1 ||
        process.WaitForProcessToEnd(code, nullptr, 0) != 1 || code != 0) {
      state.SkipWithError("start failed");
      break;
    }
  }
}
BENCHMARK(BM_ZbProcessTrue)->UseRealTime();

void BM_PosixSpawnTrue(benchmark::State& state) {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime();

// Start to exit of /bin/true, ZbProcess against posix_spawn in one loop. The
// argument is the parent's resident memory in MiB (every page touched, no
// huge pages): copying the parent's page tables for each child would show
// as a ratio growing with it.
void BM_StartVsPosixSpawnPaired(benchmark::State& state) {
  UseOwnNamespace();
  // MiB to bytes: 1024 << 20 is 1,073,741,824. An argument of 0 skips the mapping and measures the
  // process as it is.
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  void* heap = nullptr;
  if (bytes != 0) {
    heap = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (heap == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    (void)madvise(heap, bytes, MADV_NOHUGEPAGE);
    // Private anonymous pages get page table entries only when touched, so one write goes to each
    // 4096-byte page: 262,144 writes for 1024 MiB.
    for (size_t at = 0; at < bytes; at += 4096) static_cast<char*>(heap)[at] = 1;
  }
  // The two callables cannot leave the loop that pairedrun::Run drives, so they note a failure
  // here and it is reported once the run is over.
  bool failed = false;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  pairedrun::Run(
      state,
      [&] {
        ZbProcess process;
        int code = -1;
        if (process.StartProcess("/bin/true", "true", 0, 0, -1, -1, -1, nullptr, 0) != 1 ||
            process.WaitForProcessToEnd(code, nullptr, 0) != 1 || code != 0) {
          failed = true;
        }
      },
      [&] {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid) {
          failed = true;
        }
      },
      4);
  if (heap != nullptr) munmap(heap, bytes);
  if (failed) state.SkipWithError("start failed");
}
BENCHMARK(BM_StartVsPosixSpawnPaired)->Arg(0)->Arg(1024)->UseRealTime()->MinTime(6.0);

void BM_ZbProcessSystem(benchmark::State& state) {
  UseOwnNamespace();
  std::string out;
  for (auto _ : state) {
    if (ZbProcess::system("echo hello", &out, nullptr, 0, true) != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
}
BENCHMARK(BM_ZbProcessSystem)->UseRealTime();

void BM_Popen(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    FILE* pipe = popen("echo hello", "r");
    std::string out;
    while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    if (pipe == nullptr || pclose(pipe) != 0) {
      state.SkipWithError("popen failed");
      break;
    }
  }
}
BENCHMARK(BM_Popen)->UseRealTime();

constexpr int kMessage = 64;

// A message written under the block's lock, signalled, read under the lock
// by another process and answered.
void BM_SharedBufferHandOff(benchmark::State& state) {
  UseOwnNamespace();
  // Two signal names over one block: ping tells the child that a message is there, pong tells the
  // parent that it was read.
  SharedProcessBufferWithSignal ping("bench_ping", "bench_block", 4096, true);
  SharedProcessBufferWithSignal pong("bench_pong", "bench_block", 4096, false);
  if (ping.GetBuffer() == nullptr || pong.GetBuffer() == nullptr) {
    state.SkipWithError("cannot create the block");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    SharedProcessBufferWithSignal cping("bench_ping", "bench_block", 4096, false);
    SharedProcessBufferWithSignal cpong("bench_pong", "bench_block", 4096, false);
    char copy[kMessage];
    for (;;) {
      // _exit ends the forked child without running the exit handlers or flushing the stdio
      // buffers it inherited from the parent.
      if (!cping.waitForEvent(nullptr, 0, 0)) _exit(2);
      {
        // The inner scope ends this access before pong is set, so the parent is not woken while
        // the child still holds it.
        SyncBufferAccess access(cping, true);
        std::memcpy(copy, access.GetBuffer(), kMessage);
      }
      if (copy[0] == 'q') _exit(0);
      cpong.setEvent();
    }
  }
  SyncBufferAccess access(ping, false);
  for (auto _ : state) {
    access.Lock();
    std::memset(access.GetBuffer(), 'm', kMessage);
    access.Unlock();
    // Set after Unlock, so the woken child does not run straight into a lock the parent still
    // holds.
    ping.setEvent();
    if (!pong.waitForEvent(nullptr, 0, 0)) {
      state.SkipWithError("wait failed");
      break;
    }
  }
  // Also reached after a failed wait. The child leaves on 'q' without answering, so the parent
  // waits for its exit and not for pong.
  access.Lock();
  access.GetBuffer()[0] = 'q';
  access.Unlock();
  ping.setEvent();
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_SharedBufferHandOff)->UseRealTime();

long Futex(uint32_t* addr, int op, uint32_t val) {
  return syscall(SYS_futex, addr, op, val, nullptr, nullptr, 0);
}

// FUTEX_WAIT sleeps only while the word still equals the value just read. If 2 was read and Post
// stores 1 before the call, the kernel returns at once and the next pass sees 1. The loop also
// covers wake-ups without a change.
void WaitFor(uint32_t* word, uint32_t want) {
  for (;;) {
    const uint32_t now = std::atomic_ref<uint32_t>(*word).load();
    if (now == want) return;
    Futex(word, FUTEX_WAIT, now);
  }
}

// The store comes before the wake, so a woken waiter finds the new value. Waking one is enough, as
// only the other process waits.
void Post(uint32_t* word, uint32_t value) {
  std::atomic_ref<uint32_t>(*word).store(value);
  Futex(word, FUTEX_WAKE, 1);
}

// The same hand-off over one futex word in shared memory.
void BM_RawFutexHandOff(benchmark::State& state) {
  void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  // Whose turn it is: 0 at the start, 1 once a message is ready for the child, 2 once the child
  // has copied it. Each side touches the data only in its own turn, which stands in for a lock.
  auto* turn = static_cast<uint32_t*>(memory);
  char* data = static_cast<char*>(memory) + 64;
  *turn = 0;
  const pid_t child = fork();
  if (child == 0) {
    char copy[kMessage];
    for (;;) {
      WaitFor(turn, 1);
      std::memcpy(copy, data, kMessage);
      if (copy[0] == 'q') _exit(0);
      Post(turn, 2);
    }
  }
  for (auto _ : state) {
    std::memset(data, 'm', kMessage);
    Post(turn, 1);
    WaitFor(turn, 2);
  }
  data[0] = 'q';
  Post(turn, 1);
  waitpid(child, nullptr, 0);
  munmap(memory, 4096);
}
BENCHMARK(BM_RawFutexHandOff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
