// Reader/writer locks between threads: who is let in, and in what order.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/zblib/zbsync.h"
#include "support/exclusion_probe.h"

namespace {

TEST(ZbRWMtTest, WaitingWriterComesBeforeLateReaders) {
  ZbRW rw;
  rw.readLock();  // the first reader
  std::atomic<int> order{0};
  std::atomic<int> writerTurn{0};
  std::atomic<int> lateReaderTurn{0};
  std::thread writer([&] {
    rw.writeLock();
    writerTurn = ++order;
    rw.writeUnlock();
  });
  while (!rw.isWriterWaiting()) std::this_thread::yield();

  // While a reader holds the lock a second reader joins at once, writer
  // waiting or not (it would hang here otherwise).
  std::thread secondReader([&] {
    rw.readLock();
    EXPECT_EQ(2u, rw.getReadCnt());
    rw.readUnlock();
  });
  secondReader.join();
  EXPECT_TRUE(rw.isWriterWaiting());
  EXPECT_EQ(0, writerTurn.load());
  rw.readUnlock();  // the last reader leaves

  // A reader that arrives now must wait for the writer.
  std::thread lateReader([&] {
    rw.readLock();
    lateReaderTurn = ++order;
    rw.readUnlock();
  });
  writer.join();
  lateReader.join();
  EXPECT_EQ(1, writerTurn.load());
  EXPECT_EQ(2, lateReaderTurn.load());
  EXPECT_FALSE(rw.isLocked());
  EXPECT_FALSE(rw.isWriterWaiting());
}

TEST(ZbRWMtTest, DowngradeLetsReadersInButNoWriter) {
  ZbRW rw;
  ZbWriteLock write(&rw);
  std::atomic<bool> readerIn{false};
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    ZbWriteLock other(&rw);
    writerIn = true;
  });
  while (!rw.isWriterWaiting()) std::this_thread::yield();
  write.downgrade();
  std::thread reader([&] {
    ZbReadLock read(&rw);  // joins the downgraded hold at once
    readerIn = true;
  });
  reader.join();
  EXPECT_TRUE(readerIn.load());
  EXPECT_FALSE(writerIn.load()) << "a read hold is still held";
  write.reset(nullptr);
  writer.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_FALSE(rw.isLocked());
}

// Many threads of readers and re-entrant writers through every guard kind:
// a writer is always alone, and the counts come back to zero.
TEST(ZbRWMtTest, WritersAreExclusiveReadersShared) {
  ZbRW rw;
  ZbSplitRW split;
  ZbMonitor monitor;
  // Per lock: [0] rw, [1] split.
  zbtest::ExclusionProbe probes[2];
  int64_t guarded[2] = {0, 0};  // changed by writers only
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const bool onSplit = t % 2 == 0;
        if ((i + t) % 5 == 0) {
          ZbRWLock write = onSplit ? ZbRWLock(&split, &monitor, true) : ZbRWLock(&rw, true);
          ZbWriteLock again = onSplit ? ZbWriteLock(&split, &monitor) : ZbWriteLock(&rw);
          ZbReadLock alsoRead = onSplit ? ZbReadLock(&split, &monitor) : ZbReadLock(&rw);
          probes[onSplit].Write([&] { ++guarded[onSplit]; });
        } else {
          ZbReadLock read = onSplit ? ZbReadLock(&split, &monitor) : ZbReadLock(&rw);
          probes[onSplit].Read();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(probes[0].broken() || probes[1].broken());
  EXPECT_EQ(kThreads * kRounds / 5, guarded[0] + guarded[1]);
  EXPECT_FALSE(rw.isLocked());
  EXPECT_FALSE(split.isLocked());
}

TEST(ZbRWMtTest, ComplexLockReadersShareWritersExclude) {
  ZbComplexLock lock;
  zbtest::ExclusionProbe probe;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          if (t % 2 == 0) {
            lock.rwlock();
          } else if (!lock.try_rwlock()) {
            continue;
          }
          probe.Write();
        } else {
          if (t % 2 == 0) {
            lock.rdlock();
          } else if (!lock.try_rdlock()) {
            continue;
          }
          probe.Read();
        }
        lock.unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(probe.broken());
  EXPECT_TRUE(lock.try_rwlock()) << "free again";
  lock.unlock();
}

TEST(ZbRWMtTest, CountersAndBitsUnderLoad) {
  ZbAtomicU64_t counter;
  ZbAtomicBitwiseOpts_t bits;
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        ++counter;
        counter -= 2;
        counter++;
        counter += 1;
      }
      // Each bit is claimed once whatever the interleaving.
      for (uint32_t bit = 0; bit < 32; ++bit) {
        if (bits.test_and_set_bit(bit + 32 * t) == 0) ++claimed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(8 * 5000, counter.value());
  EXPECT_EQ(32, claimed.load());
}

}  // namespace
