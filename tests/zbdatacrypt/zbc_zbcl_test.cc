// The binding of libzbcl: where the library is taken from, the status lines
// it logs, and its failures with broken copies of the library (an entry
// missing, init refusing, no library at all).
#include "shared/zbdatacrypt/zbc_zbcl.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/os/module.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbmodule.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

const std::string kFixtures = std::string(TEST_BINARY_DIR) + "/fixtures/zbcl";

std::string Maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ZbclBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    ZBPI_Focus::setFocus("Instance001");
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", Log().c_str()));
    Zbcl::destroy();  // each test binds afresh
  }
  void TearDown() override { Zbcl::destroy(); }

  std::string Log() const { return env_.Path("log"); }
  std::string ZbclLog() const { return zbtest::ReadFile(Log() + "/zbcl.log"); }
  void SetHome(const std::string& folder) {
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("Base", "dBASEHOME", folder.c_str()));
  }
  void ClearHome() { ZBPlatformInfo(0, 0).deleteField("Base", "dBASEHOME"); }

  // Zbcl::init's exception; fails the test when none comes.
  ZbException InitFailure() {
    try {
      Zbcl::init();
    } catch (const ZbException& e) {
      return e;
    }
    ADD_FAILURE() << "Zbcl::init did not fail";
    return ZbException("none", "none", "none", 0, 0);
  }

  zbtest::TestEnv env_;
};

// An SHA-256 of "abc" through the bound entries: the binding works.
bool HashWorks() {
  char error[1024] = {};
  void* h = Zbcl::sha256_init(nullptr, error, sizeof(error));
  if (h == nullptr) return false;
  unsigned char digest[32];
  const bool ok = Zbcl::sha256_update(h, "abc", 3) == 0 && Zbcl::sha256_final(h, digest) == 0 &&
                  digest[0] == 0xba && digest[31] == 0xad;
  Zbcl::sha256_destroy(h);
  return ok;
}

TEST_F(ZbclBinding, BindsFromTheLibrarysFolderAndLogsItsStatus) {
  SetHome(env_.Path("no-library-here"));  // a home without the file is passed over
  ASSERT_NO_THROW(Zbcl::init());
  EXPECT_TRUE(Zbcl::isBound());
  EXPECT_TRUE(HashWorks());
  EXPECT_NE(std::string::npos, Maps().find(std::string(zbModuleDirectory()) + "/libzbcl.so"));

  const std::string log = ZbclLog();
  EXPECT_TRUE(zbtest::Contains(log, "ZBCL: LOADED")) << log;
  for (const char* label :
       {"3DES", "AES", "Blowfish", "DES", "GOST", "RSA sign/verify", "RSA encrypt/decrypt",
        "Serpent", "Twofish", "SHA1", "SHA256", "SHA512", "MD5"}) {
    EXPECT_TRUE(zbtest::Contains(log, std::string("   ") + label + ": Not FIPS-approved")) << label;
  }

  // A second init keeps the binding as it stands.
  const ZbclCtxInitFn before = Zbcl::aes_init;
  ASSERT_NO_THROW(Zbcl::init());
  EXPECT_EQ(before, Zbcl::aes_init);
}

TEST_F(ZbclBinding, TheHomeFoldersCopyComesFirst) {
  SetHome(kFixtures + "/no_fips");
  ASSERT_NO_THROW(Zbcl::init());
  EXPECT_NE(std::string::npos, Maps().find(kFixtures + "/no_fips/libzbcl.so"));
  EXPECT_TRUE(HashWorks());
  // A library without the optional FIPS queries logs its status alone.
  const std::string log = ZbclLog();
  EXPECT_TRUE(zbtest::Contains(log, "ZBCL: LOADED")) << log;
  EXPECT_FALSE(zbtest::Contains(log, "FIPS-approved")) << log;
}

TEST_F(ZbclBinding, FailuresNameTheCauseUnloadAndLetTheNextInitTryAgain) {
  const struct {
    const char* fixture;
    const char* message;
  } rows[] = {
      {"no_verify", "Failed to resolve zbcl_rsa_verify in libzbcl.so"},
      {"init_fails",
       "Failed to initialize ZBCL library: power-on self test failed: AES known answer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fixture);
    SetHome(kFixtures + "/" + row.fixture);
    const ZbException e = InitFailure();
    EXPECT_STREQ(row.message, e.getMessage());
    EXPECT_STREQ("Zbcl::init", e.getFuncName());
    EXPECT_STREQ("zbc_zbcl", e.getFileName());
    EXPECT_EQ(-1, e.getErrno());
    EXPECT_FALSE(Zbcl::isBound());
    EXPECT_EQ(std::string::npos, Maps().find(kFixtures + "/" + row.fixture + "/libzbcl.so"))
        << "the broken library is unloaded";
    EXPECT_TRUE(zbtest::Contains(ZbclLog(), std::string("ZBCL: ") + row.message));
  }
  // With the home value gone the library's own copy binds.
  ClearHome();
  ASSERT_NO_THROW(Zbcl::init());
  EXPECT_TRUE(HashWorks());
}

// Code that others could have changed is never loaded (tests run as root).
TEST_F(ZbclBinding, ALibraryOthersCanWriteIsRefused) {
  const std::string folder = env_.Path("loose");
  const std::string copy = folder + "/libzbcl.so";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(kFixtures + "/no_fips/libzbcl.so", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  SetHome(folder);
  EXPECT_EQ("Failed to load " + copy + ": " + copy + " may be written by its group or others",
            std::string(InitFailure().getMessage()).substr(0, 2 * copy.size() + 55));
  EXPECT_FALSE(Zbcl::isBound());

  std::filesystem::permissions(copy, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  std::filesystem::permissions(folder, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ("Failed to load " + copy + ": " + folder + " may be written by its group or others",
            std::string(InitFailure().getMessage()).substr(0, copy.size() + folder.size() + 55));

  std::filesystem::permissions(folder, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  ASSERT_EQ(0, chown(copy.c_str(), 54321, 54321));  // an account of no one here
  EXPECT_EQ(
      "Failed to load " + copy + ": " + copy + " belongs to uid 54321, neither root nor uid 0",
      std::string(InitFailure().getMessage()));

  ASSERT_EQ(0, chown(copy.c_str(), 0, 0));
  EXPECT_NO_THROW(Zbcl::init());
}

// Without an instance focus the library comes from the folder of the module
// that holds the binding; here a module whose folder has none.
TEST_F(ZbclBinding, MissingLibraryIsAClearFailureWithoutALogLine) {
  const std::string elsewhere = std::string(TEST_BINARY_DIR) + "/fixtures/parvendi";
  const int status = zbtest::RunInChild([&] {
    ZBPI_Focus::setFocus(nullptr);
    std::string why;
    void* module = zb::os::LoadTrustedLibrary((elsewhere + "/libParvendi_C.so").c_str(), &why);
    void* entry = nullptr;
    if (module == nullptr || !zb::os::FindSymbol(module, "EvGetLocTextFormat", &entry, &why)) {
      return 2;
    }
    zbSetModuleHandle(zb::os::ModuleOfAddress(entry));
    try {
      Zbcl::init();
      return 3;
    } catch (const ZbException& e) {
      const std::string message = e.getMessage();
      const std::string expected = "Failed to load " + elsewhere + "/libzbcl.so: ";
      if (message.compare(0, expected.size(), expected) != 0) return 4;
      if (message.size() == expected.size()) return 5;  // the loader's reason follows
    }
    if (Zbcl::isBound()) return 6;
    return 0;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("", ZbclLog()) << "no focus, no line of the binding's own";
}

TEST_F(ZbclBinding, CleanUpAndDestroyBeforeAnyInitDoNothing) {
  EXPECT_EQ(0, zbtest::RunInChild([] {
              Zbcl::cleanupThreadCtx(nullptr);
              Zbcl::destroy();
              return Zbcl::isBound() ? 1 : 0;
            }));
}

}  // namespace
