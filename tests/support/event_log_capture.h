// What a piece of code reports to the system's event log, as text: the
// in-process recorder of the event-log writer, one line per event.
#pragma once

#include <functional>
#include <string>

namespace zbtest {

// Runs `fn` and returns the events it reported, each event's strings joined
// by a space and ended by a line feed.
std::string CaptureEventLog(const std::function<void()>& fn);

}  // namespace zbtest
