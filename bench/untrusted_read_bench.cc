// Root reading a store another account owns while that account's program
// writes a value every 20 ms (a program that saves its settings often): the
// time of one read of an existing value, and how many such reads failed
// ("failed", which should be 0). The argument is the store's size in MiB.
// Needs root (the store's account is uid 65534); no peer: the figure to
// compare is the same program built before a change of the road.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_store.h"
#include "platform/os/registry.h"

namespace {

constexpr uid_t kAccount = 65534;
constexpr char kKey[] = "Bench\\Untrusted";

bool Become(uid_t uid) { return setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0; }

uint32_t Write(const char* name, const void* data, uint32_t size, uint32_t type) {
  return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, name, type, data, size,
                                 nullptr);
}

void BM_RootReadsAnAccountsStoreWhileItWrites(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  zbbench::TempStore temp("zbuntrustedbench");
  const std::string dir = temp.file().substr(0, temp.file().rfind('/'));
  if (chown(dir.c_str(), kAccount, kAccount) != 0 || chmod(dir.c_str(), 0755) != 0) std::abort();
  const int64_t mib = state.range(0);
  int ready[2];
  if (pipe(ready) != 0) std::abort();
  // The account's program: fills its store, then writes every 20 ms.
  const pid_t writer = fork();
  if (writer == 0) {
    if (!Become(kAccount)) _exit(1);
    std::vector<uint8_t> blob(1 << 20, 0x5a);
    for (int64_t i = 0; i < mib; ++i) {
      blob[0] = static_cast<uint8_t>(i);
      if (Write(("blob" + std::to_string(i)).c_str(), blob.data(),
                static_cast<uint32_t>(blob.size()), REG_BINARY) != 0)
        _exit(2);
    }
    uint64_t v = 1;
    if (Write("x", &v, sizeof(v), REG_QWORD) != 0) _exit(3);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    for (;;) {
      ++v;
      Write("x", &v, sizeof(v), REG_QWORD);
      usleep(20000);
    }
  }
  char c = 0;
  if (read(ready[0], &c, 1) != 1) std::abort();
  uint64_t failed = 0, reads = 0;
  for (auto _ : state) {
    uint64_t v = 0;
    uint32_t size = sizeof(v);
    const uint32_t rc = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_READ, "x", nullptr,
                                                  &v, &size, nullptr);
    ++reads;
    if (rc != 0) ++failed;
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  struct stat st, wst;
  if (stat(temp.file().c_str(), &st) == 0) state.counters["file_MiB"] = st.st_size / 1048576.0;
  if (stat((temp.file() + "-wal").c_str(), &wst) == 0)
    state.counters["log_MiB"] = wst.st_size / 1048576.0;
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_RootReadsAnAccountsStoreWhileItWrites)
    ->Arg(3)
    ->Arg(50)
    ->Arg(190)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
