// CHxLogger next to writers killed in the middle of a line: a write to a
// regular file stops short between pages when its process gets SIGKILL, so
// the file can end in a piece of a line. A line whose call returned must still
// stand whole on a line of its own, whatever it was appended to.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_logger.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::AfterHead;
using zbtest::Lines;
using zbtest::ReadFile;

// A writer appending the piece of a line that a killed process leaves.
void AppendFragment(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

TEST(HxLoggerTornTest, LineAfterAForeignFragmentStandsOnItsOwn) {
  // Where the fragment comes from: before the logger opened the file, while
  // it had the file open, and twice in a row.
  struct Case {
    const char* name;
    bool fragmentBeforeOpen;
    int fragmentsWhileOpen;
  };
  const Case cases[] = {
      {"before open", true, 0},
      {"while open", false, 1},
      {"before open and while open", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zbtest::TestEnv env;
    const std::string dir = env.Path("logs");
    const std::string path = dir + "/app.log";
    CHxLogger logger;
    ASSERT_FALSE(logger.Initialize("app", dir, 5, false, true).IsError());
    if (c.fragmentBeforeOpen) {
      logger.CloseLogFile(false);
      AppendFragment(path, "1 1 01/01 00:00:00.000 0 Killed::Writer half a li");
    }
    logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "line %d", 1);
    for (int i = 0; i < c.fragmentsWhileOpen; ++i) {
      AppendFragment(path, std::string(5000, 'x'));
      logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "line %d", 2 + i);
    }
    logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "line %s", "last");

    std::multiset<std::string> own;
    const std::string content = ReadFile(path);
    for (const std::string_view line : Lines(content)) {
      const std::string_view rest = AfterHead(line);
      if (rest.starts_with("0 F line ")) own.insert(std::string(rest));
    }
    std::vector<std::string> want{"0 F line 1", "0 F line last"};
    for (int i = 0; i < c.fragmentsWhileOpen; ++i)
      want.push_back("0 F line " + std::to_string(2 + i));
    for (const std::string& w : want) {
      EXPECT_EQ(own.count(w), 1u) << w << " in:\n" << content;
    }
  }
}

constexpr int kProcesses = 4;
constexpr int kThreads = 8;
constexpr int kMaxSpawns = 128;

// Shared between the test and its writer processes.
struct Board {
  // Calls that returned, per writer process (spawn slot) and thread.
  std::atomic<int32_t> returned[kMaxSpawns][kThreads];
  // Long lines being written now, per slot: the test aims its kills there.
  std::atomic<int32_t> inLongLine[kMaxSpawns];
  std::atomic<bool> stop;
};

uint32_t Mix(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ (h >> 13);
}

// Every fourth line is long (16-60 KB), the others about 600 bytes.
std::string Payload(int slot, int thread, int seq) {
  const uint32_t h =
      Mix(static_cast<uint32_t>(slot), static_cast<uint32_t>(thread), static_cast<uint32_t>(seq));
  const size_t length = seq % 4 == 0 ? 16 * 1024 + h % (44 * 1024) : 560 + h % 80;
  return std::string(length, static_cast<char>('a' + h % 26));
}

int RunWriter(const std::string& dir, Board* board, int slot) {
  CHxLogger logger;
  if (logger.Initialize("torn", dir, 1, false, false).IsError()) return 2;
  logger.SetLogFileSize(1 << 20);  // no rotation
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int seq = 0; !board->stop.load(); ++seq) {
        const std::string payload = Payload(slot, t, seq);
        const bool isLong = payload.size() > 1000;
        if (isLong) board->inLongLine[slot].fetch_add(1);
        logger.LogMessageF(0, 0, "W", 0, 0, nullptr, "L%d.%d.%d %s", slot, t, seq, payload.c_str());
        board->returned[slot][t].store(seq + 1);
        if (isLong) board->inLongLine[slot].fetch_sub(1);
        // Keeps the file to some tens of megabytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
  }
  for (auto& th : threads) th.join();
  return 0;
}

TEST(HxLoggerTornTest, ReturnedLinesStayWholeWhileWritersAreKilled) {
  zbtest::TestEnv env;
  const std::string dir = env.Path("logs");
  void* mem =
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Board* board = new (mem) Board();

  int spawns = 0;
  struct Live {
    pid_t pid;
    int slot;
  };
  std::vector<Live> live;
  auto spawn = [&]() -> Live {
    const int slot = spawns++;
    const pid_t pid = fork();
    if (pid == 0) _exit(RunWriter(dir, board, slot));
    return Live{pid, slot};
  };
  for (int p = 0; p < kProcesses; ++p) live.push_back(spawn());

  std::mt19937 rng(12345);
  int kills = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end && spawns < kMaxSpawns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 50));
    Live& victim = live[rng() % live.size()];
    // Aim at a long line on its way into the file, then kill a few
    // microseconds into it.
    const auto aimUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (board->inLongLine[victim.slot].load() == 0 &&
           std::chrono::steady_clock::now() < aimUntil) {
    }
    const auto fire = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 40);
    while (std::chrono::steady_clock::now() < fire) {
    }
    ASSERT_EQ(kill(victim.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(victim.pid, &status, 0), victim.pid);
    ++kills;
    victim = spawn();
  }
  board->stop.store(true);
  for (const Live& l : live) {
    int status = 0;
    ASSERT_EQ(waitpid(l.pid, &status, 0), l.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Every whole writer line in the file.
  std::set<std::tuple<int, int, int>> whole;
  const std::string content = ReadFile(dir + "/torn.log");
  for (const std::string_view line : Lines(content)) {
    const std::string_view rest = AfterHead(line);
    int slot = -1, t = -1, seq = -1, used = 0;
    if (rest.empty() ||
        sscanf(std::string(rest.substr(0, 40)).c_str(), "0 W L%d.%d.%d %n", &slot, &t, &seq,
               &used) != 3 ||
        used == 0) {
      continue;
    }
    if (slot < 0 || slot >= spawns || t < 0 || t >= kThreads) continue;
    if (rest.substr(static_cast<size_t>(used)) == Payload(slot, t, seq))
      whole.emplace(slot, t, seq);
  }
  int returned = 0, broken = 0;
  std::string firstBroken;
  for (int slot = 0; slot < spawns; ++slot) {
    for (int t = 0; t < kThreads; ++t) {
      const int n = board->returned[slot][t].load();
      returned += n;
      for (int seq = 0; seq < n; ++seq) {
        if (whole.count({slot, t, seq}) == 0) {
          if (broken++ == 0) {
            firstBroken =
                "L" + std::to_string(slot) + "." + std::to_string(t) + "." + std::to_string(seq);
          }
        }
      }
    }
  }
  EXPECT_GT(kills, 5);
  EXPECT_GT(returned, 100);
  EXPECT_EQ(broken, 0) << "first: " << firstBroken << " of " << returned << " returned lines, "
                       << kills << " kills";
  board->~Board();
  munmap(mem, sizeof(Board));
}

}  // namespace
