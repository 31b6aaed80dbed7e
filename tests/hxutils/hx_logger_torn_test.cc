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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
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

// The piece of a line that a writer of this logger leaves when it is killed
// in the middle of a write: a process that had the log open appends it and
// dies.
void FragmentFromKilledWriter(const std::string& dir, const std::string& name,
                              const std::string& text) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CHxLogger writer;
    if (writer.Initialize(name, dir, 5, false, true).IsError()) _exit(2);
    const int fd = open((dir + "/" + name + ".log").c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      _exit(3);
    kill(getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(HxLoggerTornTest, LineAfterAForeignFragmentStandsOnItsOwn) {
  // Where the fragment comes from: before the logger opened the file, while
  // it had the file open, and twice in a row. The ones while it is open come
  // from killed writers; the logger writes alone before each of them, so it
  // has stopped looking back after its appends by then.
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
      logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "alone %d", i);
      FragmentFromKilledWriter(dir, "app", std::string(5000, 'x'));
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

TEST(HxLoggerTornTest, WriterOutsideTheLoggerIsNoticedAtTheNextCheck) {
  // A program that appends without this logger is counted nowhere, so a lone
  // logger stops looking back after its appends. The file's growth shows
  // that program at the next check of the file; from then on every line is
  // looked back at again.
  zbtest::TestEnv env;
  const std::string dir = env.Path("logs");
  const std::string path = dir + "/app.log";
  CHxLogger logger;
  ASSERT_FALSE(logger.Initialize("app", dir, 5, false, true).IsError());
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "line %d", 1);
  AppendFragment(path, std::string(5000, 'x'));
  // Past the check interval, so that the next line is followed by a check.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "line %s", "unguarded");
  AppendFragment(path, std::string(5000, 'y'));
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "line %s", "after");

  std::multiset<std::string> own;
  const std::string content = ReadFile(path);
  for (const std::string_view line : Lines(content)) {
    const std::string_view rest = AfterHead(line);
    if (rest.starts_with("0 F line ")) own.insert(std::string(rest));
  }
  EXPECT_EQ(own.count("0 F line 1"), 1u) << content;
  EXPECT_EQ(own.count("0 F line after"), 1u) << content;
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

// The writer lines of `content` that stand whole: (slot, thread, seq).
std::set<std::tuple<int, int, int>> WholeWriterLines(const std::string& content, int spawns) {
  std::set<std::tuple<int, int, int>> whole;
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
  return whole;
}

// Returned lines of the board missing from `whole`; the first one's name.
int CountBroken(const Board& board, const std::set<std::tuple<int, int, int>>& whole, int spawns,
                int* returned, std::string* firstBroken) {
  int broken = 0;
  *returned = 0;
  for (int slot = 0; slot < spawns; ++slot) {
    for (int t = 0; t < kThreads; ++t) {
      const int n = board.returned[slot][t].load();
      *returned += n;
      for (int seq = 0; seq < n; ++seq) {
        if (whole.count({slot, t, seq}) == 0 && broken++ == 0) {
          *firstBroken =
              "L" + std::to_string(slot) + "." + std::to_string(t) + "." + std::to_string(seq);
        }
      }
    }
  }
  return broken;
}

// `limitBytes` 0: the file is never rotated.
int RunWriter(const std::string& dir, Board* board, int slot, uint64_t limitBytes) {
  CHxLogger logger;
  if (logger.Initialize("torn", dir, 1, false, false).IsError()) return 2;
  if (limitBytes == 0) {
    logger.SetLogFileSize(1 << 20);
  } else {
    logger.SetLogFileSizeBytes(limitBytes);
    logger.SetMaxVersions(1 << 20);  // every rotated file stays to be looked at
  }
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

// A board in memory shared with the writer processes.
class SharedBoard {
 public:
  SharedBoard() {
    mem_ = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem_ != MAP_FAILED) board_ = new (mem_) Board();
  }
  ~SharedBoard() {
    if (board_ != nullptr) board_->~Board();
    if (mem_ != MAP_FAILED) munmap(mem_, sizeof(Board));
  }
  Board* get() const { return board_; }

 private:
  void* mem_ = MAP_FAILED;
  Board* board_ = nullptr;
};

// Runs kProcesses writer processes and kills one of them every `pauseMs` to
// twice that, a few microseconds into a long line where it can, starting a
// new one in its place; for a second and a half, longer on a loaded machine
// until `enough()` holds. Then the writers go on until `settled()` holds
// (a minute at most) and stop. Returns the number of kills; `spawns` gets
// the number of writer processes started.
struct KillPlan {
  uint64_t limitBytes = 0;  // 0: no rotation
  uint32_t seed = 0;
  int pauseMs = 50;
  std::function<bool(int kills)> enough;
  std::function<bool()> settled = [] { return true; };
};

int KillWritersAtRandom(const std::string& dir, Board* board, const KillPlan& plan, int* spawns) {
  *spawns = 0;
  struct Live {
    pid_t pid;
    int slot;
  };
  std::vector<Live> live;
  auto spawn = [&]() -> Live {
    const int slot = (*spawns)++;
    const pid_t pid = fork();
    if (pid == 0) _exit(RunWriter(dir, board, slot, plan.limitBytes));
    return Live{pid, slot};
  };
  for (int p = 0; p < kProcesses; ++p) live.push_back(spawn());

  std::mt19937 rng(plan.seed);
  int kills = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(1500);
  const auto latest = start + std::chrono::seconds(60);
  while ((std::chrono::steady_clock::now() < end || !plan.enough(kills)) &&
         std::chrono::steady_clock::now() < latest && *spawns < kMaxSpawns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.pauseMs + rng() % plan.pauseMs));
    Live& victim = live[rng() % live.size()];
    const auto aimUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (board->inLongLine[victim.slot].load() == 0 &&
           std::chrono::steady_clock::now() < aimUntil) {
    }
    const auto fire = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 40);
    while (std::chrono::steady_clock::now() < fire) {
    }
    EXPECT_EQ(kill(victim.pid, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(waitpid(victim.pid, &status, 0), victim.pid);
    ++kills;
    victim = spawn();
  }
  const auto settleUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!plan.settled() && std::chrono::steady_clock::now() < settleUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  board->stop.store(true);
  for (const Live& l : live) {
    int status = 0;
    EXPECT_EQ(waitpid(l.pid, &status, 0), l.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return kills;
}

TEST(HxLoggerTornTest, ReturnedLinesStayWholeWhileWritersAreKilled) {
  zbtest::TestEnv env;
  const std::string dir = env.Path("logs");
  SharedBoard shared;
  ASSERT_NE(shared.get(), nullptr);
  Board* board = shared.get();

  int spawns = 0;
  KillPlan plan;
  plan.seed = 12345;
  plan.enough = [](int k) { return k > 5; };
  const int kills = KillWritersAtRandom(dir, board, plan, &spawns);

  const std::set<std::tuple<int, int, int>> whole =
      WholeWriterLines(ReadFile(dir + "/torn.log"), spawns);
  int returned = 0;
  std::string firstBroken;
  const int broken = CountBroken(*board, whole, spawns, &returned, &firstBroken);
  EXPECT_GT(kills, 5);
  EXPECT_GT(returned, 100);
  EXPECT_EQ(broken, 0) << "first: " << firstBroken << " of " << returned << " returned lines, "
                       << kills << " kills";
}

// The rotated files of the "torn" log in `dir`, oldest first.
std::vector<std::string> RotatedFiles(const std::string& dir) {
  std::vector<std::pair<std::pair<std::string, long>, std::string>> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    std::string stamp;
    long serial = 0;
    if (zbtest::ParseBackup(name, "torn", &stamp, &serial))
      found.push_back({{stamp, serial}, e.path().string()});
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

TEST(HxLoggerTornTest, RotatedFilesEndInALineFeedWhileWritersAreKilled) {
  // A writer killed in a long line just before its file is rotated, or in
  // a file already rotated that it had not left yet, leaves its piece at the
  // end of a file that nobody appends to any more. Every rotated file must
  // still end in a line feed, and every returned line stand whole in one of
  // the files.
  zbtest::TestEnv env;
  const std::string dir = env.Path("logs");
  SharedBoard shared;
  ASSERT_NE(shared.get(), nullptr);
  Board* board = shared.get();

  int spawns = 0;
  // A piece left in a rotated file is ended by the next rotation, so the
  // writers go on for a few rotations after the last kill.
  size_t rotatedAtLastKill = 0;
  KillPlan plan;
  plan.limitBytes = 256 * 1024;
  plan.seed = 777;
  plan.pauseMs = 15;
  plan.enough = [&](int k) {
    rotatedAtLastKill = RotatedFiles(dir).size();
    return k >= 100 && rotatedAtLastKill >= 100;
  };
  plan.settled = [&] { return RotatedFiles(dir).size() >= rotatedAtLastKill + 3; };
  const int kills = KillWritersAtRandom(dir, board, plan, &spawns);

  const std::vector<std::string> rotated = RotatedFiles(dir);
  EXPECT_GE(kills, 100);
  EXPECT_GE(rotated.size(), 100u);
  std::string all;
  int unterminated = 0;
  std::string firstUnterminated;
  for (const std::string& path : rotated) {
    const std::string content = ReadFile(path);
    if (content.empty() || content.back() != '\n') {
      if (unterminated++ == 0) firstUnterminated = path;
    }
    all += content;
  }
  EXPECT_EQ(unterminated, 0) << "first: " << firstUnterminated << " of " << rotated.size()
                             << " rotated files, " << kills << " kills";

  // No line that was handed over is lost or broken by the rotations.
  all += ReadFile(dir + "/torn.log");
  const std::set<std::tuple<int, int, int>> whole = WholeWriterLines(all, spawns);
  int returned = 0;
  std::string firstBroken;
  const int broken = CountBroken(*board, whole, spawns, &returned, &firstBroken);
  EXPECT_EQ(broken, 0) << "first: " << firstBroken << " of " << returned << " returned lines";
}

TEST(HxLoggerTornTest, LoneWriterKeepsLinesWholeWhenAJoinedWriterIsKilled) {
  // A logger alone with its file skips the look back after its appends; a
  // writer that joins, starts a long line and is killed in it must still not
  // leave a piece in front of the lone writer's next line. Each round has a
  // fresh lone writer (thread 0 of an even slot) and one joiner (the next
  // slot), killed a few microseconds into a long line.
  zbtest::TestEnv env;
  const std::string dir = env.Path("logs");
  SharedBoard shared;
  ASSERT_NE(shared.get(), nullptr);
  Board* board = shared.get();
  constexpr int kRounds = 12;
  std::mt19937 rng(4242);
  for (int round = 0; round < kRounds; ++round) {
    const int loneSlot = 2 * round, joinerSlot = 2 * round + 1;
    CHxLogger lone;
    ASSERT_FALSE(lone.Initialize("torn", dir, 1, false, true).IsError());
    lone.SetLogFileSize(1 << 20);  // no rotation
    std::atomic<bool> stop{false};
    std::thread loneThread([&] {
      for (int seq = 0; !stop.load(); ++seq) {
        lone.LogMessageF(0, 0, "W", 0, 0, nullptr, "L%d.0.%d %s", loneSlot, seq,
                         Payload(loneSlot, 0, seq).c_str());
        board->returned[loneSlot][0].store(seq + 1);
      }
    });
    while (board->returned[loneSlot][0].load() < 200) std::this_thread::yield();

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CHxLogger joiner;
      if (joiner.Initialize("torn", dir, 1, false, true).IsError()) _exit(2);
      joiner.SetLogFileSize(1 << 20);  // no rotation
      for (int seq = 0;; ++seq) {
        const std::string payload = Payload(joinerSlot, 0, seq);
        const bool isLong = payload.size() > 1000;
        if (isLong) board->inLongLine[joinerSlot].store(1);
        joiner.LogMessageF(0, 0, "W", 0, 0, nullptr, "L%d.0.%d %s", joinerSlot, seq,
                           payload.c_str());
        board->returned[joinerSlot][0].store(seq + 1);
        if (isLong) board->inLongLine[joinerSlot].store(0);
      }
    }
    const auto aimUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (board->inLongLine[joinerSlot].load() == 0 &&
           std::chrono::steady_clock::now() < aimUntil) {
    }
    const auto fire = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 40);
    while (std::chrono::steady_clock::now() < fire) {
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The lone writer goes on after the kill.
    const int after = board->returned[loneSlot][0].load() + 50;
    while (board->returned[loneSlot][0].load() < after) std::this_thread::yield();
    stop.store(true);
    loneThread.join();
  }

  const int spawns = 2 * kRounds;
  const std::set<std::tuple<int, int, int>> whole =
      WholeWriterLines(ReadFile(dir + "/torn.log"), spawns);
  int returned = 0;
  std::string firstBroken;
  const int broken = CountBroken(*board, whole, spawns, &returned, &firstBroken);
  EXPECT_GT(returned, 250 * kRounds);
  EXPECT_EQ(broken, 0) << "first: " << firstBroken << " of " << returned << " returned lines";
}

}  // namespace
