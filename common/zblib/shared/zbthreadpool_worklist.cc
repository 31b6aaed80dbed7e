// ZbThreadPool's work lists: a queue per serial id (job nodes from blocks),
// the ready line and the fetches. Everything here runs under the work-list
// lock and touches only the queues, the ready line, the node blocks and the
// counts written under that lock. Guarantees: a serial id is in the ready
// line at most once, and only while it has a job to take and no worker owns
// it; a queue leaves the map only when no ready entry points to it and no
// worker owns it.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "shared/zblib/zbthreadpool.h"
#include "zbthreadpool_handin.h"
#include "zbthreadpool_internal.h"

using zbtp::Bump;

void ZbThreadPool::putArgsWorkerList(const TP_WorkInfo& job) {
  const int64_t id = job.serialId;
  WorkQueue& queue = id == 0 ? *zeroQueue_ : queueOf(id);
  JobNode* node = nodes_.get();
  node->job = job;
  node->next = nullptr;
  (queue.tail != nullptr ? queue.tail->next : queue.head) = node;
  queue.tail = node;
  ++queue.pending;
  Bump(queuedTotal_);
  Bump(addedTotal_);
  if (id == 0) {
    if (queue.pending == 1) ready_.push_back({0, zeroQueue_});
    Bump(readyCount_);
    Bump(available_);
  } else if (queue.pending == 1 && queue.owner == 0) {
    ready_.push_back({id, &queue});
    Bump(readyCount_);
    Bump(available_);
  }
}

// 1 with the oldest job of the first ready serial id, -1 when that entry had
// no job left (taken out by a fetch), 0 when the ready line is empty. A
// non-zero serial id becomes the owner's. Under the work-list lock.
int ZbThreadPool::getArgsWorkerList(TP_WorkInfo* job, WorkerSlot* owner) {
  drainHandInLocked();
  if (ready_.empty()) return 0;
  const int64_t id = ready_.front().serialId;
  WorkQueue& queue = *ready_.front().queue;
  ready_.pop_front();
  // The next takes read these: start fetching them now.
  if (ready_.size() > 2) __builtin_prefetch(ready_.peek(2).queue);
  if (!ready_.empty()) __builtin_prefetch(ready_.front().queue->head);
  if (queue.pending == 0) {
    Bump(readyCount_, ~0u);
    queue.owner = 0;
    // A non-zero serial id emptied by a fetch leaves no queue behind; the
    // fetch already took serial-id-0 jobs off the available ones.
    if (id != 0) {
      Bump(available_, ~0u);
      dropQueue(queues_.find(id));
    }
    return -1;
  }
  *job = popJob(queue);
  --queue.pending;
  Bump(queuedTotal_, ~0u);
  Bump(readyCount_, ~0u);
  Bump(available_, ~0u);
  Bump(doneTotal_);
  if (id != 0) {
    queue.owner = owner->threadId;
    owner->owned = &queue;
  } else if (!queue.empty()) {
    ready_.push_back({0, zeroQueue_});
  }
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
void ZbThreadPool::unready(int64_t serialId) { ready_.erase(serialId); }

void ZbThreadPool::ReadyLine::erase(int64_t serialId) {
  size_t i = head_;
  while (i != tail_ && at(i).serialId != serialId) ++i;
  if (i == tail_) return;
  for (; i + 1 != tail_; ++i) entries_[i & (entries_.size() - 1)] = at(i + 1);
  --tail_;
}

void ZbThreadPool::ReadyLine::grow() {
  std::vector<Ready> larger(entries_.size() * 2);
  for (size_t i = head_; i != tail_; ++i) larger[i - head_] = at(i);
  tail_ -= head_;
  head_ = 0;
  entries_.swap(larger);
}

// Under the work-list lock: the serial id of a job that ended goes back to
// the ready line when it has more work, behind every id whose job was handed
// in before (the ring is queued first).
void ZbThreadPool::resetWorkListQueueUse(WorkerSlot* owner, int64_t serialId) {
  if (serialId == 0) return;
  drainHandInLocked();
  WorkQueue& queue = *owner->owned;
  owner->owned = nullptr;
  queue.owner = 0;
  if (!queue.empty()) {
    ready_.push_back({serialId, &queue});
    Bump(readyCount_);
    Bump(available_);
  } else {
    dropQueue(queues_.find(serialId));
  }
}

// Serial ids come and go with their jobs: the map nodes of emptied queues
// are kept for the next ids.
ZbThreadPool::WorkQueue& ZbThreadPool::queueOf(int64_t serialId) {
  auto it = queues_.find(serialId);
  if (it != queues_.end()) return it->second;
  if (spareQueues_.empty()) return queues_.emplace(serialId, WorkQueue{}).first->second;
  auto node = std::move(spareQueues_.back());
  spareQueues_.pop_back();
  node.key() = serialId;
  return queues_.insert(std::move(node)).position->second;
}

void ZbThreadPool::dropQueue(Queues::iterator it) {
  if (spareQueues_.size() >= kSpareQueues) {
    queues_.erase(it);
    return;
  }
  spareQueues_.push_back(queues_.extract(it));
  WorkQueue& queue = spareQueues_.back().mapped();
  queue.pending = 0;
  queue.owner = 0;
}

bool ZbThreadPool::fetchQueuedWorkers(int64_t serialId, std::vector<void*>& args,
                                      unsigned int most) {
  args.clear();
  if (forkedOff()) return false;
  const zb::os::CancelGuard noTerminate;
  {
    std::lock_guard<WorkLock> guard(workLock_);
    drainHandInAll();
    auto it = queues_.find(serialId);
    if (it == queues_.end()) return false;
    WorkQueue& queue = it->second;
    uint32_t taken = 0;
    while (!queue.empty() && args.size() < most) {
      args.push_back(popJob(queue).arg);
      --queue.pending;
      ++taken;
    }
    statTotal_[serialId == 0 ? 0 : 1].fetch_sub(taken, std::memory_order_relaxed);
    Bump(queuedTotal_, 0u - taken);
    Bump(doneTotal_, taken);
    // The ready line stays true to the queues: an id is in it only while it
    // has a job to take, and at most once (a second entry would let two of
    // its jobs run at once). Serial id 0 counts its jobs.
    if (serialId == 0) {
      Bump(available_, 0u - taken);
      Bump(readyCount_, 0u - taken);
      if (queue.empty()) unready(0);
    } else if (queue.empty() && queue.owner == 0 && taken > 0) {
      unready(serialId);
      Bump(available_, ~0u);
      Bump(readyCount_, ~0u);
      dropQueue(it);
    }
  }
  publishMetrics();
  return true;
}

bool ZbThreadPool::forceDiscardQueuedWorkers(int64_t serialId, std::vector<void*>& args) {
  return fetchQueuedWorkers(serialId, args, 0xFFFFFFFF);
}
