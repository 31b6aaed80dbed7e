// The file-system agent's lists across processes: eight processes adding and
// removing moved mount paths and adding SIDB access paths at once leave every
// list whole and counted right, a process killed while holding one of the
// named locks does not block the others, and another program's MDLock on the
// mount paths keeps the library's readers waiting.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/mdsync.h"
#include "shared/zblib/zbpi_filesystemagent.h"
#include "shared/zblib/zbsync.h"
#include "support/object_holder.h"
#include "support/test_env.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kMaxRounds = 60;

std::string Moved(int process, int round) {
  return "/mnt/moved/p" + std::to_string(process) + "-" + std::to_string(round);
}
std::string Access(int process, int round) {
  return "/sidb/p" + std::to_string(process) + "-" + std::to_string(round);
}

// One worker: each round adds a moved path and an access path; every odd
// round also deletes the moved path of the round before. Rounds are whole:
// the deadline is looked at between them. Exit code 0 when every call worked.
int Work(int process, std::chrono::steady_clock::time_point end) {
  ZBPI_FileSystemAgent agent;
  for (int round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < end; ++round) {
    if (agent.addMovedMagneticMountPath(Moved(process, round)) != 1) return 1;
    if (!agent.addSIDBAccessPath(Access(process, round), true)) return 2;
    if (round % 2 == 1 && agent.deleteMovedMagneticMountPath(Moved(process, round - 1)) != 1) {
      return 3;
    }
    std::list<ZBPI_FileSystemAgent::SMountPath> mountPaths;
    if (agent.getAllMagneticMountPaths(&mountPaths) != 1) return 4;
    std::vector<std::string> paths;
    if (!agent.getAllSIDBAccessPath(paths, true)) return 5;
  }
  return 0;
}

TEST(FileSystemAgentProcesses, ListsStayWholeUnderEightProcesses) {
  zbtest::TestEnv env;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(Work(p, end));
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // Access paths: every one readable, none twice, each process's rounds 0..k-1.
  ZBPI_FileSystemAgent agent;
  std::vector<std::string> access;
  ASSERT_TRUE(agent.getAllSIDBAccessPath(access, true));
  std::set<std::string> accessSet(access.begin(), access.end());
  EXPECT_EQ(access.size(), accessSet.size()) << "an access path written twice";
  std::map<int, int> rounds;
  for (int p = 0; p < kProcesses; ++p) {
    while (accessSet.count(Access(p, rounds[p])) != 0) ++rounds[p];
  }
  size_t total = 0;
  for (const auto& [p, k] : rounds) total += static_cast<size_t>(k);
  EXPECT_EQ(access.size(), total) << "gaps in a process's rounds";

  // Moved paths: exactly what the rounds leave, each once, all readable.
  std::multiset<std::string> expected;
  for (const auto& [p, k] : rounds) {
    for (int round = 0; round < k; ++round) {
      if (round % 2 == 1 || round == k - 1) expected.insert(Moved(p, round));
    }
  }
  std::multiset<std::string> moved;
  const uint32_t n = agent.getMovedMagneticMountPathCount();
  for (uint32_t i = 0; i < n; ++i) {
    char buffer[256];
    int length = sizeof buffer;
    ASSERT_EQ(1, agent.getMovedMagneticMountPath(buffer, &length, static_cast<int>(i)))
        << "entry " << i << " of " << n;
    moved.insert(buffer);
  }
  EXPECT_EQ(expected, moved);
}

// Runs `fn` in a child that a watchdog ends after 20 s, so a lock that is
// never given back fails the test instead of hanging it.
int WithWatchdog(const std::function<int()>& fn) {
  return zbtest::RunInChild([&] {
    alarm(20);
    return fn();
  });
}

TEST(FileSystemAgentProcesses, KilledHolderDoesNotBlockTheOthers) {
  zbtest::TestEnv env;
  // Children take the locks by their names and die holding them.
  EXPECT_EQ(128 + SIGKILL, zbtest::RunInChild([] {
              MDLock mountPathLock("ZBMAMntPathRegLock", true);
              if (!mountPathLock.set(1000)) return 1;
              FXNamedMutex accessLock("ZBPISIDBAccessPathRegLock");
              if (!accessLock.Lock(CTimeInterval::FromMilliseconds(1000))) return 2;
              FXNamedMutex listLock("ZBPI3dfsAcessListUpdateLock");
              if (!listLock.Lock(CTimeInterval::FromMilliseconds(1000))) return 3;
              raise(SIGKILL);
              return 4;
            }));
  EXPECT_EQ(0, WithWatchdog([] {
              ZBPI_FileSystemAgent agent;
              std::list<ZBPI_FileSystemAgent::SMountPath> mountPaths;
              if (agent.getAllMagneticMountPaths(&mountPaths) != 1) return 1;
              if (agent.addMovedMagneticMountPath("/mnt/after") != 1) return 2;
              if (!agent.addSIDBAccessPath("/sidb/after", true)) return 3;
              std::string list = "a,b";
              if (agent.setStorageAndAccessClientListFor3dfs(list) != 1) return 4;
              return 0;
            }));
  ZBPI_FileSystemAgent agent;
  EXPECT_EQ(1u, agent.getMovedMagneticMountPathCount());
}

// Another program guards its writes as the product does, with
// MDLock("ZBMAMntPathRegLock", true): the library's locked readers wait for
// it and go on once it lets go.
MDLock* g_programLock = nullptr;  // the holding program's (in its own process)

TEST(FileSystemAgentProcesses, LockedReadersWaitForAnotherProgramsMDLock) {
  zbtest::TestEnv env;
  ZBPI_FileSystemAgent writer;
  ASSERT_EQ(1,
            writer.setMagneticMountPath(0, 7, "/mnt/a/F/ZB_MAGNETIC", "u", "", 0, 0, 1, 2, 3, 4));
  ASSERT_EQ(1, writer.setMagneticMountPathCount(1));
  zbtest::ObjectHolder program(
      0,
      [] {
        g_programLock = new MDLock("ZBMAMntPathRegLock", true);
        return g_programLock->set(10000);
      },
      [] { g_programLock->unset(); });
  ASSERT_TRUE(program.ready());

  std::atomic<bool> done{false};
  int listed = -1;
  size_t found = 0;
  std::thread reader([&] {
    ZBPI_FileSystemAgent agent;
    std::list<ZBPI_FileSystemAgent::SMountPath> mountPaths;
    listed = agent.getAllMagneticMountPaths(&mountPaths);
    found = mountPaths.size();
    done.store(true);
  });
  // Held by the program: however long this sleep runs, the reader cannot end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(0, program.LetGo());
  reader.join();
  EXPECT_EQ(1, listed);
  EXPECT_EQ(1u, found);
}

}  // namespace
