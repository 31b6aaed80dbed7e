/*
 * Decides from the register whether pruning may run now, and reads and writes retry and status
 * numbers for hosts and mount paths. The queries of ZbPruningControl take a named lock and then
 * call inner readers that rely on it being held; isPruningAllowed runs two of them under one hold.
 * Pruning is off while an operation window matches the current time, or when the mount path's own
 * switch says so. These queries return 0 for an answer and 1 for a failure, so the output argument
 * counts only after 0. ZBPI_FileSystemAgent just forwards to such a control.
 */
#include "shared/zblib/zbpi_pruning.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <list>

#include "platform/hxutils/hx_time.h"
#include "shared/zblib/zbpi_agent.h"
#include "shared/zblib/zbsync.h"

namespace {

constexpr const char* kLockName = "ZBPIPruningControlRegLock";
constexpr int64_t kLockWaitMs = 10000;
constexpr const char* kWindowKey = "\\DuderOzidoPruningOperationWindow";
constexpr const char* kSwitchKey = "\\MountPathPruning";
// Callers treat this status as an ordinary case, a key that does not exist and so restricts
// nothing. Other statuses are failures.
constexpr int32_t kKeyMissing = -2;
// The window buffer holds 1023 characters and the terminator.
constexpr uint32_t kWindowBuffer = 1024;
constexpr int64_t kSecondsPerDay = 86400;
constexpr const char* kFormatError = "OperationWindow string format is not proper in registry.";
// The order is part of the format: MatchOperationWindow expects field k to carry kFields[k], and
// FieldHolds switches on the same index.
constexpr const char* kFields[5] = {"daysOfWeek", "startDate", "endDate", "startTime", "endTime"};

// A number read as "%d" reads it (blanks, a sign, digits), kept in 64 bits
// and saturated; false without a digit.
bool ScanNumber(const char* p, int64_t& value) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  int64_t n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const int digit = *p - '0';
    // The limit is tested before multiplying, so the sum cannot overflow. Once n is INT64_MAX it
    // is above the limit for any digit and stays there.
    n = n > (INT64_MAX - digit) / 10 ? INT64_MAX : n * 10 + digit;
  }
  // Negating cannot overflow, because n is never above INT64_MAX. Text after the digits is
  // ignored, so "12ab" gives 12.
  value = negative ? -n : n;
  return true;
}

// Field k of the window against now.
bool FieldHolds(int k, int64_t value, const ZbPruningNow& now) {
  switch (k) {
    case 0:
      // Each bit stands for one weekday, with bit 0 for Sunday as in tm_wday. The value 62 is
      // binary 0111110 and covers Monday to Friday. The range test keeps the shift count valid.
      return now.weekDay >= 0 && now.weekDay < 7 && ((value >> now.weekDay) & 1) != 0;
    case 1:
      // A date of 0 sets no limit, here and for the end date.
      return value == 0 || value <= now.seconds;
    // The end date is extended by a day: with a value of 1000000 the field still holds when now is
    // 1086400.
    case 2:
      // endDate + 86400 without overflow.
      return value == 0 || now.seconds - kSecondsPerDay <= value;
    // Times are seconds since local midnight and both ends are included, so a start of 36000 holds
    // from 10:00 on.
    case 3:
      return value <= now.timeOfDay;
    default:
      return value >= now.timeOfDay;
  }
}

}  // namespace

// --- The window ---------------------------------------------------------------------

ZbPruningNow ZbPruningNow::At(int64_t seconds) {
  // If the conversion to local time fails, the weekday and time of day keep the values they are
  // declared with.
  ZbPruningNow now;
  now.seconds = seconds;
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&t, &local) != nullptr) {
    now.weekDay = local.tm_wday;
    // Seconds are dropped, so 14:30:59 gives 14 * 3600 + 30 * 60 = 52200. An end time of 52200
    // therefore holds through that whole minute.
    now.timeOfDay = local.tm_hour * 3600 + local.tm_min * 60;
  }
  return now;
}

ZbPruningNow ZbPruningNow::Current() { return At(hx::NowUnixSecondsCoarse()); }

// Walks the comma-separated pieces, with k counting the fields that have held so far. The first
// piece that fails decides the result, so a wrong name behind it goes unnoticed.
ZbWindowMatch MatchOperationWindow(const std::string& text, const ZbPruningNow& now) {
  size_t start = 0;
  int k = 0;
  while (k < 5 && start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    // After the last piece this is size() + 1, which ends the loop.
    start = end + 1;
    if (piece.empty()) continue;  // adjacent commas
    const size_t at = piece.find(kFields[k]);
    if (at == std::string::npos) return ZbWindowMatch::kMalformed;
    // The number starts one separator after the name, never past the piece.
    const size_t number = at + std::strlen(kFields[k]) + 1;
    int64_t value = 0;
    // For "daysOfWeek=62" the number starts at 0 + 10 + 1 = 11. A start equal to the piece's size
    // is allowed, as it points at the terminator and ScanNumber then finds no digit. A name
    // without a number counts as outside, not as malformed.
    if (number > piece.size() || !ScanNumber(piece.c_str() + number, value))
      return ZbWindowMatch::kOutside;
    if (!FieldHolds(k, value, now)) return ZbWindowMatch::kOutside;
    ++k;
  }
  // A text with fewer than five fields never matches, and pieces after the fifth are not looked
  // at.
  return k == 5 ? ZbWindowMatch::kInside : ZbWindowMatch::kOutside;
}

// --- ZbPruningControl ---------------------------------------------------------------

int32_t ZbPruningControl::recordRegisterError() {
  // A failed read for which the store reports 0 is turned into -1, so a failure is not recorded as
  // success.
  const int32_t status = store_.getRegError() != 0 ? store_.getRegError() : -1;
  // The record is unsigned, so -1 appears there as 4294967295, while callers get the signed status
  // to compare with kKeyMissing.
  error_.number = static_cast<uint32_t>(status);
  return status;
}

bool ZbPruningControl::controlKey(std::string& key) {
  const char* machine = store_.getPhysicalMachine();
  // The machine name becomes part of a register path, so it is checked before the key is built.
  if (!ZbRoleReader::IsSafeName(machine)) return ZbRoleReader(store_, error_).Refuse();
  key = std::string("Machines\\") + machine + "\\PruningControl";
  return true;
}

// Expects the pruning lock to be held. Looks through the groups and their windows and stops at the
// first one that contains now, with enabled set to false. Whenever 1 is returned, enabled has not
// been written.
int ZbPruningControl::enabledInWindows(bool& enabled, const ZbPruningNow& now) {
  std::string control;
  if (!controlKey(control)) return 1;
  const std::string windows = control + kWindowKey;
  std::list<std::string> groups;
  if (!store_.getSubKeys(windows.c_str(), &groups)) {
    // With no window key at all there is nothing to forbid pruning, so the answer is enabled.
    if (recordRegisterError() != kKeyMissing) return 1;
    enabled = true;
    return 0;
  }
  ZbRoleReader reader(store_, error_);
  for (const std::string& group : groups) {
    const std::string section = windows + "\\" + group;
    uint32_t count = 0;
    // A group whose count cannot be read fails the whole query instead of being passed over as
    // empty.
    if (store_.getNumber(section.c_str(), "NoOfPruningSchdule", &count) == 0) {
      recordRegisterError();
      return 1;
    }
    // Windows are numbered from 1. The test for 0 ends the loop when count is UINT32_MAX: w then
    // wraps to 0, and w <= count alone would stay true forever.
    for (uint32_t w = 1; w <= count && w != 0; ++w) {
      const std::string name = "OpWindow_" + std::to_string(w);
      // The row refers to the characters of section and name, so both strings must outlive the
      // read below.
      const ZbRoleSetting row{.section = section.c_str(),
                              .name = name.c_str(),
                              .kind = ZbRoleKind::kText,
                              .record = ZbRoleRecord::kNumber};
      std::string text;
      if (reader.Bounded(row, kWindowBuffer, text) == nullptr) return 1;
      switch (MatchOperationWindow(text, now)) {
        case ZbWindowMatch::kInside:
          enabled = false;
          return 0;
        // One malformed window fails the query, even if later windows could have been read.
        case ZbWindowMatch::kMalformed:
          error_.text = kFormatError;
          return 1;
        case ZbWindowMatch::kOutside:
          break;
      }
    }
  }
  enabled = true;
  return 0;
}

int ZbPruningControl::enabledInMountPath(int32_t mountPathId, bool& enabled) {
  std::string control;
  if (!controlKey(control)) return 1;
  const std::string section = control + kSwitchKey + "\\" + std::to_string(mountPathId);
  uint32_t value = 0;
  // A missing value leaves pruning enabled, while any other read error fails the query.
  if (store_.getNumber(section.c_str(), "bDisablePruning", &value) == 0) {
    if (recordRegisterError() != kKeyMissing) return 1;
    enabled = true;
    return 0;
  }
  // Only the value 1 disables pruning; 0 or 2 leaves it enabled.
  enabled = value != 1;
  return 0;
}

namespace {
// The pruning lock for one reader call.
class PruningLock {
 public:
  PruningLock() : mutex_(kLockName), guard_(&mutex_) {}
  // False means the lock was not obtained within 10000 ms. Callers then record UINT32_MAX and
  // return 1 without reading the register.
  bool Take() { return guard_.lock(CTimeInterval::FromMilliseconds(kLockWaitMs)); }

 private:
  // Must stay declared before guard_. Members are built in this order and destroyed in reverse, so
  // the guard never outlives the mutex it points to.
  FXNamedMutex mutex_;
  FXLockGuard guard_;
};
}  // namespace

int ZbPruningControl::isPruningEnabledInDuderOzido(bool& enabled) {
  // Now is taken once, before the wait for the lock.
  const ZbPruningNow now = ZbPruningNow::Current();
  PruningLock lock;
  if (!lock.Take()) {
    error_.number = UINT32_MAX;
    return 1;
  }
  return enabledInWindows(enabled, now);
}

int ZbPruningControl::isPruningEnabledInMountPath(int32_t mountPathId, bool& enabled) {
  PruningLock lock;
  if (!lock.Take()) {
    error_.number = UINT32_MAX;
    return 1;
  }
  return enabledInMountPath(mountPathId, enabled);
}

// For callers that do not need the reason; the other overload does the work.
int ZbPruningControl::isPruningAllowed(int32_t mountPathId, bool& allowed) {
  int32_t by = 0;
  return isPruningAllowed(mountPathId, allowed, by);
}

// Asks the windows first and the mount path's switch only if they allow pruning. disabledBy
// becomes 2 for a window and 1 for the switch. It is not written when pruning is allowed or the
// call fails, so callers should set it beforehand.
int ZbPruningControl::isPruningAllowed(int32_t mountPathId, bool& allowed, int32_t& disabledBy) {
  const ZbPruningNow now = ZbPruningNow::Current();
  // One hold of the lock for both answers: the same order of reads, and the
  // writers cannot change the switch between them.
  PruningLock lock;
  if (!lock.Take()) {
    error_.number = UINT32_MAX;
    return 1;
  }
  bool enabled = false;
  int result = enabledInWindows(enabled, now);
  // allowed has not been written at this point, so a failure here leaves the caller's value as it
  // was.
  if (result != 0) return result;
  if (!enabled) {
    allowed = false;
    disabledBy = 2;
    return 0;
  }
  result = enabledInMountPath(mountPathId, allowed);
  if (result == 0 && !allowed) disabledBy = 1;
  return result;
}

int ZbPruningControl::getPruningDisabledMountPaths(std::vector<uint32_t>& ids) {
  PruningLock lock;
  if (!lock.Take()) {
    error_.number = UINT32_MAX;
    return 1;
  }
  std::string control;
  if (!controlKey(control)) return 1;
  std::list<std::string> names;
  if (!store_.getSubKeys((control + kSwitchKey).c_str(), &names)) {
    // A missing key means that no mount path is listed, which is success with ids unchanged.
    return recordRegisterError() == kKeyMissing ? 0 : 1;
  }
  for (const std::string& name : names) {
    int64_t id = 0;
    // As "%u" reads it: a negative number wraps, no digits give 0.
    if (!ScanNumber(name.c_str(), id)) id = 0;
    // Ids are appended and earlier contents of the vector are kept, so a caller wanting a fresh
    // list must pass an empty one.
    ids.push_back(static_cast<uint32_t>(id));
  }
  return 0;
}

// --- ZbMagPrune ---------------------------------------------------------------------

std::string ZbMagPrune::key(const char* kind, uint32_t id) const {
  // Kind "Hosts" with id 12 ends in \MagPrune\Hosts\12. The kind keeps a host and a mount path
  // with the same id apart.
  return std::string(section_) + "\\MagPrune\\" + kind + "\\" + std::to_string(id);
}

uint32_t ZbMagPrune::get(const char* kind, uint32_t id, const char* name) {
  // Kept in a local because the row only refers to its characters, which must last until the read
  // is done.
  const std::string section = key(kind, id);
  const ZbRoleSetting row{.section = section.c_str(),
                          .name = name,
                          .kind = ZbRoleKind::kNumber,
                          .record = ZbRoleRecord::kNumber};
  return reader_.Number(row);
}

// Returns 0 when the number was written and -1 when it was not. The pruning lock is not taken here
// or in get.
int ZbMagPrune::set(const char* kind, uint32_t id, const char* name, uint32_t value) {
  const std::string section = key(kind, id);
  const ZbRoleSetting row{.section = section.c_str(),
                          .name = name,
                          .kind = ZbRoleKind::kNumber,
                          .record = ZbRoleRecord::kNumber};
  return reader_.SetNumber(row, value) ? 0 : -1;
}

uint32_t ZbMagPrune::getMagPruneHostLastRetry(uint32_t hostId) {
  return get("Hosts", hostId, "nLastRetry");
}
uint32_t ZbMagPrune::getMagPruneHostStatus(uint32_t hostId) {
  return get("Hosts", hostId, "nStatus");
}
uint32_t ZbMagPrune::getMagPruneMountPathLastRetry(uint32_t mountPathId) {
  return get("MountPaths", mountPathId, "nLastRetry");
}
uint32_t ZbMagPrune::getMagPruneMountPathStatus(uint32_t mountPathId) {
  return get("MountPaths", mountPathId, "nStatus");
}
int ZbMagPrune::setMagPruneHostLastRetry(uint32_t hostId, uint32_t value) {
  return set("Hosts", hostId, "nLastRetry", value);
}
int ZbMagPrune::setMagPruneHostStatus(uint32_t hostId, uint32_t value) {
  return set("Hosts", hostId, "nStatus", value);
}
int ZbMagPrune::setMagPruneMountPathLastRetry(uint32_t mountPathId, uint32_t value) {
  return set("MountPaths", mountPathId, "nLastRetry", value);
}
int ZbMagPrune::setMagPruneMountPathStatus(uint32_t mountPathId, uint32_t value) {
  return set("MountPaths", mountPathId, "nStatus", value);
}

// --- ZBPI_FileSystemAgent -----------------------------------------------------------

int ZBPI_FileSystemAgent::isPruningEnabledInDuderOzido(bool& enabled) {
  return pruning().isPruningEnabledInDuderOzido(enabled);
}
int ZBPI_FileSystemAgent::isPruningEnabledInMountPath(int32_t mountPathId, bool& enabled) {
  return pruning().isPruningEnabledInMountPath(mountPathId, enabled);
}
int ZBPI_FileSystemAgent::isPruningAllowed(int32_t mountPathId, bool& allowed) {
  return pruning().isPruningAllowed(mountPathId, allowed);
}
int ZBPI_FileSystemAgent::isPruningAllowed(int32_t mountPathId, bool& allowed,
                                           int32_t& disabledBy) {
  return pruning().isPruningAllowed(mountPathId, allowed, disabledBy);
}
int ZBPI_FileSystemAgent::getPruningDisabledMountPaths(std::vector<uint32_t>& ids) {
  return pruning().getPruningDisabledMountPaths(ids);
}
// Built anew for each call from the agent's store and last error; the temporary lives until the
// forwarded call has returned.
ZbPruningControl ZBPI_FileSystemAgent::pruning() { return ZbPruningControl(store(), lastError()); }
