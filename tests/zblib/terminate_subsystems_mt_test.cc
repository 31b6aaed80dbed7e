// A job ended by terminateAllThreads at a random moment of a library call
// leaves the process alive and the library usable: a table of subsystems,
// each looped by a few jobs while the pool is terminated, round after round.
// After every round the next call of the same kind returns, from another
// thread, within 20 s; after the last, the test's folder holds no file the
// calls did not leave when whole, and the process no more descriptors than
// before. Each row runs in a fresh start of the test program, so that one
// that stops the process (a terminate caught in a destructor) is a failure
// of its row alone.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbc_machine_seal.h"
#include "platform/hxutils/hx_7zip.h"
#include "platform/os/accounts.h"
#include "platform/os/kernel_object.h"
#include "platform/os/locale_text.h"
#include "platform/os/lock_file.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "platform/os/scoped_handle.h"
#include "shared/zbdatacrypt/zbc_bucket.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/kxfileutility.h"
#include "shared/zblib/laptop2jobstatus.h"
#include "shared/zblib/zbpi_jobinfo.h"
#include "shared/zblib/zbthread.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpoolmonitor.h"
#include "support/eventually.h"
#include "support/sanitizers.h"
#include "support/test_env.h"
#include "support/zbd_log_fixture.h"

namespace {

using namespace std::chrono_literals;
using Call = std::function<bool()>;

// Whether a job made of nothing but the row's calls can be ended: its
// entries offer a termination point before they hold terminates off.
enum class Alone { kEnds, kRunsOn };

// What the terminating thread holds from before the jobs start until the
// terminate has returned, so that the jobs wait for it meanwhile; returns
// its release.
using Hold = std::function<std::function<void()>()>;

struct Row {
  const char* name;
  Alone alone;
  // Prepares what the calls need in the test's folder; the call to loop.
  std::function<Call(const zbtest::TestEnv& env)> make;
  Hold hold = {};
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void WriteFile(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(7);
  for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>('a' + random() % 26));
}

constexpr int32_t kApp = 3;

Call JobStatusCall() {
  ZBPI_Jobinfo setup;
  if (setup.addApp(kApp, "App", 0) != 1) return [] { return false; };
  return [] {
    ZBPI_Jobinfo info;
    return info.setBackupJobState(kApp, 1) == 1;
  };
}

// The job-phase mutex, as another writer of the records holds it.
std::function<void()> HoldJobPhaseMutex() {
  auto held = std::make_shared<zb::os::Handle>();
  bool existed = false;
  if (zb::os::CreateMutexObject(Laptop2JobStatus::kPhaseMutexName, false,
                                zb::os::kDefaultObjectMode, held.get(), &existed) != 0 ||
      zb::os::WaitForObject(*held, 0) != zb::os::kWaitObject0) {
    ADD_FAILURE() << "the job-phase mutex cannot be held";
    return [] {};
  }
  return [held] { EXPECT_EQ(zb::os::ReleaseMutexObject(*held), 0u); };
}

// An unload of a name nobody loaded: it takes the hives folder's lock, as
// every load and unload does, and answers "not loaded".
Call HiveUnloadCall() {
  return [] {
    return zb::os::RegUnLoadKey(zb::os::RegHive::kLocalMachine, "S-1-5-21-1-2-3-1000") ==
           ERROR_FILE_NOT_FOUND;
  };
}

// The hives folder's lock, as another process's load holds it.
std::function<void()> HoldHivesFolder() {
  const std::string path = zb::os::RegHiveFile(zb::os::RegHive::kLocalMachine) + ".hives/.lock";
  auto held = std::make_shared<zb::os::ScopedFd>(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!held->valid() || zb::os::LockWholeFile(held->get()) != 0) {
    ADD_FAILURE() << "the hives folder's lock cannot be held";
    return [] {};
  }
  return [held] { EXPECT_EQ(zb::os::UnlockWholeFile(held->get()), 0); };
}

const Row kRows[] = {
    {"NamedObjects", Alone::kRunsOn,
     [](const zbtest::TestEnv&) -> Call {
       return [] {
         zb::os::Handle made;
         zb::os::Handle opened;
         bool existed = false;
         return zb::os::CreateEventObject("terminated.event", true, false,
                                          zb::os::kDefaultObjectMode, &made, &existed) == 0 &&
                zb::os::OpenEventObject("terminated.event", &opened) == 0;
       };
     }},
    {"MachinePasswords", Alone::kEnds,
     [](const zbtest::TestEnv&) -> Call {
       return [] {
         ZbcBucket sealed;
         ZbcBucket opened;
         return zbc::SealForMachine(ZbcBucket("secret", 6), &sealed) == 0 &&
                zbc::UnsealForMachine(sealed, &opened) == 0 && opened.getSize() == 6;
       };
     }},
    {"Compression", Alone::kEnds,
     [](const zbtest::TestEnv& env) -> Call {
       WriteFile(env.Path("source.log"), 256 * 1024);
       const std::string source = env.Path("source.log");
       const std::string archive = env.Path("source.log.zip");
       return [=] {
         C7zip zip(".", C7zip::kFormatZip);
         std::map<std::wstring, std::wstring> failures;
         return !zip.Initialize().IsError() &&
                !zip.AddFilesToArchive(archive, {source}, failures, true).IsError();
       };
     }},
    {"JobStatusRecords", Alone::kEnds, [](const zbtest::TestEnv&) { return JobStatusCall(); }},
    {"AccountLookUps", Alone::kEnds,
     [](const zbtest::TestEnv&) -> Call {
       return [] {
         std::string name;
         zb::os::AccountCredentials root;
         return zb::os::AccountNameOf(0, &name) && name == "root" &&
                zb::os::AccountCredentialsOf("root", &root) && root.uid == 0;
       };
     }},
    {"IcuText", Alone::kEnds,
     [](const zbtest::TestEnv&) -> Call {
       return [] {
         std::string text;
         return zb::os::LocaleShortDate(1031, 2024, 5, 17, &text) == 0 && !text.empty();
       };
     }},
    {"Settings", Alone::kRunsOn,
     [](const zbtest::TestEnv&) -> Call {
       return [] {
         uint64_t v = 42;
         uint32_t size = sizeof v;
         uint32_t type = 0;
         bool missing = false;
         return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Terminated", KEY_ALL_ACCESS, "v",
                                        REG_QWORD, &v, sizeof v, nullptr) == 0 &&
                zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Terminated", KEY_READ, "v", &type,
                                          &v, &size, &missing) == 0;
       };
     }},
    {"Logging", Alone::kEnds,
     [](const zbtest::TestEnv&) -> Call {
       return [] {
         EvDebug().Error("Terminated", "a line of a job");
         return true;
       };
     }},
    {"AccountWalk", Alone::kEnds,
     [](const zbtest::TestEnv&) -> Call {
       return [] { return !zb::os::AccountProfiles().empty(); };
     }},
    // Bytes left in the buffer: the destructor writes them.
    {"FileDestroyed", Alone::kRunsOn,
     [](const zbtest::TestEnv& env) -> Call {
       const std::string path = env.Path("buffered.out");
       return [=] {
         ZBFile file;
         return file.open(path.c_str(), ZBFile::OPEN_CREATE) == 0 &&
                file.bufWrite("a line\n", 7) == 7;
       };
     }},
    {"ChildProcessDestroyed", Alone::kRunsOn,
     [](const zbtest::TestEnv& env) -> Call {
       const std::string path = env.Path("child.out");
       return [=] {
         ZBChildProcess child;
         return child.open(path.c_str(), ZBFile::OPEN_CREATE) == 0 &&
                child.bufWrite("a line\n", 7) == 7;
       };
     }},
    // Started and destroyed: the destructor stops and joins the thread.
    {"PoolMonitor", Alone::kRunsOn,
     [](const zbtest::TestEnv&) -> Call {
       return [] {
         ZbThreadPoolMonitor monitor;
         return monitor.Start() == 0;
       };
     }},
    {"ThreadStartedByAJob", Alone::kRunsOn,
     [](const zbtest::TestEnv&) -> Call {
       return [] {
         ZbThread thread;
         return thread.createThread([](void*) -> uint32_t { return 0; }, nullptr) != nullptr &&
                thread.joinThread();
       };
     }},
    // Every job waits to take the record lock (one for the named mutex its
    // terminator holds, the others behind it for the process's part).
    {"JobStatusRecordsBehindTheTerminatorsLock", Alone::kEnds,
     [](const zbtest::TestEnv&) { return JobStatusCall(); }, &HoldJobPhaseMutex},
    // Every job waits for the hives folder's lock another process holds.
    {"HiveUnloadBehindAnotherProcessesTurn", Alone::kEnds,
     [](const zbtest::TestEnv&) { return HiveUnloadCall(); }, &HoldHivesFolder},
};

struct Loop {
  const Call* call = nullptr;
  bool ownPoint = true;
  std::atomic<int> started{0};
  std::atomic<int> done{0};  // calls that returned
};

unsigned int CallForEver(void* arg) {
  auto* loop = static_cast<Loop*>(arg);
  loop->started.fetch_add(1);
  for (;;) {
    (*loop->call)();
    loop->done.fetch_add(1);
    // The job's own cancellation point between calls, as most jobs have
    // one: an entry that holds terminates off throughout is ended here.
    if (loop->ownPoint) pthread_testcancel();
  }
}

// Runs `step` on a thread of its own and waits 20 s at most; a step that
// hangs cannot be taken down, so the program ends there.
void Bounded(const char* what, const std::function<void()>& step) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    step();
    done = true;
  });
  if (!zbtest::Eventually([&] { return done.load(); }, 20s)) {
    ADD_FAILURE() << what << " did not return within 20 s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  t.join();
}

void ListTree(const std::string& folder, const std::string& prefix, std::set<std::string>* out) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out->insert(prefix + name);
    if (e->d_type == DT_DIR) ListTree(folder + "/" + name, prefix + name + "/", out);
  }
  closedir(dir);
}

// The process's open descriptors, each with what it is open on.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> fds;
  ListTree("/proc/self/fd", "", &fds);
  std::set<std::string> described;
  for (const std::string& fd : fds) {
    char target[512] = {};
    const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    described.insert(fd + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  return described;
}

// The process's descriptors once it has the store closed. SQLite keeps the
// descriptor of a connection closed while another connection of the
// process holds a lock on the same file (closing it would drop that lock),
// for a later open to take again, and closes them all with the process's
// last lock on the file; the read cache's keeper holds one while any
// connection of the process is open. So jobs that read the store at once
// (a miss of the read cache) leave as many descriptors as were open
// together, at whatever round that happened, until the store is closed:
// listings are compared there, once this thread's own connections are
// closed and the ended jobs' threads have closed theirs as they exit.
std::set<std::string> DescriptorsWithStoreClosed(const std::string& store) {
  zb::os::RegCloseThreadConnections();
  const std::string suffix = " -> " + store;
  const auto ofStore = [&](const std::string& fd) {
    return fd.size() > suffix.size() &&
           fd.compare(fd.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::set<std::string> fds;
  const bool closed = zbtest::Eventually(
      [&] {
        fds = OpenDescriptors();
        return std::none_of(fds.begin(), fds.end(), ofStore);
      },
      20s);
  std::string open;
  for (const std::string& fd : fds) {
    if (ofStore(fd)) open += "\n  " + fd;
  }
  EXPECT_TRUE(closed) << "the store stays open after its last user ended:" << open;
  return fds;
}

// Threads that each write the store through a connection of their own, all
// open at once, and end: what jobs that miss the read cache together do at
// a round nobody chooses, done here at a known one after the first count.
void ConnectionsOfManyThreadsAtOnce(int threads) {
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < threads; ++i) {
    writers.emplace_back([&, i] {
      const uint32_t v = static_cast<uint32_t>(i);
      EXPECT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Terminated\\Writers", KEY_ALL_ACCESS,
                                        "w" + std::to_string(i), REG_DWORD, &v, sizeof v, nullptr),
                0u);
      written.fetch_add(1);
      EXPECT_TRUE(zbtest::Eventually([&] { return written.load() == threads; }));
    });
  }
  for (std::thread& t : writers) t.join();
}

// Rounds of jobs looping on `call`, each ended at a random moment; the next
// call returns and works after each. `each` runs before every round, `hold`
// from before the jobs start to after the terminate.
void TerminateRounds(const Call& call, bool ownPoint, int rounds, const Hold& hold,
                     const std::function<void(int round)>& each = {}) {
  std::mt19937 random(11);
  constexpr int kJobs = 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    if (each) each(round);
    Loop loop;
    loop.call = &call;
    loop.ownPoint = ownPoint;
    // Workers made up front: a job handed in while a fresh worker still
    // looks for work may wait for it, and these jobs never end by
    // themselves.
    ZbThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("Terminated", 60, kJobs + 1, kJobs + 1, 0));
    const std::function<void()> release = hold ? hold() : [] {};
    for (int j = 0; j < kJobs; ++j) pool.doWork(0, &CallForEver, &loop, nullptr);
    ASSERT_TRUE(zbtest::Eventually([&] { return loop.started.load() == kJobs; }));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    Bounded("the terminate", [&] { pool.terminateAllThreads(); });
    release();
    // A worker still inside a call when the terminate returned ends as it
    // leaves the call.
    ASSERT_TRUE(zbtest::Eventually([&] { return pool.getCurrentThreadCount() == 0; }, 20s));
    // Waiting to take what the terminator holds, a job is ended in the wait:
    // it does not wait on past the terminate and finish its call.
    if (hold) {
      ASSERT_EQ(loop.done.load(), 0) << "a job went on waiting through the terminate";
    }
    bool worked = false;
    Bounded("the next call", [&] { worked = call(); });
    ASSERT_TRUE(worked) << "the next call failed after the terminate";
  }
}

class TerminatedIn : public zbtest::ZbdLogTest, public testing::WithParamInterface<Row> {};

TEST_P(TerminatedIn, ProcessLivesAndNothingIsLeft) {
  if (zbtest::kSanitized) {
    GTEST_SKIP() << "the sanitizers cannot follow a cancellation's unwind";
  }
  if (!zbtest::IsRerun()) {
    EXPECT_EQ(0, zbtest::RerunCurrentTest({})) << "the row's process stopped or failed";
    return;
  }
  const Row& row = GetParam();
  const Call call = row.make(env_);
  // Twice before looking: what a first call loads or makes for the
  // process is no leak.
  ASSERT_TRUE(call());
  ASSERT_TRUE(call());
  std::set<std::string> filesBefore;
  ListTree(env_.dir(), "", &filesBefore);
  const std::string store = std::filesystem::canonical(env_.registry());
  // Counted once the pool's own log and metrics files and the caches of
  // calls on many threads are open: from there on a leak grows with the
  // rounds, anything else stays.
  std::set<std::string> fdsBefore;

  constexpr int kRounds = 90;
  ASSERT_NO_FATAL_FAILURE(TerminateRounds(call, true, kRounds, row.hold, [&](int round) {
    if (round == kRounds / 3) fdsBefore = DescriptorsWithStoreClosed(store);
    if (round == 2 * kRounds / 3) ConnectionsOfManyThreadsAtOnce(4);
  }));

  std::set<std::string> filesAfter;
  ListTree(env_.dir(), "", &filesAfter);
  for (const std::string& name : filesAfter) {
    if (filesBefore.count(name) == 0 && name.rfind("logs/", 0) != 0) {
      ADD_FAILURE() << "left behind: " << name;
    }
  }
  // A little room for a cache the library fills late; a leak per
  // terminated call is far more.
  const std::set<std::string> fdsAfter = DescriptorsWithStoreClosed(store);
  std::string added;
  for (const std::string& fd : fdsAfter) {
    if (fdsBefore.count(fd) == 0) added += "\n  " + fd;
  }
  EXPECT_LE(fdsAfter.size(), fdsBefore.size() + 2) << "descriptors opened since:" << added;
}

// A job that does nothing but call the library is ended all the same: the
// entries that hold terminates off let a pending one act as they start.
TEST_P(TerminatedIn, JobOfNothingButCallsEnds) {
  if (zbtest::kSanitized) {
    GTEST_SKIP() << "the sanitizers cannot follow a cancellation's unwind";
  }
  const Row& row = GetParam();
  if (row.alone == Alone::kRunsOn) {
    GTEST_SKIP() << "its entries offer no termination point of their own";
  }
  if (!zbtest::IsRerun()) {
    EXPECT_EQ(0, zbtest::RerunCurrentTest({})) << "the row's process stopped or failed";
    return;
  }
  const Call call = row.make(env_);
  ASSERT_TRUE(call());
  TerminateRounds(call, false, 10, row.hold);
}

INSTANTIATE_TEST_SUITE_P(Rows, TerminatedIn, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
