// The store's stored and network passwords over a real store file and a
// stand-in engine: reads, writes and conversions, refusals whose reports name
// the value but never show its text, the role fallbacks, and the pass that
// brings saved passwords to the current form.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

using zbpwd::FamilySlot;
using zbpwd::FormFamily;

// Stand-in for the key-wrap engine: the form, then "~" and the plain text
// reversed. Anything else does not decrypt.
class ReversedStrong final : public FormFamily {
 public:
  bool v8 = true;
  char Target(char form) const override { return form == '8' && !v8 ? '3' : form; }
  uint32_t Encrypt(char form, std::string_view plain, std::string_view,
                   secure_string* stored) const override {
    stored->assign(1, form);
    stored->append("~");
    stored->append(plain.rbegin(), plain.rend());
    return 0;
  }
  uint32_t Decrypt(std::string_view stored, std::string_view, secure_string* plain) const override {
    if (stored.size() < 2 || stored[1] != '~') return kZbPwdErrDecrypt;
    plain->assign(stored.rbegin(), stored.rend() - 2);
    return 0;
  }
};

class StorePasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zbpwd::SetFamilyForTesting(FamilySlot::kStrong, &strong_);
    zbpwd::SetFamilyForTesting(FamilySlot::kLegacy, &strong_);
  }
  void TearDown() override {
    zbpwd::SetFamilyForTesting(FamilySlot::kStrong, nullptr);
    zbpwd::SetFamilyForTesting(FamilySlot::kLegacy, nullptr);
  }
  std::string Read(const char* section, const char* name) {
    std::string text;
    return store.getString(section, name, &text) ? text : "<missing>";
  }
  static std::string Plain(ZBPassword& p) {
    char out[ZBPassword::kMaxPlain + 1];
    unsigned len = sizeof(out);
    EXPECT_EQ(1, p.decrypt(out, &len)) << std::hex << p.getLastError();
    return out;
  }

  zbtest::TestEnv env;
  ZBPlatformInfo store{0, 0};
  ReversedStrong strong_;
};

TEST_F(StorePasswordTest, WritesAndReadsStoredTexts) {
  ASSERT_EQ(1, store.setPasswordAsV8("Session", "pA", "secret"));
  EXPECT_EQ("8~terces", Read("Session", "pA"));
  strong_.v8 = false;
  ASSERT_EQ(1, store.setPasswordAsV8("Session", "pB", "secret"));
  EXPECT_EQ("3~terces", Read("Session", "pB"));

  ZBPassword p;
  ASSERT_EQ(1, store.getValue(std::string("Session"), std::string("pA"), p));
  EXPECT_EQ("secret", Plain(p));
  ASSERT_EQ(1, store.setValue(std::string("Base"), std::string("pCopy"), p));
  EXPECT_EQ("8~terces", Read("Base", "pCopy"));

  std::string v3;
  ASSERT_TRUE(store.getPasswordAsV3("Session", "pA", v3));
  EXPECT_EQ("3~terces", v3);
  ASSERT_EQ(1, store.setEncryptedPasswordAsV8("Base", "pConv", "1~xyz"));
  EXPECT_EQ("3~xyz", Read("Base", "pConv"));  // form 8 is off

  zbpassword_string secure;
  ASSERT_TRUE(store.getPassword("Session", "pB", secure));
  EXPECT_EQ("3~terces", std::string(secure.c_str()));
  EXPECT_EQ(0u, secure.error);
}

TEST_F(StorePasswordTest, EmptyValues) {
  ASSERT_EQ(1, store.setString("Base", "pEmpty", ""));
  zbpassword_string secure("junk");
  EXPECT_TRUE(store.getPassword("Base", "pEmpty", secure));
  EXPECT_TRUE(secure.empty());
  std::string v3 = "junk";
  EXPECT_TRUE(store.getPasswordAsV3("Base", "pEmpty", v3));
  EXPECT_EQ("", v3);
  ASSERT_EQ(1, store.setEncryptedPasswordAsV8("Base", "pNew", nullptr));
  EXPECT_EQ("", Read("Base", "pNew"));
}

// A text that does not decrypt fails each read with a report that names the
// field and the error number, and never carries the stored text.
TEST_F(StorePasswordTest, UndecryptableTextsAreReportedWithoutTheirData) {
  const std::string damaged = "3DAMAGEDSECRETDATA";
  ASSERT_EQ(1, store.setString("Base", "pBad", damaged.c_str()));
  const std::string error = "Error[" + std::to_string(kZbPwdErrDecrypt) + "].";

  ZBPassword p;
  EXPECT_EQ(0, store.getPassword("Base", "pBad", &p));
  EXPECT_NE(std::string::npos, store.getLastErrorMsg().find("field pBad under section Base"));
  EXPECT_NE(std::string::npos, store.getLastErrorMsg().find(error));
  EXPECT_EQ(std::string::npos, store.getLastErrorMsg().find("DAMAGED")) << store.getLastErrorMsg();

  zbpassword_string secure;
  EXPECT_FALSE(store.getPassword("Base", "pBad", secure));
  EXPECT_EQ(damaged, std::string(secure.c_str()));
  EXPECT_EQ(kZbPwdErrDecrypt, secure.error);
  EXPECT_EQ("Failed to decrypt password stored in field [pBad] under section[Base]. " + error,
            store.getLastErrorMsg());

  std::string v3;
  EXPECT_FALSE(store.getPasswordAsV3("Base", "pBad", v3));
  EXPECT_EQ(damaged, v3);
  EXPECT_EQ(0, store.setEncryptedPasswordAsV8("Base", "pOut", damaged.c_str()));
  EXPECT_EQ("<missing>", Read("Base", "pOut"));
  EXPECT_EQ(std::string::npos, store.getLastErrorMsg().find("DAMAGED"));
}

TEST_F(StorePasswordTest, RefusedArguments) {
  ZBPassword empty;
  struct Case {
    const char* what;
    int result;
    const char* message;
  } cases[] = {
      {"null object", store.getPassword("Base", "p", static_cast<ZBPassword*>(nullptr)),
       "NULL password pointer passed as input."},
      {"set null", store.setPassword("Base", "p", nullptr),
       "NULL or empty password object passed as input"},
      {"set empty", store.setPassword("Base", "p", &empty),
       "NULL or empty password object passed as input"},
      {"network null", store.getDuderOzidoNetworkPassword(nullptr),
       "Invalid buffer passed as input."},
      {"find null", store.findNetworkPassword(nullptr),
       "Invalid ZBPassword pointer passed as input."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, c.result);
  }
  // Each refusal reported in turn; the last one is kept.
  EXPECT_EQ("Invalid ZBPassword pointer passed as input.", store.getLastErrorMsg());
  EXPECT_EQ("<missing>", Read("Base", "p"));
}

TEST_F(StorePasswordTest, RoleNetworkPasswordsFallBackToTheCommonOne) {
  ASSERT_EQ(1, store.setString("Session", "pCntInfo", "3~nommoc"));
  ZBPassword p;
  EXPECT_EQ(0, store.getDuderOzidoNetworkPassword(&p));   // no platform type: quiet
  ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", 2));  // media agent
  ASSERT_EQ(1, store.getDuderOzidoNetworkPassword(&p));
  EXPECT_EQ("common", Plain(p));
  EXPECT_EQ(0, store.getToviClientNetworkPassword(&p));
  EXPECT_EQ("Invalid platform type.", store.getLastErrorMsg());

  ZBPassword fresh;
  ASSERT_EQ(1, fresh.encrypt("agent"));
  ASSERT_EQ(1, store.setDuderOzidoNetworkPassword(&fresh));
  EXPECT_EQ("3~tnega", Read("Session", "pCntInfo"));
  EXPECT_EQ("<missing>", Read("DuderOzido", "pTSNETPWD"));
  // Once the role has its own value, it is read and written there.
  ASSERT_EQ(1, store.setString("DuderOzido", "pTSNETPWD", "3~nwo"));
  ASSERT_EQ(1, store.findNetworkPassword(&p));
  EXPECT_EQ("own", Plain(p));
  ASSERT_EQ(1, store.setDuderOzidoNetworkPassword(&fresh));
  EXPECT_EQ("3~tnega", Read("DuderOzido", "pTSNETPWD"));

  // The management server reads "Session"/"pTSNETPWD" first, always writes
  // "Session"/"pCntInfo".
  ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", 1));
  ASSERT_EQ(1, store.setString("Session", "pTSNETPWD", "3~revres"));
  ASSERT_EQ(1, store.getRoraZuzorrNetworkPassword(&p));
  EXPECT_EQ("server", Plain(p));
  ZBPassword other;
  ASSERT_EQ(1, other.encrypt("x"));
  ASSERT_EQ(1, store.setRoraZuzorrNetworkPassword(&other));
  EXPECT_EQ("3~x", Read("Session", "pCntInfo"));
  EXPECT_EQ("3~revres", Read("Session", "pTSNETPWD"));
}

TEST_F(StorePasswordTest, ReportingNetworkChecksComeBeforeAnyLoad) {
  ZBPassword p;
  ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", 16));  // reporting parent only
  EXPECT_EQ(0, store.tnGetNetworkPasswordOnChild("tag", 16, "child", &p));
  EXPECT_EQ("Invalid platform type.", store.getLastErrorMsg());
  EXPECT_EQ(0, store.tnGetNetworkPasswordOnParent("tag", 16, nullptr, 0, nullptr));
  EXPECT_EQ("Invalid pointer to ZBPassword passed as input.", store.getLastErrorMsg());
  // The checks pass; no plug-in is named, so nothing loads.
  EXPECT_EQ(0, store.tnGetSelfNetworkPasswordOnParent("tag", 16, &p));
  ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", 1));  // server: bits 1 and 8
  EXPECT_EQ(0, store.tnGetNetworkPasswordOnChild("tag", 1, "child", &p));
  EXPECT_NE("Invalid platform type.", store.getLastErrorMsg());
}

TEST_F(StorePasswordTest, SavedPasswordsFollowTheCurrentForm) {
  struct Saved {
    const char* section;
    const char* name;
    const char* stored;
    const char* v8Off;  // after the pass with form 8 off
    const char* v8On;   // after a second pass with it on
  } saved[] = {
      {"Database", "pACCESS", "8~a", "3~a", "8~a"},
      {"Database", "sSQLAccess", "1~b", "1~b", "8~b"},
      {"Session", "pCntInfo", "3~c", "3~c", "8~c"},
      {"VeloAgent", "Lukspassphrase", "8~d", "3~d", "8~d"},
      {"Machines\\client1", "dJOBRESULTSDIR_Password", "8~e", "3~e", "8~e"},
      {"FileSystemAgent", "sREGISTERMEUSER", "7abcdef", "7abcdef", "7abcdef"},  // a hash
      {"Database", "pUnlisted", "8~f", "8~f", "8~f"},
      {"Session", "pTSNETPWD", "", "", ""},
  };
  for (const Saved& s : saved) ASSERT_EQ(1, store.setString(s.section, s.name, s.stored));
  strong_.v8 = false;
  store.UpdateSavedPasswordsToLatestVersion();
  for (const Saved& s : saved) EXPECT_EQ(s.v8Off, Read(s.section, s.name)) << s.name;
  strong_.v8 = true;
  store.UpdateSavedPasswordsToLatestVersion();
  for (const Saved& s : saved) EXPECT_EQ(s.v8On, Read(s.section, s.name)) << s.name;
}

// The plug-in keeps what the set forms hand it and gives it back to the get
// forms; the self forms use the physical machine's name and the number 16.
TEST_F(StorePasswordTest, ReportingNetworkPasswordsGoThroughThePlugIn) {
  const std::string plugin =
      std::string(TEST_BINARY_DIR) + "/fixtures/tnpassword/libzbtnpassword.so";
  const struct {
    const char* name;
    const char* value;
  } library[] = {{"sLNTNDBACCESS", plugin.c_str()},
                 {"sLPGETCHLDPWD", "tn_get_child"},
                 {"sLPGETPRNTPWD", "tn_get_parent"},
                 {"sLPSETCHLDPWD", "tn_set_child"},
                 {"sLPSETPRNTPWD", "tn_set_parent"}};
  for (const auto& v : library) ASSERT_EQ(1, store.setString("Library", v.name, v.value));
  ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", 8 | 16 | 4));
  ASSERT_EQ(1, store.setString("ToviNet", "sHVARNAME", "parenthost"));

  ZBPassword sent, got;
  ASSERT_EQ(1, sent.encrypt("child secret"));
  ASSERT_EQ(1, store.tnSetNetworkPasswordOnChild("tag", 4, "child1", &sent));
  ASSERT_EQ(1, store.tnGetNetworkPasswordOnChild("tag", 4, "child1", &got));
  EXPECT_EQ("child secret", Plain(got));
  EXPECT_EQ(0, store.tnGetNetworkPasswordOnChild("tag", 4, "deny-me", &got));
  EXPECT_EQ(0, store.tnGetNetworkPasswordOnChild("tag", 4, "unknown", &got));

  ZBPassword self;
  ASSERT_EQ(1, self.encrypt("parent secret"));
  ASSERT_EQ(1, store.tnSetSelfNetworkPasswordOnParent("tag", 4, &self));
  char name[] = "parenthost";
  ZBPassword fromParent;
  ASSERT_EQ(1, store.tnGetNetworkPasswordOnParent(name, 3, &fromParent));
  EXPECT_EQ("parent secret", Plain(fromParent));
  ZBPassword fromSelf;
  ASSERT_EQ(1, store.tnGetSelfNetworkPasswordOnParent("tag", 4, &fromSelf));
  EXPECT_EQ("parent secret", Plain(fromSelf));

  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, handle);  // loaded by the store, and kept loaded
  auto lastNumber = reinterpret_cast<const char* (*)()>(dlsym(handle, "tn_last_number"));
  ASSERT_NE(nullptr, lastNumber);
  EXPECT_STREQ("16", lastNumber());

  // A text the plug-in hands back that is no stored password fails the read.
  auto setChild =
      reinterpret_cast<unsigned char (*)(const char*, const char*)>(dlsym(handle, "tn_set_child"));
  ASSERT_NE(nullptr, setChild);
  ASSERT_EQ(1, setChild("garbled", "9 not a stored text"));
  ZBPassword refused;
  EXPECT_EQ(0, store.tnGetNetworkPasswordOnChild("tag", 4, "garbled", &refused));
  EXPECT_NE(0, store.getRegError());
  dlclose(handle);

  // An entry the library lacks fails without calling anything.
  ASSERT_EQ(1, store.setString("Library", "sLPGETCHLDPWD", "tn_missing"));
  EXPECT_EQ(0, store.tnGetNetworkPasswordOnChild("tag", 4, "child1", &got));
}

// Without a stand-in the store runs over the engines as built: a form they
// do not yet write is refused with its number and nothing is written.
TEST(StorePasswordEngines, BuiltEnginesSucceedOrRefuseCleanly) {
  zbtest::TestEnv env;
  ZBPlatformInfo store(0, 0);
  if (store.setPasswordAsV8("Session", "pA", "secret") == 1) {
    ZBPassword p;
    EXPECT_EQ(1, store.getPassword("Session", "pA", &p));
    return;
  }
  EXPECT_EQ("Failed to encrypt password to be stored in field [pA] under section[Session]. Error[" +
                std::to_string(kZbPwdErrForm) + "].",
            store.getLastErrorMsg());
  std::string text;
  EXPECT_EQ(0, store.getString("Session", "pA", &text));
}

}  // namespace
