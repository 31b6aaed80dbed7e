// The moniker mapping file a restore reads: one "|token|path|" line for each
// user folder that resolution found, and the promotion or removal of its
// numbered copies in a folder.
#include <memory>

#include "platform/hxutils/fx_string.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/scoped_handle.h"
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_paths_internal.h"

namespace {

constexpr char kSource[] = "wellknownfolder";
constexpr char kCurrentName[] = "USER_MONIKER_ABSMAP.zbf";
constexpr char kNumberedPrefix[] = "USER_MONIKER_ABSMAP_";
constexpr char kNumberedSuffix[] = ".zbf";

// A token or path holding the field separator or a line break would forge
// fields or whole lines in the file: such an entry is left out.
bool FitsOnOneLine(const std::string& text) {
  return text.find_first_of("|\r\n") == std::string::npos;
}

// The mapping lines of `tokens`, in map order, without the entries that do
// not fit; those are logged under `function`.
std::vector<std::string> MappingLines(const NoCaseStringMultimap& tokens, const char* function) {
  std::vector<std::string> lines;
  lines.reserve(tokens.size());
  for (const auto& [token, path] : tokens) {
    if (!FitsOnOneLine(token) || !FitsOnOneLine(path)) {
      wkf_paths::Log(-1, function, __LINE__,
                     "Skipping user token [%s] with path [%s]: a field holds '|' or a line break",
                     token.c_str(), path.c_str());
      continue;
    }
    lines.push_back("|" + token + "|" + path + "|");
  }
  return lines;
}

bool MatchesNumberedName(const std::string& name) {
  const std::string_view prefix(kNumberedPrefix), suffix(kNumberedSuffix);
  return name.size() >= prefix.size() + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

CHxError WellKnownFolderImpl::GetUserTokenToPathsMapForMapFile(NoCaseStringMultimap& tokens) {
  static constexpr char kFn[] = "WellKnownFolderImpl::GetUserTokenToPathsMapForMapFile";
  std::set<std::string> monikers = m_contentSet;
  std::vector<std::string> nonDefault;
  (void)GetNonDefaultMonikers(nonDefault);
  monikers.insert(nonDefault.begin(), nonDefault.end());

  NoCaseStringMap valueNames;
  for (const std::string& moniker : monikers) {
    auto row = m_private->m_monikerToRegValueMap.find(moniker);
    if (row != m_private->m_monikerToRegValueMap.end()) valueNames.emplace(moniker, row->second);
  }
  NoCaseStringMultimap results;
  CHxError error = EnumUserFolders(valueNames, results, m_private->m_userTokenToPathsMap);
  if (error.IsError()) {
    error.Push(std::make_shared<FXErrorItemNumber>(FXCodeLocation(kSource, kFn, __LINE__), "WIN32",
                                                   FXErrorUtil::GetWin32(error),
                                                   "EnumUserFolders failed"));
    return error;
  }
  tokens = m_private->m_userTokenToPathsMap;
  return CHxError::Success();
}

CHxError WellKnownFolderImpl::WriteMonikerMapping(const std::string& file) {
  static constexpr char kFn[] = "WellKnownFolderImpl::WriteMonikerMapping";
  // A file without the lines of a failed resolution would read as "no user
  // folders" to a restore: no file is better.
  NoCaseStringMultimap tokens;
  CHxError error = GetUserTokenToPathsMapForMapFile(tokens);
  if (error.IsError()) return error.Push(FXCodeLocation(kSource, kFn, __LINE__));
  return wkf_paths::WriteMappingFile(file, MappingLines(tokens, kFn));
}

bool WellKnownFolderImpl::GenerateUserMonikerToActualMapping(const std::string& file) {
  const CHxError error = WriteMonikerMapping(file);
  if (!error.IsError()) return true;
  wkf_paths::Log(-1, "WellKnownFolderImpl::GenerateUserMonikerToActualMapping", __LINE__,
                 "WriteMonikerMapping failed with error [%s]", error.AsString().c_str());
  return false;
}

bool WellKnownFolderImpl::GenerateUserMonikerToActualMapping(std::vector<std::string>& lines) {
  lines = MappingLines(m_private->m_userTokenToPathsMap,
                       "WellKnownFolderImpl::GenerateUserMonikerToActualMapping");
  return true;
}

namespace wkf_paths {

CHxError WriteMappingFile(const std::string& file, const std::vector<std::string>& lines) {
  static constexpr char kFn[] = "WellKnownFolderImpl::WriteMonikerMapping";
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');

  // The folder is opened once, without a link in its last name, and the file
  // is made and replaced inside that open folder: one swapped for a link
  // meanwhile leads nowhere.
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : file.substr(0, slash);
  zb::os::ScopedFd held;
  if (const int err = zb::os::OpenFolderNoLink(folder, &held); err != 0)
    return FXErrorUtil::ErrorErrno(FXCodeLocation(kSource, kFn, __LINE__), zb::os::Errno(err),
                                   "Unable to open the mapping file's folder", folder);
  const std::string leaf = slash == std::string::npos ? file : file.substr(slash + 1);

  // Built beside the file and moved onto it whole: a reader sees the old
  // file or the new one, never a part.
  int fd = -1;
  std::string temp;
  if (const int err = zb::os::CreateFileBesideAt(held.get(), leaf, 0644, &fd, &temp); err != 0)
    return FXErrorUtil::ErrorErrno(FXCodeLocation(kSource, kFn, __LINE__), zb::os::Errno(err),
                                   "Unable to create the mapping file", file);
  zb::os::IoSlice slice{text.data(), text.size()};
  int err = text.empty() ? 0 : zb::os::WriteAll(fd, &slice, 1);
  const int closed = zb::os::CloseDescriptor(fd);
  if (err == 0) err = closed;
  if (err == 0) err = zb::os::RenameAt(held.get(), temp.c_str(), leaf.c_str(), true);
  if (err != 0) {
    (void)zb::os::UnlinkAt(held.get(), temp.c_str());
    return FXErrorUtil::ErrorErrno(FXCodeLocation(kSource, kFn, __LINE__), zb::os::Errno(err),
                                   "Unable to write the mapping file", file);
  }
  return CHxError::Success();
}

}  // namespace wkf_paths

void WellKnownFolder::CleanupMappingFile(const std::string& folder, int64_t number) {
  // The folder may be writable by others: every step works on names inside
  // the one folder opened here, and no link is followed or promoted.
  zb::os::DirectoryReader dir;
  if (dir.OpenFolderNoLink(folder.c_str()) != 0) return;

  const std::string numbered =
      FXString::Format("USER_MONIKER_ABSMAP_%lld.zbf", static_cast<long long>(number));
  zb::os::FileStatus status;
  if (dir.Status(numbered.c_str(), &status, false) == 0) {
    if (status.IsRegular()) (void)dir.Rename(numbered.c_str(), kCurrentName);
    return;
  }

  std::vector<std::string> matching;
  std::string name;
  int err = 0;
  while (dir.NextName(&name, &err)) {
    if (MatchesNumberedName(name)) matching.push_back(name);
  }
  for (const std::string& entry : matching) {
    if (dir.Status(entry.c_str(), &status, false) == 0 && !status.IsDirectory())
      (void)dir.Remove(entry.c_str(), false);
  }
}
