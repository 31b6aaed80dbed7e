// Processes as kernel objects: identity, start time, image name, liveness.
//
// Over /proc. Start times are Windows file times (100 ns units), so a
// process's identity (id plus start time) compares as on Windows.
// A zombie (ended, not yet reaped) counts as ended, as a Windows process
// whose exit code is set does. Every call is thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

uint32_t GetCurrentProcessId();

// This boot's id (/proc/sys/kernel/random/boot_id), read once; "unknown-boot"
// where the system has none.
const std::string& CurrentBootId();

// The state letter and the start time in clock ticks since boot (field 22)
// of /proc/<pid>/stat; false when the process is gone or unreadable.
bool ReadProcessStat(uint32_t pid, char* state, uint64_t* start_ticks);

// The path of this process's executable; "" when it cannot be read.
std::string CurrentExecutablePath();

// The creation time of a running process: a file time that every process of
// this boot computes alike for it, whatever happens to the wall clock (it
// counts from an origin fixed per boot, not from the wall-clock boot time).
// False (and the last error set) when the process has ended or never was.
bool GetProcessStartTime(uint32_t pid, uint64_t* file_time);

// The base name of the process's executable. False when the process has
// ended or belongs to somebody this process may not inspect
// (ERROR_ACCESS_DENIED).
bool GetProcessImageName(uint32_t pid, std::string* name);

// ERROR_SUCCESS when the process runs, ERROR_ACCESS_DENIED when it runs but
// this process may not signal it, ERROR_FILE_NOT_FOUND when it has ended.
uint32_t QueryProcessRunning(uint32_t pid);

// Ends the process at once (SIGKILL: there is no exit code of our choosing).
// An error number.
[[nodiscard]] uint32_t TerminateProcessById(uint32_t pid);

// Ends this process at once with `exit_code` (its low 8 bits, as a Linux exit
// status carries them): no exit handlers and no destructors run.
[[noreturn]] void EndCurrentProcess(uint32_t exit_code);

}  // namespace zb::os
