// A store's file replaced under the process's own running threads (a copy
// renamed over it, as a restore does) never kills or hangs the process: no
// connection to the new file shares the index with one still open on the
// old. A write that reports success is in the file the name leads to: read
// back by its thread with no restore in between, it is there.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWriters = 3;
constexpr int kRounds = 200;

struct Shared {
  std::atomic<bool> stop{false};
  // Odd while the main thread renames a copy over the file.
  std::atomic<uint64_t> restores{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> written{0};
  std::atomic<int> lost{0};            // a write that succeeded and read back otherwise
  std::atomic<uint64_t> failed{0};     // writes that reported a failure
  std::atomic<int64_t> longest_us{0};  // the longest write and read back
};

struct Writer {
  Shared* shared;
  int id;
};

// Writes its own value and reads it back through the settings face, over
// and over. Terminable between its calls.
uint32_t WriteAndReadBack(void* arg) {
  const auto* w = static_cast<Writer*>(arg);
  Shared& s = *w->shared;
  const std::string name = "k" + std::to_string(w->id);
  for (uint64_t i = 0; !s.stop.load(); ++i) {
    pthread_testcancel();
    const std::string value = std::to_string(w->id) + "." + std::to_string(i);
    const uint64_t before = s.restores.load();
    const auto began = std::chrono::steady_clock::now();
    ZBPlatformInfo info(0, 0);
    const int set = info.setString("Replaced", name.c_str(), value);
    std::string back;
    const int got = info.getString("Replaced", name.c_str(), &back);
    const uint64_t after = s.restores.load();
    const int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - began)
                             .count();
    for (int64_t was = s.longest_us.load();
         took > was && !s.longest_us.compare_exchange_weak(was, took);) {
    }
    if (set != 1) ++s.failed;
    if (set == 1 && before == after && before % 2 == 0) {
      ++s.written;
      if (got != 1 || back != value) {
        fprintf(stderr, "writer %d wrote %s, read %d \"%s\"\n", w->id, value.c_str(), got,
                back.c_str());
        ++s.lost;
      }
    }
    ++s.calls;
  }
  return 0;
}

// Whether `calls` passes `at` before a long while with no call ending at
// all (however busy the machine, a call that never ends is a hang).
bool ProgressPast(const std::atomic<uint64_t>& calls, uint64_t at) {
  uint64_t seen = calls.load();
  for (auto still = std::chrono::steady_clock::now(); seen <= at;) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    const uint64_t now = calls.load();
    if (now != seen) {
      seen = now;
      still = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still > std::chrono::minutes(2)) {
      return false;
    }
  }
  return true;
}

// The child's result: 0 when all went well; 2 a lost write, 3 a thread that
// did not end, 4 a failed start, 5 no write at all, 6 the store unusable
// after the rounds, 7 no call ended for minutes (hung). A crash shows as
// 128 + signal.
int RestoreUnderWriters(const zbtest::TestEnv& env, bool terminates) {
  Shared shared;
  ZBPlatformInfo setup(0, 0);
  if (setup.setString("Replaced", "k", "first") != 1) return 6;
  Writer writers[kWriters];
  zb::os::ThreadHandle handles[kWriters] = {};
  const auto start = [&](int i) {
    writers[i] = Writer{&shared, i};
    return zb::os::StartThread(WriteAndReadBack, &writers[i], &handles[i], nullptr) ==
           ERROR_SUCCESS;
  };
  for (int i = 0; i < kWriters; ++i) {
    if (!start(i)) return 4;
  }
  const std::string copy = env.Path("registry.db.copy");
  for (int round = 0; round < kRounds; ++round) {
    fs::copy_file(env.registry(), copy, fs::copy_options::overwrite_existing);
    ++shared.restores;
    fs::rename(copy, env.registry());
    ++shared.restores;
    // The writers get on with it before the next restore.
    if (!ProgressPast(shared.calls, shared.calls.load() + kWriters - 1)) return 7;
    if (terminates && round % 10 == 5) {
      const int i = round % kWriters;
      zb::os::TerminateThread(handles[i], 1);
      if (zb::os::WaitForThread(handles[i], 120000) != zb::os::kWaitObject0) return 3;
      zb::os::CloseThreadHandle(handles[i]);
      if (!start(i)) return 4;
    }
  }
  shared.stop = true;
  for (zb::os::ThreadHandle h : handles) {
    if (zb::os::WaitForThread(h, 120000) != zb::os::kWaitObject0) return 3;
    zb::os::CloseThreadHandle(h);
  }
  fprintf(stderr,
          "%llu writes, %llu failed (reported), %llu checked; longest write and read %lld us\n",
          static_cast<unsigned long long>(shared.calls.load()),
          static_cast<unsigned long long>(shared.failed.load()),
          static_cast<unsigned long long>(shared.written.load()),
          static_cast<long long>(shared.longest_us.load()));
  if (shared.lost.load() != 0) return 2;
  if (shared.written.load() == 0) return 5;
  // The store works on: a write and its read on a thread of the process.
  std::string back;
  ZBPlatformInfo after(0, 0);
  if (after.setString("Replaced", "k", "last") != 1 ||
      after.getString("Replaced", "k", &back) != 1 || back != "last")
    return 6;
  return 0;
}

TEST(RegistryReplacedStoreMtTest, ACopyRenamedOverTheStoreUnderItsThreads) {
  struct Row {
    const char* what;
    bool terminates;
  };
  const Row rows[] = {{"writers", false}, {"writers, some of them terminated", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zbtest::TestEnv env;
    const int status = zbtest::RunInChild([&] { return RestoreUnderWriters(env, row.terminates); });
    EXPECT_EQ(status, 0) << "128 + signal when it crashed, 7 or 3 when it hung";
  }
}

}  // namespace
