// ZBPlatformInfo: what is installed and enabled on the instance (packages,
// feature switches, the processor's AVX), the laptop backup mode and the
// update (patch) list that service tools show.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/zblib/shared/zbplatforminfo_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/cpu.h"
#include "shared/zblib/zbpi_client.h"
#include "shared/zblib/zbplatforminfo.h"

// Answers questions about the instance mostly from registry values, read through getValue,
// getNumber, getSubKeys and getRegValues. Package and feature checks are plain reads, while the
// laptop mode also keeps two atomics shared by all objects: a cached cloud answer here, where -1
// means not yet known, and a flag that limits a log line. The update list is built in the member
// patchList: getPatchList picks the key and clears the text, then GetPatchSPFromReg fills it
// either from the highest service pack and its differences or from the bare update numbers.
std::atomic<int32_t> ZBPlatformInfo::m_iCloudLaptopClient{-1};
// True once an active laptop mode has been reported in the log. Setting the mode to none clears
// it, so the next active mode is reported again.
std::atomic<bool> ZBPlatformInfo::m_bScheduleLoaded{false};

namespace {

using zbpi::EqualsNoCase;
using zbpi::IsEmpty;

constexpr char kInstalled[] = "Installed";
constexpr char kLaptopSection[] = "DuderOzido";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A decimal number at the start of `text` (leading blanks and a sign taken),
// as "%d" scans it; 0 when there is none. Always base 10: "010" is ten.
long ScanDecimal(const char* text, const char** end = nullptr) {
  char* stop = nullptr;
  long n = std::strtol(text, &stop, 10);
  if (end != nullptr) *end = stop;
  return n;
}

// Clamps instead of casting directly, because long can be wider than int and a plain cast could
// turn a huge number into an unrelated package id.
int ScanInt(const char* text) {
  const long n = ScanDecimal(text);
  return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
}

// Agents whose updates live under "Updates/VeloAgent/<agent>".
struct AgentUpdates {
  int type;
  const char* agent;
};
// Several types may share one agent name and so one update key: 1, 11 and 42 all lead to
// "FileSystemAgent". UpdateKey takes the first matching row, so a type should appear once.
constexpr AgentUpdates kAgentUpdates[] = {
    {1, "FileSystemAgent"},
    {11, "FileSystemAgent"},
    {33, "FileSystemAgent"},
    {34, "FileSystemAgent"},
    {42, "FileSystemAgent"},
    {43, "FileSystemAgent"},
    {4, "MSSQLAgent"},
    {6, "LotusNotesDBAgent"},
    {59, "LotusNotesDBAgent"},
    {7, "LotusNotesDOCAgent"},
    {60, "LotusNotesDOCAgent"},
    {8, "MSExchangeMBAgent"},
    {14, "MSExchangeMBAgent"},
    {9, "MSExchangeDBAgent"},
    {15, "MSExchangeDBAgent"},
    {22, "OracleAgent"},
    {25, "ProxyHost"},
    {32, "MSSharepointDocAgent"},
    {46, "MSSharepointDocAgent"},
    {35, "MSExchangePFAgent"},
    {39, "SANVolBackup"},
    {41, "Active Directory"},
    {44, "MSExchangeWebFolderAgent"},
    {45, "MSExchangeDMAgent"},
    {56, "MSExchangeDMAgent"},
    {57, "MSExchangeDMAgent"},
    {47, "ReplicationVAAgent"},
    {58, "WinFSDataMigrator"},
    {1003, "NAS"},
    {1007, "HotspotSnapshotAgent"},
};

// Role-wide updates: "Updates/<role>".
struct RoleUpdates {
  int type;
  const char* role;
};
constexpr RoleUpdates kRoleUpdates[] = {
    {1000, "RoraZuzor"},
    {1001, "VeloAgent"},
    {1002, "DuderOzido"},
};

// Agent rows are tried before role rows, and an unknown type falls back to the top key. Type 4
// gives "~Updates/VeloAgent/MSSQLAgent", 1001 gives "~Updates/VeloAgent" and 5 gives "~Updates".
std::string UpdateKey(int applicationType) {
  for (const auto& row : kAgentUpdates)
    if (row.type == applicationType)
      return FXString::Format("~%s/%s/%s", "Updates", "VeloAgent", row.agent);
  for (const auto& row : kRoleUpdates)
    if (row.type == applicationType) return FXString::Format("~%s/%s", "Updates", row.role);
  return FXString::Format("~%s", "Updates");
}

// The part of an update's name after its last "_", or null without one.
const char* UpdateNumberText(const std::string& name) {
  const size_t pos = name.rfind('_');
  return pos == std::string::npos ? nullptr : name.c_str() + pos + 1;
}

// The service-pack number of a "..._SP<n>" name; false when the name has no
// "_SP" followed by a number.
bool ServicePackNumber(const std::string& name, long* number) {
  const size_t pos = name.find("_SP");
  if (pos == std::string::npos) return false;
  const char* digits = name.c_str() + pos + 3;
  const char* end = nullptr;
  *number = ScanDecimal(digits, &end);
  // strtol leaves the end pointer at the start when it finds no number. This tells "X_SP0", a
  // valid zero, from "X_SPx", which is rejected although both scan as 0.
  return end != digits;
}

// Adds ";label" and the items parted by commas, for example ";MissingUpdates:002,005". An empty
// list adds nothing, so its label does not appear at all.
void AppendList(std::string& text, const char* label, const std::vector<std::string>& items) {
  if (items.empty()) return;
  text += ';';
  text += label;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += ',';
    text += items[i];
  }
}

template <class... Args>
void LogLine(const char* function, uint32_t line, const char* format, Args... args) {
  // The writer is loaded once into a local, so the level check and the write use the same one even
  // if the global pointer changes in between.
  if (auto writer = g_ptrLogWriter.load(); writer && writer->GetDebugLevel() >= 0)
    writer->Log(0, function, line, 0, nullptr, format, args...);
}

}  // namespace

// --- Packages and switches ------------------------------------------------------

bool ZBPlatformInfo::IsThisPackageInstalled(int packageId) {
  std::string state;
  return getValue(FXString::Format("InstalledPackages\\%d", packageId), "sInstallState", state) !=
             0 &&
         state == kInstalled;
}

bool ZBPlatformInfo::IsCoreMAInstalled() { return IsThisPackageInstalled(54); }

bool ZBPlatformInfo::IsFullMAInstalled() { return IsThisPackageInstalled(51); }

bool ZBPlatformInfo::IsAppMgrLiteNode() {
  // On this platform type the answer is no, whatever package 25's state says, so the registry is
  // not consulted.
  if (ZBPI_Base().isPlatformTypeTS() != 0) return false;
  return IsThisPackageInstalled(25);
}

// Each subkey name is a package id and holds its own state value. Returns 0 when the subkeys
// cannot be listed; 1 with an empty vector means the list was read but nothing in it is installed.
int ZBPlatformInfo::GetListOfInstalledPackages(std::vector<int>& packages) {
  packages.clear();
  std::list<std::string> subKeys;
  if (!getSubKeys("InstalledPackages", &subKeys)) return 0;
  for (const std::string& name : subKeys) {
    std::string state;
    if (getValue("InstalledPackages/" + name, "sInstallState", state) != 0 &&
        EqualsNoCase(state, kInstalled))
      packages.push_back(ScanInt(name.c_str()));
  }
  return 1;
}

// Here the ids are value names under a single key and the states are their data, unlike the local
// list, which has one subkey for each package.
int ZBPlatformInfo::GetListOfInstalledPackagesOnVM(const char* clientName,
                                                   std::vector<int>& packages) {
  packages.clear();
  const std::string key =
      std::string("~") + "Machines/" + (clientName != nullptr ? clientName : "") + "/Install";
  std::map<std::string, std::string> values;
  if (!getRegValues(key.c_str(), &values)) return 0;
  for (const auto& [name, state] : values) {
    if (!EqualsNoCase(state, kInstalled)) continue;
    // ScanInt gives 0 for a name that does not start with a number, so such values are passed
    // over.
    if (const int id = ScanInt(name.c_str()); id != 0) packages.push_back(id);
  }
  return 1;
}

// Any nonzero number switches a feature on; a missing value or a null name reads as off.
int ZBPlatformInfo::IsFeatureEnabled(const char* featureName) {
  if (featureName == nullptr) return 0;
  uint32_t on = 0;
  return getNumber("Features", featureName, &on) != 0 && on != 0 ? 1 : 0;
}

bool ZBPlatformInfo::IsAVXEnabled() { return zb::os::AvxUsable(zb::os::ProcessorFeatures()); }

// --- Laptop backup ---------------------------------------------------------------

ZBPI_LaptopBackupMode ZBPlatformInfo::getLaptopBackupMode() {
  uint32_t stored = 0;
  if (getNumber(kLaptopSection, "LaptopBackupMode", &stored) == 0) stored = 0;
  // The number comes from the registry and may be out of range, so it is checked before the cast.
  // Anything above the cloud mode is treated as none.
  const auto mode = stored > ZBPI_LAPTOP_BACKUP_CLOUD ? ZBPI_LAPTOP_BACKUP_NONE
                                                      : static_cast<ZBPI_LaptopBackupMode>(stored);
  // The exchange lets one caller, of any thread, write the line.
  if (mode != ZBPI_LAPTOP_BACKUP_NONE && !m_bScheduleLoaded.load() &&
      !m_bScheduleLoaded.exchange(true))
    LogLine("ZBPlatformInfo::getLaptopBackupMode", __LINE__,
            "LaptopBackupMode MODE is %lu. Set m_bScheduleLoaded to true",
            static_cast<unsigned long>(mode));
  return mode;
}

void ZBPlatformInfo::setLaptopBackupMode(ZBPI_LaptopBackupMode mode) {
  LogLine("ZBPlatformInfo::setLaptopBackupMode", __LINE__, "SET LaptopBackupMode MODE TO %d",
          static_cast<int>(mode));
  // The registry is written before the cache. In the reverse order, a refresh between the two
  // steps could read the old mode and leave it cached.
  setNumber(kLaptopSection, "LaptopBackupMode", mode);
  m_iCloudLaptopClient.store(mode == ZBPI_LAPTOP_BACKUP_CLOUD ? 1 : 0);
  if (mode == ZBPI_LAPTOP_BACKUP_NONE) {
    LogLine("ZBPlatformInfo::setLaptopBackupMode", __LINE__,
            "LaptopBackupMode MODE is %d. Set m_bScheduleLoaded to false", static_cast<int>(mode));
    m_bScheduleLoaded.store(false);
  }
}

// Reads the stored mode afresh rather than using the cached cloud answer. A missing suspend value
// counts as not suspended, so the mode alone then decides.
bool ZBPlatformInfo::IsClassicLaptopJobAllowed() {
  uint32_t mode = 0, suspend = 0;
  if (getNumber(kLaptopSection, "LaptopBackupMode", &mode) == 0) mode = 0;
  if (getNumber(kLaptopSection, "LaptopBackupSuspend", &suspend) == 0) suspend = 0;
  return mode == ZBPI_LAPTOP_BACKUP_CLASSIC && suspend == 0;
}

// Unlike IsCloudLaptopClient, this also needs the suspend switch to be off: a suspended cloud
// client is still a cloud client but may not run the job.
bool ZBPlatformInfo::IsCloudLaptopJobAllowed() {
  uint32_t mode = 0, suspend = 0;
  if (getNumber(kLaptopSection, "LaptopBackupMode", &mode) == 0) mode = 0;
  if (getNumber(kLaptopSection, "LaptopBackupSuspend", &suspend) == 0) suspend = 0;
  return mode == ZBPI_LAPTOP_BACKUP_CLOUD && suspend == 0;
}

int ZBPlatformInfo::IsCloudLaptopClient() {
  if (const int32_t known = m_iCloudLaptopClient.load(); known != -1) return known;
  uint32_t mode = 0;
  if (getNumber(kLaptopSection, "LaptopBackupMode", &mode) == 0) mode = 0;
  const int32_t answer = mode == ZBPI_LAPTOP_BACKUP_CLOUD ? 1 : 0;
  // A set or refresh that raced this read wins: only -1 is replaced.
  int32_t expected = -1;
  // On failure compare_exchange_strong puts the value it found into `expected`. That value is not
  // -1, so it is the 0 or 1 another thread stored, and it is returned in place of this older read.
  if (!m_iCloudLaptopClient.compare_exchange_strong(expected, answer)) return expected;
  return answer;
}

// Forgets the cached answer and reads again. Needed when the stored mode may have changed by some
// way other than setLaptopBackupMode, since the cache would otherwise keep its value.
int ZBPlatformInfo::RefreshIsCloudLaptopClient() {
  m_iCloudLaptopClient.store(-1);
  return IsCloudLaptopClient();
}

// --- Cache database folder ----------------------------------------------------------

int ZBPlatformInfo::GetCLDBRootFolder(const char* clientName, std::string& folder) {
  static constexpr char kFunction[] = "ZBPlatformInfo::GetCLDBRootFolder()";
  folder.clear();
  ZBPI_ToviClient client;
  client.setToDefaultFocus();
  const auto finish = [&folder] {
    // A file-system path: joined with "/" here.
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += "ZB_CLDB";
  };
  if (getValue("VeloAgent", "CacheDBRootFolder", folder) != 0) {
    finish();
    return 0;
  }
  // Drops whatever the failed read may have left, so the caller gets an empty folder if the second
  // source fails too.
  folder.clear();
  const char* results = client.getJobResultsDirectory(clientName);
  if (results == nullptr) {
    logError(kFunction, "Error getJobResultsDirectory Failed.");
    logError(kFunction, clientName != nullptr ? clientName : "");
    return -1;
  }
  folder = results;
  finish();
  logError(kFunction, "GetJob Results Directory returned.");
  logError(kFunction, folder);
  return 0;
}

// --- Patch list -----------------------------------------------------------------------

const char* ZBPlatformInfo::getPatchList(int applicationType) {
  const std::string key = UpdateKey(applicationType);
  patchList.clear();
  GetPatchSPFromReg(key.c_str());
  return patchList.c_str();
}

int ZBPlatformInfo::GetPatchSPFromReg(const char* updateKey) {
  if (updateKey == nullptr) return 0;
  const std::string servicePackKey = FXString::Format("%s/ServicePacks", updateKey);
  std::string name, updates;
  // Zero means the ServicePacks key could not be read, and then the plain list is used. A readable
  // key without a numbered service pack still goes on to UpdatePatchList, with an empty name and
  // no expected updates.
  if (GetHighestSPAndItsPatches(servicePackKey.c_str(), name, updates) == 0)
    return GetPatchesOnly(updateKey);
  if (const size_t pos = name.find("_SP"); pos != std::string::npos)
    patchList = "ServicePack:" + name.substr(pos + 3);
  return UpdatePatchList(updateKey, updates.c_str());
}

int ZBPlatformInfo::GetHighestSPAndItsPatches(const char* servicePackKey,
                                              std::string& servicePackName,
                                              std::string& servicePackUpdates) {
  std::map<std::string, std::string> values;
  if (IsEmpty(servicePackKey) || !getRegValues(servicePackKey, &values)) return 0;
  long best = 0;
  // A name passed in by the caller takes part as the one to beat. GetPatchSPFromReg passes an
  // empty name, so there the first numbered entry becomes the best.
  bool haveBest = ServicePackNumber(servicePackName, &best);
  for (const auto& [name, updates] : values) {
    long number = 0;
    if (!ServicePackNumber(name, &number)) continue;
    // Numbers are compared because the map is in text order, where "X_SP10" comes before "X_SP9".
    // With equal numbers the earlier entry stays.
    if (!haveBest || number > best) {
      servicePackName = name;
      servicePackUpdates = updates;
      best = number;
      haveBest = true;
    }
  }
  return 1;
}

int ZBPlatformInfo::GetPatchesOnly(const char* updateKey) {
  std::map<std::string, std::string> values;
  if (IsEmpty(updateKey) || !getRegValues(updateKey, &values)) return 0;
  for (const auto& [name, state] : values) {
    // The state is searched for these words rather than compared whole, so they count even with
    // other text around them.
    if (Contains(state, "Obsoleted") || Contains(state, "Prevented")) continue;
    const char* number = UpdateNumberText(name);
    if (number == nullptr) continue;
    if (!patchList.empty()) patchList += ',';
    patchList += number;
  }
  return 1;
}

// Compares the updates present with those the service pack lists. With "001,002,005" expected and
// "U_001" and "U_007" present, none obsoleted, it appends
// ";AdditionalUpdates:007;MissingUpdates:002,005".
int ZBPlatformInfo::UpdatePatchList(const char* updateKey, const char* servicePackUpdates) {
  std::map<std::string, std::string> values;
  if (IsEmpty(updateKey) || !getRegValues(updateKey, &values)) return 0;

  std::set<long> expected;
  for (const char* p = servicePackUpdates != nullptr ? servicePackUpdates : ""; *p != '\0';) {
    // Anything but a digit is a separator. ScanDecimal therefore starts on a digit and moves at
    // least one character, which guarantees that the loop ends.
    if (*p < '0' || *p > '9') {
      ++p;
      continue;
    }
    const char* end = nullptr;
    expected.insert(ScanDecimal(p, &end));
    p = end;
  }

  std::vector<std::string> additional;
  std::set<long> found;
  for (const auto& [name, state] : values) {
    const char* text = UpdateNumberText(name);
    if (text == nullptr) continue;
    const long number = ScanDecimal(text);
    if (!Contains(state, "Obsoleted") && expected.count(number) == 0)
      additional.emplace_back(text);
    else
      found.insert(number);
  }
  AppendList(patchList, "AdditionalUpdates:", additional);

  std::vector<std::string> missing;
  for (const long number : expected)
    if (found.count(number) == 0) missing.push_back(FXString::Format("%03ld", number));
  AppendList(patchList, "MissingUpdates:", missing);
  return 1;
}
