// Intrusive reference counting: SPEnabled objects and SPBase pointers.
//
// An SPEnabled object keeps its own count of references; each SPBase that
// holds it is one, and incCount/decCount add or drop one by hand. When the
// last reference goes the object deletes itself through its virtual
// destructor; after that its count reads -1 and no new reference may be taken.
// An object nobody ever referenced (count 0) is destroyed by its owner.
//
// An object may carry one last-reference trigger, a function with an argument
// that runs each time the count falls to 1: an owner that keeps one reference
// learns that every other holder has let go.
//
// One process-wide lock guards every count and the trigger table; it is held
// only for the arithmetic, never while a trigger or a destructor runs, so both
// may take and drop references themselves. Objects may be shared between
// threads; one SPBase is not shared without outside locking. Misuse (taking a
// reference to a dead object, dropping one that is not there) throws
// ZbException.
#pragma once

#include <cstdint>

// A last-reference trigger.
using SPTriggerFn = void (*)(void* arg);

class SPEnabled {
 public:
  SPEnabled() = default;
  // A copy is a new object: nobody holds it yet.
  SPEnabled(const SPEnabled&) {}
  // Assignment keeps the target's own count.
  SPEnabled& operator=(const SPEnabled&) { return *this; }
  // Removes the object's trigger.
  virtual ~SPEnabled();

  // Adds one reference; a dead object throws "Can't resurrect dead objects.".
  void incCount();
  // Drops one reference (and may run the trigger or delete the object); with
  // no reference to drop it throws "SPEnabled object is corrupt (count<=0).".
  void decCount();
  int32_t getCount() const;
  // Sets the object's trigger, replacing any earlier one (a null function
  // removes it).
  void addLastRefTrigger(SPTriggerFn fn, void* arg);

 private:
  friend class SPBase;

  // Drops one reference of `object` by the release rule. The caller has
  // entered the process-wide lock once; this leaves it, then runs the trigger
  // or deletes the object.
  static void releaseAndLeave(SPEnabled* object);
  void destroy() { delete this; }

  int32_t count_ = 0;  // under the process-wide lock; -1 once released
};

// Holds one SPEnabled object (or nothing) and one reference of it.
class SPBase {
 public:
  SPBase() = default;
  SPBase(SPEnabled* object) { assign(object); }
  SPBase(const SPBase& other) { assign(other); }
  // Drops the held reference.
  ~SPBase();

  // Takes a reference of the new object, then drops the old one. Assigning a
  // pointer to itself changes nothing.
  SPBase& assign(const SPBase& other);
  SPBase& assign(SPEnabled* object);
  SPBase& operator=(const SPBase& other) { return assign(other); }
  SPBase& operator=(SPEnabled* object) { return assign(object); }

  SPEnabled* get() const { return object_; }

 private:
  SPEnabled* object_ = nullptr;
};
