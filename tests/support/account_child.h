// A child process that runs as another account, and the one store value the
// hostile-store tests read and write through the library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zbtest {

// Drops to `uid` (group and user, real, effective and saved); root stays.
bool BecomeUser(uid_t uid);

// Forks a child that runs `fn` as `uid` and exits with its result (100 when
// the account could not be taken).
pid_t StartAs(uid_t uid, const std::function<int()>& fn);

// The child's exit code, 128 + the signal that ended it, or -1.
int WaitChild(pid_t pid);

// The QWORD value "x" of `key` under HKEY_LOCAL_MACHINE.
uint32_t WriteX(const std::string& key, uint64_t v);
uint32_t ReadX(const std::string& key, uint64_t* v);

}  // namespace zbtest
