#include "platform/os/system_log.h"

#include <syslog.h>

#include <cstdio>
#include <deque>

#include "platform/os/fork.h"
#include "platform/os/mutex.h"

namespace zb::os {
namespace {

constexpr size_t kRecorded = 256;

// openlog's ident is process-wide: every line is written under this lock, so a
// line never goes out under another writer's ident.
Mutex g_log_mu;
// Never destroyed: events may be reported by destructors at exit.
std::deque<EventLogRecord>& Recorded() ZB_REQUIRES(g_log_mu) {
  static auto* recorded = new std::deque<EventLogRecord>;
  return *recorded;
}

std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

int LevelOf(uint16_t type) {
  switch (type) {
    case 1:
      return LOG_ERR;
    case 2:
      return LOG_WARNING;
    case 4:
      return LOG_INFO;
    default:
      return LOG_NOTICE;
  }
}

}  // namespace

void WriteSystemLog(SystemLogPriority priority, const char* text) {
  int level = LOG_INFO;
  switch (priority) {
    case SystemLogPriority::kCritical:
      level = LOG_CRIT;
      break;
    case SystemLogPriority::kError:
      level = LOG_ERR;
      break;
    case SystemLogPriority::kWarning:
      level = LOG_WARNING;
      break;
    case SystemLogPriority::kInfo:
      level = LOG_INFO;
      break;
  }
  const std::string line = Escaped(text != nullptr ? text : "");
  // syslog keeps a lock of its own while it writes, and ours is held across
  // it: every hold is a fork step (a fork waits for a write under way).
  const ForkStep step;
  if (!step.ok()) return;
  MutexHold hold(&g_log_mu);
  syslog(LOG_USER | level, "%s", line.c_str());
}

bool ReportEventLog(const EventLogRecord& event) {
  char head[32];
  std::snprintf(head, sizeof head, "event 0x%08X: ", event.id);
  std::string line = head;
  for (size_t i = 0; i < event.strings.size(); ++i) {
    if (i != 0) line += " | ";
    line += Escaped(event.strings[i]);
  }
  const std::string ident = Escaped(event.source);
  // syslog keeps a lock of its own while it writes, and ours is held across
  // it: every hold is a fork step (a fork waits for a write under way).
  const ForkStep step;
  if (!step.ok()) return false;
  MutexHold hold(&g_log_mu);
  openlog(ident.c_str(), LOG_PID, LOG_USER);
  syslog(LOG_USER | LevelOf(event.type), "%s", line.c_str());
  // Back to the process's name for every other line.
  closelog();
  std::deque<EventLogRecord>& recorded = Recorded();
  recorded.push_back(event);
  while (recorded.size() > kRecorded) recorded.pop_front();
  return true;
}

std::vector<EventLogRecord> RecordedEventLog() {
  // syslog keeps a lock of its own while it writes, and ours is held across
  // it: every hold is a fork step (a fork waits for a write under way).
  const ForkStep step;
  if (!step.ok()) return {};
  MutexHold hold(&g_log_mu);
  const std::deque<EventLogRecord>& recorded = Recorded();
  return std::vector<EventLogRecord>(recorded.begin(), recorded.end());
}

void ClearRecordedEventLog() {
  // syslog keeps a lock of its own while it writes, and ours is held across
  // it: every hold is a fork step (a fork waits for a write under way).
  const ForkStep step;
  if (!step.ok()) return;
  MutexHold hold(&g_log_mu);
  Recorded().clear();
}

}  // namespace zb::os
