// The launcher: one at a time, it starts the set-up program beside it with
// its own arguments and shows the splash window until that program ends or
// sets the close event.
//
// Log lines go to the standard error, prefixed "quillon: ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/scoped_handle.h"

namespace quillon {

// Named objects and files other programs know the launcher by.
inline constexpr char kCloseEventName[] = "CloseInstallerSplashScreenEvent";
inline constexpr char kInstallerWindowTitle[] = "Zembrik Installer";
inline constexpr char kSetupProgram[] = "Setup.exe";

// Exit codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitSetupFailed = -1;  // 255 as a process status

// True when an argument is "/silent" or "-silent", in any case.
bool IsSilent(const std::vector<std::string>& args);

// Starts the set-up program of the launcher's own folder (by its full path,
// never through a shell or PATH) with `args` as its arguments, unchanged,
// in that folder. Only a program nobody could have put there or changed who
// could not do the same to the launcher file is started: it and the link
// naming it belong to root, the running user or the launcher's owner, and it
// is no more writable by group or others than the launcher; otherwise
// ERROR_ACCESS_DENIED, logged. A Windows error number; `*child` owns the
// process.
uint32_t StartSetup(const std::vector<std::string>& args, zb::os::ScopedChild* child);

// The whole launcher; `args` are its arguments without the program name.
// Returns the exit code.
int RunLauncher(const std::vector<std::string>& args);

}  // namespace quillon
