// Raised debug settings expire: each gets an "_UNTIL" value beside it on the
// first run that sees it and is deleted on the first run after that time.
#include <cstdio>
#include <set>

#include "common/zblib/shared/evdebug_internal.h"
#include "shared/zblib/evdebug_maintenance.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr char kEventManager[] = "EventManager";
constexpr char kFirewall[] = "Firewall";

// The order counts: the pruning look-up takes the first suffix that holds a non-zero count, so
// "_MAXLOGFILEBACKUPS" wins over "_DEFAULTLOGFILEBACKUPS", and the clean-up picks its log text by
// comparing with entry 0.
const std::vector<std::string>& BackupSuffixes() {
  static const std::vector<std::string> suffixes = {"_MAXLOGFILEBACKUPS", "_DEFAULTLOGFILEBACKUPS"};
  return suffixes;
}

// Changes only the ASCII letters a to z, whatever the locale, and keeps the length, so an offset
// found in the result fits the original name too.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Seconds since 1970 as the 32-bit count the expiry values hold.
uint32_t Now32() { return static_cast<uint32_t>(evdebug_internal::NowSeconds()); }

// An expiry further ahead than the setting may live (a damaged value, or one
// written while the clock ran ahead) is set afresh to now + its life: left
// so, the raised setting would never go. True when it was.
bool RenewIfBeyondLife(EvDebugLogSettingManager& manager, EvDebug& debug, const char* function,
                       const char* section, const char* until, uint32_t expiry, uint32_t now,
                       int seconds) {
  // The first test must come first because the subtraction is unsigned. With now 1000000 and a
  // life of 604800, an expiry of 1604800 is kept and 1604801 is renewed. An expiry of 900000 would
  // wrap to a huge distance without that test and be renewed instead of expiring.
  if (!(expiry > now && expiry - now > static_cast<uint32_t>(seconds))) return false;
  debug.DebugLvl(function, 7, "Expiry [%s\\%s] 0x%x lies beyond its life: set again", section,
                 until, expiry);
  // The caller stops on true, so the raised setting itself is left alone in this run.
  manager.AddModuleDebugUntilSetting(section, until, seconds);
  return true;
}

}  // namespace

// Builds a new manager for each call, so nothing is carried from one run to the next except what
// the store holds. Failures are only logged; the result is 0 in every case.
extern "C" int ReviseDebugLogSetting_OnTimer() {
  EvDebugLogSettingManager manager;
  manager.ReviseEventManagerDebugSetting();
  manager.ReviseFirewallDebugSetting();
  return 0;
}

// Lives are in seconds: 604800 is seven days, 86400 is one. Each setting suffix is also the start
// of its own "_UNTIL" suffix, so a search for the first finds the second as well;
// ReviseEventManagerDebugSetting relies on this to reach a module of which only the expiry is
// left.
const std::vector<DebugSettingPair>& EvDebugLogSettingManager::Table() {
  static const std::vector<DebugSettingPair> table = {
      {"_DEBUGLEVEL", "_DEBUGLEVEL_UNTIL", 604800},
      {"_MAXLOGFILESIZE", "_MAXLOGFILESIZE_UNTIL", 604800},
      {"_MAXLOGFILEBACKUPS", "_MAXLOGFILEBACKUPS_UNTIL", 604800},
      {"_DEBUGWAITTIME", "_DEBUGWAITTIME_UNTIL", 86400},
  };
  return table;
}

EvDebugLogSettingManager::EvDebugLogSettingManager()
    : store_(std::make_shared<ZBPlatformInfo>(0, 0)) {}

EvDebugLogSettingManager::~EvDebugLogSettingManager() = default;

// Works in two passes: the first only gathers module names from the value names, the second
// changes the store. Names are folded to upper case, so "Foo_DebugLevel" and "FOO_MAXLOGFILESIZE"
// both yield the one module FOO, and the upper-case form is what the later look-ups are given.
void EvDebugLogSettingManager::ReviseEventManagerDebugSetting() {
  static constexpr char kFn[] = "EvDebugLogSettingManager::ReviseEventManagerDebugSetting";
  std::map<std::string, std::string> values;
  // A failed read counts as an empty section: anything it may have left in the map is dropped and
  // no module is touched.
  if (!store_->getRegValues("~EventManager", &values)) values.clear();
  std::set<std::string> backupModules, revisedModules;
  for (const auto& [name, text] : values) {
    debug_.DebugLvl(kFn, 12, "Found %s", name.c_str());
    const std::string upper = Upper(name);
    for (const std::string& suffix : BackupSuffixes()) {
      const size_t at = upper.find(suffix);
      if (at == std::string::npos) continue;
      // A suffix at offset 0 has no module name before it and is passed over. The second member of
      // the insert result is true only for a new name, so each module is logged once.
      if (at > 0 && backupModules.insert(upper.substr(0, at)).second) {
        debug_.DebugLvl(kFn, 10, "Add to log version module set - [%s]",
                        upper.substr(0, at).c_str());
      }
      break;
    }
    for (const DebugSettingPair& row : Table()) {
      // The suffix may stand anywhere in the name, not just at its end: "FOO_DEBUGLEVEL_UNTIL"
      // matches "_DEBUGLEVEL" at offset 3 and gives FOO. That is how an expiry whose setting was
      // removed by hand still gets cleared.
      const size_t at = upper.find(row.settingSuffix);
      if (at == std::string::npos) continue;
      if (at > 0 && revisedModules.insert(upper.substr(0, at)).second) {
        debug_.DebugLvl(kFn, 10, "Add to revise module set - [%s]", upper.substr(0, at).c_str());
      }
      break;
    }
  }
  // Clean-up goes before expiry. A "_MAXLOGFILEBACKUPS" value it deletes is then seen as missing
  // by the second loop, which drops the matching "_UNTIL" in the same run. The other way round, an
  // expiry just added could be left behind without its setting until the next run.
  for (const std::string& module : backupModules)
    CleanupModuleDebugLogVersionSetting(module.c_str());
  for (const std::string& module : revisedModules) {
    ReviseEventManagerDebugSettingByModule(module.c_str());
  }
}

// Goes through every row of the table, also those the module has no value for; for such a row the
// pair step just removes a leftover expiry.
void EvDebugLogSettingManager::ReviseEventManagerDebugSettingByModule(const char* module) {
  if (module == nullptr || module[0] == '\0') {
    debug_.DebugLvl("EvDebugLogSettingManager::ReviseEventManagerDebugSettingByModule", 7,
                    "Got empty module name!");
    return;
  }
  for (const DebugSettingPair& row : Table()) {
    ReviseModuleDebugSettingPair(module + row.settingSuffix, module + row.untilSuffix,
                                 row.lifeSeconds);
  }
}

// Takes one setting through its life, one step per run: no setting, drop the expiry; no expiry,
// start one; expiry too far ahead, renew it; expiry past, delete both; otherwise leave both as
// they are.
void EvDebugLogSettingManager::ReviseModuleDebugSettingPair(const std::string& setting,
                                                            const std::string& until, int seconds) {
  static constexpr char kFn[] = "EvDebugLogSettingManager::ReviseModuleDebugSettingPair";
  debug_.DebugLvl(kFn, 10, "Processing - %s : %s : %u secs", setting.c_str(), until.c_str(),
                  static_cast<uint32_t>(seconds));
  uint32_t value = 0;
  // Only the presence of the setting matters here; the number read is not used.
  if (store_->getNumber(kEventManager, setting.c_str(), &value) != 1) {
    DeleteModuleDebugUntilSetting(kEventManager, until.c_str());
    return;
  }
  uint32_t expiry = 0;
  if (store_->getNumber(kEventManager, until.c_str(), &expiry) != 1) {
    AddModuleDebugUntilSetting(kEventManager, until.c_str(), seconds);
    return;
  }
  const uint32_t now = Now32();
  if (RenewIfBeyondLife(*this, debug_, kFn, kEventManager, until.c_str(), expiry, now, seconds))
    return;
  // Strictly less: an expiry of 1086400 is left alone by a run at second 1086400 and acted on from
  // 1086401.
  if (!(expiry < now)) return;
  debug_.DebugLvl(kFn, 7, "Expire [%s\\%s] ... expiration_time:0x%x < current_time:0x%x",
                  kEventManager, setting.c_str(), expiry, now);
  // The setting goes first and its expiry only once that worked. If the delete fails, the past
  // expiry stays and the next run tries again; with the expiry gone first, that run would grant
  // the setting a whole new life.
  if (store_->deleteField(kEventManager, setting.c_str()) == 1) {
    DeleteModuleDebugUntilSetting(kEventManager, until.c_str());
  } else {
    debug_.DebugLvl(kFn, 7, "Failed to delete [%s\\%s]", kEventManager, setting.c_str());
  }
}

// Writes an absolute time, now plus the life, over any earlier expiry. RenewIfBeyondLife, a free
// function, calls this too, so it has to stay accessible from outside the class.
void EvDebugLogSettingManager::AddModuleDebugUntilSetting(const char* section, const char* until,
                                                          int seconds) {
  static constexpr char kFn[] = "EvDebugLogSettingManager::AddModuleDebugUntilSetting";
  const uint32_t expiry = Now32() + static_cast<uint32_t>(seconds);
  if (store_->setNumber(section, until, expiry) == 1) {
    debug_.DebugLvl(kFn, 10, "Add expiration time [%s\\%s] - 0x%x", section, until, expiry);
  } else {
    debug_.DebugLvl(kFn, 7, "Failed to add expiration time [%s\\%s] - 0x%x", section, until,
                    expiry);
  }
}

void EvDebugLogSettingManager::DeleteModuleDebugUntilSetting(const char* section,
                                                             const char* until) {
  static constexpr char kFn[] = "EvDebugLogSettingManager::DeleteModuleDebugUntilSetting";
  uint32_t expiry = 0;
  // Reads before deleting, so that a missing expiry is passed over silently instead of being
  // logged as a failed delete.
  if (store_->getNumber(section, until, &expiry) != 1) return;
  if (store_->deleteField(section, until) == 1) {
    debug_.DebugLvl(kFn, 7, "Deleted [%s\\%s]", section, until);
  } else {
    debug_.DebugLvl(kFn, 7, "Failed to delete [%s\\%s]", section, until);
  }
}

// Same life cycle as the module pairs, but the value is a text and is switched off rather than
// deleted: on expiry it is put between asterisks, "abc" becoming "*abc*", which keeps the old text
// readable in the store.
void EvDebugLogSettingManager::ReviseFirewallDebugSetting() {
  static constexpr char kFn[] = "EvDebugLogSettingManager::ReviseFirewallDebugSetting";
  static constexpr char kUntil[] = "nDEBUG_UNTIL";
  static constexpr int kLife = 604800;
  std::string text;
  if (store_->getString(kFirewall, "nDEBUG", &text) != 1) {
    debug_.DebugLvl(kFn, 10, "[%s\\%s] doesn't exist", kFirewall, "nDEBUG");
    DeleteModuleDebugUntilSetting(kFirewall, kUntil);
    return;
  }
  debug_.DebugLvl(kFn, 10, "Found [%s\\%s]:[%s]", kFirewall, "nDEBUG", text.c_str());
  // A leading asterisk marks a value already switched off. It needs no expiry, and stopping here
  // keeps a later run from wrapping it again.
  if (!text.empty() && text[0] == '*') {
    DeleteModuleDebugUntilSetting(kFirewall, kUntil);
    return;
  }
  uint32_t expiry = 0;
  if (store_->getNumber(kFirewall, kUntil, &expiry) != 1) {
    AddModuleDebugUntilSetting(kFirewall, kUntil, kLife);
    return;
  }
  const uint32_t now = Now32();
  if (RenewIfBeyondLife(*this, debug_, kFn, kFirewall, kUntil, expiry, now, kLife)) return;
  if (!(expiry < now)) return;
  const std::string disabled = "*" + text + "*";
  // The expiry is removed only after the text was written; after a failed write it stays in the
  // past and the next run tries once more.
  if (store_->setString(kFirewall, "nDEBUG", disabled) == 1) {
    debug_.DebugLvl(kFn, 7, "Set [%s\\%s] to [%s]", kFirewall, "nDEBUG", disabled.c_str());
    DeleteModuleDebugUntilSetting(kFirewall, kUntil);
  } else {
    debug_.DebugLvl(kFn, 7, "Failed to set [%s\\%s] to [%s]", kFirewall, "nDEBUG",
                    disabled.c_str());
  }
}

// Deletes a backup count that merely repeats the module's default; a count that differs is kept as
// a real choice.
void EvDebugLogSettingManager::CleanupModuleDebugLogVersionSetting(const char* module) {
  static constexpr char kFn[] = "EvDebugLogSettingManager::CleanupModuleDebugLogVersionSetting";
  if (module == nullptr || module[0] == '\0') {
    debug_.DebugLvl(kFn, 7, "Got empty module name!");
    return;
  }
  const ZBLogFileInfo* row = nullptr;
  (void)getLogFileInfoByName(module, &row);
  // The look-up result is ignored and the row pointer decides: it was set to null beforehand, and
  // null means 5. GetDebugLogRetentionAndMaxVersionInfoForPruning falls back the same way, so
  // change both together.
  const int32_t defaultCount = row != nullptr ? static_cast<int32_t>(row->backups) : 5;
  debug_.DebugLvl(kFn, 10, "[%s] MaxLogFileBackups is (%d)", module, defaultCount);
  for (const std::string& suffix : BackupSuffixes()) {
    const std::string name = module + suffix;
    int32_t value = 0;
    if (store_->getNumber(kEventManager, name.c_str(), &value) != 1) {
      debug_.DebugLvl(kFn, 15, "[%s/%s] does not exist.", kEventManager, name.c_str());
      continue;
    }
    if (value != defaultCount) {
      debug_.DebugLvl(kFn, 10, "[%s/%s] [%d]", kEventManager, name.c_str(), value);
      continue;
    }
    // Affects only which of the two log texts is used.
    const bool first = suffix == BackupSuffixes()[0];
    if (store_->deleteField(kEventManager, name.c_str()) == 1) {
      debug_.DebugLvl(kFn, 0,
                      first ? "[%s/%s] [%d] was successfully deleted."
                            : "[%s/%s][%d] was successfully deleted.",
                      kEventManager, name.c_str(), value);
    } else {
      debug_.DebugLvl(kFn, 0, "Failed to delete [%s/%s] [%d]", kEventManager, name.c_str(), value);
    }
  }
}

// Works out three limits for pruning a module's logs: a hard age for all, an age for the module,
// and a number of versions. It uses a log handle and store of its own, not the members.
bool EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning(
    const char* base, CTimeStamp& hardPruneTime, CTimeStamp& pruneTime, uint32_t& versionsToKeep) {
  static constexpr char kFn[] =
      "EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning";
  EvDebug log;
  // The outputs are set before the name is checked, so a caller that gets false still holds two
  // clear times and a count of 1.
  hardPruneTime.Clear();
  pruneTime.Clear();
  versionsToKeep = 1;
  if (base == nullptr || base[0] == '\0') {
    log.Error(kFn, "Got empty module name!");
    return false;
  }
  ZBPlatformInfo store(0, 0);
  // Folds "missing" and "0" into one answer: a stored 0 counts as not set, and the search moves on
  // to the next name.
  const auto read = [&store](const std::string& name) {
    uint32_t value = 0;
    return store.getNumber(kEventManager, name.c_str(), &value) == 1 ? value : 0u;
  };
  const CTimeStamp now = CTimeStamp::Now();
  if (const uint32_t days = read("CleanupLogsOlderThan_InDays"); days != 0) {
    hardPruneTime = evdebug_internal::TimeBefore(now, days, 86400);
    log.DebugLvl(kFn, 7, "HardLogPruningTime [%s] ... [%s\\%s] => %u",
                 hardPruneTime.AsLocalDateTimeString().c_str(), kEventManager,
                 "CleanupLogsOlderThan_InDays", days);
  } else {
    // 15552000 seconds are 180 days, the hard limit when none is configured.
    hardPruneTime = now - CTimeInterval::FromSeconds(15552000);
    log.DebugLvl(kFn, 7, "HardLogPruningTime [%s:Default]",
                 hardPruneTime.AsLocalDateTimeString().c_str());
  }
  const std::string module(base);
  // From the most specific to the most general; the first non-zero one ends the search. The
  // "_Default" name is the one EvDebug::setDefaultRetainLogsTill writes, so an explicit
  // "_RetainLogsInDays" overrides it.
  for (const std::string& name :
       {module + "_RetainLogsInDays", module + "_RetainLogsInDays_Default",
        std::string("All_RetainLogsInDays")}) {
    if (const uint32_t days = read(name); days != 0) {
      pruneTime = evdebug_internal::TimeBefore(now, days, 86400);
      log.DebugLvl(kFn, 7, "LogPruningTime [%s] ... [%s\\%s] => %u",
                   pruneTime.AsLocalDateTimeString().c_str(), kEventManager, name.c_str(), days);
      break;
    }
  }
  if (pruneTime.IsClear()) log.DebugLvl(kFn, 7, "LogPruningTime [%s:Default]", "");
  bool found = false;
  for (const std::string& suffix : BackupSuffixes()) {
    const std::string name = module + suffix;
    if (const uint32_t count = read(name); count != 0) {
      versionsToKeep = count;
      log.DebugLvl(kFn, 7, "NumberOfLogsToKeep [%u] ... [%s\\%s] => [%u]", count, kEventManager,
                   name.c_str(), count);
      found = true;
      break;
    }
  }
  if (!found) {
    // A clear pruneTime means no age was configured, so the count has to limit the logs and the
    // module's default applies. With an age set, the count is raised to 1000 to let the age
    // decide. For example, 14 days and no stored count give 1000 versions; 14 days and a stored
    // count of 3 give 3.
    if (pruneTime.IsClear()) {
      const ZBLogFileInfo* row = nullptr;
      (void)getLogFileInfoByName(base, &row);
      versionsToKeep = row != nullptr ? row->backups : 5;
      log.DebugLvl(kFn, 7, "NumberOfLogsToKeep [%u:Default]", versionsToKeep);
    } else {
      versionsToKeep = 1000;
      log.DebugLvl(kFn, 7, "LogPruningTime is [%s]  Set NumberOfLogsToKeep to 1000",
                   pruneTime.AsLocalDateTimeString().c_str());
    }
  }
  log.DebugLvl(kFn, 5,
               "[%s]  HardLogPruningTime [%s]  LogPruningTime [%s]  NumberOfLogsToKeep [%u]", base,
               hardPruneTime.AsLocalDateTimeString().c_str(),
               pruneTime.AsLocalDateTimeString().c_str(), versionsToKeep);
  return true;
}
