// ZbThreadPool side by side with TBB task_group, Poco's thread pool fed by a
// notification queue, boost::asio::thread_pool and a plain mutex+condition
// variable pool, all on 8 workers: 1 M tiny tasks handed in by one thread,
// the wake-up latency of an idle pool (p50/p99 as counters), and 1 M tasks
// spread over 1,000 serial ids against the same tasks unordered. Peers whose
// package is missing are left out.
//
//   build with -DTARROWBY_BUILD_BENCH=ON, then: bench/zbthreadpool_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench_store.h"
#include "shared/zblib/zbthreadpool.h"

#ifdef TARROWBY_BENCH_TBB
#include <tbb/task_group.h>
#endif
#ifdef TARROWBY_BENCH_POCO
#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>
#endif

namespace {

constexpr int kWorkers = 8;
constexpr int kTasks = 1'000'000;
constexpr int kSerials = 1000;

using Clock = std::chrono::steady_clock;

// The tiny task: one add; the last one of a batch wakes the submitter.
struct Batch {
  std::atomic<int> done{0};
  std::atomic<bool> finished{false};
  int total = 0;
  void reset(int n) {
    done = 0;
    finished = false;
    total = n;
  }
  void tick() {
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) {
      finished.store(true);
      finished.notify_one();
    }
  }
  void wait() { finished.wait(false); }
};

// The wake-up probe: the job notes when it started.
struct Probe {
  std::atomic<int64_t> startedNs{0};
  void run() {
    startedNs.store(Clock::now().time_since_epoch().count());
    startedNs.notify_one();
  }
  int64_t wait() {
    startedNs.wait(0);
    return startedNs.load();
  }
};

// Runs `submit` once per iteration on an idle pool and reports the latency
// from hand-in to the job's start; p50/p99 over all iterations as counters.
template <typename Submit>
void MeasureWakeUp(benchmark::State& state, Submit submit) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // every worker asleep
    Probe probe;
    const int64_t handedIn = Clock::now().time_since_epoch().count();
    submit(&probe);
    const double us = static_cast<double>(probe.wait() - handedIn) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// --- ZbThreadPool ---------------------------------------------------------------------

zbbench::TempStore& Store() {
  static zbbench::TempStore store("zbthreadpool_bench");
  return store;
}

std::unique_ptr<ZbThreadPool> MakePool() {
  Store();
  auto pool = std::make_unique<ZbThreadPool>();
  pool->initThreadPool("Bench", ZbThreadPool::kNoTimeout, kWorkers, kWorkers, kWorkers);
  return pool;
}

unsigned int BatchJob(void* arg) {
  static_cast<Batch*>(arg)->tick();
  return 0;
}

unsigned int ProbeJob(void* arg) {
  static_cast<Probe*>(arg)->run();
  return 0;
}

void RunZbBatch(benchmark::State& state, int serials) {
  auto pool = MakePool();
  Batch batch;
  for (auto _ : state) {
    batch.reset(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      pool->doWork(serials == 0 ? 0 : 1 + i % serials, &BatchJob, &batch, nullptr);
    }
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_TinyTasks_ZbThreadPool(benchmark::State& state) { RunZbBatch(state, 0); }
BENCHMARK(BM_TinyTasks_ZbThreadPool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TinyTasks_ZbThreadPool1000Serials(benchmark::State& state) { RunZbBatch(state, kSerials); }
BENCHMARK(BM_TinyTasks_ZbThreadPool1000Serials)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WakeUp_ZbThreadPool(benchmark::State& state) {
  auto pool = MakePool();
  MeasureWakeUp(state, [&](Probe* p) { pool->doWork(&ProbeJob, p); });
}
BENCHMARK(BM_WakeUp_ZbThreadPool)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- A plain mutex + condition-variable pool -------------------------------------------

class PlainPool {
 public:
  explicit PlainPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_TinyTasks_PlainPool(benchmark::State& state) {
  PlainPool pool(kWorkers);
  Batch batch;
  for (auto _ : state) {
    batch.reset(kTasks);
    for (int i = 0; i < kTasks; ++i) pool.submit([&batch] { batch.tick(); });
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_TinyTasks_PlainPool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WakeUp_PlainPool(benchmark::State& state) {
  PlainPool pool(kWorkers);
  MeasureWakeUp(state, [&](Probe* p) { pool.submit([p] { p->run(); }); });
}
BENCHMARK(BM_WakeUp_PlainPool)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- boost::asio::thread_pool ----------------------------------------------------------

void BM_TinyTasks_Asio(benchmark::State& state) {
  boost::asio::thread_pool pool(kWorkers);
  Batch batch;
  for (auto _ : state) {
    batch.reset(kTasks);
    for (int i = 0; i < kTasks; ++i) boost::asio::post(pool, [&batch] { batch.tick(); });
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  pool.join();
}
BENCHMARK(BM_TinyTasks_Asio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WakeUp_Asio(benchmark::State& state) {
  boost::asio::thread_pool pool(kWorkers);
  MeasureWakeUp(state, [&](Probe* p) { boost::asio::post(pool, [p] { p->run(); }); });
  pool.join();
}
BENCHMARK(BM_WakeUp_Asio)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- TBB task_group --------------------------------------------------------------------

#ifdef TARROWBY_BENCH_TBB
void BM_TinyTasks_TbbTaskGroup(benchmark::State& state) {
  Batch batch;
  for (auto _ : state) {
    batch.reset(kTasks);
    tbb::task_group group;
    for (int i = 0; i < kTasks; ++i) group.run([&batch] { batch.tick(); });
    group.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_TinyTasks_TbbTaskGroup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WakeUp_TbbTaskGroup(benchmark::State& state) {
  tbb::task_group group;
  MeasureWakeUp(state, [&](Probe* p) { group.run([p] { p->run(); }); });
  group.wait();
}
BENCHMARK(BM_WakeUp_TbbTaskGroup)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif

// --- Poco thread pool with a notification queue ----------------------------------------

#ifdef TARROWBY_BENCH_POCO
struct TaskNote : Poco::Notification {
  explicit TaskNote(std::function<void()> f) : job(std::move(f)) {}
  std::function<void()> job;
};
// One per worker at the end: wakeUpAll alone misses a worker that is not yet
// waiting, which then waits for ever.
struct StopNote : Poco::Notification {};

class PocoWorker : public Poco::Runnable {
 public:
  explicit PocoWorker(Poco::NotificationQueue* queue) : queue_(queue) {}
  void run() override {
    while (Poco::AutoPtr<Poco::Notification> note = queue_->waitDequeueNotification()) {
      if (auto* task = dynamic_cast<TaskNote*>(note.get())) {
        task->job();
      } else if (dynamic_cast<StopNote*>(note.get()) != nullptr) {
        return;
      }
    }
  }

 private:
  Poco::NotificationQueue* queue_;
};

// Eight workers started on a Poco::ThreadPool, each taking from one queue.
class PocoPool {
 public:
  PocoPool() : threads_(kWorkers, kWorkers) {
    workers_.reserve(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
      workers_.push_back(std::make_unique<PocoWorker>(&queue_));
      threads_.start(*workers_.back());
    }
  }
  ~PocoPool() {
    for (int i = 0; i < kWorkers; ++i) queue_.enqueueNotification(new StopNote);
    threads_.joinAll();
  }
  void submit(std::function<void()> f) { queue_.enqueueNotification(new TaskNote(std::move(f))); }

 private:
  Poco::NotificationQueue queue_;
  Poco::ThreadPool threads_;
  std::vector<std::unique_ptr<PocoWorker>> workers_;
};

void BM_TinyTasks_PocoNotificationQueue(benchmark::State& state) {
  PocoPool pool;
  Batch batch;
  for (auto _ : state) {
    batch.reset(kTasks);
    for (int i = 0; i < kTasks; ++i) pool.submit([&batch] { batch.tick(); });
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_TinyTasks_PocoNotificationQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WakeUp_PocoNotificationQueue(benchmark::State& state) {
  PocoPool pool;
  MeasureWakeUp(state, [&](Probe* p) { pool.submit([p] { p->run(); }); });
}
BENCHMARK(BM_WakeUp_PocoNotificationQueue)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
