/*
 * Keeps the state of database engines and on-demand services in registry keys: process ids with
 * start times, session types, connect times, upgrade steps and a debug switch. ZbEngineKeyBase
 * holds the shared steps to create, delete, read, write and list, while each derived class
 * supplies its key text and its own name test. Operations run namesAreSafe() before they touch the
 * store; readNumber and writeNumber do not repeat that test, so a new caller has to make it first.
 * The store signals success with nonzero or true, which is turned here into 0 for success and -1
 * for failure.
 */
#include "shared/zblib/zbpi_engine.h"

#include <cctype>
#include <climits>
#include <list>
#include <utility>

namespace {

// Order matters: readProcess and writeProcess go by position, as pid, high half, low half.
// Operating systems reuse process ids, so a pid identifies a process only together with its start
// time.
constexpr const char* kSidbProcess[3] = {"nPid", "nStartTimeHigh", "nStartTimeLow"};
// The same three positions under the names used for services. Swapping the arrays would look for
// values that were written under other names.
constexpr const char* kServiceProcess[3] = {"PID", "hStartTime", "lStartTime"};
// The one registry error that getDDBUpgradeStep turns into success.
constexpr int32_t kRegValueMissing = -3;

// A key name read as "%d" reads it: leading blanks, a sign and the leading
// digits; 0 without digits. Held to the int range instead of overflowing.
int32_t ScanId(const std::string& name) {
  // The casts to unsigned char below are needed because isspace and isdigit are undefined for
  // negative arguments, which a plain char can be. The terminating NUL ends both loops.
  const char* p = name.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Needs 64 bits: from the cap of 2147483648, one more digit gives up to 21474836489 before the
  // cap is applied again.
  int64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    // Capped one above INT32_MAX so that -2147483648 still comes out exact. "99999999999" is held
    // at 2147483648 here and lowered to 2147483647 below; with a minus sign it ends as
    // -2147483648. "12abc" stops at the letter and gives 12.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

// Joins the parts as they are, so a separator inside client would change the depth of the key.
// That is why the name test has to come before the key is used. Client "alpha" with leaf
// "SIDBEngines" gives "Machines\alpha\SIDBEngines".
std::string MachineKey(const std::string& client, const char* leaf) {
  return "Machines\\" + client + "\\" + leaf;
}

}  // namespace

// --- ZbEngineKeyBase ------------------------------------------------------------

int32_t ZbEngineKeyBase::createKey() {
  if (!namesAreSafe()) return -1;
  // Creating and deleting a key pass the path with a leading "~", while value calls and listings
  // use the bare path; keep the two forms apart.
  if (!store().createRegKey(("~" + workKey()).c_str())) {
    reader().Failed(ZbRoleRecord::kNumber);
    return -1;
  }
  return 0;
}

int32_t ZbEngineKeyBase::deleteKey() {
  // A refused name never reaches the recursive delete.
  if (!namesAreSafe()) return -1;
  if (!store().delRegKey(("~" + workKey()).c_str())) {
    reader().Failed(ZbRoleRecord::kNumber);
    return -1;
  }
  return 0;
}

bool ZbEngineKeyBase::readNumber(const std::string& key, const char* name, uint32_t& value) {
  // On failure the error is recorded here, so callers need only pass on -1.
  if (store().getNumber(key.c_str(), name, &value) != 0) return true;
  reader().Failed(ZbRoleRecord::kNumber);
  return false;
}

bool ZbEngineKeyBase::writeNumber(const std::string& key, const char* name, uint32_t value) {
  if (store().setNumber(key.c_str(), name, value) != 0) return true;
  reader().Failed(ZbRoleRecord::kNumber);
  return false;
}

int32_t ZbEngineKeyBase::readProcess(const char* const names[3], uint32_t& pid, uint32_t& startHigh,
                                     uint32_t& startLow) {
  if (!namesAreSafe()) return -1;
  const std::string key = workKey();
  // Stops at the first value that fails. The outputs before it may already be filled, so on -1
  // none of the three should be used.
  if (!readNumber(key, names[0], pid) || !readNumber(key, names[1], startHigh) ||
      !readNumber(key, names[2], startLow))
    return -1;
  return 0;
}

int32_t ZbEngineKeyBase::writeProcess(const char* const names[3], uint32_t pid, uint32_t startHigh,
                                      uint32_t startLow) {
  if (!namesAreSafe()) return -1;
  const std::string key = workKey();
  // The values are written one by one without undoing: if the second write fails, the new pid
  // stands beside the old start time. After -1 the record must be written again before it is
  // relied on.
  if (!writeNumber(key, names[0], pid) || !writeNumber(key, names[1], startHigh) ||
      !writeNumber(key, names[2], startLow))
    return -1;
  return 0;
}

int32_t ZbEngineKeyBase::listIds(const std::string& key, std::vector<int32_t>& ids) {
  // Emptied before the name test, so a failed call leaves no ids from an earlier one.
  ids.clear();
  if (!namesAreSafe()) return -1;
  std::list<std::string> names;
  if (!store().getSubKeys(key.c_str(), &names)) {
    reader().Failed(ZbRoleRecord::kNumber);
    return -1;
  }
  // Ids keep the order of the store's list. Names without digits come out as 0, and "7" and "007"
  // both give 7, so the result may hold duplicates.
  for (const std::string& name : names) ids.push_back(ScanId(name));
  return 0;
}

// --- ZBPI_SIDBEngine -----------------------------------------------------------------

ZBPI_SIDBEngine::ZBPI_SIDBEngine(std::string client, int32_t engineId, int32_t groupId)
    : ZbEngineKeyBase(ZBPI_PLATFORM_DUDEROZIDO),
      client_(std::move(client)),
      engineId_(engineId),
      groupId_(groupId) {}

// Each key builds on the one before. Client "alpha", engine 12 and group 3 give
// "Machines\alpha\SIDBEngines\12\3", so changing the root moves engines and groups along with it.
std::string ZBPI_SIDBEngine::getRootKey() const { return MachineKey(client_, "SIDBEngines"); }
std::string ZBPI_SIDBEngine::getEngineKey() const {
  return getRootKey() + "\\" + std::to_string(engineId_);
}
std::string ZBPI_SIDBEngine::getGroupKey() const {
  return getEngineKey() + "\\" + std::to_string(groupId_);
}
// The client is the only free text in these keys; the other parts are literals and integers.
bool ZBPI_SIDBEngine::namesAreSafe() { return reader().SafeName(client_.c_str()); }

int32_t ZBPI_SIDBEngine::getActiveEngineIds(std::vector<uint32_t>& ids) {
  std::vector<int32_t> found;
  const int32_t status = listIds(getRootKey(), found);
  // Negative ids wrap in the unsigned list: a key named "-1" arrives as 4294967295. After a
  // failure found is empty, and ids is emptied with it.
  ids.assign(found.begin(), found.end());
  return status;
}

int32_t ZBPI_SIDBEngine::getActiveGroups(std::vector<int32_t>& groups) {
  // Lists below the engine key, so engineId_ decides the result and groupId_ plays no part.
  return listIds(getEngineKey(), groups);
}

int32_t ZBPI_SIDBEngine::GetSessionType(int32_t& type) {
  uint32_t value = 0;
  if (!namesAreSafe() || !readNumber(getGroupKey(), "SessionType", value)) {
    // Overwrites the caller's value on failure. Use the return value to judge success, as a stored
    // 4294967295 also reads as -1.
    type = -1;
    return -1;
  }
  type = static_cast<int32_t>(value);
  return 0;
}

int32_t ZBPI_SIDBEngine::SetSessionType(int32_t type) {
  if (!namesAreSafe()) return -1;
  return writeNumber(getGroupKey(), "SessionType", static_cast<uint32_t>(type)) ? 0 : -1;
}

int32_t ZBPI_SIDBEngine::getLastConnectRequestTime() {
  uint32_t value = 0;
  // Time and failure share one result, so -1 cannot be used as a stored time.
  if (!namesAreSafe() || !readNumber(getGroupKey(), "tLastConnectRequestTime", value)) return -1;
  return static_cast<int32_t>(value);
}

int32_t ZBPI_SIDBEngine::setLastConnectRequestTime(int32_t time) {
  if (!namesAreSafe()) return -1;
  return writeNumber(getGroupKey(), "tLastConnectRequestTime", static_cast<uint32_t>(time)) ? 0
                                                                                            : -1;
}

int32_t ZBPI_SIDBEngine::getSidbProcessInfo(uint32_t& pid, uint32_t& startHigh,
                                            uint32_t& startLow) {
  // Works on workKey(), the key createKey and deleteKey act on; the session and connect values go
  // through getGroupKey().
  return readProcess(kSidbProcess, pid, startHigh, startLow);
}

int32_t ZBPI_SIDBEngine::setSidbProcessInfo(uint32_t pid, uint32_t startHigh, uint32_t startLow) {
  return writeProcess(kSidbProcess, pid, startHigh, startLow);
}

namespace {
std::string StepName(const std::string& name, int32_t index) {
  // A negative index means the step has no number: "Copy" with -1 stays "Copy", with 0 it becomes
  // "Copy_0" and with 2 "Copy_2".
  return index >= 0 ? name + "_" + std::to_string(index) : name;
}
}  // namespace

int32_t ZBPI_SIDBEngine::getDDBUpgradeStep(const std::string& name, uint32_t& step, int32_t index) {
  step = 0;
  if (!namesAreSafe()) return -1;
  // Goes to the store directly instead of through readNumber, because the error code has to be
  // told apart afterwards.
  if (store().getNumber(getGroupKey().c_str(), StepName(name, index).c_str(), &step) != 0) return 0;
  // Recorded before the missing case is sorted out, so a step that was not yet written returns 0
  // after a recorded failure. Callers must go by the return value.
  reader().Failed(ZbRoleRecord::kNumber);
  // A step never written is step 0.
  return store().getRegError() == kRegValueMissing ? 0 : -1;
}

int32_t ZBPI_SIDBEngine::setDDBUpgradeStep(const std::string& name, uint32_t step, int32_t index) {
  if (!namesAreSafe()) return -1;
  // Uses the same StepName as the getter, so a step must be read back with the index it was
  // written with.
  return writeNumber(getGroupKey(), StepName(name, index).c_str(), step) ? 0 : -1;
}

// --- ZBPI_SILODBEngine ---------------------------------------------------------------

ZBPI_SILODBEngine::ZBPI_SILODBEngine(std::string client, int32_t engineId)
    : ZbEngineKeyBase(ZBPI_PLATFORM_DUDEROZIDO), client_(std::move(client)), engineId_(engineId) {}

// Engines here have no groups: session type and connect time sit in the engine key itself, one
// level higher than for ZBPI_SIDBEngine.
std::string ZBPI_SILODBEngine::getRootKey() const { return MachineKey(client_, "SILODBEngines"); }
std::string ZBPI_SILODBEngine::getEngineKey() const {
  return getRootKey() + "\\" + std::to_string(engineId_);
}
bool ZBPI_SILODBEngine::namesAreSafe() { return reader().SafeName(client_.c_str()); }

int32_t ZBPI_SILODBEngine::getActiveEngineIds(std::vector<uint32_t>& ids) {
  std::vector<int32_t> found;
  const int32_t status = listIds(getRootKey(), found);
  // Carries the signed ids over as above, with negative ones wrapping to large numbers and a
  // failure giving an empty list.
  ids.assign(found.begin(), found.end());
  return status;
}

int32_t ZBPI_SILODBEngine::GetSessionType(int32_t& type) {
  uint32_t value = 0;
  // The name test comes first in the condition, so with a refused client no read is tried.
  if (!namesAreSafe() || !readNumber(getEngineKey(), "SessionType", value)) {
    type = -1;
    return -1;
  }
  type = static_cast<int32_t>(value);
  return 0;
}

int32_t ZBPI_SILODBEngine::SetSessionType(int32_t type) {
  if (!namesAreSafe()) return -1;
  return writeNumber(getEngineKey(), "SessionType", static_cast<uint32_t>(type)) ? 0 : -1;
}

int32_t ZBPI_SILODBEngine::getLastConnectRequestTime() {
  uint32_t value = 0;
  // As with the other engine, -1 stands for failure and must not be a stored time.
  if (!namesAreSafe() || !readNumber(getEngineKey(), "tLastConnectRequestTime", value)) return -1;
  return static_cast<int32_t>(value);
}

int32_t ZBPI_SILODBEngine::setLastConnectRequestTime(int32_t time) {
  if (!namesAreSafe()) return -1;
  return writeNumber(getEngineKey(), "tLastConnectRequestTime", static_cast<uint32_t>(time)) ? 0
                                                                                             : -1;
}

int32_t ZBPI_SILODBEngine::getSilodbProcessInfo(uint32_t& pid, uint32_t& startHigh,
                                                uint32_t& startLow) {
  // Shares the value names of ZBPI_SIDBEngine, so renaming them affects both kinds of engine.
  return readProcess(kSidbProcess, pid, startHigh, startLow);
}

int32_t ZBPI_SILODBEngine::setSilodbProcessInfo(uint32_t pid, uint32_t startHigh,
                                                uint32_t startLow) {
  return writeProcess(kSidbProcess, pid, startHigh, startLow);
}

// --- ZBPI_SILODBClientKey -------------------------------------------------------------

ZBPI_SILODBClientKey::ZBPI_SILODBClientKey(std::string client) : client_(std::move(client)) {}

// One key per client, with no engine id in it, so the switch below holds for the client as a
// whole.
std::string ZBPI_SILODBClientKey::workKey() const { return MachineKey(client_, "SILODBDebugKeys"); }
bool ZBPI_SILODBClientKey::namesAreSafe() { return reader().SafeName(client_.c_str()); }

int32_t ZBPI_SILODBClientKey::enableServerAPI() {
  if (!namesAreSafe()) return -1;
  return writeNumber(workKey(), "EnableSilodbServerAPI", 1) ? 0 : -1;
}

int32_t ZBPI_SILODBClientKey::disableServerAPI() {
  if (!namesAreSafe()) return -1;
  // Writes 0 instead of removing the value, so that a later query answers 0 and not the -1 of an
  // unreadable value.
  return writeNumber(workKey(), "EnableSilodbServerAPI", 0) ? 0 : -1;
}

int32_t ZBPI_SILODBClientKey::isServerAPIEnabled() {
  uint32_t value = 0;
  if (!namesAreSafe() || !readNumber(workKey(), "EnableSilodbServerAPI", value)) return -1;
  // The stored number is passed on unchanged, and -1 means it could not be read. A plain truth
  // test would take that failure for enabled.
  return static_cast<int32_t>(value);
}

// --- ZBPI_OnDemandService -------------------------------------------------------------

ZBPI_OnDemandService::ZBPI_OnDemandService(const char* name, const char* suffix)
    : given_(name != nullptr && suffix != nullptr),
      name_(name != nullptr ? name : ""),
      key_(suffix != nullptr ? suffix : "") {}

std::string ZBPI_OnDemandService::workKey() const {
  // Name "Index" and suffix "A1" give "OnDemandServices\Index_A1".
  return "OnDemandServices\\" + name_ + "_" + key_;
}

bool ZBPI_OnDemandService::namesAreSafe() {
  // The service name and suffix make one component together.
  const std::string component = name_ + "_" + key_;
  // given_ remembers whether both pointers were set, because the constructor replaces a null with
  // empty text. Without it a null name and suffix "A1" would be tested as "_A1", which looks like
  // an ordinary component.
  if (given_ && ZbRoleReader::IsSafeName(component.c_str())) return true;
  return reader().Refuse();
}

int32_t ZBPI_OnDemandService::getLastConnectRequestTime() {
  uint32_t value = 0;
  // Also -1 both for a refused name and for a failed read; the last error has to tell more.
  if (!namesAreSafe() || !readNumber(workKey(), "LastConnectRequestTime", value)) return -1;
  return static_cast<int32_t>(value);
}

int32_t ZBPI_OnDemandService::setLastConnectRequestTime(int32_t time) {
  if (!namesAreSafe()) return -1;
  return writeNumber(workKey(), "LastConnectRequestTime", static_cast<uint32_t>(time)) ? 0 : -1;
}

int32_t ZBPI_OnDemandService::getProcessInfo(uint32_t& pid, uint32_t& startHigh,
                                             uint32_t& startLow) {
  return readProcess(kServiceProcess, pid, startHigh, startLow);
}

int32_t ZBPI_OnDemandService::setProcessInfo(uint32_t pid, uint32_t startHigh, uint32_t startLow) {
  // Must use the same name array as getProcessInfo, or the record written here would not be found
  // again.
  return writeProcess(kServiceProcess, pid, startHigh, startLow);
}
