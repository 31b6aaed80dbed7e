// ZbThreadPool's in-order jobs, the queues of the non-zero serial ids in
// their shards (see zbthreadpool_serials.h for what they guarantee). Every
// step here runs under one shard's lock and touches only that shard.

#include "zbthreadpool_serials.h"

#include <mutex>
#include <utility>

#include "zbthreadpool_handin.h"
#include "zbthreadpool_internal.h"

using zbtp::Bump;

bool ZbThreadPoolSerials::add(TP_WorkInfo* job, std::atomic<uint64_t>& numbers, uint64_t* number,
                              ZbTPSerialQueue** queue) {
  const int64_t id = job->serialId;
  Shard& shard = shards_[ShardOf(id)];
  std::lock_guard<ZbThreadPool::WorkLock> guard(shard.lock);
  auto it = shard.queues.find(id);
  if (it == shard.queues.end()) {
    if (shard.spares.empty()) {
      it = shard.queues.emplace(id, ZbTPSerialQueue{}).first;
    } else {
      auto node = std::move(shard.spares.back());
      shard.spares.pop_back();
      node.key() = id;
      it = shard.queues.insert(std::move(node)).position;
    }
    it->second.shard = ShardOf(id);
    it->second.serialId = id;
  }
  ZbTPSerialQueue& q = it->second;
  if (q.pending() == q.jobs.size()) {
    std::vector<TP_WorkInfo> larger(q.jobs.size() * 2);
    for (size_t i = q.head; i != q.tail; ++i) larger[i - q.head] = q.jobs[i & (q.jobs.size() - 1)];
    q.tail -= q.head;
    q.head = 0;
    q.jobs.swap(larger);
  }
  *number = numbers.fetch_add(1, std::memory_order_relaxed);
  job->jobNumber = ZbThreadPoolHandIn::NumberAt(*number);
  q.jobs[q.tail++ & (q.jobs.size() - 1)] = *job;
  Bump(shard.queued);
  Bump(shard.added);
  *queue = &q;
  if (q.state != ZbTPSerialQueue::kIdle) return false;
  q.state = ZbTPSerialQueue::kReady;
  return true;
}

TP_WorkInfo ZbThreadPoolSerials::pop(Shard& shard, ZbTPSerialQueue& queue) {
  const TP_WorkInfo job = queue.jobs[queue.head++ & (queue.jobs.size() - 1)];
  Bump(shard.queued, ~0u);
  Bump(shard.done);
  return job;
}

// Idle and empty: no ticket points to it and nobody owns it.
void ZbThreadPoolSerials::drop(Shard& shard, ZbTPSerialQueue& queue) {
  auto it = shard.queues.find(queue.serialId);
  if (shard.spares.size() >= kSpares) {
    shard.queues.erase(it);
    return;
  }
  shard.spares.push_back(shard.queues.extract(it));
  ZbTPSerialQueue& spare = shard.spares.back().mapped();
  spare.head = spare.tail = 0;
}

bool ZbThreadPoolSerials::take(ZbTPSerialQueue* queue, TP_WorkInfo* job) {
  Shard& shard = shards_[queue->shard];
  std::lock_guard<ZbThreadPool::WorkLock> guard(shard.lock);
  if (queue->pending() == 0) {
    queue->state = ZbTPSerialQueue::kIdle;
    drop(shard, *queue);
    return false;
  }
  *job = pop(shard, *queue);
  queue->state = ZbTPSerialQueue::kRunning;
  return true;
}

bool ZbThreadPoolSerials::giveBack(ZbTPSerialQueue* queue) {
  Shard& shard = shards_[queue->shard];
  std::lock_guard<ZbThreadPool::WorkLock> guard(shard.lock);
  if (queue->pending() > 0) {
    queue->state = ZbTPSerialQueue::kReady;
    return true;
  }
  queue->state = ZbTPSerialQueue::kIdle;
  drop(shard, *queue);
  return false;
}

bool ZbThreadPoolSerials::fetch(int64_t serialId, unsigned int most, std::vector<void*>* args,
                                const std::function<bool()>& unready) {
  Shard& shard = shards_[ShardOf(serialId)];
  std::lock_guard<ZbThreadPool::WorkLock> guard(shard.lock);
  auto it = shard.queues.find(serialId);
  if (it == shard.queues.end()) return false;
  ZbTPSerialQueue& queue = it->second;
  while (queue.pending() > 0 && args->size() < most) args->push_back(pop(shard, queue).arg);
  // The ready line stays true to the queues: a ready id left without a job
  // leaves it when its ticket is there (else the ticket is in a worker's
  // hand or on its way back, and its holder finds the queue empty).
  if (queue.pending() == 0 && queue.state == ZbTPSerialQueue::kReady && unready()) {
    queue.state = ZbTPSerialQueue::kIdle;
    drop(shard, queue);
  }
  return true;
}

uint32_t ZbThreadPoolSerials::pending(int64_t serialId) {
  Shard& shard = shards_[ShardOf(serialId)];
  std::lock_guard<ZbThreadPool::WorkLock> guard(shard.lock);
  auto it = shard.queues.find(serialId);
  return it == shard.queues.end() ? 0 : it->second.pending();
}

uint32_t ZbThreadPoolSerials::queued() const {
  uint32_t sum = 0;
  for (const Shard& shard : shards_) sum += shard.queued.load();
  return sum;
}

uint32_t ZbThreadPoolSerials::added() const {
  uint32_t sum = 0;
  for (const Shard& shard : shards_) sum += shard.added.load();
  return sum;
}

uint32_t ZbThreadPoolSerials::done() const {
  uint32_t sum = 0;
  for (const Shard& shard : shards_) sum += shard.done.load();
  return sum;
}
