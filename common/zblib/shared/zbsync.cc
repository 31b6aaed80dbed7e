#include "shared/zblib/zbsync.h"

// --- ZbCriticalSection --------------------------------------------------------

void ZbCriticalSection::TookHold() {
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool ZbCriticalSection::enter(bool wait) {
  if (wait) {
    mutex_.lock();
  } else if (!mutex_.try_lock()) {
    return false;
  }
  TookHold();
  return true;
}

void ZbCriticalSection::leave() {
  // Clear the owner before the last unlock so that the next holder's id is
  // the only one a reader can find there.
  if (depth_ > 0 && --depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

bool ZbCriticalSection::locked() const {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// --- ZbCriticalSectionLock ----------------------------------------------------

ZbCriticalSectionLock::ZbCriticalSectionLock(ZbCriticalSection* section) : section_(section) {
  if (section_ != nullptr) section_->enter(true);
}

ZbCriticalSectionLock::~ZbCriticalSectionLock() {
  if (section_ != nullptr) section_->leave();
}

ZbCriticalSectionLock::ZbCriticalSectionLock(const ZbCriticalSectionLock& other)
    : ZbCriticalSectionLock(other.section_) {}

ZbCriticalSectionLock& ZbCriticalSectionLock::operator=(const ZbCriticalSectionLock& other) {
  if (this != &other) reset(other.section_);
  return *this;
}

void ZbCriticalSectionLock::reset(ZbCriticalSection* section) {
  // The same section again keeps the hold, with no window for another thread.
  if (section == section_) return;
  // Leave before waiting for the new one, so no two sections are held at once.
  if (section_ != nullptr) section_->leave();
  section_ = section;
  if (section_ != nullptr) section_->enter(true);
}

// --- ZbCriticalSectionTryLock -------------------------------------------------

ZbCriticalSectionTryLock::ZbCriticalSectionTryLock(ZbCriticalSection* section)
    : section_(section), entered_(false) {
  if (section_ != nullptr) entered_ = section_->enter(false);
}

ZbCriticalSectionTryLock::~ZbCriticalSectionTryLock() {
  if (entered_) section_->leave();
}

ZbCriticalSectionTryLock::ZbCriticalSectionTryLock(const ZbCriticalSectionTryLock& other)
    : section_(other.section_), entered_(false) {
  // The original's thread holds the section, so this try cannot fail.
  if (other.entered_) entered_ = section_->enter(false);
}

ZbCriticalSectionTryLock& ZbCriticalSectionTryLock::operator=(
    const ZbCriticalSectionTryLock& other) {
  if (this == &other) return *this;
  const bool take = other.entered_ && other.section_->enter(false);
  if (entered_) section_->leave();
  section_ = other.section_;
  entered_ = take;
  return *this;
}

void ZbCriticalSectionTryLock::reset(ZbCriticalSection* section) {
  // A try never waits, so it may come first; a reset to the section already
  // held then keeps it.
  const bool take = section != nullptr && section->enter(false);
  if (entered_) section_->leave();
  section_ = section;
  entered_ = take;
}
