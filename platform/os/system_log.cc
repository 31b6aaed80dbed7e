#include "platform/os/system_log.h"

#include <syslog.h>

namespace zb::os {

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
  syslog(LOG_USER | level, "%s", text != nullptr ? text : "");
}

}  // namespace zb::os
