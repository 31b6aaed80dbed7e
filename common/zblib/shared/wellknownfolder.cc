// WellKnownFolder: the known monikers and the content a caller added.
#include "shared/zblib/wellknownfolder.h"

// Checks names such as "%Desktop%" against a set that the constructor fills from a fixed table,
// and keeps the accepted ones in a second set. Lookup and storage both drop one leading fsep, so
// "\%Music%" and "%Music%" are the same item.
char WellKnownFolder::fsep = '\\';

namespace {

const char* const kKnownMonikers[] = {
    "%Desktop%",     "%Documents%",    "%Music%",       "%Pictures%",    "%Downloads%",
    "%Videos%",      "%Libraries%",    "%NTUSER%",      "%SCRSAVER%",    "%WALLPAPER%",
    "%FAVORITES%",   "%LOCALAPPDATA%", "%APPDATA%",     "%SYSTEM%",      "%PROGRAMDATA%",
    "%LINTORDRIVE%", "%Home%",         "%GoogleDrive%", "%iCloudDrive%", "%LogFiles%",
};

}  // namespace

WellKnownFolder::WellKnownFolder() {
  for (const char* moniker : kKnownMonikers) m_wellKnownFolderSet.insert(moniker);
}

WellKnownFolder::~WellKnownFolder() = default;

unsigned int WellKnownFolder::GetPaths(std::list<CWellKnownFolderInfo>&) { return 0; }

bool WellKnownFolder::IsWellKnownFolder(const std::string& item) const {
  if (item.empty()) return false;
  const std::string name = item[0] == fsep ? item.substr(1) : item;
  return m_wellKnownFolderSet.count(name) != 0;
}

bool WellKnownFolder::AddContent(const std::string& item) {
  if (!IsWellKnownFolder(item)) return false;
  // IsWellKnownFolder has already turned away an empty item, so item[0] exists here.
  m_contentSet.insert(item[0] == fsep ? item.substr(1) : item);
  return true;
}

bool WellKnownFolder::AddContent(const std::vector<std::string>& items,
                                 std::vector<std::string>* rejected) {
  const size_t before = m_contentSet.size();
  for (const std::string& item : items) {
    if (!AddContent(item) && rejected != nullptr) rejected->push_back(item);
  }
  // True means that the set grew, not that each item was accepted: one new name among several
  // rejected ones is enough.
  return m_contentSet.size() > before;
}
