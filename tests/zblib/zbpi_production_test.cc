// Production-data mounts over a real store, real folders and a fixture
// clean-up library: the folder, registration and its rollback, clean-up of
// mounts that succeed, fail or have no function, and refused mount names.
#include "shared/zblib/zbpi_production.h"

#include <sqlite3.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_library.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

// These tests register, look up and clean up production mounts, each mount being a pair of values,
// name_DLL and name_API, plus a folder of that name. The fixture points the product home at a
// folder of the test environment, and the production folder is derived from it. Mounts are set up
// either through ZBPI_Production or by writing the values by hand, which also allows states that
// registration refuses. Results are then checked in both places, the store and the file system,
// since a rollback or clean-up has to keep the two in step.
const std::string kCleanupLibrary =
    std::string(TEST_BINARY_DIR) + "/fixtures/production/libzbcleanup.so";

class ProductionTest : public ::testing::Test {
 protected:
  // Only the product home is created here; the ProductionData folder below it is left for
  // registration or the test to make.
  void SetUp() override {
    SetText("Base", "dSOLMIRAHOME", product_);
    ASSERT_FALSE(FXFile::CreateFoldersIteratively(product_).IsError());
  }
  static void SetText(const char* section, const char* name, const std::string& text) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setString(section, name, text));
  }
  // Only the answer of getString counts, so the text read is ignored.
  static bool HasValue(const std::string& name) {
    ZBPlatformInfo store;
    std::string text;
    return store.getString("ProductionData", name.c_str(), &text) != 0;
  }
  // Registers a mount by hand, as another component would, with its folder.
  void Mount(const std::string& name, const char* function) {
    // A null function leaves the mount half registered, with a library but no _API value.
    SetText("ProductionData", (name + "_DLL").c_str(), kCleanupLibrary);
    if (function != nullptr) SetText("ProductionData", (name + "_API").c_str(), function);
    ASSERT_FALSE(FXFile::CreateFoldersIteratively(folder_ + "/" + name).IsError());
  }
  // Makes the hive refuse new values whose names end in `suffix`.
  void RefuseValuesEndingIn(const std::string& suffix) {
    // The trigger is part of the database file, so it stays in force after this connection closes.
    // ABORT makes the insert fail, and the caller sees a failed write. With "_API" as the suffix,
    // fresh_API is refused while fresh_DLL can still be stored.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(env_.registry().c_str(), &db));
    const std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON vals WHEN NEW.name LIKE '%" +
                            suffix + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }

  // Members are built in the order declared: product_ needs env_, and folder_ needs product_, so
  // this order must stay.
  zbtest::TestEnv env_;
  const std::string product_ = env_.Path("solmira");
  const std::string folder_ = product_ + "/ProductionData";
};

TEST_F(ProductionTest, ProductionDataFolder) {
  ZBPI_Production production;
  // With no setting of its own, the folder is the product home plus "/ProductionData".
  EXPECT_EQ(folder_, production.GetProductionDataFolder());
  SetText("VeloAgent", "sPRODUCTIONDATADIR", "");
  EXPECT_EQ(folder_, production.GetProductionDataFolder()) << "an empty setting is not a folder";
  // A setting is used exactly as given, with nothing appended. The same object picks up each
  // change, so the value is read anew on every call.
  SetText("VeloAgent", "sPRODUCTIONDATADIR", "/srv/production");
  EXPECT_EQ("/srv/production", production.GetProductionDataFolder());

  // With no folder to work in, registration and lookup answer an empty path, and clean-up is an
  // error rather than an empty success.
  ZBPlatformInfo store;  // neither value
  ASSERT_EQ(1, store.deleteField("VeloAgent", "sPRODUCTIONDATADIR"));
  ASSERT_EQ(1, store.deleteField("Base", "dSOLMIRAHOME"));
  ZBPI_Production none;
  EXPECT_EQ("", none.GetProductionDataFolder());
  EXPECT_EQ("", none.RegisterProductionDataMount("a", kCleanupLibrary, "zbcleanup_done"));
  EXPECT_EQ("", none.IsProductionMountRegistered("a"));
  EXPECT_TRUE(none.CleanupProductionMounts().IsError());
}

TEST_F(ProductionTest, RegisterAndLookUp) {
  ZBPI_Production production;
  const std::string mount = folder_ + "/alpha";
  EXPECT_EQ(mount, production.RegisterProductionDataMount("alpha", kCleanupLibrary, "fn"));
  EXPECT_TRUE(FXFolder::DoesFolderExist(mount));
  EXPECT_EQ(mount, production.IsProductionMountRegistered("alpha"));
  EXPECT_EQ("", production.IsProductionMountRegistered("beta"));

  // A mount counts as registered only when both its values are there and hold text.
  SetText("ProductionData", "half_DLL", kCleanupLibrary);  // no function value
  EXPECT_EQ("", production.IsProductionMountRegistered("half"));
  SetText("ProductionData", "half_API", "");
  EXPECT_EQ("", production.IsProductionMountRegistered("half")) << "an empty value does not count";
}

TEST_F(ProductionTest, RollbackRemovesOnlyTheFolderItMade) {
  // Set before registering, so the call fails partway and has something to undo.
  RefuseValuesEndingIn("_API");
  ZBPI_Production production;
  EXPECT_EQ("", production.RegisterProductionDataMount("fresh", kCleanupLibrary, "fn"));
  EXPECT_FALSE(HasValue("fresh_DLL"));
  EXPECT_FALSE(HasValue("fresh_API"));
  // The failed call made this folder itself, so the rollback takes it away along with the values.
  EXPECT_FALSE(FXPath::DoesPathExist(folder_ + "/fresh"));

  // A folder that was there before keeps itself and what it holds.
  const std::string kept = folder_ + "/kept";
  ASSERT_FALSE(FXFile::CreateFoldersIteratively(kept).IsError());
  std::ofstream(kept + "/data.bin") << "production data";
  EXPECT_EQ("", production.RegisterProductionDataMount("kept", kCleanupLibrary, "fn"));
  EXPECT_FALSE(HasValue("kept_DLL"));
  EXPECT_TRUE(FXPath::DoesPathExist(kept + "/data.bin"));
}

TEST_F(ProductionTest, CleanupOfEveryMountRemovesTheFolder) {
  Mount("alpha", "zbcleanup_done");
  Mount("beta", "zbcleanup_done");
  ZBPI_Production production;
  const CHxError result = production.CleanupProductionMounts();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  for (const char* name : {"alpha_DLL", "alpha_API", "beta_DLL", "beta_API"}) {
    EXPECT_FALSE(HasValue(name)) << name;
  }
  // Once the last mount is cleaned, the enclosing production folder goes too, not just the folders
  // of the mounts.
  EXPECT_FALSE(FXPath::DoesPathExist(folder_));
  // Nothing left: success again.
  EXPECT_FALSE(production.CleanupProductionMounts().IsError());
}

TEST_F(ProductionTest, FailedMountsStayAndTheOthersAreCleaned) {
  Mount("alpha", "zbcleanup_done");
  Mount("beta", "zbcleanup_fails");
  Mount("gamma", nullptr);  // no function value
  ZBPI_Production production;
  // One failure makes the whole result an error, yet alpha is still cleaned, so a failing mount
  // does not stop the run.
  EXPECT_TRUE(production.CleanupProductionMounts().IsError());
  EXPECT_FALSE(HasValue("alpha_DLL"));
  EXPECT_FALSE(HasValue("alpha_API"));
  EXPECT_FALSE(FXPath::DoesPathExist(folder_ + "/alpha"));
  EXPECT_TRUE(HasValue("beta_DLL"));
  EXPECT_TRUE(HasValue("beta_API"));
  EXPECT_TRUE(FXFolder::DoesFolderExist(folder_ + "/beta"));
  EXPECT_TRUE(HasValue("gamma_DLL"));
  EXPECT_TRUE(FXFolder::DoesFolderExist(folder_ + "/gamma"));
  // The enclosing folder has to stay while beta and gamma still have their folders in it.
  EXPECT_TRUE(FXFolder::DoesFolderExist(folder_));

  // The last failure is the result: with gamma gone it is beta's.
  ZBPlatformInfo store;
  // Deleting the _DLL value alone is enough for gamma to stop counting as a mount, although its
  // folder is still on disk.
  ASSERT_EQ(1, store.deleteField("ProductionData", "gamma_DLL"));
  const CHxError result = production.CleanupProductionMounts();
  EXPECT_NE(std::string::npos,
            result.AsString().find(
                "Cleanup API zbcleanup_fails failed to cleanup its production folder beta"))
      << result.AsString();
  EXPECT_TRUE(HasValue("beta_DLL"));
}

TEST_F(ProductionTest, RefusedMountNamesTouchNothing) {
  ASSERT_FALSE(FXFile::CreateFoldersIteratively(folder_).IsError());
  const std::string before = zbtest::DumpStoreKey();
  // An empty name or "." would mean the production folder itself, ".." its parent, and the names
  // with separators a path rather than a single folder.
  for (const char* name : {"", ".", "..", "a/b", "../escape", "a\\b"}) {
    SCOPED_TRACE(name);
    ZBPI_Production production;
    EXPECT_EQ("", production.RegisterProductionDataMount(name, kCleanupLibrary, "zbcleanup_done"));
    EXPECT_EQ("", production.IsProductionMountRegistered(name));
    EXPECT_EQ(kZbpiErrNullArgument, production.getLastError());
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey());
  // "../escape" taken from the production folder would land here, in the product home.
  EXPECT_FALSE(FXPath::DoesPathExist(product_ + "/escape"));

  // A name in the register that leads out of the folder: its library is
  // not called and nothing is removed; the other mounts are still cleaned.
  // The test holds the library loaded, so its call count survives.
  CHxLibrary counter;
  ASSERT_FALSE(counter.Load(kCleanupLibrary).IsError());
  void* address = nullptr;
  ASSERT_FALSE(counter.GetAddress("zbcleanup_calls", &address).IsError());
  auto calls = reinterpret_cast<int (*)()>(address);
  // The library keeps a running count, so the test compares against a starting value instead of
  // expecting an absolute number.
  const int callsBefore = calls();
  // Written by hand because registration refuses this name. Cutting "_DLL" off leaves "..", which
  // joined to the production folder is the product home.
  SetText("ProductionData", ".._DLL", kCleanupLibrary);
  SetText("ProductionData", ".._API", "zbcleanup_done");
  Mount("alpha", "zbcleanup_done");
  ZBPI_Production production;
  // The refused name counts as a failure, so the result is an error even though alpha is cleaned.
  EXPECT_TRUE(production.CleanupProductionMounts().IsError());
  EXPECT_EQ(callsBefore + 1, calls()) << "only alpha's clean-up ran";
  EXPECT_TRUE(HasValue(".._DLL"));
  EXPECT_FALSE(HasValue("alpha_DLL"));
  EXPECT_TRUE(FXFolder::DoesFolderExist(folder_));
  // This is the folder ".." would have led to, so its survival shows that the name was not
  // followed.
  EXPECT_TRUE(FXFolder::DoesFolderExist(product_));
}

}  // namespace
