// ZbThreadPool's in-order jobs: a queue per non-zero serial id, the ids
// spread over shards that each have a lock of their own, so that queuing a
// job of a busy id and taking the next one never wait for the work-list
// lock. Guarantees: an id's jobs leave its queue in the order they came in,
// each to the worker that holds the id's ticket; an id has at most one
// ticket (it is ready: the ticket is on its way to the ready line, in it or
// in a worker's hand) or one owner (a job of it runs), never both; a queue
// leaves its shard only when it is idle and empty, so a ticket's queue
// lives as long as the ticket. Idle queues stay for their id's next job
// until a shard holds more of them than it keeps. Touches only the shards; a caller may take
// the work-list lock inside a shard's lock, never the other way round.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "shared/zblib/zbthreadpool.h"

struct ZbTPSerialQueue {
  enum State : uint8_t { kIdle, kReady, kRunning };
  // The jobs, oldest at `head`: a circular array kept with the queue, so a
  // queued job needs no node of its own.
  std::vector<TP_WorkInfo> jobs = std::vector<TP_WorkInfo>(4);  // a power of two
  size_t head = 0;
  size_t tail = 0;
  State state = kIdle;
  uint32_t shard = 0;
  int64_t serialId = 0;
  uint32_t pending() const { return static_cast<uint32_t>(tail - head); }
};

class ZbThreadPoolSerials {
 public:
  // Queues `job` numbered from `numbers` (taken under the shard's lock, so an
  // id's numbers follow its order); the place taken goes to `*number`. True
  // when the id was idle: it is ready now, and the caller hands the work list
  // a ticket for `*queue`.
  bool add(TP_WorkInfo* job, std::atomic<uint64_t>& numbers, uint64_t* number,
           ZbTPSerialQueue** queue);
  // The ticket's holder: the id's oldest job, the id now owned. False when a
  // fetch took every job meanwhile: the id is idle again.
  bool take(ZbTPSerialQueue* queue, TP_WorkInfo* job);
  // The owner, its job ended: true when the id has more jobs (it is ready
  // again and the caller puts its ticket back in the ready line).
  bool giveBack(ZbTPSerialQueue* queue);
  // Takes up to `most` of an id's waiting jobs out (their args to `args`);
  // false when the id has no queue. When that leaves a ready id empty,
  // `unready` (called under the shard's lock) tries to take its ticket out
  // of the ready line; true makes the id idle.
  bool fetch(int64_t serialId, unsigned int most, std::vector<void*>* args,
             const std::function<bool()>& unready);
  uint32_t pending(int64_t serialId);
  // Over all shards: jobs waiting, queued so far, and taken (run or
  // fetched) so far; read without the shards' locks.
  uint32_t queued() const {
    const uint32_t taken = done_.load();
    return added_.load() - taken;
  }
  uint32_t added() const { return added_.load(); }
  uint32_t done() const { return done_.load(); }

 private:
  static constexpr uint32_t kShards = 64;
  // Enough for a submitter's burst over many ids without an allocation per
  // id that comes and goes.
  static constexpr size_t kSpares = 128;
  // Idle queues a shard keeps for their ids before it drops them.
  static constexpr size_t kKeptIdle = 256;
  using Queues = std::unordered_map<int64_t, ZbTPSerialQueue>;
  struct alignas(64) Shard {
    ZbThreadPool::WorkLock lock;
    Queues queues;
    std::vector<Queues::node_type> spares;
    size_t idle = 0;  // queues idle and empty, kept in `queues`
  };
  // The top bits of a multiplicative hash: neighbouring ids, as one
  // submitter's burst has them, land in different shards.
  static uint32_t ShardOf(int64_t serialId) {
    static_assert(kShards == 64);
    return static_cast<uint32_t>((static_cast<uint64_t>(serialId) * 0x9E3779B97F4A7C15ull) >> 58);
  }
  TP_WorkInfo pop(ZbTPSerialQueue& queue);
  void idle(Shard& shard, ZbTPSerialQueue& queue);
  void dropIdle(Shard& shard);

  Shard shards_[kShards];
  // The submitters add, the workers and fetches take: a line each, so that
  // a publication reads two lines rather than one per shard.
  alignas(64) std::atomic<uint32_t> added_{0};
  alignas(64) std::atomic<uint32_t> done_{0};
};
