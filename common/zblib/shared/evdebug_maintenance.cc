// Rotated logs: pruned by age and count, compressed into ".zip" archives, and
// the log roots the maintenance timers walk.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "common/zblib/shared/evdebug_internal.h"
#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_7zip.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/log_folder.h"
#include "platform/os/settings.h"
#include "platform/os/winerror.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug_maintenance.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr uint32_t kErrorEmpty = 4306;
constexpr uint32_t kErrorBadFormat = 774;
constexpr int64_t kDay = 86400;
// An unfinished archive unchanged this long was left by a run that died.
constexpr int64_t kStaleArchiveSeconds = 3600;
// A rotated log is at most its size limit and the lines of its last write;
// one larger than twice the limit (at least this many MB) is not ours to
// spend time on: anyone who may write the folder could have put it there.
constexpr uint64_t kSmallestCompressionLimitMb = 64;

// One log file of a folder: its name, last-write time and the file it named
// when listed.
struct LogEntry {
  std::string name;
  CTimeStamp lastWrite;
  std::string sortKey;  // the name upper-cased, made once for the sort
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t owner = 0;
};
using EntryList = std::vector<LogEntry>;

// What the walk of one folder shares. Others may write the folder (its
// group, an access list, or its owner when that is not root), so everything
// is done through the folder opened once: entries opened there without
// following a link, archives made and named there, removes there.
struct FolderWalk {
  std::string folder;
  int fd;                              // the open folder
  const zb::os::DirectoryReader* dir;  // its listing: removes go through it
  C7zip* archiver;                     // null: no compression
};

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && Upper(text.substr(0, prefix.size())) == Upper(prefix);
}

uint32_t ReadEventManagerNumber(ZBPlatformInfo& store, const std::string& name) {
  uint32_t value = 0;
  if (store.getNumber("EventManager", name.c_str(), &value) != 1) return 0;
  return value;
}

std::string TimeText(const CTimeStamp& stamp) { return stamp.AsLocalDateTimeString(); }

// Whether a line of `level` reaches the default log: the per-file lines make
// their time texts (a local-time conversion each) only when it does.
bool Logs(int level) {
  EvDebug log;
  return log.IsInitialized() && level <= log.getDebugLevel();
}

// The log extension: the name from its first ".log" on, or empty when the
// name is no log file.
bool IsLogFileName(const std::string& name, std::string* extension) {
  const size_t at = name.find(".log");
  if (at == std::string::npos) return false;
  *extension = name.substr(at);
  const std::string ext = Upper(*extension);
  return ext == ".LOG" || ext == ".LOG.ZIP" || ext.rfind(".LOG.", 0) == 0;
}

// Whether `name` is what the archiver builds an archive of a log under
// before it takes its name: "." + "<log>.zip" + "." + 8 letters or digits.
bool IsArchiveUnderWay(const std::string& name) {
  constexpr size_t kMark = 8;
  if (name.size() < 2 + kMark || name[0] != '.' || name[name.size() - kMark - 1] != '.') {
    return false;
  }
  for (size_t i = name.size() - kMark; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  const std::string archive = name.substr(1, name.size() - kMark - 2);
  std::string extension;
  return archive.ends_with(".zip") && IsLogFileName(archive, &extension);
}

CHxError RemoveEntry(const FolderWalk& walk, const std::string& name) {
  if (const int err = walk.dir->Remove(name.c_str(), false); err != 0) {
    return FXErrorUtil::ErrorErrno(FX_CODE_LOCATION("RemoveEntry"), zb::os::Errno(err),
                                   "Cannot delete", walk.folder + "/" + name);
  }
  return CHxError::Success();
}

// The number after the last "_" of a name, as a 32-bit decimal.
int32_t NumberAfterLastUnderscore(const std::string& name) {
  const size_t at = name.rfind('_');
  if (at == std::string::npos) return 0;
  return static_cast<int32_t>(std::strtol(name.c_str() + at + 1, nullptr, 10));
}

// Whether the archive `archive` of the walk's folder is what an earlier
// compression of `name` made and then failed to follow with the removal of
// the log (a crash, a failed delete): one member, named as the log. Anything
// but a regular file there (a FIFO, a link) is not.
bool IsLeftoverArchiveOf(const FolderWalk& walk, const std::string& archive,
                         const std::string& name) {
  std::list<std::string> members;
  return !walk.archiver->ListArchiveAt(walk.fd, archive, members).IsError() &&
         members.size() == 1 && members.front() == name;
}

// Whether the entry still names the file it named when listed: a log
// swapped meanwhile was not what went into the archive.
bool StillListed(const FolderWalk& walk, const LogEntry& entry) {
  zb::os::FileStatus now;
  return walk.dir->Status(entry.name.c_str(), &now) == 0 && now.device == entry.device &&
         now.inode == entry.inode;
}

void CompressEntry(const FolderWalk& walk, const LogEntry& entry, const std::string& path) {
  EvDebug log;
  static constexpr char kFn[] = "ProcessLogFiles";
  log.DebugLvl(kFn, 5, "Compressing the file : [%s].", entry.name.c_str());
  const std::string archive = entry.name + ".zip";
  std::map<std::wstring, std::wstring> failures;
  CHxError err = walk.archiver->AddFilesToArchiveAt(walk.fd, archive, {entry.name}, failures);
  if (err.Is(ERROR_FILE_EXISTS) && IsLeftoverArchiveOf(walk, archive, entry.name)) {
    // The log is still whole and the archive only a copy of it: a fresh one
    // takes its place in one step.
    log.DebugLvl(kFn, 5, "Replacing the leftover archive of [%s].", entry.name.c_str());
    failures.clear();
    err = walk.archiver->AddFilesToArchiveAt(walk.fd, archive, {entry.name}, failures, true);
  }
  if (err.IsError()) {
    log.Error(kFn, "Failed to compress the log file %s. Error Message:[%s]", path.c_str(),
              err.AsString(eErrorOutputShort).c_str());
    // Nothing of ours is at the archive path after a failure (the archiver
    // builds beside it); what is there and is not a copy of this log belongs
    // to someone else, so it stays, and so does the log.
    for (const auto& [file, why] : failures) {
      log.Error(kFn, "Failed to add file %s to archive. Error Message:[%s]",
                FXString::ToString(file).c_str(), FXString::ToString(why).c_str());
    }
    return;
  }
  if (!StillListed(walk, entry)) {
    log.DebugLvl(kFn, 1, "File %s changed while it was compressed: it stays.", entry.name.c_str());
    return;
  }
  const CHxError removed = RemoveEntry(walk, entry.name);
  if (removed.IsError()) {
    log.Error(kFn,
              "Delete file %s is failed as its compressed version is present. Error Message:[%s]",
              entry.name.c_str(), removed.AsString(eErrorOutputShort).c_str());
  } else {
    log.DebugLvl(kFn, 4, "Deleted file %s as its compressed version is present.",
                 entry.name.c_str());
  }
}

CHxError ProcessLogFiles(const std::string& base, const FolderWalk& walk,
                         const EntryList& entries) {
  static constexpr char kFn[] = "ProcessLogFiles";
  EvDebug log;
  CTimeStamp hardPruneTime, pruneTime;
  uint32_t versionsToKeep = 1;
  (void)EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning(
      base.c_str(), hardPruneTime, pruneTime, versionsToKeep);
  log.DebugLvl(kFn, 2,
               "[%s] - TotalVersions [%u]  VersionToKeep [%u]  PruneTime [%s]  HardPruneTime [%s]",
               base.c_str(), static_cast<uint32_t>(entries.size()), versionsToKeep,
               TimeText(pruneTime).c_str(), TimeText(hardPruneTime).c_str());
  ZBPlatformInfo store(0, 0);
  uint32_t hours = ReadEventManagerNumber(store, "CompressLogsOlderthan");
  if (hours == 0) hours = 12;
  const CTimeStamp compressLimit = evdebug_internal::TimeBefore(CTimeStamp::Now(), hours, 3600);

  if (walk.archiver != nullptr) {
    const uint64_t limitMb = std::max<uint64_t>(
        ReadEventManagerNumber(store, base + "_MAXLOGFILESIZE"), kSmallestCompressionLimitMb);
    walk.archiver->SetMaxFileBytes(2 * limitMb * 1024 * 1024);
  }

  // Versions are counted per owner: in a folder others may write (a sticky
  // one, say) newer names of one account's never push another account's
  // rotated logs out, which that account could not remove itself.
  std::map<uint32_t, uint32_t> versions;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const LogEntry& entry = *it;
    const std::string path = walk.folder + "/" + entry.name;
    uint32_t& version = versions.try_emplace(entry.owner, 1).first->second;
    if (Logs(10)) {
      log.DebugLvl(kFn, 10, "[%s] - versionProcessed [%u]  lastWriteTime [%s]", entry.name.c_str(),
                   version, TimeText(entry.lastWrite).c_str());
    }
    const bool tooMany = version > versionsToKeep;
    if (hardPruneTime > entry.lastWrite || tooMany ||
        (!pruneTime.IsClear() && pruneTime > entry.lastWrite)) {
      const CHxError err = RemoveEntry(walk, entry.name);
      if (err.IsError()) {
        log.DebugLvl(kFn, 1, "Failed to delete file %s. Error Message:[%s]", entry.name.c_str(),
                     err.AsString(eErrorOutputShort).c_str());
      } else {
        log.DebugLvl(kFn, 5, "%s file %s.", tooMany ? "Deleting" : "Pruning", entry.name.c_str());
      }
      continue;
    }
    ++version;
    if (walk.archiver == nullptr || entry.name.find(".zip") != std::string::npos) continue;
    if (compressLimit < entry.lastWrite) {
      log.DebugLvl(kFn, 5, "File [%s] is not older than [%s]. So not attempting compression.",
                   entry.name.c_str(), TimeText(compressLimit).c_str());
      continue;
    }
    CompressEntry(walk, entry, path);
  }
  return CHxError::Success();
}

// Where a rotated name of the family `base` stands in time: its 14-digit
// stamp, then the serial our logger adds after it when it rotates more than
// once in a second (none before 1, 1 before 10).
struct StampOrder {
  std::string stamp;
  bool hasSerial = false;
  uint64_t serial = 0;
  auto operator<=>(const StampOrder&) const = default;
};

// False when the name's stamp is not 14 digits with an optional "_<serial>".
bool ReadStampOrder(const std::string& name, size_t baseSize, StampOrder* order) {
  constexpr size_t kDigits = 14;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t at = baseSize + 1;
  if (name.size() < at + kDigits) return false;
  for (size_t i = at; i < at + kDigits; ++i) {
    if (!digit(name[i])) return false;
  }
  order->stamp = name.substr(at, kDigits);
  at += kDigits;
  if (at < name.size() && name[at] == '_') {
    size_t end = at + 1;
    uint64_t serial = 0;
    for (; end < name.size() && digit(name[end]); ++end) {
      serial = std::min<uint64_t>(serial * 10 + static_cast<uint64_t>(name[end] - '0'), 1u << 30);
    }
    if (end == at + 1 || (end < name.size() && name[end] != '.')) return false;
    order->hasSerial = true;
    order->serial = serial;
    at = end;
  }
  return at == name.size() || name[at] == '.';
}

// Newest last, as the walk from the back expects; equal places keep the
// order of their names, and so does a family with a stamp of another form.
void SortByStamp(EntryList& standard, size_t baseSize) {
  std::vector<std::pair<StampOrder, LogEntry>> keyed;
  for (const LogEntry& entry : standard) {
    StampOrder order;
    if (!ReadStampOrder(entry.name, baseSize, &order)) return;
    keyed.emplace_back(std::move(order), entry);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  standard.clear();
  for (auto& [order, entry] : keyed) standard.push_back(std::move(entry));
}

CHxError RotateAndCompressLogFiles(const std::string& base, const FolderWalk& walk,
                                   EntryList standard, EntryList other) {
  if (other.empty() && standard.empty()) return CHxError::Success();
  SortByStamp(standard, base.size());
  EntryList all;
  if (other.empty()) {
    all = std::move(standard);
  } else {
    // Larger numbers first; walked from the back, the smallest comes first.
    std::sort(other.begin(), other.end(), [](const LogEntry& a, const LogEntry& b) {
      return NumberAfterLastUnderscore(a.name) > NumberAfterLastUnderscore(b.name);
    });
    all = std::move(other);
    all.insert(all.end(), standard.begin(), standard.end());
  }
  CHxError err = ProcessLogFiles(base, walk, all);
  if (err.IsError()) err.Push(FX_CODE_LOCATION("RotateAndCompressLogFiles"));
  return err;
}

CHxError CleanupLatestLogFiles(const FolderWalk& walk, const EntryList& current) {
  static constexpr char kFn[] = "CleanupLatestLogFiles";
  EvDebug log;
  ZBPlatformInfo store(0, 0);
  const uint32_t days = ReadEventManagerNumber(store, "CleanupLogsOlderThan_InDays");
  if (days == 0) return CHxError::Success();
  const CTimeStamp limit = evdebug_internal::TimeBefore(CTimeStamp::Now(), days, kDay);
  log.DebugLvl(kFn, 7, "HardLogPruningTime [%s\\%s] => %u ... [%s]", "EventManager",
               "CleanupLogsOlderThan_InDays", days, TimeText(limit).c_str());
  for (const LogEntry& entry : current) {
    const std::string path = walk.folder + "/" + entry.name;
    if (!(entry.lastWrite < limit)) {
      if (Logs(13)) {
        log.DebugLvl(kFn, 13, "Skip [%s] ... LastWriteTime [%s]", path.c_str(),
                     TimeText(entry.lastWrite).c_str());
      }
      continue;
    }
    const CHxError err = RemoveEntry(walk, entry.name);
    if (err.IsError()) {
      log.DebugLvl(kFn, 1, "Failed to delete [%s]. Error Message:[%s]", path.c_str(),
                   err.AsString(eErrorOutputShort).c_str());
    } else {
      log.DebugLvl(kFn, 5, "Delete [%s] ... LastWriteTime [%s]", path.c_str(),
                   TimeText(entry.lastWrite).c_str());
    }
  }
  return CHxError::Success();
}

}  // namespace

extern "C" int LogFilesCleanup_OnTimer() {
  static constexpr char kFn[] = "LogFilesCleanup_OnTimer";
  EvDebug log;
  std::list<std::string> roots;
  if (GetRootFolders(roots) == 0) {
    for (const std::string& root : roots) {
      std::string folder = root;
      const CHxError err = EvDebug::PruneLogFiles(folder);
      if (err.IsError()) {
        log.DebugLvl(kFn, 1, "Failed to prune the log files. Error:[%s].",
                     err.AsString(eErrorOutputShort).c_str());
      } else {
        log.DebugLvl(kFn, 5, "Pruning log files completed.");
      }
    }
  }
  (void)EvDebugLogFolderCleaner().CheckAndPruneDb2AuditErrorPath();
  return 0;
}

int GetRootFolders(std::list<std::string>& roots) {
  static constexpr char kFn[] = "GetRootFolders";
  EvDebug log;
  log.DebugLvl(kFn, 7, "Enter ... ");
  roots.clear();
  ZBPlatformInfo store(0, 0);
  std::string folder;
  if (store.getString("EventManager", "dEVLOGDIR", &folder) != 1 || folder.empty()) {
    log.Error(kFn, "Failed to get default Log Files folder");
    return -1;
  }
  roots.push_back(folder);
  // Windows' all-users profile is the machine log root here; its logs lie in
  // the machine folder of the instance.
  const std::string machine(zb::os::SettingValue(zb::os::Setting::kLogRoot));
  const char* focus = ZBPI_Focus::getFocus();
  if (!machine.empty() && focus != nullptr && focus[0] != '\0') {
    log.DebugLvl(kFn, 0, "AllUsersProfileDirectory - [%s]", machine.c_str());
    roots.push_back(machine + "/" + focus);
  }
  for (const std::string& root : roots) log.DebugLvl(kFn, 7, "    RootFolder - [%s]", root.c_str());
  return 0;
}

CHxError ValidateTimeStamp(const std::string& fileName, std::string& base,
                           const std::list<std::string>& knownBases, bool* nonStandard) {
  static constexpr char kFn[] = "ValidateTimeStamp";
  if (nonStandard != nullptr) *nonStandard = false;
  if (!StartsWithNoCase(fileName, base)) {
    bool found = false;
    for (const std::string& known : knownBases) {
      if (StartsWithNoCase(fileName, known) && fileName.size() > known.size() &&
          fileName[known.size()] == '_') {
        base = known;
        found = true;
        break;
      }
    }
    if (!found) {
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorEmpty, "No parent file is found");
    }
  }
  const std::string stamp = fileName.substr(base.size());
  if (stamp.empty()) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorEmpty, "Timestamp is empty");
  }
  if (stamp[0] != '_') {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorBadFormat,
                                   "_ is not present in the timestamp");
  }
  int digits = 0;
  for (size_t i = 1; i < stamp.size() && stamp[i] != '.'; ++i) {
    if (stamp[i] == '_') continue;
    if (stamp[i] < '0' || stamp[i] > '9') {
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorBadFormat,
                                     "Non numeric character is present in the timestamp.");
    }
    ++digits;
  }
  if (digits != 14 && nonStandard != nullptr) *nonStandard = true;
  return CHxError::Success();
}

CHxError EvDebug::PruneLogFiles(std::string& folder) {
  static constexpr char kFn[] = "EvDebug::PruneLogFiles";
  EvDebug log;
  if (folder.empty()) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorEmpty, "Log files path is empty");
  }
  const std::string pattern = folder + "/*.*";
  log.DebugLvl(kFn, 5, "Searching log files with pattern %s", pattern.c_str());
  // The folder is opened once, its levels above checked; from then on
  // nothing in it is looked up by a path.
  zb::os::ScopedFd opened;
  zb::os::DirectoryReader dir;
  std::string reason;
  int err = zb::os::OpenLogFolder(folder, zb::os::LogFolderUse::kMaintain, &opened, &reason);
  if (err == 0) err = dir.OpenOf(opened.get());
  if (err != 0) {
    const CHxError why = FXErrorUtil::ErrorErrno(FX_CODE_LOCATION(kFn), zb::os::Errno(err),
                                                 "Cannot list", reason.empty() ? folder : reason);
    log.DebugLvl(kFn, 0, "Could not files with pattern: [%s]. Error:[%s]", pattern.c_str(),
                 why.AsString(eErrorOutputShort).c_str());
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorEmpty, "No log files found");
  }

  ZBPlatformInfo store(0, 0);
  std::unique_ptr<C7zip> archiver;
  if (const uint32_t off = ReadEventManagerNumber(store, "TurnOffLogCompress"); off != 0) {
    log.DebugLvl(kFn, 0, "[%s/%s] = %u", "EventManager", "TurnOffLogCompress", off);
  } else {
    ZBPI_Base base;
    const char* home = base.getHomeDirectory();
    archiver = std::make_unique<C7zip>(home != nullptr ? home : "", C7zip::kFormatZip);
    CHxError err = archiver->Initialize();
    if (err.IsError()) {
      // Nothing is pruned or compressed: the rotated files stay for a run
      // that can compress them, and the caller hears of the failure.
      log.Error(kFn, "Failed to initialize 7z archiver, error=%s",
                err.AsString(eErrorOutputShort).c_str());
      err.Push(FX_CODE_LOCATION(kFn));
      return err;
    }
  }

  EntryList files;
  std::string name;
  int listErr = 0;
  // An archive a killed run was building: nobody has changed it for an hour.
  const int64_t staleBefore = CTimeStamp::Now().AsUnixTime() - kStaleArchiveSeconds;
  while (dir.NextName(&name, &listErr)) {
    zb::os::FileStatus status;
    if (dir.Status(name.c_str(), &status) != 0 || status.IsDirectory()) continue;
    if (IsArchiveUnderWay(name)) {
      if (status.IsRegular() && status.change_time.seconds < staleBefore &&
          dir.Remove(name.c_str(), false) == 0) {
        log.DebugLvl(kFn, 5, "Deleted the unfinished archive [%s].", name.c_str());
      }
      continue;
    }
    log.DebugLvl(kFn, 13, "Validating the file : [%s].", name.c_str());
    std::string extension;
    if (name.find(".log") == std::string::npos) {
      log.DebugLvl(kFn, 5, "Ignoring non-log file (%s)", name.c_str());
      continue;
    }
    if (!IsLogFileName(name, &extension)) {
      log.DebugLvl(kFn, 5,
                   "Ignoring log file not ending with expected extension File [%s] Ext [%s]",
                   name.c_str(), extension.c_str());
      continue;
    }
    // A link is never pruned, compressed or followed.
    if (!status.IsRegular()) continue;
    const CTimeStamp lastWrite = CTimeStamp::FromUnixTime(status.modify_time.seconds) +
                                 CTimeInterval::FromTicks(status.modify_time.nanoseconds / 100);
    if (Logs(13)) {
      log.DebugLvl(kFn, 13, "Enumerating the file : [%s] - LastWriteTime [%s]  LastChangeTime [%s]",
                   name.c_str(), TimeText(lastWrite).c_str(), TimeText(lastWrite).c_str());
    }
    files.push_back({name, lastWrite, Upper(name), status.device, status.inode, status.owner});
  }
  std::sort(files.begin(), files.end(),
            [](const LogEntry& a, const LogEntry& b) { return a.sortKey < b.sortKey; });

  const FolderWalk walk{folder, opened.get(), &dir, archiver.get()};
  std::string currentBase;
  std::list<std::string> knownBases;
  EntryList current, standard, other;
  for (const LogEntry& entry : files) {
    log.DebugLvl(kFn, 13, "Processing the file : [%s].", entry.name.c_str());
    if (entry.name.find('_') == std::string::npos) {
      current.push_back(entry);
      (void)RotateAndCompressLogFiles(currentBase, walk, standard, other);
      standard.clear();
      other.clear();
      currentBase = entry.name.substr(0, entry.name.rfind('.'));
      knownBases.push_back(currentBase);
      continue;
    }
    if (currentBase.empty()) continue;
    std::string base = currentBase;
    bool nonStandard = false;
    const CHxError err = ValidateTimeStamp(entry.name, base, knownBases, &nonStandard);
    if (err.IsError()) {
      log.DebugLvl(kFn, 13,
                   "No parent file is present. File visited: [%s], Last file visited: [%s].",
                   entry.name.c_str(), currentBase.c_str());
      knownBases.push_back(entry.name.substr(0, entry.name.rfind('.')));
      continue;
    }
    if (Upper(base) != Upper(currentBase)) {
      (void)RotateAndCompressLogFiles(currentBase, walk, standard, other);
      standard.clear();
      other.clear();
    }
    currentBase = base;
    log.DebugLvl(kFn, 13, "Added file: [%s] for compression check, Last file visited: [%s]",
                 entry.name.c_str(), currentBase.c_str());
    // Our logger's "_<stamp>_<serial>" is a standard stamp of a later rotation.
    StampOrder order;
    if (nonStandard && ReadStampOrder(entry.name, base.size(), &order)) nonStandard = false;
    (nonStandard ? other : standard).push_back(entry);
  }
  (void)RotateAndCompressLogFiles(currentBase, walk, standard, other);
  archiver.reset();
  (void)CleanupLatestLogFiles(walk, current);
  return CHxError::Success();
}

CHxError DeCompressLogFile(C7zip* archiver, const std::string& folder,
                           const std::string& compressedFile, const std::string& destination,
                           std::string& extracted) {
  static constexpr char kFn[] = "DeCompressLogFile";
  if (archiver == nullptr) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorBadFormat,
                                   "7zip decompressor is not passed.");
  }
  if (compressedFile.empty()) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorBadFormat,
                                   "Empty compressed file is passed.");
  }
  const size_t zip = compressedFile.find(".zip");
  if (zip == std::string::npos) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorBadFormat,
                                   "%s is not in compressed format.", compressedFile.c_str());
  }
  std::string archive = folder;
  (void)FXPath::Append(archive, compressedFile);
  CHxError err = archiver->ExtractFilesFromArchive(archive, destination);
  if (err.IsError()) {
    err.Push(FX_CODE_LOCATION(kFn));
    return err;
  }
  std::string path = destination;
  (void)FXPath::Append(path, compressedFile.substr(0, zip));
  const CHxError found = CHxFile::Stat(path);
  if (found.IsError()) {
    EvDebug().DebugLvl(
        kFn, 0, "Could not locate the file [%s]. Probably uncompressing is failed, error=[%s]",
        path.c_str(), found.AsString(eErrorOutputShort).c_str());
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFn), kErrorBadFormat,
                                   "Uncompressed file [%s] is not found.", path.c_str());
  }
  extracted = path;
  return CHxError::Success();
}
