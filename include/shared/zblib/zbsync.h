// Locks of the library's own process-wide state.
//
// ZbCriticalSection is the re-entrant lock every component guards its state
// with (logger list, overrides, feature cache, reference counts, ...): the
// thread that holds it may enter again and must leave as often as it entered.
// Hold it through a guard, never by hand:
//
//   ZbCriticalSectionLock guard(&g_listLock);     // waits
//   ZbCriticalSectionTryLock attempt(&g_lock);    // tries once
//   if (attempt.locked()) { ... }
//
// Guards take null and then hold nothing, so a caller can make its locking
// optional. Every enter of a guard is matched by exactly one leave, also
// across reset, copy and assignment. Guards belong to one thread; nothing here
// throws. Leaving a section the caller does not hold is a caller's error that
// is not detected.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

// --- Critical section ---------------------------------------------------------

class ZbCriticalSection {
 public:
  ZbCriticalSection() = default;
  ~ZbCriticalSection() = default;
  ZbCriticalSection(const ZbCriticalSection&) = delete;
  ZbCriticalSection& operator=(const ZbCriticalSection&) = delete;

  // With `wait` true blocks until the calling thread holds the section and
  // returns true; with false tries once and returns whether it got it.
  bool enter(bool wait = true);
  // Releases one hold of the calling thread.
  void leave();
  // True when the calling thread holds the section; says nothing about others.
  bool locked() const;

 private:
  void TookHold();

  std::recursive_mutex mutex_;
  // The holder, for locked(); only the holder writes it, so a reader that
  // finds its own id there really holds the section.
  std::atomic<std::thread::id> owner_{};
  // Holds of the owner; touched only while the section is held.
  uint32_t depth_ = 0;
};

// --- Scoped guards ------------------------------------------------------------

// Holds a section, waiting for it, from construction (or reset) to
// destruction (or the next reset).
class ZbCriticalSectionLock {
 public:
  explicit ZbCriticalSectionLock(ZbCriticalSection* section);
  ~ZbCriticalSectionLock();
  // The copy takes a hold of its own on the same section (the thread holds it
  // already, so this never waits); assignment leaves the old section first.
  ZbCriticalSectionLock(const ZbCriticalSectionLock& other);
  ZbCriticalSectionLock& operator=(const ZbCriticalSectionLock& other);

  // Leaves the held section, if any, then enters `section` (null: none).
  void reset(ZbCriticalSection* section);
  void resetCriticalSection(ZbCriticalSection* section) { reset(section); }
  // True when the guard holds a section.
  bool locked() const { return section_ != nullptr; }

 private:
  ZbCriticalSection* section_;
};

// Tries a section once at construction (or reset); holds it only when the try
// succeeded.
class ZbCriticalSectionTryLock {
 public:
  explicit ZbCriticalSectionTryLock(ZbCriticalSection* section);
  ~ZbCriticalSectionTryLock();
  // The copy holds the section when the original does (a hold of its own);
  // assignment leaves what the guard held first.
  ZbCriticalSectionTryLock(const ZbCriticalSectionTryLock& other);
  ZbCriticalSectionTryLock& operator=(const ZbCriticalSectionTryLock& other);

  // Leaves the held section only when it was entered, then tries `section`
  // once (null: holds nothing).
  void reset(ZbCriticalSection* section);
  void resetCriticalSection(ZbCriticalSection* section) { reset(section); }
  // Whether the guard entered its section.
  bool locked() const { return entered_; }

 private:
  ZbCriticalSection* section_;
  bool entered_;
};
