/*
 * Reads and writes the numbers and switches of one settings section through the shared role
 * reader. Settings with a fixed name are constant rows that carry their own fallback, and their
 * getters hand the row to the reader. Names supplied at call time are put on the nameless row
 * kNamed, which serves getNumber, setField and the boolean queries.
 */
#include "shared/zblib/zbpi_mediamanager.h"

#include <chrono>
#include <cstdint>

namespace {

constexpr const char* kSection = "MediaManager";
// Used both as a fallback and as the failure result of setAutoStuckTapeRecoveryIntervalMin, so a
// caller of that setter should not pass this value as a real interval.
constexpr uint32_t kAllOnes = UINT32_MAX;

// Builds a numeric row at compile time, so the rows below are constants with no start-up order to
// respect. They differ only in name and fallback.
constexpr ZbRoleSetting Value(const char* name, uint32_t fallback) {
  return ZbRoleSetting{.section = kSection,
                       .name = name,
                       .kind = ZbRoleKind::kNumber,
                       .fallback = fallback,
                       .record = ZbRoleRecord::kNumber};
}

constexpr ZbRoleSetting kStuckTapeRecovery = Value("nAutoStuckTapeRecoveryIntervalMin", kAllOnes);
constexpr ZbRoleSetting kStuckSnapShotRecovery =
    Value("nAutoStuckSnapShotRecoveryIntervalMin", kAllOnes);
constexpr ZbRoleSetting kBlindInventoryDrives =
    Value("nBlindInventoryNoOfDrivesToBeUsed", kAllOnes);
constexpr ZbRoleSetting kBlindReserveRetry = Value("nBlindReserveRetryTime", kAllOnes);
constexpr ZbRoleSetting kDriveClean = Value("nDriveCleanIntervalMin", kAllOnes);
constexpr ZbRoleSetting kDriveRecoveryAttempts = Value("nMaxAttemptsForDriveRecovery", kAllOnes);
constexpr ZbRoleSetting kDanglingArrays = Value("nMMSMDanglingArraysCleanupInterval", 0);
constexpr ZbRoleSetting kVTMaintenance = Value("nVTMaintainanceIntervalMin", 0);
constexpr ZbRoleSetting kLogMemory = Value("bLogMemoryForDBInterface", 0);
// This row and the next carry a fallback of 30, while the others use 0 or all ones. Callers that
// test for an unset value must know which fallback belongs to their row.
constexpr ZbRoleSetting kSharedMAUpdate = Value("nGRCSharedMAUpdateIntervalMin", 30);
constexpr ZbRoleSetting kScsi2Release = Value("nReleaseScsi2ReservationsIntervalMin", 30);
constexpr ZbRoleSetting kMarkFullTime = Value("nLastMagneticVolumeMarkFullTime", 0);
constexpr ZbRoleSetting kNamed = Value(nullptr, 0);  // named per call

}  // namespace

uint32_t ZBPI_MediaManager::getAutoStuckTapeRecoveryIntervalMin() {
  return reader().Number(kStuckTapeRecovery);
}
uint32_t ZBPI_MediaManager::getAutoStuckSnapShotRecoveryIntervalMin() {
  return reader().Number(kStuckSnapShotRecovery);
}
uint32_t ZBPI_MediaManager::getBlindInventoryNoOfDrivesToBeUsed() {
  return reader().Number(kBlindInventoryDrives);
}
uint32_t ZBPI_MediaManager::getBlindReserveRetryTime() {
  return reader().Number(kBlindReserveRetry);
}
uint32_t ZBPI_MediaManager::getDriveCleanIntervalMin() { return reader().Number(kDriveClean); }
uint32_t ZBPI_MediaManager::getMaxAttemptsForDriveRecovery() {
  return reader().Number(kDriveRecoveryAttempts);
}
uint32_t ZBPI_MediaManager::setAutoStuckTapeRecoveryIntervalMin(uint32_t minutes) {
  // Gives back the minutes that were written, or all ones when the write failed.
  return reader().SetNumber(kStuckTapeRecovery, minutes) ? minutes : kAllOnes;
}

uint32_t ZBPI_MediaManager::getDanglingArraysCleanupInterval() {
  return reader().Number(kDanglingArrays);
}
uint32_t ZBPI_MediaManager::getVTMaintainanceInterval() { return reader().Number(kVTMaintenance); }
uint32_t ZBPI_MediaManager::getLogMemoryForDBInterface() { return reader().Number(kLogMemory); }
uint32_t ZBPI_MediaManager::getGRCSharedMAUpdateIntervalMin() {
  return reader().Number(kSharedMAUpdate);
}
uint32_t ZBPI_MediaManager::getScsi2ReleaseIntervalMin() { return reader().Number(kScsi2Release); }

uint32_t ZBPI_MediaManager::getLastMagneticMarkFullTime() { return reader().Number(kMarkFullTime); }

// cache is dereferenced without a test, so it must point to a live number.
uint32_t ZBPI_MediaManager::setField(const char* name, uint32_t value, uint32_t* cache) {
  return reader().SetCached(kNamed.Named(name), value, *cache);
}

// Takes the name from kMarkFullTime, the row getLastMagneticMarkFullTime reads, so that writer and
// reader cannot drift apart.
uint32_t ZBPI_MediaManager::setMagneticVolumeMarkFullTime() {
  // The stored value is a 32-bit count of seconds.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // setField needs a number to work on as its cache; this one is not read afterwards.
  uint32_t written = 0;
  // The cast keeps the low 32 bits, so counts up to 4294967295 are stored exactly, which lasts
  // until the year 2106.
  return setField(kMarkFullTime.name, static_cast<uint32_t>(now.count()), &written);
}

uint32_t ZBPI_MediaManager::getNumber(const char* name) {
  // A null name is refused before it can reach Named. The 0 returned equals the fallback of
  // kNamed, so the result alone does not show the refusal.
  if (name == nullptr) {
    reader().Refuse();
    return 0;
  }
  return reader().Number(kNamed.Named(name));
}

// The queries below all come down to this call with a literal name, so what counts as on is
// decided in one place, the reader's Switch.
bool ZBPI_MediaManager::checkBooleanValue(const char* name) {
  return reader().Switch(kNamed.Named(name));
}
bool ZBPI_MediaManager::isArrayAutoDeleteAdminThreadDisabled() {
  return checkBooleanValue("bArrayDeleteAdminThreadDisabled");
}
bool ZBPI_MediaManager::isGRCGetSharedMAAdminThreadDisabled() {
  return checkBooleanValue("bGetSharedMAAdminThreadDisabled");
}
bool ZBPI_MediaManager::isSnapCleanupAdminThreadDisabled() {
  return checkBooleanValue("bSnapCleanupAdminThreadDisabled");
}
bool ZBPI_MediaManager::isSnapDeleteAdminThreadDisabled() {
  return checkBooleanValue("bSnapDeleteAdminThreadDisabled");
}
// Here true turns a behaviour on, whereas the queries above answer true when something is
// disabled.
bool ZBPI_MediaManager::shouldLockDRUMountPathBetweenJobs() {
  return checkBooleanValue("bLockDRUMountPathBetweenJobs");
}
