// The pruning of a folder list, the label of a folder and the log line of
// the path results and the mapping file, shared with their tests and benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/zblib/wellknownfolder.h"

namespace wkf_paths {

// A line through the utility library's writer: level 0 and up only when the
// writer's debug level reaches it, -1 always.
void Log(int32_t level, const char* function, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// True when `later` (at least as long as `kept`) names `kept` itself or a
// folder inside it. Case counts, and "inside" means below a whole component:
// /a/bc is not inside /a/b, everything is inside "/".
bool IsSameOrNestedPath(std::string_view kept, std::string_view later);

// The positions of the paths a pruning keeps, shortest first: every path
// that repeats a kept one or lies inside it is dropped, and so is an empty
// path (it names no folder). Paths of equal length keep their input order.
std::vector<size_t> KeptPaths(const std::vector<std::string_view>& paths);

// Prunes a list as KeptPaths does, in its order.
std::vector<std::string> PrunePaths(std::vector<std::string> paths);
std::vector<CWellKnownFolderInfo> PruneFolders(std::vector<CWellKnownFolderInfo> folders);

// The name of the folder that holds `path` ("user1" for /home/user1/Desktop
// and /home/user1/Desktop/); the text before a lone separator; the whole
// path without one.
std::string ParentName(const std::string& path);
// The text shown for a profile folder: the moniker and, in brackets, the
// parent name ("%Desktop%(user1)").
std::string Label(const std::string& moniker, const std::string& path);

// Writes `lines` as the whole text of `file`, one per line ("\n"), replacing
// an earlier file at once (never through a link); on failure `file` is as
// it was.
CHxError WriteMappingFile(const std::string& file, const std::vector<std::string>& lines);

}  // namespace wkf_paths
