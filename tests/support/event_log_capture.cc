/*
 * Empties the in-process event recorder, runs the callback and turns the records into text;
 * clearing first keeps earlier events out of the result.
 */
#include "support/event_log_capture.h"

#include "platform/os/system_log.h"

namespace zbtest {

std::string CaptureEventLog(const std::function<void()>& fn) {
  zb::os::ClearRecordedEventLog();
  fn();
  std::string text;
  for (const zb::os::EventLogRecord& record : zb::os::RecordedEventLog()) {
    for (size_t i = 0; i < record.strings.size(); ++i) {
      if (i != 0) text += ' ';
      text += record.strings[i];
    }
    text += '\n';
  }
  return text;
}

}  // namespace zbtest
