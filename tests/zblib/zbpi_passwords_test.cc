// The role's network password over a real store file, the built form
// engines and the reporting-network fixture plug-in: which role reads and
// writes which value, the setters' refusals, and the narrow/wide codec.
#include <dlfcn.h>

#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/utf.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbpi_base.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

using Role = ZBPI_PlatformBase;

class RolePasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_SOLMIRA);
    ASSERT_EQ(1, store_.setNumber("Base", "nPLATTYPE", 1 | 4 | 8 | 16));
  }
  void UsePlugIn() {
    const std::string plugin =
        std::string(TEST_BINARY_DIR) + "/fixtures/tnpassword/libzbtnpassword.so";
    const char* const values[][2] = {{"sLNTNDBACCESS", plugin.c_str()},
                                     {"sLPGETCHLDPWD", "tn_get_child"},
                                     {"sLPGETPRNTPWD", "tn_get_parent"},
                                     {"sLPSETCHLDPWD", "tn_set_child"},
                                     {"sLPSETPRNTPWD", "tn_set_parent"}};
    for (const auto& v : values) ASSERT_EQ(1, store_.setString("Library", v[0], v[1]));
  }
  // The plain text a stored form holds, "" when it does not decrypt.
  static std::string Plain(ZBPassword* password) {
    if (password == nullptr) return "<null>";
    char out[512] = {};
    unsigned len = sizeof(out);
    return password->decrypt(out, &len) == 1 ? out : "";
  }
  static std::string Stored(const char* plain) {
    ZBPassword p;
    char out[ZBPassword::kMaxStored + 1] = {};
    unsigned len = sizeof(out);
    EXPECT_EQ(1, p.encrypt(plain, out, &len));
    return out;
  }

  zbtest::TestEnv env_;
  ZBPlatformInfo store_;
};

// Each role reads and writes its own value: the management server the
// common one, the client and media agent their section's when it is there.
TEST_F(RolePasswordTest, EachRoleReplacesItsOwnPassword) {
  const struct {
    Role::ZBPI_PlatformType type;
    const char* section;
    const char* name;
  } cases[] = {{Role::ZBPI_PLATFORM_RORAZUZORR, "Session", "pCntInfo"},
               {Role::ZBPI_PLATFORM_TOVICLIENT, "VeloAgent", "pTSNETPWD"},
               {Role::ZBPI_PLATFORM_DUDEROZIDO, "VeloAgent", "pTSNETPWD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(1, store_.setString(c.section, c.name, Stored("old")));
    Role role(c.type);
    EXPECT_EQ("old", Plain(role.getNetworkPassword()));

    EXPECT_EQ(1, role.setNetworkPassword("plain new", false));
    EXPECT_EQ("plain new", Plain(Role(c.type).getNetworkPassword()));
    std::string text;
    ASSERT_EQ(1, store_.getString(c.section, c.name, &text));
    EXPECT_EQ('3', text[0]);
    EXPECT_EQ(std::string::npos, text.find("plain new"));

    const std::string stored = Stored("given stored");
    EXPECT_EQ(1, role.setNetworkPassword(stored.c_str(), true));
    EXPECT_EQ("given stored", Plain(Role(c.type).getNetworkPassword()));
    // A stored form given as plain text is stored as that text.
    EXPECT_EQ(1, role.setNetworkPassword(stored.c_str(), false));
    EXPECT_EQ(stored, Plain(Role(c.type).getNetworkPassword()));
    EXPECT_EQ(0u, role.getLastError());
  }
}

// Refusals leave the store as it was.
TEST_F(RolePasswordTest, RefusalsWriteNothing) {
  ASSERT_EQ(1, store_.setString("Session", "pCntInfo", Stored("old")));
  ASSERT_EQ(1, store_.setString("VeloAgent", "pTSNETPWD", Stored("old")));
  UsePlugIn();
  const std::string before = zbtest::DumpStoreKey();
  const struct {
    const char* what;
    Role::ZBPI_PlatformType type;
    const char* password;
    bool isEncrypted;
    uint32_t error;
  } cases[] = {
      {"no password", Role::ZBPI_PLATFORM_RORAZUZORR, nullptr, false, 0},
      {"a role without one", Role::ZBPI_PLATFORM_TOVINETPARENT, "new", false, 0},
      {"a role without one", Role::ZBPI_PLATFORM_HOVARINSDK, "new", false, 0},
      {"not a stored form", Role::ZBPI_PLATFORM_TOVICLIENT, "3not stored", true, kZbPwdErrDecrypt},
      {"too long to encrypt", Role::ZBPI_PLATFORM_TOVICLIENT, nullptr, false,
       kZbPwdErrPlainTooLong},
  };
  const std::string tooLong(600, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Role role(c.type);
    const char* password = c.error == kZbPwdErrPlainTooLong ? tooLong.c_str() : c.password;
    EXPECT_EQ(0, role.setNetworkPassword(password, c.isEncrypted));
    EXPECT_EQ(c.error, role.getLastError());
  }
  EXPECT_EQ(nullptr, Role(Role::ZBPI_PLATFORM_TOVINETPARENT).getNetworkPassword());
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

// Without a current password there is nothing to fall back to: no write.
TEST_F(RolePasswordTest, NoCurrentPasswordNoWrite) {
  const std::string before = zbtest::DumpStoreKey();
  Role role(Role::ZBPI_PLATFORM_RORAZUZORR);
  EXPECT_EQ(nullptr, role.getNetworkPassword());
  EXPECT_EQ(0, role.setNetworkPassword("new", false));
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

// The reporting-network child password goes through the plug-in; a failed
// write records a failure number, never 0.
TEST_F(RolePasswordTest, ChildPasswordThroughThePlugIn) {
  UsePlugIn();
  ZBPassword first;
  ASSERT_EQ(1, first.putEncPwd(Stored("first").c_str()));
  ASSERT_EQ(1, store_.tnSetNetworkPasswordOnChild("t", 8, "rolechild", &first));

  Role child(Role::ZBPI_PLATFORM_TOVINETCHILD);
  EXPECT_EQ("first", Plain(child.tnGetNetworkPasswordOnChild("rolechild")));
  EXPECT_EQ(1, child.tnSetNetworkPasswordOnChild("second", false, "rolechild"));
  EXPECT_EQ("second", Plain(child.tnGetNetworkPasswordOnChild("rolechild")));
  EXPECT_EQ(1, child.tnSetNetworkPasswordOnChild(Stored("third").c_str(), true, "rolechild"));
  EXPECT_EQ("third", Plain(child.tnGetNetworkPasswordOnChild("rolechild")));

  EXPECT_EQ(0, child.tnSetNetworkPasswordOnChild(nullptr, false, "rolechild"));
  EXPECT_EQ(kZbpiErrNoPassword, child.getLastError());
  EXPECT_EQ(0, child.tnSetNetworkPasswordOnChild("x", false, "nochild"));  // none to restore

  Role client(Role::ZBPI_PLATFORM_TOVICLIENT);
  EXPECT_EQ(nullptr, client.tnGetNetworkPasswordOnChild("rolechild"));
  EXPECT_EQ(0, client.tnSetNetworkPasswordOnChild("x", false, "rolechild"));
  EXPECT_EQ(0u, client.getLastError());
  EXPECT_EQ(nullptr, client.tnGetSelfNetworkPasswordOnParent());
}

// A refused write keeps the old password and records a failure number, not
// 0; when the old one cannot be written back either, 0x1400001f.
TEST_F(RolePasswordTest, FailedChildWriteRestoresOrSaysSo) {
  UsePlugIn();
  ZBPassword first;
  ASSERT_EQ(1, first.putEncPwd(Stored("kept").c_str()));
  ASSERT_EQ(1, store_.tnSetNetworkPasswordOnChild("t", 8, "restorechild", &first));
  void* handle =
      dlopen((std::string(TEST_BINARY_DIR) + "/fixtures/tnpassword/libzbtnpassword.so").c_str(),
             RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, handle);
  auto refuseNextSet = reinterpret_cast<void (*)()>(dlsym(handle, "tn_refuse_next_set"));
  ASSERT_NE(nullptr, refuseNextSet);

  Role child(Role::ZBPI_PLATFORM_TOVINETCHILD);
  refuseNextSet();
  EXPECT_EQ(0, child.tnSetNetworkPasswordOnChild("lost", false, "restorechild"));
  EXPECT_NE(0u, child.getLastError());
  EXPECT_NE(kZbpiErrRestore, child.getLastError());
  EXPECT_EQ(std::string::npos, child.getLastErrorMsg().find("lost"));
  EXPECT_EQ("kept", Plain(child.tnGetNetworkPasswordOnChild("restorechild")));

  ASSERT_EQ(1, store_.setString("Library", "sLPSETCHLDPWD", "tn_missing"));
  Role other(Role::ZBPI_PLATFORM_TOVINETCHILD);
  EXPECT_EQ(0, other.tnSetNetworkPasswordOnChild("lost", false, "restorechild"));
  EXPECT_EQ(kZbpiErrRestore, other.getLastError());
  dlclose(handle);
}

// A parent reads its children's and its own password through the plug-in.
TEST_F(RolePasswordTest, ParentPasswordsThroughThePlugIn) {
  UsePlugIn();
  ASSERT_EQ(1, store_.setNumber("Base", "nPLATTYPE", 8 | 16));  // named by "ToviNet"
  ASSERT_EQ(1, store_.setString("ToviNet", "sHVARNAME", "roleparent"));
  ZBPassword kept;
  ASSERT_EQ(1, kept.putEncPwd(Stored("parent pw").c_str()));
  ASSERT_EQ(1, store_.tnSetSelfNetworkPasswordOnParent("t", 16, &kept));
  char name[] = "roleparent";
  Role parent(Role::ZBPI_PLATFORM_TOVINETPARENT);
  EXPECT_EQ("parent pw", Plain(parent.tnGetNetworkPasswordOnParent(name, sizeof(name))));
  EXPECT_EQ("parent pw", Plain(parent.tnGetSelfNetworkPasswordOnParent()));
  EXPECT_EQ(nullptr, Role(Role::ZBPI_PLATFORM_TOVINETCHILD).tnGetSelfNetworkPasswordOnParent());
}

// Names handed on to the plug-in are one safe component: refused before any
// read or write.
TEST_F(RolePasswordTest, UnsafeNamesAreRefused) {
  UsePlugIn();
  const std::string before = zbtest::DumpStoreKey();
  for (const char* bad : {static_cast<const char*>(nullptr), "", "a\\b", "a/b", "..", "."}) {
    SCOPED_TRACE(bad == nullptr ? "null" : bad);
    Role child(Role::ZBPI_PLATFORM_TOVINETCHILD);
    EXPECT_EQ(nullptr, child.tnGetNetworkPasswordOnChild(bad));
    EXPECT_EQ(kZbpiErrNullArgument, child.getLastError());
    Role writer(Role::ZBPI_PLATFORM_TOVINETCHILD);
    EXPECT_EQ(0, writer.tnSetNetworkPasswordOnChild("pw", false, bad));
    EXPECT_EQ(kZbpiErrNullArgument, writer.getLastError());
    Role parent(Role::ZBPI_PLATFORM_TOVINETPARENT);
    std::string copy = bad == nullptr ? "" : bad;
    EXPECT_EQ(nullptr,
              parent.tnGetNetworkPasswordOnParent(bad == nullptr ? nullptr : copy.data(), 16));
    EXPECT_EQ(kZbpiErrNullArgument, parent.getLastError());
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

// The codec: form '3' out, the same text back as wide, sizes of length + 2.
TEST_F(RolePasswordTest, WideEncryptAndDecrypt) {
  for (const char* plain : {"a", "short text", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}) {
    SCOPED_TRACE(plain);
    char* stored = nullptr;
    int storedSize = 0;
    ASSERT_EQ(0, Role::wideEncrypt(const_cast<char*>(plain), stored, storedSize));
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ('3', stored[0]);
    EXPECT_EQ(static_cast<int>(std::strlen(stored)) + 2, storedSize);

    wchar_t* text = nullptr;
    int textSize = 0;
    ASSERT_EQ(0, Role::wideDecrypt(stored, text, textSize));
    ASSERT_NE(nullptr, text);
    const std::wstring expected = zb::os::Utf8ToWide(plain);
    EXPECT_EQ(expected, std::wstring(text));
    EXPECT_EQ(static_cast<int>(expected.size()) + 2, textSize);
    std::wmemset(text, 0, textSize - 1);
    delete[] stored;
    delete[] text;
  }
  char* stored = nullptr;
  int storedSize = 7;
  EXPECT_EQ(-1, Role::wideEncrypt(nullptr, stored, storedSize));
  EXPECT_EQ(nullptr, stored);
  EXPECT_EQ(7, storedSize);
  wchar_t* text = nullptr;
  int textSize = 7;
  EXPECT_EQ(-1, Role::wideDecrypt(nullptr, text, textSize));
  EXPECT_EQ(nullptr, text);
  // Bytes that are no UTF-8 would be stored as U+FFFD, another password.
  char notUtf8[] = "pass\xFF";
  EXPECT_EQ(static_cast<int>(kZbPwdErrBadArgument), Role::wideEncrypt(notUtf8, stored, storedSize));
  EXPECT_EQ(nullptr, stored);
  char damaged[] = "3~not a stored form";
  EXPECT_EQ(static_cast<int>(kZbPwdErrDecrypt), Role::wideDecrypt(damaged, text, textSize));
  EXPECT_EQ(nullptr, text);
}

}  // namespace
