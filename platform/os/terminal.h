// Terminals: whether a standard stream of the process is one.
//
// Never fails: a closed or redirected stream is simply not a terminal.
// Safe on any thread.
#pragma once

namespace zb::os {

enum class StandardStream { kInput = 0, kOutput = 1, kError = 2 };

// True when `stream` is connected to a terminal (a person may be there to
// answer or to read colours and prompts).
bool IsTerminal(StandardStream stream);

}  // namespace zb::os
