// The one place where errno becomes a Windows error number.
//
// Every platform call that fails sets the calling thread's last error (as
// Windows' GetLastError does) through SetLastErrorFromErrno. An errno value
// travels as an Errno, never as a bare int: its numbers overlap the Windows
// numbers (ENOENT is 2, so is ERROR_FILE_NOT_FOUND), and the type keeps a
// Windows number from ever being mapped as an errno or stored as one. Error texts are short English
// sentences in the Windows style, ending with "\r\n" like the system message table's texts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/winerror.h"

namespace zb::os {

// An errno value, read at once after the failing call: Errno(errno).
struct Errno {
  constexpr explicit Errno(int v) : value(v) {}
  int value;
};

// Maps an errno value onto the Windows error number that names the same
// failure (ENOENT -> 2, EACCES -> 5, ...). Unknown values map to
// ERROR_INVALID_FUNCTION.
uint32_t Win32FromErrno(Errno err);

// The calling thread's last error number.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// Maps `err` and stores it as the last error; returns the Windows number.
uint32_t SetLastErrorFromErrno(Errno err);

// The system text of a Windows error number, ending in "\r\n" like the
// system message table's texts; empty when the number has no text.
std::string Win32ErrorText(uint32_t code);

}  // namespace zb::os
