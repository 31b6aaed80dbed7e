#include "platform/hxutils/hx_library.h"

#include <vector>

#include "platform/os/file.h"
#include "platform/os/module.h"
#include "platform/os/winerror.h"

namespace {

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const std::string_view end(suffix);
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    char c = text[text.size() - end.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != end[i]) return false;
  }
  return true;
}

// The folder of this library's own file, with a trailing "/"; "" when unknown.
std::string OwnFolder() {
  static const char kHere = 0;
  std::string file;
  if (!zb::os::GetModuleFilePath(zb::os::ModuleOfAddress(&kHere), &file)) return std::string();
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace

CHxLibrary::~CHxLibrary() {
  if (free_on_destroy_) (void)Free();
}

std::string CHxLibrary::GetLibraryNameForName(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  if (file.empty()) return name;
  if (EndsWithNoCase(file, ".dll")) file.resize(file.size() - 4);
  const bool shared_object = file.size() > 3 && (file.compare(file.size() - 3, 3, ".so") == 0 ||
                                                 file.find(".so.") != std::string::npos);
  if (shared_object) return folder + file;
  if (file.compare(0, 3, "lib") != 0) file.insert(0, "lib");
  return folder + file + ".so";
}

// The files `name` may stand for: a path as it is (mapped), a bare name in
// the library's own folder and then on the system's search path.
std::vector<std::string> CHxLibrary::Candidates(const std::string& name) {
  std::vector<std::string> candidates;
  const std::string mapped = GetLibraryNameForName(name);
  if (name.find('/') != std::string::npos) {
    candidates.push_back(mapped);
  } else {
    const std::string own = OwnFolder();
    if (!own.empty()) candidates.push_back(own + mapped);
    candidates.push_back(mapped);
  }
  return candidates;
}

CHxError CHxLibrary::Pin(const std::string& name) {
  CHxError freed = Free();
  if (freed.IsError()) return freed.Push(FX_CODE_LOCATION("CHxLibrary::Pin"));
  if (!name.empty()) {
    for (const std::string& candidate : Candidates(name)) {
      if (void* handle = zb::os::PinLoadedLibrary(candidate.c_str()); handle != nullptr) {
        handle_ = handle;
        loaded_name_ = candidate;
        return CHxError::Success();
      }
    }
  }
  return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxLibrary::Pin"), ERROR_MOD_NOT_FOUND,
                                 "Library [%s] is not loaded", name.c_str());
}

CHxError CHxLibrary::Load(const std::string& name, bool /*flag*/) {
  CHxError freed = Free();
  if (freed.IsError()) return freed.Push(FX_CODE_LOCATION("CHxLibrary::Load"));
  if (name.empty())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxLibrary::Load"), ERROR_INVALID_PARAMETER,
                                   "Empty library name");
  // A path is taken as it is; a bare name is looked for in the library
  // folder first, then on the system's search path, each file found under
  // the one trust check of the layer.
  std::string file = GetLibraryNameForName(name);
  if (name.find('/') == std::string::npos) {
    const std::string own = OwnFolder() + file;
    if (own[0] == '/' && zb::os::StatPath(own.c_str()) != zb::os::PathKind::kUnknown) file = own;
  }
  std::string reason;
  void* handle = zb::os::LoadTrustedLibrary(file.c_str(), &reason);
  if (handle == nullptr) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxLibrary::Load"), ERROR_MOD_NOT_FOUND,
                                   "Failed to load library [%s]: %s", name.c_str(), reason.c_str());
  }
  handle_ = handle;
  // The file that loaded, by its real path: a copy of this object loads or
  // pins that very file.
  if (!zb::os::GetLibraryFilePath(handle, &loaded_name_)) loaded_name_ = file;
  return CHxError::Success();
}

CHxError CHxLibrary::GetAddress(const std::string& entry, void** address) const {
  if (handle_ == nullptr)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxLibrary::GetAddress"), ERROR_INVALID_HANDLE,
                                   "No library is loaded");
  void* found = nullptr;
  if (!zb::os::FindSymbol(handle_, entry.c_str(), &found, nullptr))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxLibrary::GetAddress"), ERROR_PROC_NOT_FOUND,
                                   "Entry [%s] not found in library [%s]", entry.c_str(),
                                   loaded_name_.c_str());
  if (address != nullptr) *address = found;
  return CHxError::Success();
}

CHxError CHxLibrary::Free() {
  if (handle_ == nullptr) return CHxError::Success();
  void* handle = handle_;
  handle_ = nullptr;
  loaded_name_.clear();
  if (std::string why; !zb::os::UnloadLibrary(handle, &why)) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxLibrary::Free"), ERROR_INVALID_HANDLE,
                                   "Failed to free library: %s", why.c_str());
  }
  return CHxError::Success();
}
