/*
 * Supplies the Zbd message handler settings and the ResourceManager switches, each from a row that
 * carries its own fallback. Most getters ask the reader on each call; only the index debug and SQL
 * levels are held in members, with a refresh argument passed on to the reader. Rows without a name
 * are templates, completed by Named() at the moment of the call.
 */
#include "shared/zblib/zbpi_zbd.h"

#include <cstdint>

namespace {

constexpr const char* kZbd = "Zbd";
constexpr const char* kResourceManager = "ResourceManager";

// Unlike a plain number row, the fallback must be given here, and failures are recorded as kNumber
// unless the row says otherwise.
constexpr ZbRoleSetting Value(const char* section, const char* name, uint32_t fallback,
                              ZbRoleRecord record = ZbRoleRecord::kNumber) {
  return ZbRoleSetting{.section = section,
                       .name = name,
                       .kind = ZbRoleKind::kNumber,
                       .fallback = fallback,
                       .record = record};
}

constexpr ZbRoleSetting kStatsDisplayInterval =
    Value(kZbd, "nZBDMessageHandlerStatsDisplayIntervalMinutes", 10);
constexpr ZbRoleSetting kThreadTimeout = Value(kZbd, "nZBDMessageHandlerThreadTimeoutMinutes", 2);
constexpr ZbRoleSetting kInitialThreads = Value(kZbd, "nInitialZBDMessageHandlerThreads", 2);
constexpr ZbRoleSetting kMinThreads = Value(kZbd, "nMinZBDMessageHandlerThreads", 2);
constexpr ZbRoleSetting kMaxThreads = Value(kZbd, "nMaxZBDMessageHandlerThreads", 150);
constexpr ZbRoleSetting kRecvInterval = Value(kZbd, "nZBDMessageHandlerSockRecvIntervalSeconds", 5);
constexpr ZbRoleSetting kIndexDebug = Value(kZbd, "nINDEXDEBUG", 1, ZbRoleRecord::kNothing);
constexpr ZbRoleSetting kSql = Value(kZbd, "nSQL", 0, ZbRoleRecord::kNothing);
// The null name is a placeholder: this row must go through Named() before any read.
constexpr ZbRoleSetting kNamed = Value(kZbd, nullptr, 0);  // named per call

// Serves as the fallback of both intervals and as the failure result of
// setResourceReleaseIntervalMin(), which leaves 0 free as an ordinary setting.
constexpr uint32_t kAllOnes = UINT32_MAX;
constexpr ZbRoleSetting kInterruptDelay =
    Value(kResourceManager, "nInterruptDelayInterval", kAllOnes);
constexpr ZbRoleSetting kReleaseInterval =
    Value(kResourceManager, "nResourceReleaseIntervalMin", kAllOnes);
constexpr ZbRoleSetting kSwitch = Value(kResourceManager, nullptr, 0);  // named per call

}  // namespace

// --- ZBPI_Zbd ----------------------------------------------------------------------

uint32_t ZBPI_Zbd::getZBDMessageHandlerStatsDisplayIntervalMinutes() {
  return reader().Number(kStatsDisplayInterval);
}
uint32_t ZBPI_Zbd::getZBDMessageHandlerThreadTimeoutMinutes() {
  return reader().Number(kThreadTimeout);
}
uint32_t ZBPI_Zbd::getInitialZBDMessageHandlerThreads() { return reader().Number(kInitialThreads); }
uint32_t ZBPI_Zbd::getMinZBDMessageHandlerThreads() { return reader().Number(kMinThreads); }
uint32_t ZBPI_Zbd::getMaxZBDMessageHandlerThreads() { return reader().Number(kMaxThreads); }

uint32_t ZBPI_Zbd::getZBDRecvTimeOut() {
  // Wrapping would turn a long interval into a time-out of a few milliseconds.
  const uint64_t milliseconds = uint64_t{reader().Number(kRecvInterval)} * 1000;
  // The product is formed in 64 bits, then capped. The fallback of 5 seconds gives 5000; 4294967
  // seconds still fit as 4294967000, while 4294968 would exceed the range and return UINT32_MAX.
  return milliseconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(milliseconds);
}

uint32_t ZBPI_Zbd::getIndexDebug(bool refresh) {
  return reader().Cached(kIndexDebug, indexDebug_, refresh);
}
uint32_t ZBPI_Zbd::getSql(bool refresh) { return reader().Cached(kSql, sql_, refresh); }

uint32_t ZBPI_Zbd::setSql(uint32_t sql) {
  // The row records nothing when read, but the write switches to kNumber: a failed write returns
  // 0, the same as a successful write of 0, so the result alone does not tell them apart.
  if (!reader().SetNumber(kSql.Recording(ZbRoleRecord::kNumber), sql)) return 0;
  // Updated only after the store has accepted the value, so a failed write leaves the cached level
  // as it was.
  sql_ = sql;
  return sql;
}

int ZBPI_Zbd::getZbdVkeyValue(const char* name, uint32_t* value) {
  // Null arguments are turned away before the row is built, because a null name would leave the
  // template row unnamed. Refuse() tells the reader about it.
  if (name == nullptr || value == nullptr) {
    reader().Refuse();
    return 0;
  }
  return reader().Read(kNamed.Named(name), value) ? 1 : 0;
}

// --- ZBPI_ResourceManager ----------------------------------------------------------

uint32_t ZBPI_ResourceManager::getInterruptDelayInterval() {
  return reader().Number(kInterruptDelay);
}
uint32_t ZBPI_ResourceManager::getResourceReleaseIntervalMin() {
  return reader().Number(kReleaseInterval);
}
uint32_t ZBPI_ResourceManager::setResourceReleaseIntervalMin(uint32_t minutes) {
  // Returns the minutes just written, or all ones when the write failed; passing all ones itself
  // makes the two look alike.
  return reader().SetNumber(kReleaseInterval, minutes) ? minutes : kAllOnes;
}

// The common path of the switches below: each passes its value name, and the section comes from
// the template row. No result is kept in this object, so a changed setting is seen on the next
// call that reads it.
bool ZBPI_ResourceManager::checkBooleanValue(const char* name) {
  return reader().Switch(kSwitch.Named(name));
}
bool ZBPI_ResourceManager::isBackupCachingDisabled() {
  return checkBooleanValue("bDisableBackupCaching");
}
bool ZBPI_ResourceManager::isRestoreCachingDisabled() {
  return checkBooleanValue("bDisableRestoreCaching");
}
bool ZBPI_ResourceManager::isForcedMultiplexingEnabled() {
  return checkBooleanValue("bForceMultiplex");
}
bool ZBPI_ResourceManager::isIgnoreAuxCopyVersionCheck() {
  return checkBooleanValue("bIgnoreAuxCopyVersionCheck");
}
bool ZBPI_ResourceManager::isIgnoreBackupVersionCheck() {
  return checkBooleanValue("bIgnoreBackupVersionCheck");
}
bool ZBPI_ResourceManager::isIgnoreRestoreVersionCheck() {
  return checkBooleanValue("bIgnoreRestoreVersionCheck");
}
bool ZBPI_ResourceManager::isTurnOffBestcaseReservation() {
  return checkBooleanValue("bTurnOffBestcaseReservation");
}
