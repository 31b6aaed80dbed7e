// The machine's system log (syslog): for the few texts that must reach an
// operator even when the process's own log cannot, such as a forced stop.
// Never fails loudly: a missing log daemon drops the text. Thread-safe.
#pragma once

namespace zb::os {

enum class SystemLogPriority { kCritical, kError, kWarning, kInfo };

// Writes one line under the process's name (the user facility).
void WriteSystemLog(SystemLogPriority priority, const char* text);

}  // namespace zb::os
