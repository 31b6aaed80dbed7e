// Whether a standard stream of the process is a terminal (a person may be
// reading or typing), so that programs can echo lines or ask questions only
// then. Never fails: a closed stream is not a terminal. Thread-safe.
#pragma once

namespace zb::os {

enum class StdStream { kIn, kOut, kErr };

bool IsTerminal(StdStream stream);

}  // namespace zb::os
