// Lines per second of CHxLogger beside spdlog's synchronous basic_logger_mt,
// on 1 and 8 threads, for a line of about 100 bytes with an int and a string
// argument. spdlog runs as it comes (its file buffer flushed when full) and
// with flush_on(trace), which, like CHxLogger, puts every line into the
// kernel before the call returns. Neither rotates here (the limit is far
// above what a run writes). Files go to a folder made with mkdtemp under
// /tmp, emptied after each run and removed at exit.
#include <stdlib.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "log_bench_folder.h"
#include "paired_run.h"

#include "platform/hxutils/hx_logger.h"

#if __has_include(<spdlog/sinks/basic_file_sink.h>)
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#define HAVE_SPDLOG 1
#endif

namespace {

const std::string& Folder() { return logbench::Folder("logger_bench"); }

// Run by one thread after each benchmark's loop.
void Discard(const benchmark::State& state) {
  if (state.thread_index() == 0) logbench::DiscardLogs(Folder());
}

CHxLogger& Logger() {
  static CHxLogger* logger = [] {
    auto* l = new CHxLogger();
    if (l->Initialize("bench", Folder(), CHxLogger::kLevelNoFilter, false, false).IsError()) {
      abort();
    }
    l->SetLogFileSize(1 << 20);  // 1 TB: no rotation during a run
    return l;
  }();
  return *logger;
}

void BM_CHxLogger(benchmark::State& state) {
  CHxLogger& logger = Logger();
  int i = 0;
  for (auto _ : state) {
    logger.LogMessageF(1, 0, "BenchJob::Process", 120, 42, nullptr,
                       "processing item %d of job [%s], all fine so far", ++i, "nightly-backup");
  }
  Discard(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CHxLogger)->Threads(1)->Threads(8)->UseRealTime();

#ifdef HAVE_SPDLOG
std::shared_ptr<spdlog::logger> Spdlog(bool flushEveryLine) {
  static std::shared_ptr<spdlog::logger> buffered = [] {
    return spdlog::basic_logger_mt("buffered", Folder() + "/spdlog_buffered.log");
  }();
  static std::shared_ptr<spdlog::logger> flushed = [] {
    auto l = spdlog::basic_logger_mt("flushed", Folder() + "/spdlog_flushed.log");
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return flushEveryLine ? flushed : buffered;
}

void BM_SpdlogBasicMt(benchmark::State& state) {
  auto logger = Spdlog(state.range(0) != 0);
  int i = 0;
  for (auto _ : state) {
    logger->info("BenchJob::Process:120 42 processing item {} of job [{}], all fine so far", ++i,
                 "nightly-backup");
  }
  Discard(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogBasicMt)
    ->ArgName("flush_every_line")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// CHxLogger and flushing spdlog in one loop, blocks of 64 lines alternating
// (see paired_run.h); the ratio counters are the figures to read.
void BM_CHxLoggerVsSpdlogPaired(benchmark::State& state) {
  CHxLogger& ours = Logger();
  auto peer = Spdlog(true);
  int i = 0, j = 0;
  pairedrun::Run(
      state,
      [&] {
        ours.LogMessageF(1, 0, "BenchJob::Process", 120, 42, nullptr,
                         "processing item %d of job [%s], all fine so far", ++i, "nightly-backup");
      },
      [&] {
        peer->info("BenchJob::Process:120 42 processing item {} of job [{}], all fine so far", ++j,
                   "nightly-backup");
      },
      64);
  Discard(state);
}
BENCHMARK(BM_CHxLoggerVsSpdlogPaired)->UseRealTime()->MinTime(2.0);
#endif

}  // namespace

BENCHMARK_MAIN();
