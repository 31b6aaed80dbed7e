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
// sets after that replaces it, and with it this guard. Registrations are
// thread-safe; at most kMaxGuardedMappings are held at once, and a mapping
// past that is left unguarded (GuardMapping returns false).
#pragma once

#include <atomic>
#include <cstddef>

namespace zb::os {

inline constexpr size_t kMaxGuardedMappings = 16384;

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
  MappingGuardHold(void* start, size_t length, bool writable) : start_(start) {
    GuardMapping(start, length, writable);
  }
  ~MappingGuardHold() {
    if (start_ != nullptr) UnguardMapping(start_);
  }
  MappingGuardHold(const MappingGuardHold&) = delete;
  MappingGuardHold& operator=(const MappingGuardHold&) = delete;
  // The registration now belongs to whoever unmaps the mapping.
  void release() { start_ = nullptr; }

 private:
  void* start_;
};

}  // namespace zb::os
