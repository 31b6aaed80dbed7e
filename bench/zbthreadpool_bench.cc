// ZbThreadPool side by side with TBB task_group, Poco's thread pool fed by a
// notification queue, boost::asio::thread_pool and a plain mutex+condition
// variable pool, all on 8 workers: 1 M tiny tasks handed in by one thread,
// the wake-up latency of an idle pool (p50/p99 as counters), and 1 M tasks
// spread over 1,000 serial ids against the same tasks unordered. Peers whose
// package is missing are left out.
//
// The Paired benchmarks run ours and one peer in one loop, alternating (the
// order flips every pair), so that load from other work lands on both alike:
//   BM_TinyTasksPaired<Peer>  batches of 100,000 tasks; ratio = our time /
//                             the peer's (below 1: ours is faster)
//   BM_InOrderPaired          the same pool, 1,000 serial ids against
//                             unordered; ratio = in-order time / unordered
//   BM_InOrderVsKeyedPaired<Shape>  1,000 serial ids x 200 jobs, id after
//                             id, each job checking it runs alone and in
//                             order: ours against each shape of plain keyed
//                             pool (KeyedOverPlain, KeyedUnderLock,
//                             KeyedUnderLockSpinning, KeyedAfterUnlock,
//                             KeyedAfterUnlockKept)
//   BM_WakeUpPaired<Peer>     one job on an idle pool; p50/p99 of each side
//                             and the median ratio of paired samples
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
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench_store.h"
#include "paired_run.h"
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
constexpr int kPairedTasks = 100'000;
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

// --- The pools, each behind the same two calls ------------------------------------------
//   post(f)   hand in one task
//   settle()  after a batch's last task ran (TBB's group wants its wait)

zbbench::TempStore& Store() {
  static zbbench::TempStore store("zbthreadpool_bench");
  return store;
}

unsigned int BatchJob(void* arg) {
  static_cast<Batch*>(arg)->tick();
  return 0;
}

unsigned int ProbeJob(void* arg) {
  static_cast<Probe*>(arg)->run();
  return 0;
}

class OurPool {
 public:
  OurPool() {
    Store();
    pool_.initThreadPool("Bench", ZbThreadPool::kNoTimeout, kWorkers, kWorkers, kWorkers);
  }
  // Our pool takes a function and its argument; the two kinds of task here.
  void post(Batch* batch, int64_t serialId = 0) {
    pool_.doWork(serialId, &BatchJob, batch, nullptr);
  }
  void post(Probe* probe) { pool_.doWork(&ProbeJob, probe); }
  void settle() {}

 private:
  ZbThreadPool pool_;
};

class PlainPool {
 public:
  PlainPool() {
    for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  template <typename F>
  void post(F f) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jobs_.emplace_back(std::move(f));
    }
    wake_.notify_one();
  }
  void settle() {}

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

// Plain pools that keep the jobs of one key in order, the shapes a user
// would write, each checked by the same in-order jobs:
//   KeyedPool<kAfterUnlock, kEraseIdle>  one mutex over a map of per-key
//     queues and a run queue of keys under a mutex and condition variable;
//     the first job of an idle key posts the key, and the worker that ran a
//     key's job posts it again while it has jobs. The key is posted after the
//     keys' mutex is let go, and an idle key leaves the map.
//   KeyedPool<kAfterUnlock, kKeepIdle>   the same, idle keys kept.
//   KeyedPool<kUnderLock, kEraseIdle>    the key posted while the keys' mutex
//     is still held.
//   KeyedPool<kUnderLock, kEraseIdle, kSpinFirst>  the same, an idle worker
//     looking at the run queue for 50 us before it waits on the condition
//     variable, as ours does.
// Why the blocking shapes collapse when the machine is idle: the workers
// keep up, so each key is idle when its next job comes, the post wakes a
// sleeping worker and the keys' mutex is contended: about five kernel
// entries and one context switch a job, each costing microseconds in a
// virtual machine. Under load the submitter runs ahead of workers kept off
// the processors, keys pile up jobs and the workers drain them without
// sleeping.
//   KeyedOverPlain  a keyed layer over PlainPool (one mutex, notify_one per
//     post): a key's jobs queue under the keys' mutex; an idle key is marked
//     busy and a runner for it posted, still under that mutex; the runner
//     takes the key's front job under the mutex, runs it, and under the mutex
//     marks the key idle or posts the next runner.
enum class PostKey { kAfterUnlock, kUnderLock };
enum class IdleKey { kErase, kKeep };
enum class IdleWorker { kWait, kSpinFirst };

template <PostKey kPost, IdleKey kIdle, IdleWorker kWorker = IdleWorker::kWait>
class KeyedPool {
 public:
  KeyedPool() {
    for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~KeyedPool() {
    {
      std::lock_guard<std::mutex> hold(runMutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  template <typename F>
  void post(int64_t key, F f) {
    bool first;
    {
      std::lock_guard<std::mutex> hold(keysMutex_);
      Key& k = keys_[key];
      k.jobs.emplace_back(std::move(f));
      first = !k.active;
      k.active = true;
      if (first && kPost == PostKey::kUnderLock) postKey(key);
    }
    if (first && kPost == PostKey::kAfterUnlock) postKey(key);
  }
  void settle() {}

 private:
  struct Key {
    std::deque<std::function<void()>> jobs;
    bool active = false;  // posted or running
  };
  void postKey(int64_t key) {
    {
      std::lock_guard<std::mutex> hold(runMutex_);
      ready_.push_back(key);
      readyKeys_.store(ready_.size(), std::memory_order_relaxed);
    }
    wake_.notify_one();
  }
  // Up to 50 us until the run queue has a key, without the mutex.
  void lookBeforeWaiting() {
    const auto end = Clock::now() + std::chrono::microseconds(50);
    for (int i = 0; readyKeys_.load(std::memory_order_relaxed) == 0; ++i) {
      if ((i & 63) == 63 && Clock::now() > end) return;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
  }
  void run() {
    for (;;) {
      int64_t key;
      if (kWorker == IdleWorker::kSpinFirst) lookBeforeWaiting();
      {
        std::unique_lock<std::mutex> hold(runMutex_);
        wake_.wait(hold, [this] { return stop_ || !ready_.empty(); });
        if (ready_.empty()) return;
        key = ready_.front();
        ready_.pop_front();
        readyKeys_.store(ready_.size(), std::memory_order_relaxed);
      }
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> hold(keysMutex_);
        Key& k = keys_[key];
        job = std::move(k.jobs.front());
        k.jobs.pop_front();
      }
      job();
      bool more;
      {
        std::lock_guard<std::mutex> hold(keysMutex_);
        auto it = keys_.find(key);
        more = !it->second.jobs.empty();
        if (!more) {
          if (kIdle == IdleKey::kErase) {
            keys_.erase(it);
          } else {
            it->second.active = false;
          }
        }
        if (more && kPost == PostKey::kUnderLock) postKey(key);
      }
      if (more && kPost == PostKey::kAfterUnlock) postKey(key);
    }
  }
  std::mutex keysMutex_;
  std::unordered_map<int64_t, Key> keys_;
  std::mutex runMutex_;
  std::condition_variable wake_;
  std::deque<int64_t> ready_;
  std::atomic<size_t> readyKeys_{0};  // ready_.size(), read without the mutex
  bool stop_ = false;
  std::vector<std::thread> threads_;
};
using KeyedAfterUnlock = KeyedPool<PostKey::kAfterUnlock, IdleKey::kErase>;
using KeyedAfterUnlockKept = KeyedPool<PostKey::kAfterUnlock, IdleKey::kKeep>;
using KeyedUnderLock = KeyedPool<PostKey::kUnderLock, IdleKey::kErase>;
using KeyedUnderLockSpinning =
    KeyedPool<PostKey::kUnderLock, IdleKey::kErase, IdleWorker::kSpinFirst>;

class KeyedOverPlain {
 public:
  template <typename F>
  void post(int64_t key, F f) {
    std::lock_guard<std::mutex> hold(keysMutex_);
    Key& k = keys_[key];
    k.jobs.emplace_back(std::move(f));
    if (!k.busy) {
      k.busy = true;
      postRunner(&k);
    }
  }
  void settle() {}

 private:
  struct Key {
    std::deque<std::function<void()>> jobs;
    bool busy = false;  // a runner posted or running
  };
  // Under the keys' mutex. A key stays in the map, so its address holds.
  void postRunner(Key* k) {
    pool_.post([this, k] { runOne(k); });
  }
  void runOne(Key* k) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> hold(keysMutex_);
      job = std::move(k->jobs.front());
      k->jobs.pop_front();
    }
    job();
    std::lock_guard<std::mutex> hold(keysMutex_);
    if (k->jobs.empty()) {
      k->busy = false;
    } else {
      postRunner(k);
    }
  }
  std::mutex keysMutex_;
  std::unordered_map<int64_t, Key> keys_;
  PlainPool pool_;  // last: its workers end before the keys go
};

class AsioPool {
 public:
  ~AsioPool() { pool_.join(); }
  template <typename F>
  void post(F f) {
    boost::asio::post(pool_, std::move(f));
  }
  void settle() {}

 private:
  boost::asio::thread_pool pool_{kWorkers};
};

#ifdef TARROWBY_BENCH_TBB
class TbbPool {
 public:
  ~TbbPool() { group_.wait(); }
  template <typename F>
  void post(F f) {
    group_.run(std::move(f));
  }
  void settle() { group_.wait(); }

 private:
  tbb::task_group group_;
};
#endif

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
  template <typename F>
  void post(F f) {
    queue_.enqueueNotification(new TaskNote(std::move(f)));
  }
  void settle() {}

 private:
  Poco::NotificationQueue queue_;
  Poco::ThreadPool threads_;
  std::vector<std::unique_ptr<PocoWorker>> workers_;
};
#endif

// One task of each kind, whichever the pool.
void PostTick(OurPool& pool, Batch* batch) { pool.post(batch); }
template <typename Pool>
void PostTick(Pool& pool, Batch* batch) {
  pool.post([batch] { batch->tick(); });
}
void PostProbe(OurPool& pool, Probe* probe) { pool.post(probe); }
template <typename Pool>
void PostProbe(Pool& pool, Probe* probe) {
  pool.post([probe] { probe->run(); });
}

template <typename Pool>
void RunBatch(Pool& pool, Batch& batch, int tasks) {
  batch.reset(tasks);
  for (int i = 0; i < tasks; ++i) PostTick(pool, &batch);
  batch.wait();
  pool.settle();
}

// 1,000 serial ids x 200 jobs, handed in id after id, round after round;
// each job checks that it runs alone and in its turn.
constexpr int kKeyedRounds = 200;
constexpr int kKeyedTasks = kSerials * kKeyedRounds;
struct InOrderCheck {
  struct alignas(64) Serial {
    std::atomic<int> inFlight{0};
    int next = 0;
  };
  std::vector<Serial> serials{kSerials};
  std::atomic<int> errors{0};
  Batch batch;
  struct Job {
    InOrderCheck* check;
    int serial;
    int seq;
  };
  std::vector<Job> jobs;
  InOrderCheck() {
    for (int r = 0; r < kKeyedRounds; ++r) {
      for (int s = 0; s < kSerials; ++s) jobs.push_back({this, s, r});
    }
  }
  void reset() {
    for (Serial& s : serials) s.next = 0;
    batch.reset(kKeyedTasks);
  }
  static void Run(const Job& job) {
    Serial& s = job.check->serials[job.serial];
    if (s.inFlight.fetch_add(1, std::memory_order_acquire) != 0) ++job.check->errors;
    if (s.next != job.seq) ++job.check->errors;
    s.next = job.seq + 1;
    s.inFlight.fetch_sub(1, std::memory_order_release);
    job.check->batch.tick();
  }
};

unsigned int InOrderJob(void* arg) {
  InOrderCheck::Run(*static_cast<const InOrderCheck::Job*>(arg));
  return 0;
}

void RunCheckedBatch(ZbThreadPool& pool, InOrderCheck& check) {
  check.reset();
  for (InOrderCheck::Job& job : check.jobs) pool.doWork(1 + job.serial, &InOrderJob, &job, nullptr);
  check.batch.wait();
}

template <typename Keyed>
void RunCheckedBatch(Keyed& pool, InOrderCheck& check) {
  check.reset();
  for (const InOrderCheck::Job& job : check.jobs) {
    pool.post(1 + job.serial, [&job] { InOrderCheck::Run(job); });
  }
  check.batch.wait();
}

void RunSerialBatch(OurPool& pool, Batch& batch, int tasks) {
  batch.reset(tasks);
  for (int i = 0; i < tasks; ++i) pool.post(&batch, 1 + i % kSerials);
  batch.wait();
}

// Microseconds from hand-in to the job's start, on a pool idle long enough
// for every worker to be asleep.
template <typename Pool>
double WakeUpSample(Pool& pool) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Probe probe;
  const int64_t handedIn = Clock::now().time_since_epoch().count();
  PostProbe(pool, &probe);
  const double us = static_cast<double>(probe.wait() - handedIn) / 1000.0;
  pool.settle();
  return us;
}

double Percentile(std::vector<double> v, int percent) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(percent) / 100)];
}

// --- Each pool alone ---------------------------------------------------------------------

template <typename Pool>
void BM_TinyTasks(benchmark::State& state) {
  Pool pool;
  Batch batch;
  for (auto _ : state) RunBatch(pool, batch, kTasks);
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_TinyTasks_OurPool1000Serials(benchmark::State& state) {
  OurPool pool;
  Batch batch;
  for (auto _ : state) RunSerialBatch(pool, batch, kTasks);
  state.SetItemsProcessed(state.iterations() * kTasks);
}

template <typename Pool>
void BM_WakeUp(benchmark::State& state) {
  Pool pool;
  std::vector<double> samples;
  for (auto _ : state) {
    samples.push_back(WakeUpSample(pool));
    state.SetIterationTime(samples.back() / 1e6);
  }
  state.counters["p50_us"] = Percentile(samples, 50);
  state.counters["p99_us"] = Percentile(samples, 99);
}

// --- Ours against a peer in one loop -------------------------------------------------

void AddThroughput(benchmark::State& state, int tasks) {
  const double ours = state.counters["ours_ns"];
  const double peer = state.counters["peer_ns"];
  if (ours > 0) state.counters["ours_Mtasks_per_s"] = tasks / ours * 1e3;
  if (peer > 0) state.counters["peer_Mtasks_per_s"] = tasks / peer * 1e3;
}

template <typename Pool>
void BM_TinyTasksPaired(benchmark::State& state) {
  OurPool ours;
  Pool peer;
  Batch batch;
  pairedrun::Run(
      state, [&] { RunBatch(ours, batch, kPairedTasks); },
      [&] { RunBatch(peer, batch, kPairedTasks); }, 1);
  AddThroughput(state, kPairedTasks);
}

void BM_InOrderPaired(benchmark::State& state) {
  OurPool pool;
  Batch batch;
  pairedrun::Run(
      state, [&] { RunSerialBatch(pool, batch, kPairedTasks); },
      [&] { RunBatch(pool, batch, kPairedTasks); }, 1);
  AddThroughput(state, kPairedTasks);
}

template <typename Keyed>
void BM_InOrderVsKeyedPaired(benchmark::State& state) {
  Store();
  ZbThreadPool ours;
  ours.initThreadPool("Bench", ZbThreadPool::kNoTimeout, kWorkers, kWorkers, kWorkers);
  Keyed peer;
  InOrderCheck check;
  pairedrun::Run(
      state, [&] { RunCheckedBatch(ours, check); }, [&] { RunCheckedBatch(peer, check); }, 1);
  AddThroughput(state, kKeyedTasks);
  state.counters["order_errors"] = check.errors.load();
}

template <typename Pool>
void BM_WakeUpPaired(benchmark::State& state) {
  OurPool ours;
  Pool peer;
  std::vector<double> mine, theirs, ratio;
  bool oursFirst = true;
  for (auto _ : state) {
    double o, p;
    if (oursFirst) {
      o = WakeUpSample(ours);
      p = WakeUpSample(peer);
    } else {
      p = WakeUpSample(peer);
      o = WakeUpSample(ours);
    }
    oursFirst = !oursFirst;
    mine.push_back(o);
    theirs.push_back(p);
    if (p > 0) ratio.push_back(o / p);
    state.SetIterationTime((o + p) / 1e6);
  }
  state.counters["ours_p50_us"] = Percentile(mine, 50);
  state.counters["ours_p99_us"] = Percentile(mine, 99);
  state.counters["peer_p50_us"] = Percentile(theirs, 50);
  state.counters["peer_p99_us"] = Percentile(theirs, 99);
  state.counters["ratio"] = pairedrun::Median(ratio);
}

#define POOL_BENCHMARKS(Pool)                                                           \
  BENCHMARK_TEMPLATE(BM_TinyTasks, Pool)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_TEMPLATE(BM_WakeUp, Pool)                                                   \
      ->Iterations(2000)                                                                \
      ->UseManualTime()                                                                 \
      ->Unit(benchmark::kMicrosecond)
#define PAIRED_BENCHMARKS(Pool)                                                \
  BENCHMARK_TEMPLATE(BM_TinyTasksPaired, Pool)->Iterations(20)->UseRealTime(); \
  BENCHMARK_TEMPLATE(BM_WakeUpPaired, Pool)->Iterations(1000)->UseManualTime()

POOL_BENCHMARKS(OurPool);
BENCHMARK(BM_TinyTasks_OurPool1000Serials)->Unit(benchmark::kMillisecond)->UseRealTime();
POOL_BENCHMARKS(PlainPool);
POOL_BENCHMARKS(AsioPool);
#ifdef TARROWBY_BENCH_TBB
POOL_BENCHMARKS(TbbPool);
#endif
#ifdef TARROWBY_BENCH_POCO
POOL_BENCHMARKS(PocoPool);
#endif

BENCHMARK(BM_InOrderPaired)->Iterations(20)->UseRealTime();
BENCHMARK_TEMPLATE(BM_InOrderVsKeyedPaired, KeyedOverPlain)->Iterations(10)->UseRealTime();
BENCHMARK_TEMPLATE(BM_InOrderVsKeyedPaired, KeyedUnderLock)->Iterations(10)->UseRealTime();
BENCHMARK_TEMPLATE(BM_InOrderVsKeyedPaired, KeyedUnderLockSpinning)->Iterations(10)->UseRealTime();
BENCHMARK_TEMPLATE(BM_InOrderVsKeyedPaired, KeyedAfterUnlock)->Iterations(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_InOrderVsKeyedPaired, KeyedAfterUnlockKept)->Iterations(4)->UseRealTime();
PAIRED_BENCHMARKS(AsioPool);
PAIRED_BENCHMARKS(PlainPool);
#ifdef TARROWBY_BENCH_TBB
PAIRED_BENCHMARKS(TbbPool);
#endif
#ifdef TARROWBY_BENCH_POCO
PAIRED_BENCHMARKS(PocoPool);
#endif

}  // namespace

BENCHMARK_MAIN();
