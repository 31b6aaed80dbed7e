// ZBPI_Library over a real store and fixture plug-ins: load, pin, missing
// library or entry, key renaming, copies holding their own load, and entries
// that stay callable after the object is gone.
#include "shared/zblib/zbpi_library.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_library.h"
#include "support/test_env.h"

namespace {

// Shared by several tests of this process, so it may already be mapped when a test starts.
const std::string kPluginPath = std::string(TEST_BINARY_DIR) + "/fixtures/plugin/libzbplugin.so";
// A separate file for the pinning test. A pin lasts until the process ends and would spoil the
// unload check made on the other plug-in.
const std::string kPinnedPath =
    std::string(TEST_BINARY_DIR) + "/fixtures/plugin/libzbplugin_pinned.so";

// Whether the process has the file mapped: the loader's own answer.
bool Mapped(const std::string& path) {
  // Linux lists every mapped file with its path here. The search for "libzbplugin.so" does not
  // match "libzbplugin_pinned.so", so the two plug-ins are told apart.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

class LibraryTest : public ::testing::Test {
 protected:
  // Writes through a store object of its own, so a ZBPI_Library under test has to find the value
  // in the store itself.
  static void SetText(const char* name, const std::string& text) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setString("Library", name, text));
  }
  static void SetPlatform(uint32_t bits) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", bits));
  }

  zbtest::TestEnv env_;
};

const std::string kParvendiPath =
    std::string(TEST_BINARY_DIR) + "/fixtures/parvendi/libParvendi_C.so";

TEST_F(LibraryTest, LibraryEntryByName) {
  SetText("sLNFIXTURE", "zbfixture.dll");  // the library folder's libzbfixture.so
  SetText("sLPANSWER", "zbfixture_answer");
  // Declared outside the block so that it can be called after the library object is destroyed.
  ZBPI_Library::EntryPoint entry = nullptr;
  {
    ZBPI_Library library("sLNFIXTURE", "sLPANSWER");
    CHxLibrary* module = library.loadLibrary();
    ASSERT_NE(nullptr, module);
    // Repeated calls hand out the same module, and the same entry address below.
    EXPECT_EQ(module, library.loadLibrary());
    entry = library.getEntryPoint();
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(entry, library.getEntryPoint());
    EXPECT_EQ(0u, library.getLastError());
  }
  EXPECT_EQ(42, entry());  // still loaded after the object went
}

TEST_F(LibraryTest, LibraryFailures) {
  SetText("sLNPARVENDI", kParvendiPath);
  SetText("sLNMISSING", "/nonexistent/libnothing.so");
  SetText("sLPFORMAT", "EvGetLocTextFormat");
  SetText("sLPBAD", "no_such_entry");
  // Loading and finding the entry are expected separately, because a library can load and still
  // lack the entry.
  struct Case {
    const char* label;
    const char* libraryKey;
    const char* entryKey;
    bool loads;
    bool entry;
    // UINT32_MAX goes with a failure to get the entry name. The two cases whose library does not
    // load report it as well, so after getEntryPoint the error does not say that loading was the
    // cause.
    uint32_t error;
    std::string text;
  } cases[] = {
      {"full path", "sLNPARVENDI", "sLPFORMAT", true, true, 0, ""},
      {"entry not in library", "sLNPARVENDI", "sLPBAD", true, false, kZbpiErrLibrary,
       "Failed to get proc address of no_such_entry in library " + kParvendiPath},
      {"entry name missing", "sLNPARVENDI", "sLPNONE", true, false, UINT32_MAX,
       "Failed to get entry name for "},
      {"no entry key", "sLNPARVENDI", nullptr, true, false, UINT32_MAX,
       "Failed to get entry name for "},
      {"library does not load", "sLNMISSING", "sLPFORMAT", false, false, UINT32_MAX,
       "Failed to get entry name for "},
      {"library path missing", "sLNNONE", "sLPFORMAT", false, false, UINT32_MAX,
       "Failed to get entry name for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZBPI_Library library(c.libraryKey, c.entryKey);
    // The entry is asked for first and its error checked at once, because the direct loadLibrary
    // call further down may set another.
    EXPECT_EQ(c.entry, library.getEntryPoint() != nullptr);
    EXPECT_EQ(c.error, library.getLastError());
    EXPECT_EQ(c.text, library.getLastErrorMsg());
    EXPECT_EQ(c.loads, library.loadLibrary() != nullptr);
  }

  // Asked directly, loadLibrary reports the load failure under its own number, and a null key is
  // told apart from a library that cannot be loaded.
  ZBPI_Library unloadable("sLNMISSING", "sLPFORMAT");
  EXPECT_EQ(nullptr, unloadable.loadLibrary());
  EXPECT_EQ(kZbpiErrLibrary, unloadable.getLastError());
  ZBPI_Library noKey(nullptr, "sLPFORMAT");
  EXPECT_EQ(nullptr, noKey.loadLibrary());
  EXPECT_EQ(kZbpiErrEmptyKey, noKey.getLastError());
}

TEST_F(LibraryTest, CopiesHoldTheirOwnLoad) {
  SetText("sLNPLUGIN", kPluginPath);
  SetText("sLPANSWER", "zbplugin_answer");
  // EntryOutlivesTheObject leaves this plug-in mapped for good. If it ran earlier in the same
  // process, the unload check at the end cannot hold and is skipped.
  const bool mappedBefore = Mapped(kPluginPath);  // by another test of this process
  ZBPI_Library source("sLNPLUGIN", "sLPANSWER");
  const ZBPI_Library::EntryPoint entry = source.getEntryPoint();
  ASSERT_NE(nullptr, entry);
  // Covers the copy constructor here and assignment below, both from an object that is already
  // loaded.
  ZBPI_Library copy(source);
  ZBPI_Library assigned;
  assigned = source;
  EXPECT_TRUE(copy.isLibraryLoaded());
  // The loader maps a file once per process, so every load gives the same address.
  EXPECT_EQ(entry, copy.getEntryPoint());

  // The loads are dropped one by one, with a call through a remaining object after each, so a copy
  // that merely shared the source's load would fail here.
  EXPECT_TRUE(source.freeLibrary());
  EXPECT_FALSE(source.isLibraryLoaded());
  EXPECT_EQ(7, copy.getEntryPoint()());  // the copy's own load keeps it
  EXPECT_TRUE(copy.freeLibrary());
  EXPECT_EQ(7, assigned.getEntryPoint()());
  EXPECT_TRUE(assigned.freeLibrary());
  if (!mappedBefore) {
    EXPECT_FALSE(Mapped(kPluginPath)) << "every load dropped";
  }

  // After freeLibrary the object loads again on demand.
  EXPECT_EQ(7, source.getEntryPoint()());
  EXPECT_TRUE(source.freeLibrary());
}

TEST_F(LibraryTest, EntryOutlivesTheObject) {
  SetText("sLNPLUGIN", kPluginPath);
  SetText("sLPOTHER", "zbplugin_other");
  ZBPI_Library::EntryPoint entry = nullptr;
  {
    // Destroyed without freeLibrary. Only the explicit call gives up the load, which is what keeps
    // the entry callable afterwards.
    ZBPI_Library library("sLNPLUGIN", "sLPOTHER");
    entry = library.getEntryPoint();
    ASSERT_NE(nullptr, entry);
  }
  EXPECT_TRUE(Mapped(kPluginPath));
  EXPECT_EQ(8, entry());
}

TEST_F(LibraryTest, ALoadedLibraryIsPinned) {
  // The plug-in is loaded from outside before the object asks for it; being loaded already is what
  // gets it pinned.
  CHxLibrary outside;
  ASSERT_FALSE(outside.Load(kPinnedPath).IsError());
  ZBPI_Library library(kPinnedPath.c_str(), "zbplugin_answer");
  library.setLibraryLookupOff();  // the key is the path: nothing is read
  // The entry key is likewise taken as the entry name itself, so this test needs no stored values.
  library.setEntryLookupOff();
  const ZBPI_Library::EntryPoint entry = library.getEntryPoint();
  ASSERT_NE(nullptr, entry);
  // Success here does not mean unloaded: isLibraryLoaded still answers true for a pinned library.
  EXPECT_TRUE(library.freeLibrary());
  EXPECT_TRUE(library.isLibraryLoaded()) << "a pinned library stays";
  // Gives up the outside load as well, so the pin alone keeps the file mapped.
  ASSERT_FALSE(outside.Free().IsError());
  EXPECT_TRUE(Mapped(kPinnedPath)) << "pinned for the life of the process";
  EXPECT_EQ(9, entry());
}

TEST_F(LibraryTest, KeysAndRenaming) {
  SetText("sLNSIM", "/plain");
  SetText("sLNSIMSERVER", "/server");
  SetText("sLNSQL", "/sql");
  SetText("sLNSQLSERVER", "/sqlserver");
  // Keys match without regard to case, and a renamed key takes the fixed spelling: "SLNsql"
  // becomes "sLNSQLSERVER". "sLNSIM" is renamed under the stored platform 1 but not under 4;
  // "sLNSQL" is renamed when the requesting type is 4, not when it is 0.
  struct Case {
    const char* key;
    uint32_t platform;
    unsigned long requesting;
    const char* path;
    const char* keyAfter;
  } cases[] = {
      {"sLNSIM", 1, 0, "/server", "sLNSIMSERVER"},    {"sLNSIM", 4, 0, "/plain", "sLNSIM"},
      {"slnsim", 1, 0, "/server", "sLNSIMSERVER"},    {"sLNSQL", 4, 0, "/sql", "sLNSQL"},
      {"SLNsql", 4, 4, "/sqlserver", "sLNSQLSERVER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Stored before the object is made, so the platform is in place whenever the object reads it.
    SetPlatform(c.platform);
    ZBPI_Library library(c.key, nullptr);
    library.setRequestingPlatType(c.requesting);
    EXPECT_STREQ(c.path, library.getLibraryPath());
    EXPECT_STREQ(c.keyAfter, library.getLibraryKey());
  }

  SetText("sLNPLUGIN", kPluginPath);
  SetText("sLPANSWER", "zbplugin_answer");
  SetText("sLPOTHER", "zbplugin_other");
  ZBPI_Library library("sLNPLUGIN", "sLPANSWER");
  EXPECT_EQ(7, library.getEntryPoint()());
  EXPECT_FALSE(library.setEntryKey(nullptr));
  EXPECT_EQ(kZbpiErrNullArgument, library.getLastError());
  // A new entry key discards the address already resolved; otherwise the next call would still
  // return 7.
  EXPECT_TRUE(library.setEntryKey("sLPOTHER"));
  EXPECT_EQ(8, library.getEntryPoint()());  // resolved again
  // New keys keep the path already read.
  EXPECT_FALSE(library.setLibraryKeys("sLNSIM", nullptr));
  EXPECT_TRUE(library.setLibraryKeys("sLNSIM", "sLPOTHER"));
  EXPECT_STREQ("sLNSIM", library.getLibraryKey());
  // Only the key changes: the object still works with the plug-in's path, not with the "/plain"
  // stored under "sLNSIM".
  EXPECT_EQ(kPluginPath, library.getLibraryPath());
  EXPECT_TRUE(library.freeLibrary());
}

TEST_F(LibraryTest, VolumeCopyValues) {
  ZBPI_Library library;
  // With no value stored the result is a null pointer and an error is set, not an empty string.
  EXPECT_EQ(nullptr, library.getLNVolCopy());
  EXPECT_NE(0u, library.getLastError());
  SetText("sLNZBVOLCOPY", "volcopy.dll");
  SetText("sLPZBVOLCOPY", "VolCopyEntry");
  EXPECT_STREQ("volcopy.dll", library.getLNVolCopy());
  EXPECT_STREQ("VolCopyEntry", library.getLPVolCopy());
  SetText("sLPZBVOLCOPY", "Changed");
  EXPECT_STREQ("Changed", library.getLPVolCopy());  // read at every call
}

}  // namespace
