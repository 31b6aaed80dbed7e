// Pieces shared by the file code of the utility library; not for callers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hxutils/hx_error.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/file.h"

namespace hx::file_internal {

// A Windows name pattern ("*", "?", other characters literal; "*.*" is every
// name) turned into an fnmatch pattern.
std::string ToFnmatchPattern(const std::string& pattern);
bool MatchName(const std::string& fnmatch_pattern, const char* name, bool ignore_case);

// Attributes of a find record from an lstat-like status of `name`.
uint32_t AttributesOf(const zb::os::FileStatus& status, const char* name);

HxFileTime FileTimeOf(int64_t seconds, int64_t nanoseconds);

// An error for the errno value `err` (read at once by the caller) at
// `function`, naming `path`.
CHxError ErrnoError(const char* function, int line, int err, const std::string& path);

// Splits "a/b/c" into "a/b" and "c"; the folder is "." without a "/", "/"
// for a name at the root.
void SplitFolder(const std::string& path, std::string* folder, std::string* name);

}  // namespace hx::file_internal
