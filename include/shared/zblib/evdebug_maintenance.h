// Log maintenance: the timers a host's scheduler calls to keep the log
// folders small, and the classes behind them.
//
//   LogFilesCleanup_OnTimer()        rotated logs of every log root are pruned
//                                    by age and count, the rest compressed into
//                                    one ".zip" each (C7zip), stale current
//                                    files deleted; then the audit path pruned
//   CleanDebugLogSubFolder_OnTimer() other files of the roots and their
//                                    sub-folders deleted by folder policy
//   ReviseDebugLogSetting_OnTimer()  raised debug settings of "EventManager"
//                                    (and "Firewall"/"nDEBUG") expire
//
// Each takes no argument, returns 0 and runs on the caller's thread with no
// lock; failures are logged to the default log and the walk goes on.
//
// Log roots: "EventManager"/"dEVLOGDIR", then the machine log folder
// $SOLMIRA_LOG_ROOT/<focus> (this platform's all-users log folder). The walks
// list each folder relative to its open descriptor and never follow a
// symbolic link: a root that is a link is passed over, a link inside is never
// entered, pruned, compressed or deleted, so nothing outside the roots is
// touched. "Now" is the utility library's replaceable clock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/hxutils/hx_error.h"
#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"

class C7zip;
class ZBPlatformInfo;
namespace zb::os {
class DirectoryReader;
}

extern "C" {
__attribute__((visibility("default"))) int LogFilesCleanup_OnTimer();
__attribute__((visibility("default"))) int CleanDebugLogSubFolder_OnTimer();
__attribute__((visibility("default"))) int ReviseDebugLogSetting_OnTimer();
}

// The log root folders, in order, into `roots`: 0, or -1 (and an error line)
// when "dEVLOGDIR" cannot be read or is empty.
int GetRootFolders(std::list<std::string>& roots);

// Checks a rotated file's stamp against its family: `base` is the current
// family's base and may move to an earlier known base the name begins with.
// Error 4306 when no base fits or the stamp is empty, 774 when it does not
// begin with "_" or holds a character other than digits and "_" before the
// first "."; `*nonStandard` is set when it does not hold exactly 14 digits.
CHxError ValidateTimeStamp(const std::string& fileName, std::string& base,
                           const std::list<std::string>& knownBases, bool* nonStandard);

// Extracts `compressedFile` (a ".zip" in `folder`) into `destination` with
// `archiver` and puts the extracted file's path into `extracted`.
CHxError DeCompressLogFile(C7zip* archiver, const std::string& folder,
                           const std::string& compressedFile, const std::string& destination,
                           std::string& extracted);

// --- Debug-setting expiry --------------------------------------------------------------

// One temporary setting: its suffix, the suffix of its expiry value and how
// long it may live.
struct DebugSettingPair {
  std::string settingSuffix;
  std::string untilSuffix;
  int32_t lifeSeconds;
};

// One timer run's worth of expiry work over a quiet store of the instance.
class EvDebugLogSettingManager {
 public:
  EvDebugLogSettingManager();
  virtual ~EvDebugLogSettingManager();

  // Every module with a raised setting in "EventManager": backup counts equal
  // to the log's default removed, expiry values added, expired settings and
  // stale expiry values deleted.
  void ReviseEventManagerDebugSetting();
  void ReviseEventManagerDebugSettingByModule(const char* module);
  void ReviseModuleDebugSettingPair(const std::string& setting, const std::string& until,
                                    int seconds);
  void AddModuleDebugUntilSetting(const char* section, const char* until, int seconds);
  void DeleteModuleDebugUntilSetting(const char* section, const char* until);
  // "Firewall"/"nDEBUG" is disabled ("*text*") once its week is over.
  void ReviseFirewallDebugSetting();
  void CleanupModuleDebugLogVersionSetting(const char* module);

  // The retention of a family of rotated logs named `base`: the hard pruning
  // time (always set), the pruning time (clear when none is configured) and
  // how many rotated files to keep. False for an empty base.
  static bool GetDebugLogRetentionAndMaxVersionInfoForPruning(const char* base,
                                                              CTimeStamp& hardPruneTime,
                                                              CTimeStamp& pruneTime,
                                                              uint32_t& versionsToKeep);

  // The table of temporary settings.
  static const std::vector<DebugSettingPair>& Table();

 private:
  std::shared_ptr<ZBPlatformInfo> store_;
  EvDebug debug_;
};

// --- Folder clean-up -----------------------------------------------------------------------

// How one folder of a log root is kept.
struct LogFolderPolicy {
  const char* name;
  std::string folder;                       // first-level sub-folder; empty: the root
  int32_t days;                             // files unwritten longer are deleted; -1: skipped
  std::string valueName;                    // "EventManager" value replacing the days
  bool removeEmptied;                       // remove cleaned folders below the policy's own
  bool enterSubFolders;                     // clean sub-folders with the same policy
  std::vector<std::string> keptExtensions;  // names holding any of these are kept
};

class EvDebugLogFolderCleaner {
 public:
  EvDebugLogFolderCleaner();
  virtual ~EvDebugLogFolderCleaner();

  // Cleans every root: 0, or -1 when the roots cannot be had. Each root is
  // opened once and everything below it relative to that open folder.
  int Cleanup();
  // Maps the root's folders to their policies: 0, or the listing's error code.
  // Roots are opened by the log folder rule, for maintenance (log_folder.h).
  int PrepareFoldersForCleanup(const std::string& root);
  // Cleans `path` by `policy`: 0, or the listing's error code. A root (depth
  // 0) is opened by the log folder rule; a sub-folder from its parent, so
  // opened, never through a link, and removed from there when emptied.
  int CleanFolder(const std::string& path, const LogFolderPolicy& policy, int depth);
  // Prunes the media offset files of "Db2Agent"/"sDB2_AUDIT_ERROR_PATH";
  // false when that folder cannot be read.
  bool CheckAndPruneDb2AuditErrorPath();

  static const std::vector<LogFolderPolicy>& Policies();
  static const LogFolderPolicy& DefaultPolicy();

 private:
  int ListFolders(const zb::os::DirectoryReader& root, const std::string& path);
  int CleanOpenFolder(zb::os::DirectoryReader& dir, const std::string& path,
                      const LogFolderPolicy& policy, int depth);

  EvDebug debug_;
  std::map<std::string, const LogFolderPolicy*> folders_;
};
