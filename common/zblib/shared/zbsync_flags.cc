// Guarded flags and the lock-guarded counters.

#include "shared/zblib/zbsync.h"

// --- ZbSafeFlags --------------------------------------------------------------

ZbSafeFlags::~ZbSafeFlags() = default;

// Takes the monitor for the read. The monitor is re-entrant, so a thread that already holds it can
// still read the value here.
ZbSafeFlags::operator int() const {
  // Entering changes only the monitor's own bookkeeping, not the value.
  ZbMonitorLock hold(const_cast<ZbSafeFlags*>(this));
  return value_;
}

// The assignments, arithmetic, mask and step operators go through here, so the change and its
// wake-up happen under one hold. The broadcast must stay inside the hold: it throws for a thread
// that does not own the monitor. Waiters are woken even when the change leaves the value as it
// was, so they have to test it again.
template <typename Change>
ZbSafeFlags& ZbSafeFlags::update(Change change) {
  ZbMonitorLock hold(this);
  change(value_);
  broadcast();
  return *this;
}

ZbSafeFlags& ZbSafeFlags::operator=(const ZbSafeFlags& other) {
  if (this == &other) return *this;
  // The source's value is read under its own monitor before this one is
  // entered: two flags assigned to each other at once must not each hold one
  // monitor and wait for the other.
  const int value = static_cast<int>(other);
  // Stores a snapshot: a change to the source after the read above is not carried over.
  return update([value](int& v) { v = value; });
}

ZbSafeFlags& ZbSafeFlags::operator=(int value) {
  return update([value](int& v) { v = value; });
}

ZbSafeFlags& ZbSafeFlags::operator+=(int amount) {
  return update([amount](int& v) { v += amount; });
}

ZbSafeFlags& ZbSafeFlags::operator-=(int amount) {
  return update([amount](int& v) { v -= amount; });
}

ZbSafeFlags& ZbSafeFlags::operator&=(int mask) {
  return update([mask](int& v) { v &= mask; });
}

ZbSafeFlags& ZbSafeFlags::operator|=(int mask) {
  return update([mask](int& v) { v |= mask; });
}

ZbSafeFlags& ZbSafeFlags::operator++() {
  return update([](int& v) { ++v; });
}

ZbSafeFlags& ZbSafeFlags::operator--() {
  return update([](int& v) { --v; });
}

// The postfix forms return the flag itself after the change, not the old value: with 3 stored, an
// int read from `flags++` gives 4.
ZbSafeFlags& ZbSafeFlags::operator++(int) { return ++*this; }

ZbSafeFlags& ZbSafeFlags::operator--(int) { return --*this; }

// --- ZbSafeFlagsController ----------------------------------------------------

ZbSafeFlagsController::~ZbSafeFlagsController() {
  if (flags_ == nullptr) return;
  // Test and set under one hold, so no change slips in between.
  ZbMonitorLock hold(flags_);
  // The read and the assignment each enter the monitor again, which only deepens the hold above.
  // An equal value is not written, so no waiter is woken for it.
  if (static_cast<int>(*flags_) != value_) *flags_ = value_;
}

// --- ZbSafeFlagsInc -----------------------------------------------------------

ZbSafeFlagsInc::ZbSafeFlagsInc(ZbSafeFlags* flags, int amount) {
  if (flags != nullptr) apply(&flags->value_, flags, amount);
}

// Without a monitor the target is recorded but its value is left alone.
ZbSafeFlagsInc::ZbSafeFlagsInc(int* target, ZbMonitor* monitor, int amount) {
  target_ = target;
  amount_ = amount;
  if (monitor != nullptr) apply(target, monitor, amount);
}

ZbSafeFlagsInc::~ZbSafeFlagsInc() { undo(); }

void ZbSafeFlagsInc::reset(ZbSafeFlags* flags, int amount) {
  // Must come before the new amount is stored, since it subtracts the old one: going from 2 to 5
  // takes 2 off, then adds 5.
  undo();
  amount_ = amount;
  if (flags != nullptr) apply(&flags->value_, flags, amount);
}

// `monitor` must not be null. A null target changes no value but still wakes the waiters.
void ZbSafeFlagsInc::apply(int* target, ZbMonitor* monitor, int amount) {
  ZbMonitorLock hold(monitor);
  if (target != nullptr) *target += amount;
  monitor->broadcast();
  target_ = target;
  monitor_ = monitor;
  amount_ = amount;
}

// A set monitor_ marks an amount still to be taken back. It is cleared at the end, so the
// destructor after a reset to null subtracts nothing twice.
void ZbSafeFlagsInc::undo() {
  if (monitor_ == nullptr) return;
  {
    ZbMonitorLock hold(monitor_);
    // Subtracts its own share instead of restoring an old value, so overlapping holders keep
    // theirs: from 0, two add 1 each, and the first to end leaves 1.
    if (target_ != nullptr) *target_ -= amount_;
    monitor_->broadcast();
  }
  target_ = nullptr;
  monitor_ = nullptr;
}

// --- ZbAtomicU64_t ------------------------------------------------------------

int64_t ZbAtomicU64_t::value() const {
  ZbCriticalSectionLock hold(&lock_);
  return signedRaw();
}

// The sum wraps modulo 2^64, which lets the decrements and subtraction use it too. The result
// comes from the value read under the lock, so no other add can slip in between.
int64_t ZbAtomicU64_t::add(uint64_t amount, bool returnOld) {
  ZbCriticalSectionLock hold(&lock_);
  const uint64_t old = raw();
  value_.store(old + amount, std::memory_order_relaxed);
  return static_cast<int64_t>(returnOld ? old : old + amount);
}

int64_t ZbAtomicU64_t::operator++() { return add(1, false); }

// Adding all ones is adding 2^64 - 1, which wraps to one less: 5 becomes 4, and 0 becomes all
// ones, returned as -1.
int64_t ZbAtomicU64_t::operator--() { return add(~uint64_t{0}, false); }

int64_t ZbAtomicU64_t::operator++(int) { return add(1, true); }

int64_t ZbAtomicU64_t::operator--(int) { return add(~uint64_t{0}, true); }

ZbAtomicU64_t& ZbAtomicU64_t::operator+=(int64_t amount) {
  add(static_cast<uint64_t>(amount), false);
  return *this;
}

ZbAtomicU64_t& ZbAtomicU64_t::operator-=(int64_t amount) {
  // Negated as unsigned, so even the lowest int64_t has a defined result.
  add(uint64_t{0} - static_cast<uint64_t>(amount), false);
  return *this;
}

ZbAtomicU64_t& ZbAtomicU64_t::operator=(const ZbAtomicU64_t& other) {
  if (this == &other) return *this;
  ZbCriticalSectionLock hold(&lock_);
  value_.store(other.raw(), std::memory_order_relaxed);
  return *this;
}

// --- ZbAtomicBitwiseOpts_t ----------------------------------------------------

namespace {

// Bit numbers wrap at 32: 35 selects bit 3, mask 8.
uint32_t Mask(uint32_t bit) { return uint32_t{1} << (bit % 32); }

}  // namespace

ZbAtomicBitwiseOpts_t::~ZbAtomicBitwiseOpts_t() { bits_.store(0, std::memory_order_relaxed); }

ZbAtomicBitwiseOpts_t& ZbAtomicBitwiseOpts_t::operator=(const ZbAtomicBitwiseOpts_t& other) {
  bits_.store(other.bits_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

void ZbAtomicBitwiseOpts_t::set_bit(uint32_t bit) {
  ZbCriticalSectionLock hold(&lock_);
  // The load and the store are separate steps; the lock keeps two concurrent bit changes from
  // losing one another.
  bits_.store(bits_.load(std::memory_order_relaxed) | Mask(bit), std::memory_order_relaxed);
}

void ZbAtomicBitwiseOpts_t::clear_bit(uint32_t bit) {
  ZbCriticalSectionLock hold(&lock_);
  bits_.store(bits_.load(std::memory_order_relaxed) & ~Mask(bit), std::memory_order_relaxed);
}

// Returns the bit in its place, not 1: a set bit 3 gives 8.
uint32_t ZbAtomicBitwiseOpts_t::test_bit(uint32_t bit) const {
  ZbCriticalSectionLock hold(&lock_);
  return bits_.load(std::memory_order_relaxed) & Mask(bit);
}

// Of several threads setting a clear bit, just the first gets 0.
uint32_t ZbAtomicBitwiseOpts_t::test_and_set_bit(uint32_t bit) {
  ZbCriticalSectionLock hold(&lock_);
  const uint32_t old = bits_.load(std::memory_order_relaxed);
  bits_.store(old | Mask(bit), std::memory_order_relaxed);
  return old & Mask(bit);
}

uint32_t ZbAtomicBitwiseOpts_t::test_and_clear_bit(uint32_t bit) {
  ZbCriticalSectionLock hold(&lock_);
  const uint32_t old = bits_.load(std::memory_order_relaxed);
  bits_.store(old & ~Mask(bit), std::memory_order_relaxed);
  return old & Mask(bit);
}
