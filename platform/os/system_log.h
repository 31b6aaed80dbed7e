// The machine's system log (syslog): for the few texts that must reach an
// operator even when the process's own log cannot, such as a forced stop, and
// for the events the library's event-log writers report.
//
// Never fails loudly: a missing log daemon drops the text. Control characters
// in a text are written as escapes ("\n", "\xHH"), so no text forges a line of
// its own. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zb::os {

enum class SystemLogPriority { kCritical, kError, kWarning, kInfo };

// Writes one line under the process's name (the user facility).
void WriteSystemLog(SystemLogPriority priority, const char* text);

// One event of an event source, as the library's event-log writers report it.
// `type` is the Windows event type: 1 error, 2 warning, 4 information (8 and
// 16, the audit types, are notices).
struct EventLogRecord {
  std::string source;  // the syslog ident
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t id = 0;
  std::vector<std::string> strings;  // UTF-8
  size_t dataSize = 0;               // binary data is counted, not written
};

// Writes the event as one syslog line under `source`: "event 0x<id>: " and
// the strings joined by " | ". Every event is also kept by the process's
// recorder. Always true: a missing log daemon drops the line.
bool ReportEventLog(const EventLogRecord& event);

// The recorder: the last 256 events this process reported, oldest first.
std::vector<EventLogRecord> RecordedEventLog();
void ClearRecordedEventLog();

}  // namespace zb::os
