// EvDebug: the debug-log handle every component writes its lines through.
//
// A handle is a small value built on the caller's stack, most often without an
// instance (the process's default log), and dropped after a few lines. This is
// the least form of it: `Error` writes one line "<function>: <text>" to
// standard error, at most 2047 characters, so that the settings store can
// report before the logging subsystem lands. The signatures are those of the
// full handle, so callers will not change when it does.
//
// Thread safety: handles own nothing and may be used from any thread; one line
// is written with one call, so lines of different threads do not interleave.
#pragma once

#include <cstdint>

#include "platform/zbfocus/zbpi_focus.h"

class EvDebugFileInstance;

class EvDebug : public ZBPI_Focus {
 public:
  // With null the handle uses the process default instance (flag bit 0 set);
  // otherwise it uses the instance given, which its owner keeps alive.
  explicit EvDebug(EvDebugFileInstance* instance = nullptr);
  EvDebug(const EvDebug&) = default;
  EvDebug& operator=(const EvDebug&) = default;
  ~EvDebug() = default;

  // An error line (level -1) of `function`, formatted by printf rules.
  void Error(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  // Set when the handle was built without an instance of its own.
  static constexpr uint32_t kUsesDefaultInstance = 0x1;

  EvDebugFileInstance* instance;
  uint32_t flags;
};
