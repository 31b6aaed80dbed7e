// Another program holding named objects: a forked child that takes on a user
// (root when 0), makes or takes what `make` asks for and keeps it until the
// holder lets go. What `make` must keep it allocates and never frees (the
// child only ever ends); a mutex it took stays held by the child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace zbtest {

class ObjectHolder {
 public:
  // Starts the child and waits until `make` has run: ready() tells whether it
  // succeeded. `release`, when given, runs in the child when the holder lets
  // go, before it ends.
  ObjectHolder(uint32_t uid, const std::function<bool()>& make,
               const std::function<void()>& release = {});
  ~ObjectHolder();
  ObjectHolder(const ObjectHolder&) = delete;
  ObjectHolder& operator=(const ObjectHolder&) = delete;

  bool ready() const { return ready_; }
  // Lets go (runs `release`) and waits for the child's end; its exit code.
  int LetGo();

 private:
  pid_t pid_ = -1;
  int go_ = -1;  // closing it tells the child to let go
  bool ready_ = false;
};

}  // namespace zbtest
