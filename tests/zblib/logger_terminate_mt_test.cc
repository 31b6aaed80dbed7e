// A job ended by terminateAllThreads while it logs leaves the log usable:
// whatever the job was doing in the log, the next line from any thread goes
// out. A table of what was logging (a logger of the job's own, the process's
// default log) and how many jobs, by who logs next.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_logger.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbthreadpool.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/sanitizers.h"
#include "support/zbd_log_fixture.h"

namespace {

using namespace std::chrono_literals;

enum class Log { kOwnLogger, kDefaultLog };
enum class Next { kAnotherThread, kNewJob };

struct Row {
  const char* name;
  Log log;
  int jobs;
  Next next;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

struct Shared {
  Log log = Log::kOwnLogger;
  CHxLogger* logger = nullptr;
  std::atomic<int> started{0};
  std::atomic<int> lines{0};
  std::atomic<bool> nextDone{false};
  std::string nextLine = "next line";
};

void LogOne(const Shared& s, const char* text) {
  if (s.log == Log::kOwnLogger) {
    s.logger->LogMessageF(0, 0, "Job", 0, 0, nullptr, "%s", text);
  } else {
    EvDebug().Error("Job", "%s", text);
  }
}

// Logs until it is ended; the log calls are its only cancellation points.
unsigned int LogForEver(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  s->started.fetch_add(1);
  for (;;) {
    LogOne(*s, "busy line");
    s->lines.fetch_add(1, std::memory_order_relaxed);
  }
}

unsigned int LogTheNextLine(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  LogOne(*s, s->nextLine.c_str());
  s->nextDone = true;
  return 0;
}

// Runs `step` on a thread of its own and waits for it 20 s at most. A step
// that hangs in a frozen log cannot be taken down (its thread would outlive
// the log), so the program ends there.
void Bounded(const char* row, const char* what, const std::function<void()>& step) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    step();
    done = true;
  });
  if (!zbtest::Eventually([&] { return done.load(); }, 20s)) {
    ADD_FAILURE() << row << ": " << what << " did not return within 20 s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  t.join();
}

class TerminatedWhileLogging : public zbtest::ZbdLogTest,
                               public testing::WithParamInterface<Row> {};

TEST_P(TerminatedWhileLogging, NextLineGoesOut) {
  if (zbtest::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation through a rethrow";
  }
  const Row& row = GetParam();
  // Left to the process when the log froze: a thread still waits in it.
  auto logger = std::make_unique<CHxLogger>();
  ASSERT_FALSE(logger->Initialize("own", logs_, 5, false, false).IsError());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Shared s;
    s.log = row.log;
    s.nextLine = "next line of round " + std::to_string(round);
    s.logger = logger.get();
    ZbThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("Logging", 60, 0, static_cast<unsigned>(row.jobs) + 1, 0));
    for (int j = 0; j < row.jobs; ++j) pool.doWork(0, &LogForEver, &s, nullptr);
    // Every job runs (none is left queued) and has logged for a while.
    ASSERT_TRUE(zbtest::Eventually(
        [&] { return s.started.load() == row.jobs && s.lines.load() > 200 * row.jobs; }));
    Bounded(row.name, "the terminate", [&] { pool.terminateAllThreads(); });
    // A worker still inside a line when the terminate's half second ran out
    // is handed off and counted until that line is written.
    ASSERT_TRUE(zbtest::Eventually([&] { return pool.getCurrentThreadCount() == 0; }))
        << pool.getCurrentThreadCount() << " workers";
    Bounded(row.name, "the next line", [&] {
      if (row.next == Next::kAnotherThread) {
        LogTheNextLine(&s);
      } else {
        pool.doWork(0, &LogTheNextLine, &s, nullptr);
        while (!s.nextDone.load()) std::this_thread::sleep_for(1ms);
      }
    });
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
    // Looked for at once: on a slow machine the busy lines of later rounds
    // may rotate this round's file out of the kept versions.
    EXPECT_EQ(1, row.log == Log::kOwnLogger
                     ? zbtest::CountHolding(zbtest::FolderBodyLines(logs_, "own"), s.nextLine)
                     : Count(s.nextLine));
  }
  logger->CloseLogFile(false);
}

const Row kRows[] = {
    {"OwnLoggerOneJobThenAnotherThread", Log::kOwnLogger, 1, Next::kAnotherThread},
    {"OwnLoggerThreeJobsThenAnotherThread", Log::kOwnLogger, 3, Next::kAnotherThread},
    {"OwnLoggerOneJobThenNewJob", Log::kOwnLogger, 1, Next::kNewJob},
    {"DefaultLogOneJobThenAnotherThread", Log::kDefaultLog, 1, Next::kAnotherThread},
    {"DefaultLogThreeJobsThenNewJob", Log::kDefaultLog, 3, Next::kNewJob},
};

INSTANTIATE_TEST_SUITE_P(Rows, TerminatedWhileLogging, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
