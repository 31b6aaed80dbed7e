// Log-folder clean-up by folder policy, and the pruning of the database
// agent's audit-path media offset files. A root is opened once by the log
// folder rule (levels above trusted, never a link itself); everything below
// it is listed, entered and removed relative to its open parent, so links
// are neither entered nor followed.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/zblib/shared/evdebug_internal.h"
#include "platform/hxutils/fx_file.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/log_folder.h"
#include "shared/zblib/evdebug_maintenance.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

// The days of a policy and the days of the media offset limit are both multiplied by this to get
// an age in seconds, so 4 days make 345600.
constexpr int64_t kDay = 86400;
// Sub-folders deeper than this below a policy's folder are left alone: each
// level holds an open folder and a stack frame, and whoever may write a log
// folder could otherwise nest folders until root's walk runs out of either.
constexpr int kDeepestLevel = 64;

// The modify time as a CTimeStamp, so that the walk can compare it with the prune time directly.
// The fraction is added as ticks of 100 ns: 1500 ns become 15 ticks, and a rest below 100 ns is
// dropped.
CTimeStamp LastWrite(const zb::os::FileStatus& status) {
  return CTimeStamp::FromUnixTime(status.modify_time.seconds) +
         CTimeInterval::FromTicks(status.modify_time.nanoseconds / 100);
}

std::string ErrText(int err) {
  return FXErrorUtil::ErrorErrno(FX_CODE_LOCATION("EvDebugLogFolderCleaner"), zb::os::Errno(err),
                                 "Cannot list", "")
      .AsString(eErrorOutputShort);
}

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // Both must have ended together: "Desktop.in" ends the loop with the last "i" of "Desktop.ini"
  // still to come, and so does not match.
  return i == a.size() && b[i] == '\0';
}

// Whether `name` is a media offset file: "M", a number and a number, joined
// by "_", both numbers non-zero.
bool IsMediaOffsetFile(const std::string& name) {
  // Underscores become blanks so that the stream splits the name into words: "M_12_345" gives M,
  // 12 and 345. A run of underscores counts as one separator, and a blank already in the name
  // separates as well.
  std::string words = name;
  for (char& c : words) {
    if (c == '_') c = ' ';
  }
  std::istringstream in(words);
  std::string first, second, third, extra;
  // Exactly three words are wanted: "M_12" fails on the third read, and "M_1_2_3" is turned down
  // because a fourth read succeeds.
  if (!(in >> first >> second >> third) || (in >> extra)) return false;
  // atol reads leading digits and gives 0 when there are none, so "M_0_5" and "M_x_5" are refused
  // while "M_12ab_5" counts as 12 and 5.
  return first == "M" && std::atol(second.c_str()) != 0 && std::atol(third.c_str()) != 0;
}

// Opens and lists the log folder `folder` as root's maintenance takes it.
// 0 or errno (the rule's reason in `*why`).
int OpenMaintained(const std::string& folder, zb::os::DirectoryReader* dir, std::string* why) {
  // This descriptor is closed when the function returns, so the reader has to hold the folder open
  // by itself from OpenOf on. `why` goes to OpenLogFolder alone; an error from OpenOf comes back
  // as a number without a reason.
  zb::os::ScopedFd fd;
  if (const int err = zb::os::OpenLogFolder(folder, zb::os::LogFolderUse::kMaintain, &fd, why);
      err != 0) {
    return err;
  }
  return dir->OpenOf(fd.get());
}

// Splits `path` into its folder and last name; false when there is no
// folder or the name is not an entry ("", "." or "..").
bool SplitLast(const std::string& path, std::string* parent, std::string* name) {
  // Trailing slashes go first, otherwise the last name would be empty: "/var/log/app/" gives
  // "/var/log" and "app". A lone "/" is kept, ends up with an empty name and is refused.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/app" has its slash at 0 and gets "/" as its parent. A bare "app" has no slash and is refused
  // rather than taken relative to the working directory.
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  *parent = slash == 0 ? "/" : p.substr(0, slash);
  *name = p.substr(slash + 1);
  // Both outputs have been written by now even when the answer is false, so a caller must go by
  // the result and not by the strings.
  return !name->empty() && *name != "." && *name != "..";
}

// The walk behind CleanFolder over an open folder.
class FolderWalker {
 public:
  // The walker borrows the cleaner's debug object and must not outlive it; CleanOpenFolder makes
  // one on its stack for each walk.
  explicit FolderWalker(EvDebug& debug) : debug_(debug) {}

  // Calls itself for each sub-folder it enters, with the same policy and prune time, so a whole
  // tree is judged against one moment. Trouble with a single entry is logged or passed over and
  // the walk goes on; the result is 0 either way and tells a caller nothing.
  int Clean(zb::os::DirectoryReader& dir, const std::string& path, const LogFolderPolicy& policy,
            int depth, const CTimeStamp& pruneTime) {
    static constexpr char kFn[] = "EvDebugLogFolderCleaner::CleanFolder";
    std::string name;
    int err = 0;
    while (dir.NextName(&name, &err)) {
      zb::os::FileStatus status;
      // An entry may vanish between the listing and this call. Without a status neither its type
      // nor its age is known, so it is left alone.
      if (dir.Status(name.c_str(), &status) != 0) continue;
      const std::string child = path + "/" + name;
      // The level is tested before the call because the arguments cost a time conversion and a
      // string for each entry, wasted when the log is quiet.
      if (debug_.IsInitialized() && debug_.getDebugLevel() >= 10) {
        debug_.DebugLvl(kFn, 10, "Process [%s] ... %s ... LastWriteTime [%s]", name.c_str(),
                        status.IsDirectory() ? "Dir" : "File",
                        LastWrite(status).AsLocalDateTimeString().c_str());
      }
      if (status.IsDirectory()) {
        zb::os::DirectoryReader sub;
        // Depth counts on from the value the walk was started with. A folder at depth 63 can still
        // enter one at 64; there the sub-folders are skipped, neither listed nor removed.
        if (policy.enterSubFolders && depth >= kDeepestLevel) {
          debug_.DebugLvl(kFn, 1, "Skip    [%s] ... deeper than %d levels", child.c_str(),
                          kDeepestLevel);
          continue;
        }
        // A policy that does not enter sub-folders stops here without opening anything. A folder
        // that cannot be opened is treated alike: its content stays, and the removal further down
        // is not reached.
        if (!policy.enterSubFolders || sub.OpenChild(dir, name.c_str()) != 0) {
          debug_.DebugLvl(kFn, 10, "Skip    [%s]", name.c_str());
          continue;
        }
        debug_.DebugLvl(kFn, 7, "Enter ... fldPath [%s] fldDepth [%d] policy [%s]", child.c_str(),
                        depth + 1, policy.name);
        (void)Clean(sub, child, policy, depth + 1, pruneTime);
        (void)sub.Close();
        debug_.DebugLvl(kFn, 7, "Exit  ... fldPath [%s] fldDepth [%d]", child.c_str(), depth + 1);
        // Comes after the sub-folder was walked and its reader closed. Nothing checks first
        // whether files are left in it, and a failure is only logged, so it does not stop the
        // walk. A folder that was empty from the start is tried too, whatever its age.
        if (policy.removeEmptied) {
          if (const int rm = dir.Remove(name.c_str(), true); rm != 0) {
            debug_.DebugLvl(kFn, 7, "Failed to delete folder [%s] ... Error [%d]", child.c_str(),
                            rm);
          } else {
            debug_.DebugLvl(kFn, 5, "Deleted folder [%s]", child.c_str());
          }
        }
        continue;
      }
      // A link (to a file or a folder) is not ours to delete or follow.
      if (!status.IsRegular()) {
        debug_.DebugLvl(kFn, 10, "Skip    [%s]", name.c_str());
        continue;
      }
      bool kept = false;
      // The text is looked for anywhere in the name and with its case, so ".log" also keeps
      // "app.log.1", while "APP.LOG" is judged by its age. An empty list keeps nothing by name.
      for (const std::string& ext : policy.keptExtensions) {
        if (name.find(ext) != std::string::npos) kept = true;
      }
      if (kept) {
        debug_.DebugLvl(kFn, 10, "Skip    [%s]", name.c_str());
      } else if (LastWrite(status) < pruneTime) {
        // Only files last written strictly before the prune time get here; one written at that
        // very moment is kept.
        if (const int rm = dir.Remove(name.c_str(), false); rm != 0) {
          debug_.Error(kFn, "Failed to delete [%s] ... Error Message [%s]", child.c_str(),
                       ErrText(rm).c_str());
        } else {
          debug_.DebugLvl(kFn, 7, "Deleted [%s]", child.c_str());
        }
      } else {
        debug_.DebugLvl(kFn, 10, "Keep [%s]", name.c_str());
      }
    }
    return 0;
  }

 private:
  EvDebug& debug_;
};

}  // namespace

// Timer entry. It answers 0 whatever Cleanup returned, so a failed run shows only in the debug
// log.
extern "C" int CleanDebugLogSubFolder_OnTimer() {
  EvDebugLogFolderCleaner cleaner;
  (void)cleaner.Cleanup();
  return 0;
}

// Rules for folders directly below a root, found by folder name; the empty name stands for the
// root itself. ListFolders stores pointers to these entries, which stay valid because the list is
// a static constant that does not change after the first call.
const std::vector<LogFolderPolicy>& EvDebugLogFolderCleaner::Policies() {
  // Days of -1 make Cleanup skip a folder. LintorOperationMonitor has to be listed for that:
  // without its entry ListFolders would give it the default policy, and its old files would be
  // deleted.
  static const std::vector<LogFolderPolicy> policies = {
      {"Root Folder",
       "",
       7,
       "nDelete_NonLogFiles_OlderThan",
       false,
       false,
       {".log", ".log.zip", ".log.bz2", ".log.gz"}},
      {"Automation", "Automation", 30, "nDelete_NonLogFiles_OlderThan", false, true, {".log"}},
      {"WixLogs", "WixLogs", 180, "nDelete_NonLogFiles_OlderThan", false, true, {}},
      {"RestoraLogFiles", "RestoraLogFiles", 30, "CLEAN_RESTORALOGS_OLDERTHAN", true, true, {}},
      {"Skip LintorOperationMonitor", "LintorOperationMonitor", -1, "", false, false, {}},
      {"MessagesMonitor", "MessagesMonitor", 3, "CLEAN_MESSAGEMONITOR_OLDERTHAN", false, false, {}},
  };
  return policies;
}

// Applies to folders found on disk that the table does not name: 90 days unless the store sets
// another number, sub-folders entered and removed, and no file kept for its name. A new folder
// below a root is therefore cleaned without being registered anywhere.
const LogFolderPolicy& EvDebugLogFolderCleaner::DefaultPolicy() {
  static const LogFolderPolicy policy = {"Default", "",   90, "nDelete_NonLogFiles_OlderThan",
                                         true,      true, {}};
  return policy;
}

EvDebugLogFolderCleaner::EvDebugLogFolderCleaner() = default;
EvDebugLogFolderCleaner::~EvDebugLogFolderCleaner() = default;

// A root or folder that cannot be opened is logged and skipped; only a failure to get the list of
// roots gives -1. folders_ is rebuilt for each root and holds the last listed root's folders
// afterwards.
int EvDebugLogFolderCleaner::Cleanup() {
  static constexpr char kFn[] = "EvDebugLogFolderCleaner::Cleanup";
  debug_.DebugLvl(kFn, 7, "Enter ... ");
  std::list<std::string> roots;
  if (GetRootFolders(roots) != 0) {
    debug_.Error(kFn, "Failed to get Log Files root folders.");
    return -1;
  }
  for (const std::string& root : roots) {
    debug_.DebugLvl(kFn, 0, "Clean RootFolder [%s]", root.c_str());
    // The root is opened once; its folders are opened from it and never by
    // path, so a folder swapped for a link meanwhile is refused, not followed.
    zb::os::DirectoryReader rootDir;
    std::string why;
    if (const int err = OpenMaintained(root, &rootDir, &why); err != 0) {
      debug_.DebugLvl(kFn, 5, "Could not find file with pattern: [%s] ... Error:[%s] %s",
                      (root + "/*.*").c_str(), ErrText(err).c_str(), why.c_str());
      continue;
    }
    (void)ListFolders(rootDir, root);
    // A failed listing still leaves the known folders in folders_, so they are cleaned even when
    // the others could not be found.
    for (const auto& [folder, policy] : folders_) {
      if (policy->days == -1) {
        debug_.DebugLvl(kFn, 7, "Skip  sub-folder [%s]", folder.c_str());
        continue;
      }
      debug_.DebugLvl(kFn, 7, "Clean sub-folder [%s]", folder.c_str());
      const std::string path = folder.empty() ? root : root + "/" + folder;
      zb::os::DirectoryReader dir;
      // The empty name opens as ".", which gives the walk a reader of its own and leaves rootDir
      // for opening the folders still to come. Known folders are in the list whether they exist or
      // not, so a missing one ends up here and is passed over.
      if (const int err = dir.OpenChild(rootDir, folder.empty() ? "." : folder.c_str()); err != 0) {
        debug_.Error(kFn, "Could not find file with pattern: [%s] ... Error:[%s]",
                     (path + "/*.*").c_str(), ErrText(err).c_str());
        continue;
      }
      (void)CleanOpenFolder(dir, path, *policy, 0);
    }
  }
  return 0;
}

// Fills folders_ for one root without cleaning anything. On failure folders_ is emptied, so that
// the entries of an earlier root cannot be taken for this one's.
int EvDebugLogFolderCleaner::PrepareFoldersForCleanup(const std::string& root) {
  static constexpr char kFn[] = "EvDebugLogFolderCleaner::PrepareFoldersForCleanup";
  zb::os::DirectoryReader dir;
  std::string why;
  if (const int err = OpenMaintained(root, &dir, &why); err != 0) {
    folders_.clear();
    debug_.DebugLvl(kFn, 5, "Could not find file with pattern: [%s] ... Error:[%s] %s",
                    (root + "/*.*").c_str(), ErrText(err).c_str(), why.c_str());
    return err;
  }
  return ListFolders(dir, root);
}

int EvDebugLogFolderCleaner::ListFolders(const zb::os::DirectoryReader& root,
                                         const std::string& path) {
  static constexpr char kFn[] = "EvDebugLogFolderCleaner::PrepareFoldersForCleanup";
  debug_.DebugLvl(kFn, 7, "Enter ... ");
  folders_.clear();
  // The table goes in first because emplace further down does not replace an existing key: an
  // "Automation" folder on disk keeps its 30 days instead of the default 90.
  for (const LogFolderPolicy& policy : Policies()) {
    folders_[policy.folder] = &policy;
    debug_.DebugLvl(kFn, 7, "Add known folder [%s] to the cleanup list.", policy.folder.c_str());
  }
  zb::os::DirectoryReader dir;  // a listing of its own: `root` may have been read already
  if (const int err = dir.OpenChild(root, "."); err != 0) {
    debug_.DebugLvl(kFn, 5, "Could not find file with pattern: [%s] ... Error:[%s]",
                    (path + "/*.*").c_str(), ErrText(err).c_str());
    return err;
  }
  std::string name;
  int err = 0;
  while (dir.NextName(&name, &err)) {
    zb::os::FileStatus status;
    // Only real folders: a link to a folder is not cleaned.
    if (dir.Status(name.c_str(), &status) != 0 || !status.IsDirectory()) continue;
    if (folders_.emplace(name, &DefaultPolicy()).second) {
      debug_.DebugLvl(kFn, 7, "Add folder [%s] to the cleanup list.", name.c_str());
    }
  }
  return 0;
}

// Works from a path alone, where Cleanup hands over a reader it has opened. At depth 0 the folder
// itself stays; at a greater depth it is removed after the walk if the policy says so.
int EvDebugLogFolderCleaner::CleanFolder(const std::string& path, const LogFolderPolicy& policy,
                                         int depth) {
  static constexpr char kFn[] = "EvDebugLogFolderCleaner::CleanFolder";
  // A sub-folder is opened and removed from its parent's descriptor, the
  // parent taken as a log folder; a root is one itself.
  zb::os::DirectoryReader parent;
  zb::os::DirectoryReader dir;
  std::string why;
  std::string parentPath;
  std::string name;
  int err = 0;
  // The branches share `err`, so one check covers them. A path without a usable last name gives
  // EINVAL, and `why` has a text only when the log folder rule supplied one.
  if (depth == 0) {
    err = OpenMaintained(path, &dir, &why);
  } else if (!SplitLast(path, &parentPath, &name)) {
    err = EINVAL;
  } else if (err = OpenMaintained(parentPath, &parent, &why); err == 0) {
    err = dir.OpenChild(parent, name.c_str());
  }
  if (err != 0) {
    debug_.Error(kFn, "Exit  ... Could not find file with pattern: [%s] ... Error:[%s] %s",
                 (path + "/*.*").c_str(), ErrText(err).c_str(), why.c_str());
    return err;
  }
  (void)CleanOpenFolder(dir, path, policy, depth);
  (void)dir.Close();
  // The folder's own reader is closed by now, but the parent's must still be open, since the entry
  // is removed by name from it. At depth 0 no parent was opened, so the test of depth has to stay.
  if (depth > 0 && policy.removeEmptied) {
    if (const int rm = parent.Remove(name.c_str(), true); rm != 0) {
      debug_.DebugLvl(kFn, 7, "Failed to delete folder [%s] ... Error [%d]", path.c_str(), rm);
    } else {
      debug_.DebugLvl(kFn, 5, "Deleted folder [%s]", path.c_str());
    }
  }
  return 0;
}

int EvDebugLogFolderCleaner::CleanOpenFolder(zb::os::DirectoryReader& dir, const std::string& path,
                                             const LogFolderPolicy& policy, int depth) {
  static constexpr char kFn[] = "EvDebugLogFolderCleaner::CleanFolder";
  debug_.DebugLvl(kFn, 7, "Enter ... fldPath [%s] fldDepth [%d] policy [%s]", path.c_str(), depth,
                  policy.name != nullptr ? policy.name : "");
  // A DWORD of days is unsigned: 0xFFFFFFFF is a very long time, not -1.
  int64_t days = policy.days;
  ZBPlatformInfo store(0, 0);
  bool readDays = false;
  // A stored number replaces the built-in days, 0 included. A policy without a value name keeps
  // its built-in days.
  if (!policy.valueName.empty()) {
    uint32_t value = 0;
    if (store.getNumber("EventManager", policy.valueName.c_str(), &value) == 1) {
      days = value;
      readDays = true;
      debug_.DebugLvl(kFn, 0, "Expiration days in registry [%s] => [%lld] ",
                      policy.valueName.c_str(), static_cast<long long>(days));
    }
  }
  uint32_t hard = 0;
  // A cap of 0 counts as none. It lowers only days that were read from the store: with a cap of
  // 30, a stored 365 becomes 30 while a built-in 90 stays 90.
  if (store.getNumber("EventManager", "CleanupLogsOlderThan_InDays", &hard) == 1 && hard != 0) {
    debug_.DebugLvl(kFn, 0, "[%s\\%s] => [%u]", "EventManager", "CleanupLogsOlderThan_InDays",
                    hard);
    if (readDays && days > hard) days = hard;
  }
  const CTimeStamp pruneTime = evdebug_internal::TimeBefore(CTimeStamp::Now(), days, kDay);
  debug_.DebugLvl(kFn, 7, "Expiration days [%lld]  pruneTime [%s]", static_cast<long long>(days),
                  pruneTime.AsLocalDateTimeString().c_str());
  FolderWalker walker(debug_);
  (void)walker.Clean(dir, path, policy, depth, pruneTime);
  debug_.DebugLvl(kFn, 7, "Exit  ... fldPath [%s] fldDepth [%d]", path.c_str(), depth);
  return 0;
}

// True when no path is set, as there is nothing to do, and after a complete listing; false when
// the folder cannot be opened or read to its end. Trouble with a single file does not change the
// answer.
bool EvDebugLogFolderCleaner::CheckAndPruneDb2AuditErrorPath() {
  static constexpr char kFn[] = "CheckAndPruneDb2AuditErrorPath";
  static constexpr int64_t kJob = -123456;
  ZBPlatformInfo store;
  std::string folder;
  if (store.getString("Db2Agent", "sDB2_AUDIT_ERROR_PATH", &folder) != 1 || folder.empty()) {
    return true;
  }
  uint32_t days = 4;  // a DWORD: never negative
  (void)store.getNumber("Db2Agent", "nDB2PruneMediaOffsetFileAfterDays", &days);
  const char* unit = days == 1 ? "day" : "days";
  debug_.DebugLvl(kFn, 0, kJob,
                  "Pruning Log Media Offset files in the dir=[%s] which have not been accessed "
                  "for %ld %s.",
                  folder.c_str(), static_cast<long>(days), unit);
  const int64_t now = hx::NowUnixSecondsCoarse();  // 64-bit: past 2038 too
  // Other accounts may write there: listed and pruned through one descriptor.
  zb::os::DirectoryReader dir;
  std::string why;
  if (OpenMaintained(folder, &dir, &why) != 0) {
    debug_.DebugLvl(kFn, 0, kJob, "Failed to open the directory: %s %s\n", folder.c_str(),
                    why.c_str());
    return false;
  }
  std::string name;
  int err = 0;
  while (dir.NextName(&name, &err)) {
    if (name.empty() || name == "lost+found" || name == ".snapshot" ||
        EqualsNoCase(name, "System Volume Information") || EqualsNoCase(name, "Desktop.ini")) {
      continue;
    }
    // The prefix test also insists on the first underscore: "M 12 345" with blanks would otherwise
    // pass IsMediaOffsetFile.
    if (name.rfind("M_", 0) != 0 || !IsMediaOffsetFile(name)) continue;
    const std::string path = folder + "/" + name;
    zb::os::FileStatus status;
    if (const int st = dir.Status(name.c_str(), &status); st != 0) {
      debug_.DebugLvl(kFn, 0, kJob, "Stat error [%s] errno=[%d]\n", name.c_str(), st);
      continue;
    }
    // Only a plain file of the folder; a link is never followed or removed.
    if (!status.IsRegular()) continue;
    // Ages in seconds. A time stamp in the future gives a negative age, which is below any limit,
    // so such a file stays.
    const int64_t accessed = now - status.access_time.seconds;
    const int64_t modified = now - status.modify_time.seconds;
    const int64_t changed = now - status.change_time.seconds;
    debug_.DebugLvl(kFn, 12,
                    "Found file [%s] ... last accessed=%ld last modified=%ld last changed=%ld",
                    path.c_str(), static_cast<long>(accessed), static_cast<long>(modified),
                    static_cast<long>(changed));
    const int64_t limit = static_cast<int64_t>(days) * kDay;
    // With 4 days the limit is 345600 seconds, and all three ages must exceed it. A file read and
    // written 10 days ago but given new permissions yesterday stays, because that moved its change
    // time.
    if (accessed > limit && modified > limit && changed > limit) {
      (void)dir.Remove(name.c_str(), false);
      debug_.DebugLvl(
          kFn, 2, kJob,
          "Pruning Log Media Offset files=[%s] which have not been accessed for %ld %s.",
          path.c_str(), static_cast<long>(days), unit);
    }
  }
  // NextName gives false both at the end and on an error, so only `err` tells a complete listing
  // from a broken one. Files pruned before the break stay pruned.
  if (err != 0) {
    debug_.DebugLvl(kFn, 0, kJob, "Failed to read the directory contents: %s\n", folder.c_str());
    return false;
  }
  return true;
}
