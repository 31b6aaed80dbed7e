// CHxLibrary: one shared library loaded at run time (dlopen).
//
// Libraries the product names "X.dll" are files "libX.so" here; the one
// mapping is GetLibraryNameForName. Load takes a path (it holds a "/") and
// loads that very file, or a bare name, which is tried in the library's own
// folder (where the product's libraries are installed) and then on the
// system's search path; whatever it loads passes the layer's trust check
// (zb::os::LoadTrustedLibrary). The object frees what it
// loaded when it goes unless it was built with free_on_destroy = false: some
// callers keep an entry point after the object is gone. Not thread-safe per
// object; distinct objects are independent.
#pragma once

#include <string>
#include <vector>

#include "platform/hxutils/hx_error.h"

class CHxLibrary {
 public:
  explicit CHxLibrary(bool free_on_destroy = true) : free_on_destroy_(free_on_destroy) {}
  ~CHxLibrary();
  CHxLibrary(const CHxLibrary&) = delete;
  CHxLibrary& operator=(const CHxLibrary&) = delete;

  // Loads `name` (see above), first freeing a library this object loaded
  // before. The flag is the Windows form's choice between a path and a name
  // to search; the form of `name` tells them apart here, so it selects
  // nothing. ERROR_MOD_NOT_FOUND when no file loads; the text then carries
  // the loader's reason.
  CHxError Load(const std::string& name, bool flag = false);
  // Takes `name` (the candidates of Load) only when the process has already
  // loaded it, and pins it there for the life of the process; a library
  // this object loaded before is freed first. ERROR_MOD_NOT_FOUND when it
  // is not loaded (nothing is loaded then).
  CHxError Pin(const std::string& name);
  // Looks up an entry. ERROR_INVALID_HANDLE when nothing is loaded,
  // ERROR_PROC_NOT_FOUND when the entry is not there; `address` is untouched
  // on failure.
  CHxError GetAddress(const std::string& entry, void** address) const;
  // Unloads now (success when nothing is loaded).
  CHxError Free();
  bool IsLoaded() const { return handle_ != nullptr; }
  // What Load found: the real path of the file that loaded (the name given
  // to Pin).
  const std::string& LoadedName() const { return loaded_name_; }
  // Frees the library or keeps it loaded when this object goes.
  void SetFreeOnDestroy(bool free_on_destroy) { free_on_destroy_ = free_on_destroy; }

  // The file name of a library: "X.dll" (any case of ".dll") and "X" become
  // "libX.so"; a name that already begins with "lib" keeps it; a name that
  // already ends in ".so" or holds ".so." is kept as it is. Only the last
  // path component is mapped; a folder before it stays.
  static std::string GetLibraryNameForName(const std::string& name);

 private:
  static std::vector<std::string> Candidates(const std::string& name);

  void* handle_ = nullptr;
  bool free_on_destroy_;
  std::string loaded_name_;
};
