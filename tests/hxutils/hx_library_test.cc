/*
 * Loads a small fixture library by Windows name and by path, calls entries found in it and checks
 * when it is unloaded. CHxLibrary maps a name to a .so file, Load opens it, GetAddress looks up an
 * entry, and Free or the destructor lets go, the latter depending on the constructor's flag. Load
 * state is shared by the whole process, so a test that leaves a reference behind would disturb
 * later ones.
 */
#include "platform/hxutils/hx_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/os/winerror.h"

namespace {

using AnswerFn = int (*)();

// RTLD_NOLOAD yields a handle only if the file is already loaded. That handle still adds a
// reference, so without the dlclose the probe itself would keep the library loaded.
bool StillLoaded(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(HxLibraryTest, NameMapping) {
  // A .dll ending is dropped in upper or lower case, "lib" and ".so" are added where absent, and
  // in a path only the base name changes.
  const std::pair<const char*, const char*> rows[] = {
      {"zbfixture.dll", "libzbfixture.so"},
      {"ZbScale.DLL", "libZbScale.so"},
      {"ZbScale", "libZbScale.so"},
      {"libzbloggingservice", "libzbloggingservice.so"},
      {"libzbloggingservice.dll", "libzbloggingservice.so"},
      {"libz.so.1", "libz.so.1"},
      {"libfoo.so", "libfoo.so"},
      {"/opt/solmira/Base/Plugin.dll", "/opt/solmira/Base/libPlugin.so"},
      {"/opt/solmira/Base/libPlugin.so", "/opt/solmira/Base/libPlugin.so"},
  };
  for (const auto& [name, file] : rows)
    EXPECT_EQ(CHxLibrary::GetLibraryNameForName(name), file) << name;
}

TEST(HxLibraryTest, LoadsByWindowsNameAndByPath) {
  std::string found_file;
  {
    CHxLibrary library;
    ASSERT_FALSE(library.Load("zbfixture.dll", true).IsError());
    found_file = library.LoadedName();
    EXPECT_NE(found_file.find("/libzbfixture.so"), std::string::npos) << found_file;

    void* entry = nullptr;
    ASSERT_FALSE(library.GetAddress("zbfixture_answer", &entry).IsError());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(reinterpret_cast<AnswerFn>(entry)(), 42);
  }
  EXPECT_FALSE(StillLoaded(found_file)) << "the destructor frees by default";

  // With false the destructor does not free, so the explicit Free below is what unloads the
  // library.
  CHxLibrary by_path(false);
  ASSERT_FALSE(by_path.Load(found_file, false).IsError());
  EXPECT_EQ(by_path.LoadedName(), found_file);
  void* entry = nullptr;
  ASSERT_FALSE(by_path.GetAddress("zbfixture_add", &entry).IsError());
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(entry)(2, 3), 5);
  ASSERT_FALSE(by_path.Free().IsError());
  EXPECT_FALSE(by_path.IsLoaded());
  EXPECT_FALSE(StillLoaded(found_file));
}

TEST(HxLibraryTest, KeepLoadedOutlivesTheObject) {
  std::string file;
  void* entry = nullptr;
  {
    CHxLibrary library(false);
    ASSERT_FALSE(library.Load("zbfixture", true).IsError());
    file = library.LoadedName();
    ASSERT_FALSE(library.GetAddress("zbfixture_answer", &entry).IsError());
  }
  ASSERT_TRUE(StillLoaded(file));
  EXPECT_EQ(reinterpret_cast<AnswerFn>(entry)(), 42);
  // Balance the load the object left behind.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // Two closes are needed: one for the dlopen just above and one for the reference that the object
  // kept.
  dlclose(handle);
  dlclose(handle);
}

TEST(HxLibraryTest, Failures) {
  CHxLibrary library;
  // A marker value that shows at the end whether a failed lookup wrote to the caller's pointer.
  void* entry = reinterpret_cast<void*>(0x1);
  EXPECT_TRUE(
      FXErrorUtil::IsWin32(library.GetAddress("zbfixture_answer", &entry), ERROR_INVALID_HANDLE));

  const CHxError missing = library.Load("NoSuchLibraryAnywhere.dll", true);
  EXPECT_TRUE(FXErrorUtil::IsWin32(missing, ERROR_MOD_NOT_FOUND));
  EXPECT_NE(missing.AsString(eErrorOutputShort).find("NoSuchLibraryAnywhere.dll"),
            std::string::npos);
  EXPECT_TRUE(
      FXErrorUtil::IsWin32(library.Load("/nonexistent/libx.so", false), ERROR_MOD_NOT_FOUND));
  EXPECT_TRUE(library.Load("", false).IsError());
  EXPECT_FALSE(library.IsLoaded());

  ASSERT_FALSE(library.Load("zbfixture.dll", true).IsError());
  const CHxError no_entry = library.GetAddress("no_such_entry", &entry);
  EXPECT_TRUE(FXErrorUtil::IsWin32(no_entry, ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(entry, reinterpret_cast<void*>(0x1)) << "untouched on failure";
}

}  // namespace
