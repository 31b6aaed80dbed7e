// Content monikers turned into a pruned list of real folders, with labels
// for display, and the log folders of the product's instances.
#include <algorithm>
#include <cstdarg>
#include <numeric>
#include <unordered_set>

#include "platform/hxutils/hx_logwriter.h"
#include "shared/zblib/wellknownfolder.h"
#include "shared/zblib/zbpi_filesystemagent.h"
#include "shared/zblib/zbplatforminfo.h"
#include "wellknownfolder_paths_internal.h"

namespace {

// Turns the monikers of a content set into folder paths with repeats and nested folders removed.
// ResolveContent has EnumUserFolders fill a moniker-to-path multimap; each GetPaths form then
// picks the content's monikers from it, adds log folders and, in the vector form, drive folders,
// and passes the candidates to the pruning. PrunePaths and PruneFolders share KeptPaths, which
// answers with positions, so one rule serves plain strings and labelled entries. The content has
// to be added before GetPaths runs: an empty set gives 0 and leaves the caller's list alone.
constexpr char kGetPaths[] = "WellKnownFolderImpl::GetPaths";
constexpr char kLogFolders[] = "WellKnownFolder::EnumerateLogFolders";
constexpr char kLogFilesMoniker[] = "%LogFiles%";

// GetUserTokenToPathsMapForMapFile adds these to the content's own monikers, so the mapping file
// can cover them even when the content does not name them.
const char* const kNonDefaultMonikers[] = {
    "%NTUSER%",  "%WALLPAPER%",    "%SCRSAVER%", "%FAVORITES%",
    "%APPDATA%", "%LOCALAPPDATA%", "%SYSTEM%",   "%PROGRAMDATA%",
};

// The log formats use %llu, and a variadic call does not convert size_t to the type that expects.
unsigned long long Count(size_t n) { return static_cast<unsigned long long>(n); }

}  // namespace

namespace wkf_paths {

void Log(int32_t level, const char* function, uint32_t line, const char* format, ...) {
  // One load serves both the null check and the write, so a writer replaced in between cannot slip
  // past the check.
  const auto writer = g_ptrLogWriter.load();
  if (writer == nullptr || (level >= 0 && writer->GetDebugLevel() < level)) return;
  va_list args;
  va_start(args, format);
  writer->LogV(level, function, line, 0, nullptr, format, args);
  va_end(args);
}

bool IsSameOrNestedPath(std::string_view kept, std::string_view later) {
  if (later.size() < kept.size() || later.compare(0, kept.size(), kept) != 0) return false;
  if (later.size() == kept.size()) return true;
  // The character after the shared prefix decides: for /a/b, the path /a/b/c has '/' there and
  // /a/bc has 'c'. When `kept` itself ends in a separator, as "/" does, the prefix match is
  // already enough.
  return later[kept.size()] == '/' || (!kept.empty() && kept.back() == '/');
}

std::vector<size_t> KeptPaths(const std::vector<std::string_view>& paths) {
  std::vector<size_t> order(paths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // A covering path is never longer than the one it covers, so going shortest first settles every
  // possible parent before its descendants. Without this order /a/b/c could be kept before /a/b is
  // seen.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return paths[a].size() < paths[b].size(); });

  // A later path is covered by a kept one exactly when the kept one is the
  // path itself or one of its leading parts ending just before or just
  // after a separator: looking those parts up replaces the walk over every
  // kept path.
  std::unordered_set<std::string_view> kept;
  kept.reserve(paths.size());
  std::vector<size_t> result;
  result.reserve(paths.size());
  for (size_t index : order) {
    const std::string_view path = paths[index];
    if (path.empty()) continue;
    bool covered = kept.count(path) != 0;
    // With /a/b kept, /a/bc is looked up as "/", "/a" and "/a/", finds nothing and is kept too;
    // /a/b/c reaches "/a/b" and is dropped.
    for (size_t i = path.find('/'); !covered && i != std::string_view::npos;
         i = path.find('/', i + 1)) {
      // Both spellings of a parent are tried, since a kept path may end in a separator: /a/b is
      // covered by "/a" and by "/a/". The bounds skip the empty text before a leading separator
      // and the full path, which was looked up already.
      covered = (i > 0 && kept.count(path.substr(0, i)) != 0) ||
                (i + 1 < path.size() && kept.count(path.substr(0, i + 1)) != 0);
    }
    if (covered) continue;
    kept.insert(path);
    result.push_back(index);
  }
  return result;
}

std::vector<std::string> PrunePaths(std::vector<std::string> paths) {
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  std::vector<std::string> result;
  // KeptPaths has finished before the first move. The views point into `paths`, so they must not
  // be read once its strings are being moved out.
  for (size_t index : KeptPaths(views)) result.push_back(std::move(paths[index]));
  return result;
}

std::vector<CWellKnownFolderInfo> PruneFolders(std::vector<CWellKnownFolderInfo> folders) {
  std::vector<std::string_view> views;
  views.reserve(folders.size());
  for (const CWellKnownFolderInfo& folder : folders) views.emplace_back(folder.m_path);
  std::vector<CWellKnownFolderInfo> result;
  for (size_t index : KeptPaths(views)) result.push_back(std::move(folders[index]));
  return result;
}

std::string ParentName(const std::string& path) {
  size_t last = path.rfind('/');
  if (last == std::string::npos) return path;
  // A trailing separator is stepped over first: in /home/user1/Desktop/ the end moves from 19 back
  // to 11, and the name between 5 and 11 is "user1".
  if (last + 1 == path.size() && last > 0) {
    const size_t before = path.rfind('/', last - 1);
    if (before != std::string::npos) last = before;
  }
  // The parent is the root, which has no name: /home gives an empty text and so a label with empty
  // brackets.
  if (last == 0) return std::string();
  const size_t before = path.rfind('/', last - 1);
  if (before == std::string::npos) return path.substr(0, last);
  return path.substr(before + 1, last - before - 1);
}

std::string Label(const std::string& moniker, const std::string& path) {
  return moniker + "(" + ParentName(path) + ")";
}

}  // namespace wkf_paths

namespace {

// The first steps of both GetPaths forms: the content's monikers resolved
// for every profile into `results`; false when there is nothing to do or
// resolution failed.
bool ResolveContent(WellKnownFolderImpl& folders, const std::set<std::string>& content,
                    NoCaseStringMultimap& results) {
  if (content.empty()) {
    wkf_paths::Log(0, kGetPaths, __LINE__, "No well-known folders");
    return false;
  }
  wkf_paths::Log(0, kGetPaths, __LINE__, "[%llu] well-known folders in subclient content",
                 Count(content.size()));
  WellKnownFolderImplPrivate& state = folders.Private();
  // The whole moniker table is resolved, not just the content; the GetPaths forms do the
  // selecting. The last argument is the map from which GenerateUserMonikerToActualMapping builds
  // its lines.
  if (folders.EnumUserFolders(state.m_monikerToRegValueMap, results, state.m_userTokenToPathsMap)
          .IsError())
    return false;
  wkf_paths::Log(0, kGetPaths, __LINE__, "[%llu] well-known user folder paths enumerated",
                 Count(results.size()));
  return true;
}

}  // namespace

// Appends to `paths`, so the returned count includes entries the caller already had there.
unsigned int WellKnownFolderImpl::GetPaths(std::list<CWellKnownFolderInfo>& paths) {
  NoCaseStringMultimap results;
  if (!ResolveContent(*this, m_contentSet, results)) return 0;

  std::vector<CWellKnownFolderInfo> working;
  for (const std::string& moniker : m_contentSet) {
    if (moniker == kLogFilesMoniker) {
      std::vector<std::string> folders;
      EnumerateLogFolders(folders);
      for (std::string& folder : folders)
        working.push_back(CWellKnownFolderInfo{std::move(folder), kLogFilesMoniker});
      continue;
    }
    auto [it, end] = results.equal_range(moniker);
    for (; it != end; ++it) {
      wkf_paths::Log(0, kGetPaths, __LINE__, "Path [%s] is a candidate", it->second.c_str());
      working.push_back(CWellKnownFolderInfo{it->second, wkf_paths::Label(it->first, it->second)});
    }
  }
  if (!working.empty()) {
    // Pruning runs over all monikers together. When one moniker's folder lies inside another's,
    // the outer entry and its label remain.
    for (CWellKnownFolderInfo& folder : wkf_paths::PruneFolders(std::move(working)))
      paths.push_back(std::move(folder));
  }
  wkf_paths::Log(0, kGetPaths, __LINE__, "[%llu] user paths populated", Count(paths.size()));
  return static_cast<unsigned int>(paths.size());
}

// Unlike the list form, this one replaces `paths`, and just when there are candidates. An error
// from either drive look-up that reports one returns 0 before that, so candidates gathered so far
// are dropped.
unsigned int WellKnownFolderImpl::GetPaths(std::vector<std::string>& paths) {
  NoCaseStringMultimap results;
  if (!ResolveContent(*this, m_contentSet, results)) return 0;

  std::vector<std::string> working;
  for (const std::string& moniker : m_contentSet) {
    if (moniker == kLogFilesMoniker) {
      EnumerateLogFolders(working);
      continue;
    }
    if (moniker == "%LINTORDRIVE%") {
      if (GetLintorDrivePaths(working).IsError()) return 0;
    } else if (moniker == "%iCloudDrive%") {
      GetICloudDrivePath(results, working);
    } else if (moniker == "%GoogleDrive%") {
      const CHxError error = GetGoogleDrivePath(results, working);
      if (error.IsError()) {
        wkf_paths::Log(-1, kGetPaths, __LINE__, "%s", error.AsString().c_str());
        return 0;
      }
    }
    // The drive monikers come through here as well: paths resolved under the same moniker join
    // those their own look-up added.
    auto [it, end] = results.equal_range(moniker);
    for (; it != end; ++it) {
      wkf_paths::Log(0, kGetPaths, __LINE__, "Path [%s] is a candidate", it->second.c_str());
      working.push_back(it->second);
    }
  }
  if (!working.empty()) paths = wkf_paths::PrunePaths(std::move(working));
  wkf_paths::Log(0, kGetPaths, __LINE__, "[%llu] user paths populated", Count(paths.size()));
  return static_cast<unsigned int>(paths.size());
}

void WellKnownFolder::EnumerateLogFolders(std::vector<std::string>& folders) {
  ZBPlatformInfo store;
  std::vector<std::string> instances;
  // No instance simply means no folder.
  (void)store.GetAllInInstances(instances);
  for (const std::string& instance : instances) {
    ZBPI_FileSystemAgent agent;
    const char* folder = nullptr;
    // Focus has to be on the instance before its directory is asked for. An instance that fails
    // either step is logged and skipped, and the others still count.
    if (agent.setFocus(instance.c_str()) == 1) folder = agent.getLogFilesDirectory();
    if (folder != nullptr) {
      // The text is copied while `agent` is still in scope.
      folders.emplace_back(folder);
    } else {
      wkf_paths::Log(-1, kLogFolders, __LINE__,
                     "Failed to get Solmira log file directory for instance [%s].",
                     instance.c_str());
    }
  }
}

CHxError WellKnownFolderImpl::GetNonDefaultMonikers(std::vector<std::string>& monikers) {
  monikers.insert(monikers.end(), std::begin(kNonDefaultMonikers), std::end(kNonDefaultMonikers));
  return CHxError::Success();
}

// What AddContent puts into `result` comes first and the resolved paths follow. Pruning covers the
// second part alone, so the two may overlap; when resolution fails, the first part is still
// returned.
std::vector<std::string> WellKnownFolder::expandMonikers(const std::vector<std::string>& items) {
  WellKnownFolderImpl folders;
  std::vector<std::string> result;
  folders.AddContent(items, &result);
  std::vector<std::string> paths;
  folders.GetPaths(paths);
  result.insert(result.end(), std::make_move_iterator(paths.begin()),
                std::make_move_iterator(paths.end()));
  return result;
}

std::list<std::string> WellKnownFolder::expandMonikers(const std::list<std::string>& items) {
  const std::vector<std::string> result =
      expandMonikers(std::vector<std::string>(items.begin(), items.end()));
  return std::list<std::string>(result.begin(), result.end());
}
