// Mappings of files that others can cut short. Touching a page past a file's
// new end raises SIGBUS, which would end the process: a segment's owner, or
// anyone its mode lets write, can truncate it under every mapping.
//
// A mapping registered here survives that: on such a fault the whole mapping
// is replaced, at the same address, by private zero-filled memory, and the
// access goes on. A kernel object's segment then reads as no object (its
// magic is 0), so every later call on it fails (ERROR_INVALID_HANDLE) and a
// close only unmaps; the bytes of shared memory read as zeros and are no
// longer shared. Faults anywhere else go to the SIGBUS handler that was set
// before the first registration (the default one ends the process as usual).
//
// The handler is set on the first registration; a SIGBUS handler the program
// sets after that replaces it, and with it this guard. A thread that blocks
// SIGBUS is not guarded either: the kernel raises a fault's signal by force
// in a thread that blocks it, with the default action, which ends the
// process. A thread that is to take none of its host's signals blocks all
// but the faults' (BlockAllButFaultSignals) instead of every signal. Registrations are
// thread-safe; at most kMaxGuardedMappings are held at once, and a mapping
// past that is left unguarded (GuardMapping returns false). Each
// registration holds a spare page mapping of its own, given up for the
// swap, so that the swap finds room even when the process is at its limit
// of mappings (vm.max_map_count).
#pragma once

#include <atomic>
#include <cstddef>

namespace zb::os {

inline constexpr size_t kMaxGuardedMappings = 16384;

// A thread's signal mask, kept to be put back.
struct SignalMask {
  alignas(8) unsigned char bytes[128];
};
// Blocks in the calling thread every signal but those a fault raises
// (SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS): what a thread may
// block and keep this guard. `old`, when given, receives the mask it
// replaced; SetSignalMask puts it back.
void BlockAllButFaultSignals(SignalMask* old);
void SetSignalMask(const SignalMask& mask);

// `writable`: the replacement may be written (else it is read-only, as a
// read-only view was). `cut`, when given, is set once a fault replaced the
// mapping, so its user can tell that what it reads there is no longer
// shared; it must stay valid as long as the registration.
bool GuardMapping(void* start, size_t length, bool writable, std::atomic<bool>* cut = nullptr);
// Before the mapping is unmapped.
void UnguardMapping(void* start);

// Forgets the address on drop unless released: the owner of a registration
// on the paths that give up a fresh mapping.
class MappingGuardHold {
 public:
  MappingGuardHold(void* start, size_t length, bool writable)
      : start_(GuardMapping(start, length, writable) ? start : nullptr) {}
  ~MappingGuardHold() {
    if (start_ != nullptr) UnguardMapping(start_);
  }
  MappingGuardHold(const MappingGuardHold&) = delete;
  MappingGuardHold& operator=(const MappingGuardHold&) = delete;
  // False when the mapping could not be registered (the table is full): a
  // mapping that others can cut short must then not be used.
  bool ok() const { return start_ != nullptr; }
  // The registration now belongs to whoever unmaps the mapping.
  void release() { start_ = nullptr; }

 private:
  void* start_;
};

}  // namespace zb::os
