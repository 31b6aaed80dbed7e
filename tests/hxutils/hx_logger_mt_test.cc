// CHxLogger under load: threads of several processes write one log with a
// small size limit; every line must appear exactly once and whole across the
// current and rotated files, each writer's lines in order, and the backup
// count must hold. Also: g_ptrLogWriter read and replaced from many threads.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_logger.h"
#include "platform/hxutils/hx_logwriter.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

constexpr int kProcesses = 4;
constexpr int kThreads = 8;
constexpr uint64_t kLimit = 64 * 1024;
const std::string kPad(60, '.');

using zbtest::ParseBackup;
using zbtest::SplitLine;

// The writer and sequence number of a whole writer line; false for any other
// (a torn or mixed line).
bool ParseWriterLine(const std::string& text, int* writer, int* seq) {
  long pid = 0, tid = 0;
  std::string rest;
  if (!SplitLine(text, &pid, &tid, &rest)) return false;
  int p = -1, t = -1, consumed = 0;
  if (sscanf(rest.c_str(), "0 Writer::Run W%d.%d S%d %n", &p, &t, seq, &consumed) != 3 ||
      consumed == 0) {
    return false;
  }
  const std::string pad = rest.substr(static_cast<size_t>(consumed));
  if (pad != kPad || p < 0 || p >= kProcesses || t < 0 || t >= kThreads) return false;
  *writer = p * kThreads + t;
  return true;
}

struct RunResult {
  // Lines each writer (process * kThreads + thread) wrote.
  std::vector<int> written;
};

// Runs kProcesses children with kThreads writers each for `seconds` (or
// until a writer wrote `maxLines`); returns what each writer wrote.
RunResult RunWriters(const zbtest::TestEnv& env, const std::string& dir, int32_t maxVersions,
                     double seconds, int maxLines) {
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork";
      break;
    }
    if (pid == 0) {
      CHxLogger logger;
      if (const CHxError error = logger.Initialize("shared", dir, 1, false, false);
          error.IsError()) {
        std::fprintf(stderr, "writer %d: %s\n", p, error.AsString().c_str());
        _exit(2);
      }
      logger.SetLogFileSizeBytes(kLimit);
      logger.SetMaxVersions(maxVersions);
      const auto end = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int>(seconds * 1000));
      std::vector<int> counts(kThreads, 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          int n = 0;
          while (n < maxLines && (n % 64 != 0 || std::chrono::steady_clock::now() < end)) {
            logger.LogMessageF(0, 0, "Writer::Run", 0, 0, nullptr, "W%d.%d S%d %s", p, t, n,
                               kPad.c_str());
            ++n;
          }
          counts[t] = n;
        });
      }
      for (auto& th : threads) th.join();
      std::ofstream out(env.Path("counts." + std::to_string(p)));
      for (int c : counts) out << c << "\n";
      out.close();
      _exit(out ? 0 : 3);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  RunResult result;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(env.Path("counts." + std::to_string(p)));
    for (int t = 0; t < kThreads; ++t) {
      int c = -1;
      in >> c;
      result.written.push_back(c);
    }
  }
  return result;
}

// Rotated files oldest first, then the current file.
std::vector<std::string> LogFilesInOrder(const std::string& dir) {
  std::vector<std::pair<std::pair<std::string, long>, std::string>> backups;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    std::string stamp;
    long serial = 0;
    if (ParseBackup(name, "shared", &stamp, &serial)) {
      backups.push_back({{stamp, serial}, e.path()});
    } else {
      EXPECT_EQ(name, "shared.log") << "no other file is left in the folder";
    }
  }
  std::sort(backups.begin(), backups.end());
  for (const auto& b : backups) files.push_back(b.second);
  if (fs::exists(dir + "/shared.log")) files.push_back(dir + "/shared.log");
  return files;
}

class HxLoggerMtTest : public testing::Test {
 protected:
  zbtest::TestEnv env_;
  std::string dir_ = env_.Path("logs");
};

TEST_F(HxLoggerMtTest, EveryLineOnceWholeAndInOrderAcrossRotations) {
  const RunResult run = RunWriters(env_, dir_, 1000000, 3.0, 40000);
  ASSERT_EQ(run.written.size(), static_cast<size_t>(kProcesses * kThreads));

  std::vector<int> next(run.written.size(), 0);  // the sequence number expected next
  size_t files = 0, total = 0;
  for (const auto& path : LogFilesInOrder(dir_)) {
    ++files;
    if (path != dir_ + "/shared.log") {
      EXPECT_GE(fs::file_size(path), kLimit) << path;
    }
    std::ifstream in(path);
    std::string text;
    bool header = true;
    while (std::getline(in, text)) {
      if (text.starts_with("#")) {
        EXPECT_TRUE(header) << "header lines only at the top of " << path;
        continue;
      }
      header = false;
      int writer = 0, seq = 0;
      ASSERT_TRUE(ParseWriterLine(text, &writer, &seq)) << "torn line in " << path << ": " << text;
      ASSERT_EQ(seq, next.at(writer)) << "lost, doubled or reordered: " << text;
      ++next[writer];
      ++total;
    }
  }
  EXPECT_EQ(next, run.written) << "every line that a call wrote is there";
  EXPECT_GT(files, 10u) << "the run rotated many times";
  RecordProperty("lines", static_cast<int>(total));
  RecordProperty("files", static_cast<int>(files));
}

// With no backups kept, a rotation deletes the file that slower writers
// still write into: their lines since their last check come back in the
// current file. What is left of each writer is one unbroken run of its lines
// in order. Where the run ends depends on scheduling: a writer that finished
// early loses its last lines to the rotations of writers still running, as
// pruning should, so the end is not checked.
TEST_F(HxLoggerMtTest, BackupCountHoldsUnderConcurrentRotation) {
  for (const int32_t backups : {3, 0}) {
    SCOPED_TRACE(backups);
    const std::string dir = dir_ + std::to_string(backups);
    const RunResult run = RunWriters(env_, dir, backups, 1.0, 20000);
    const auto files = LogFilesInOrder(dir);
    ASSERT_FALSE(files.empty());
    EXPECT_LE(files.size(), static_cast<size_t>(backups) + 1) << "backups beside the current file";
    // What is left of each writer is one run of its lines, in order.
    std::map<int, int> last;
    for (const auto& path : files) {
      std::ifstream in(path);
      std::string text;
      while (std::getline(in, text)) {
        if (text.starts_with("#")) continue;
        int writer = 0, seq = 0;
        ASSERT_TRUE(ParseWriterLine(text, &writer, &seq)) << text;
        if (last.count(writer)) {
          EXPECT_EQ(seq, last[writer] + 1) << text;
        }
        last[writer] = seq;
      }
    }
    for (const auto& [writer, seq] : last) EXPECT_LT(seq, run.written.at(writer)) << writer;
  }
}

TEST(HxLogWriterMtTest, WriterIsReadAndReplacedFromManyThreads) {
  const auto initial = g_ptrLogWriter.load();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto writer = g_ptrLogWriter.load();
        ASSERT_NE(writer, nullptr);
        if (writer->GetDebugLevel() >= 5) writer->Log(5, "F", 0, 0, nullptr, "never %d", 1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    auto writer = CreateNullLogWriter();
    g_ptrLogWriter.store(writer);
    auto expected = writer;
    g_ptrLogWriter.compare_exchange_strong(expected, CreateNullLogWriter());
  }
  stop = true;
  for (auto& t : readers) t.join();
  g_ptrLogWriter.store(initial);
  EXPECT_EQ(g_ptrLogWriter.load(), initial);
}

}  // namespace
