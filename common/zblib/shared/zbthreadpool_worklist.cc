// ZbThreadPool's work lists: serial id 0's queue (job nodes from blocks),
// the ready line of serial-id-0 jobs and tickets of ready ids, and the
// fetches. Everything here runs under the work-list lock (a fetch of a
// non-zero id under its shard's lock first) and touches only the zero
// queue, the ready line, the node blocks and the counts written under that
// lock. Guarantees: a ticket is in the ready line at most once per id (its
// shard hands out one), and a worker that takes one takes the id with it.

#include <memory>
#include <mutex>
#include <vector>

#include "shared/zblib/zbthreadpool.h"
#include "zbthreadpool_handin.h"
#include "zbthreadpool_internal.h"
#include "zbthreadpool_serials.h"

using zbtp::Bump;

// A serial-id-0 job, or the ticket of an id that became ready.
void ZbThreadPool::putArgsWorkerList(const TP_WorkInfo& job) {
  Bump(readyCount_);
  Bump(available_);
  if (job.serialId != 0) {
    ready_.push_back({job.serialId, static_cast<ZbTPSerialQueue*>(job.arg)});
    return;
  }
  JobNode* node = nodes_.get();
  node->job = job;
  node->next = nullptr;
  (zero_.tail != nullptr ? zero_.tail->next : zero_.head) = node;
  zero_.tail = node;
  ++zero_.pending;
  Bump(queuedTotal_);
  Bump(addedTotal_);
  if (zero_.pending == 1) ready_.push_back({0, nullptr});
}

// 1 with the oldest serial-id-0 job or a ready id's ticket (its job is
// taken from the shard once the lock is let go, see takeFromShard), -1 when
// serial id 0's entry had no job left (taken out by a fetch), 0 when the
// ready line is empty. Under the work-list lock.
int ZbThreadPool::getArgsWorkerList(TP_WorkInfo* job) {
  drainHandInLocked();
  if (ready_.empty()) return 0;
  const Ready entry = ready_.front();
  ready_.pop_front();
  // The next take reads it: start fetching it now.
  if (!ready_.empty()) __builtin_prefetch(ready_.front().queue);
  if (entry.serialId != 0) {
    job->serialId = entry.serialId;
    job->worker = nullptr;
    job->arg = entry.queue;
    Bump(readyCount_, ~0u);
    Bump(available_, ~0u);
    return 1;
  }
  if (zero_.pending == 0) {
    // The fetch already took serial-id-0 jobs off the available ones.
    Bump(readyCount_, ~0u);
    return -1;
  }
  *job = popJob(zero_);
  --zero_.pending;
  Bump(queuedTotal_, ~0u);
  Bump(readyCount_, ~0u);
  Bump(available_, ~0u);
  Bump(doneTotal_);
  if (!zero_.empty()) ready_.push_back({0, nullptr});
  return 1;
}

// Under the work-list lock: the oldest job of a queue that has one, out of
// the list (the caller counts it).
TP_WorkInfo ZbThreadPool::popJob(WorkQueue& queue) {
  JobNode* node = queue.head;
  queue.head = node->next;
  if (queue.head == nullptr) queue.tail = nullptr;
  const TP_WorkInfo job = node->job;
  nodes_.put(node);
  return job;
}

void ZbThreadPool::JobNodes::grow() {
  if (nextBlock_ == blocks_.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<Raw[]>(kBlock));
  }
  fresh_ = blocks_[nextBlock_++].get();
  freshEnd_ = fresh_ + kBlock;
}

// With no job queued every node is free. A burst's blocks go back only when
// no burst needed them for a while: pools that burst again and again would
// otherwise allocate and fault in the same memory each time.
void ZbThreadPool::JobNodes::trim(uint64_t now) {
  if (used_ != 0 || blocks_.size() <= kKeptBlocks) return;
  if (peak_ > kKeptBlocks * kBlock) {
    lastSurplus_ = now;
    peak_ = 0;
    return;
  }
  if (now - lastSurplus_ < kKeepNs) return;
  blocks_.resize(kKeptBlocks);
  free_.clear();
  free_.shrink_to_fit();
  nextBlock_ = 0;
  fresh_ = freshEnd_ = nullptr;
}

// Under the work-list lock: takes a serial id out of the ready line.
bool ZbThreadPool::unready(int64_t serialId) { return ready_.erase(serialId); }

bool ZbThreadPool::ReadyLine::erase(int64_t serialId) {
  size_t i = head_;
  while (i != tail_ && at(i).serialId != serialId) ++i;
  if (i == tail_) return false;
  for (; i + 1 != tail_; ++i) entries_[i & (entries_.size() - 1)] = at(i + 1);
  --tail_;
  return true;
}

void ZbThreadPool::ReadyLine::grow() {
  std::vector<Ready> larger(entries_.size() * 2);
  for (size_t i = head_; i != tail_; ++i) larger[i - head_] = at(i);
  tail_ -= head_;
  head_ = 0;
  entries_.swap(larger);
}

// Under the work-list lock: the ticket of an id whose job ended and that
// has more goes to the back of the ready line.
void ZbThreadPool::readyAgain(int64_t serialId, ZbTPSerialQueue* queue) {
  if (queue == nullptr) return;
  ready_.push_back({serialId, queue});
  Bump(readyCount_);
  Bump(available_);
}

// Outside the work-list lock: a ticket becomes its id's oldest job, the id
// owned by the worker; false when a fetch took the id's jobs meanwhile.
bool ZbThreadPool::takeFromShard(TP_WorkInfo* job) {
  auto* queue = static_cast<ZbTPSerialQueue*>(job->arg);
  return serials_->take(queue, job);
}

// Outside the work-list lock, after the job of a non-zero id ended: the id's
// queue when it is ready again (its ticket goes back to the ready line),
// else null.
ZbTPSerialQueue* ZbThreadPool::giveBackOwned(WorkerSlot* slot, int64_t serialId) {
  ZbTPSerialQueue* queue = slot->owned;
  slot->owned = nullptr;
  if (serialId == 0 || queue == nullptr) return nullptr;
  return serials_->giveBack(queue) ? queue : nullptr;
}

bool ZbThreadPool::fetchQueuedWorkers(int64_t serialId, std::vector<void*>& args,
                                      unsigned int most) {
  args.clear();
  if (serialId != 0) {
    // An id left empty while its ticket waits in the ready line leaves it:
    // the ready line stays true to the queues.
    const bool found = serials_->fetch(serialId, most, &args, [&] {
      std::lock_guard<WorkLock> guard(workLock_);
      drainHandInAll();
      if (!unready(serialId)) return false;
      Bump(readyCount_, ~0u);
      Bump(available_, ~0u);
      return true;
    });
    statTotal_[1].fetch_sub(static_cast<uint32_t>(args.size()), std::memory_order_relaxed);
    publishMetrics();
    return found;
  }
  {
    std::lock_guard<WorkLock> guard(workLock_);
    drainHandInAll();
    uint32_t taken = 0;
    while (!zero_.empty() && args.size() < most) {
      args.push_back(popJob(zero_).arg);
      --zero_.pending;
      ++taken;
    }
    statTotal_[0].fetch_sub(taken, std::memory_order_relaxed);
    Bump(queuedTotal_, 0u - taken);
    Bump(doneTotal_, taken);
    // Serial id 0 counts its jobs as ready entries.
    Bump(available_, 0u - taken);
    Bump(readyCount_, 0u - taken);
    if (zero_.empty()) unready(0);
  }
  publishMetrics();
  return true;
}

bool ZbThreadPool::forceDiscardQueuedWorkers(int64_t serialId, std::vector<void*>& args) {
  return fetchQueuedWorkers(serialId, args, 0xFFFFFFFF);
}
