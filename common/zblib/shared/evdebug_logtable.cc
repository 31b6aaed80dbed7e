// The table of known logs and the look-ups over it.
//
// Ids are computed from the names when the library is compiled, and the
// look-up index is sorted then too, so the table needs no start-up work and
// every look-up is a binary search over constant data.

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_crc32.h"
#include "shared/zblib/evdebug.h"

namespace {

// CRC-32 of IEEE 802.3 (zlib's) of the upper-cased name, bit 31 cleared.
constexpr uint32_t LogIdOf(std::string_view name) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return (crc ^ 0xFFFFFFFFu) & 0x7FFFFFFFu;
}

constexpr bool IsValidLogName(std::string_view name) {
  if (name.size() < 2 || name.size() > 33) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr ZBLogFileInfo Log(const char* name, uint32_t level = 1, uint32_t size = 5,
                            uint32_t backups = 2) {
  return ZBLogFileInfo{LogIdOf(name), name, 0, level, size, backups};
}

// The product's logs: the logs of the library itself, the service daemon and
// the event manager, and one log per agent process.
constexpr ZBLogFileInfo kTable[] = {
    // The library's own logs.
    Log("PerformanceMetrics", 1, 10),  // the metrics keep a week of 10 MB files
    Log("zbcl"),                       // the crypto-primitive binding
    // Instance services.
    Log("zbd"),     // the service daemon
    Log("EvMgrS"),  // the event manager service
    Log("MessagesMonitor"),
    Log("LintorOperationMonitor"),
    Log("CopyManager"),
    Log("ResourceManager"),
    // Agents.
    Log("FileSystemAgent"),
    Log("MSSQLAgent"),
    Log("LotusNotesDBAgent"),
    Log("LotusNotesDOCAgent"),
    Log("MSExchangeMBAgent"),
    Log("MSExchangeDBAgent"),
    Log("MSExchangePFAgent"),
    Log("MSExchangeDMAgent"),
    Log("MSExchangeWebFolderAgent"),
    Log("QuorvelMSExchangeMBAgent"),
    Log("QuorvelMSExchangeDBAgent"),
    Log("ExchangeArchiver"),
    Log("OracleAgent"),
    Log("ProxyHost"),
    Log("MSSharepointDocAgent"),
    Log("SANVolBackup"),
    Log("ReplicationVAAgent"),
    Log("WinFSDataMigrator"),
    Log("HotspotSnapshotAgent"),
};
constexpr size_t kRows = sizeof(kTable) / sizeof(kTable[0]);

// Row numbers in the order of their ids.
constexpr std::array<uint16_t, kRows> MakeIdIndex() {
  std::array<uint16_t, kRows> index{};
  for (size_t i = 0; i < kRows; ++i) index[i] = static_cast<uint16_t>(i);
  std::sort(index.begin(), index.end(),
            [](uint16_t a, uint16_t b) { return kTable[a].id < kTable[b].id; });
  return index;
}
constexpr std::array<uint16_t, kRows> kIdIndex = MakeIdIndex();

constexpr bool TableIsSound() {
  for (size_t i = 0; i < kRows; ++i) {
    if (!IsValidLogName(kTable[i].name)) return false;
    // Equal upper-cased names would give equal ids, so unique ids cover both.
    if (i > 0 && kTable[kIdIndex[i - 1]].id == kTable[kIdIndex[i]].id) return false;
  }
  return true;
}
static_assert(TableIsSound(), "every log name is valid and every id unique");
static_assert(LogIdOf("PerformanceMetrics") == 0x3C66D612u, "the id rule is zlib's CRC-32");

constexpr ZBLogFileInfo kDefaultRow = {0, "", 0, 1, 1, 5};

const ZBLogFileInfo* FindById(uint32_t id) {
  const auto it = std::lower_bound(kIdIndex.begin(), kIdIndex.end(), id,
                                   [](uint16_t row, uint32_t key) { return kTable[row].id < key; });
  if (it == kIdIndex.end() || kTable[*it].id != id) return nullptr;
  return &kTable[*it];
}

bool EqualsUpperCase(const char* name, const std::string& upper) {
  return FXString::ToUpper(name) == upper;
}

}  // namespace

void buildLogFileInfoMap() {}

const ZBLogFileInfo* getLogFileInfoTable(size_t* rows) {
  if (rows != nullptr) *rows = kRows;
  return kTable;
}

bool getLogFileInfoById(uint32_t id, const ZBLogFileInfo** info) {
  if (info == nullptr) return false;
  *info = &kDefaultRow;
  if (const ZBLogFileInfo* row = FindById(id)) {
    *info = row;
    return true;
  }
  EvDebug().Error("ZBLogFileInfo", "[%u] is not the map!", id);
  return false;
}

bool getLogFileInfoByName(const char* name, const ZBLogFileInfo** info) {
  if (info == nullptr) return false;
  *info = &kDefaultRow;
  const std::string key = FXString::ToUpper(getModuleNameFromLogName(name ? name : ""));
  // The id of the upper-cased name finds the only row that can match.
  const ZBLogFileInfo* row = FindById(static_cast<uint32_t>(CHxCRC32::Compute(key)) & 0x7FFFFFFFu);
  if (row != nullptr && EqualsUpperCase(row->name, key)) {
    *info = row;
    return true;
  }
  EvDebug().Error("ZBLogFileInfo", "[%s] - [%s] is not the map!", name ? name : "", key.c_str());
  return false;
}

std::string getModuleNameFromLogName(const std::string& name) {
  if (name.rfind("cl_", 0) != 0) return name;
  const size_t underscore = name.find('_', 3);
  if (underscore == std::string::npos) return name;
  std::string log = name.substr(underscore + 1);
  const size_t last = log.rfind('_');
  if (last != std::string::npos) log.resize(last);
  return log;
}

uint32_t EvDebug::getLogId(const char* name) {
  if (name == nullptr) return 0x7FFFFFFFu;
  const uint32_t id = CHxCRC32::Compute(FXString::ToUpper(name)) & 0x7FFFFFFFu;
  if (FindById(id) == nullptr) {
    const std::string text =
        std::string(name) +
        ":This log file is not found in the internal list. Please add to the Build system.";
    EvDebug().ReportToSysLog(text.c_str());
  }
  return id;
}

CHxError EvDebug::GetLogName(uint32_t id, const std::string& suffix, std::string& name) {
  const ZBLogFileInfo* row = FindById(id);
  if (row == nullptr) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("EvDebug::GetLogName"), 774,
                                   "Couldn't find the log name for id:[%u]", id);
  }
  name = row->name;
  if (!suffix.empty()) name += "-" + suffix;
  return CHxError::Success();
}
