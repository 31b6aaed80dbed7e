// ZbThreadPool's in-order jobs, the queues of the non-zero serial ids in
// their shards (see zbthreadpool_serials.h for what they guarantee). Every
// step here runs under one shard's lock and touches only that shard.

#include "zbthreadpool_serials.h"

#include <iterator>
#include <mutex>
#include <utility>

#include "zbthreadpool_handin.h"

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
  } else if (it->second.state == ZbTPSerialQueue::kIdle) {
    --shard.idle;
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
  added_.fetch_add(1);
  *queue = &q;
  if (q.state != ZbTPSerialQueue::kIdle) return false;
  q.state = ZbTPSerialQueue::kReady;
  return true;
}

TP_WorkInfo ZbThreadPoolSerials::pop(ZbTPSerialQueue& queue) {
  const TP_WorkInfo job = queue.jobs[queue.head++ & (queue.jobs.size() - 1)];
  done_.fetch_add(1);
  return job;
}

// No ticket points to the queue and nobody owns it: kept for the id's next
// job, while the shard does not keep too many.
void ZbThreadPoolSerials::idle(Shard& shard, ZbTPSerialQueue& queue) {
  queue.state = ZbTPSerialQueue::kIdle;
  if (++shard.idle > kKeptIdle) dropIdle(shard);
}

void ZbThreadPoolSerials::dropIdle(Shard& shard) {
  for (auto it = shard.queues.begin(); it != shard.queues.end();) {
    auto next = std::next(it);
    if (it->second.state == ZbTPSerialQueue::kIdle) {
      if (shard.spares.size() < kSpares) {
        shard.spares.push_back(shard.queues.extract(it));
        ZbTPSerialQueue& spare = shard.spares.back().mapped();
        spare.head = spare.tail = 0;
      } else {
        shard.queues.erase(it);
      }
    }
    it = next;
  }
  shard.idle = 0;
}

bool ZbThreadPoolSerials::take(ZbTPSerialQueue* queue, TP_WorkInfo* job) {
  Shard& shard = shards_[queue->shard];
  std::lock_guard<ZbThreadPool::WorkLock> guard(shard.lock);
  if (queue->pending() == 0) {
    idle(shard, *queue);
    return false;
  }
  *job = pop(*queue);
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
  idle(shard, *queue);
  return false;
}

bool ZbThreadPoolSerials::fetch(int64_t serialId, unsigned int most, std::vector<void*>* args,
                                const std::function<bool()>& unready) {
  Shard& shard = shards_[ShardOf(serialId)];
  std::lock_guard<ZbThreadPool::WorkLock> guard(shard.lock);
  auto it = shard.queues.find(serialId);
  // An idle queue kept for its id counts as none.
  if (it == shard.queues.end() || it->second.state == ZbTPSerialQueue::kIdle) return false;
  ZbTPSerialQueue& queue = it->second;
  while (queue.pending() > 0 && args->size() < most) args->push_back(pop(queue).arg);
  // The ready line stays true to the queues: a ready id left without a job
  // leaves it when its ticket is there (else the ticket is in a worker's
  // hand or on its way back, and its holder finds the queue empty).
  if (queue.pending() == 0 && queue.state == ZbTPSerialQueue::kReady && unready()) {
    idle(shard, queue);
  }
  return true;
}

uint32_t ZbThreadPoolSerials::pending(int64_t serialId) {
  Shard& shard = shards_[ShardOf(serialId)];
  std::lock_guard<ZbThreadPool::WorkLock> guard(shard.lock);
  auto it = shard.queues.find(serialId);
  return it == shard.queues.end() ? 0 : it->second.pending();
}
