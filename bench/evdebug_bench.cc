// Lines per second through EvDebug beside spdlog's synchronous basic_logger_mt,
// on 1 and 8 threads, for a line of about 100 bytes with an int and a string
// argument; and the cost of a line dropped by its level beside spdlog's
// filtered call.
//
// EvDebug writes through an initialised default instance in a folder made with
// mkdtemp under /tmp, with a fresh store file there (SOLMIRA_REGISTRY); the
// folder is removed at exit, and the files are emptied after each run. spdlog runs as it comes (its
// file buffer written when full) and with flush_on(trace), which, like EvDebug, puts every line
// into the kernel before the call returns. Neither rotates during a run.
#include <stdlib.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "log_bench_folder.h"
#include "paired_run.h"

#include "platform/os/settings.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"

#if __has_include(<spdlog/sinks/basic_file_sink.h>)
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#define HAVE_SPDLOG 1
#endif

namespace {

const std::string& Folder() { return logbench::Folder("evdebug_bench"); }

// Run by one thread after each benchmark's loop.
void Discard(const benchmark::State& state) {
  if (state.thread_index() == 0) logbench::DiscardLogs(Folder());
}

// The default log "zbd", initialised once for every EvDebug benchmark.
void InitEvDebug() {
  static const bool done = [] {
    setenv("SOLMIRA_REGISTRY", (Folder() + "/registry.db").c_str(), 1);
    zb::os::NoteEnvironmentChanged();  // the store resolves its file again
    setenv("SOLMIRA_FOCUS", "Instance001", 1);
    setenv("SOLMIRA_LOG_ROOT", (Folder() + "/machine").c_str(), 1);
    ZBPI_Focus::resetFromEnvironment();
    ZBPlatformInfo store(0, 0);
    store.setString("EventManager", "dEVLOGDIR", (Folder() + "/evdebug").c_str());
    store.setNumber("EventManager", "zbd_MAXLOGFILESIZE", 1 << 20);  // no rotation in a run
    if (!EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")) abort();
    return true;
  }();
  (void)done;
}

void BM_EvDebug(benchmark::State& state) {
  InitEvDebug();
  int i = 0;
  for (auto _ : state) {
    EvDebug().DebugLvl("BenchJob::Process", 1, int64_t{42},
                       "processing item %d of job [%s], all fine so far", ++i, "nightly-backup");
  }
  Discard(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvDebug)->Threads(1)->Threads(8)->UseRealTime();

void BM_EvDebugDropped(benchmark::State& state) {
  InitEvDebug();
  int i = 0;
  for (auto _ : state) {
    EvDebug().DebugLvl("BenchJob::Process", 5, int64_t{42},
                       "processing item %d of job [%s], all fine so far", ++i, "nightly-backup");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvDebugDropped)->Threads(1)->Threads(8)->UseRealTime();

#ifdef HAVE_SPDLOG
std::shared_ptr<spdlog::logger> Spdlog(const char* name, bool flushEveryLine) {
  auto logger = spdlog::basic_logger_mt(name, Folder() + "/" + name + ".log");
  logger->set_level(spdlog::level::info);
  if (flushEveryLine) logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::logger& SpdlogBuffered() {
  static auto logger = Spdlog("spdlog_buffered", false);
  return *logger;
}
spdlog::logger& SpdlogFlushed() {
  static auto logger = Spdlog("spdlog_flushed", true);
  return *logger;
}

void BM_SpdlogBuffered(benchmark::State& state) {
  spdlog::logger& logger = SpdlogBuffered();
  int i = 0;
  for (auto _ : state) {
    logger.info("processing item {} of job [{}], all fine so far", ++i, "nightly-backup");
  }
  Discard(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogBuffered)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpdlogFlushEveryLine(benchmark::State& state) {
  spdlog::logger& logger = SpdlogFlushed();
  int i = 0;
  for (auto _ : state) {
    logger.info("processing item {} of job [{}], all fine so far", ++i, "nightly-backup");
  }
  Discard(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFlushEveryLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpdlogDropped(benchmark::State& state) {
  spdlog::logger& logger = SpdlogBuffered();
  int i = 0;
  for (auto _ : state) {
    logger.debug("processing item {} of job [{}], all fine so far", ++i, "nightly-backup");
    benchmark::DoNotOptimize(i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogDropped)->Threads(1)->Threads(8)->UseRealTime();

// EvDebug and flushing spdlog in one loop, blocks of 64 lines alternating
// (see paired_run.h); the ratio counters are the figures to read.
void BM_EvDebugVsSpdlogPaired(benchmark::State& state) {
  InitEvDebug();
  spdlog::logger& logger = SpdlogFlushed();
  int i = 0, j = 0;
  pairedrun::Run(
      state,
      [&] {
        EvDebug().DebugLvl("BenchJob::Process", 1, int64_t{42},
                           "processing item %d of job [%s], all fine so far", ++i,
                           "nightly-backup");
      },
      [&] {
        logger.info("processing item {} of job [{}], all fine so far", ++j, "nightly-backup");
      },
      64);
  Discard(state);
}
BENCHMARK(BM_EvDebugVsSpdlogPaired)->UseRealTime()->MinTime(2.0);
#endif

}  // namespace

BENCHMARK_MAIN();
