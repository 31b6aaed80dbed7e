// Folder access of an account, from modes, groups and access lists, asked
// without logging the account on.
#include "shared/zblib/zbauthmgr.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/winerror.h"
#include "support/fake_accounts.h"
#include "support/test_env.h"

namespace {

// The decisions depend on the mask alone, so no account or folder is needed. A generic bit is
// enough by itself; otherwise every bit of the specific right must be there. Taking 0x100000 from
// 0x120089 leaves 0x20089, which no longer reads. 0x1201BF contains both 0x120089 and 0x120116, so
// it grants both.
TEST(AccessMask, ReadAndWriteDecisions) {
  struct Row {
    uint32_t mask;
    bool read;
    bool write;
  } rows[] = {
      {0x80000000, true, false},                                         // GENERIC_READ alone
      {0x40000000, false, true},                                         // GENERIC_WRITE alone
      {0x120089, true, false},   {0x120089 & ~0x100000u, false, false},  // no SYNCHRONIZE
      {0x120116, false, true},   {0x120116 & ~0x20000u, false, false},   // no READ_CONTROL
      {0x1201BF, true, true},    {0, false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CAuthManager::MaskGrantsRead(r.mask), r.read) << std::hex << r.mask;
    EXPECT_EQ(CAuthManager::MaskGrantsWrite(r.mask), r.write) << std::hex << r.mask;
  }
}

// A POSIX access list in the kernel's form: version 2, then tag, permission
// and id of each entry, little-endian.
void SetAcl(const std::string& path, const std::vector<std::vector<uint32_t>>& entries) {
  // The version as four bytes, lowest first. Each entry then adds eight: two for the tag, two for
  // the permission, four for the id. The five entries used below make 4 + 5 * 8 = 44 bytes.
  std::vector<uint8_t> data = {2, 0, 0, 0};
  for (const auto& e : entries) {
    const uint32_t tag = e[0], perm = e[1], id = e[2];
    for (uint32_t v : {tag & 0xFF, tag >> 8, perm & 0xFF, perm >> 8}) data.push_back(uint8_t(v));
    for (int i = 0; i < 4; ++i) data.push_back(uint8_t(id >> (8 * i)));
  }
  // Setting the attribute replaces the whole list, so a second call on the same folder leaves
  // nothing of the first.
  ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", data.data(), data.size(), 0), 0)
      << "access lists unsupported here";
}

// Entry tags as the kernel numbers them. Only kUser entries here carry a real id; the others pass
// kAny in that place.
constexpr uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kAny = 0xFFFFFFFF;

// Every folder belongs to uid 0, so the owner digit of the mode never applies to alice. What she
// may do comes from the group digit, the last digit or an access list.
TEST(FolderAccess, ModesGroupsAndAccessLists) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  // Lets other accounts pass through the parent directory without listing it, so that the outcome
  // depends on the folders below.
  ASSERT_EQ(chmod(env.dir().c_str(), 0711), 0);
  // The expected answers are those for alice. Reading a folder takes both r and x, so the last
  // digit 5 of 0755 is enough and the 4 of 0744 is not. Writing takes w and x, which the 3 of 0733
  // supplies. In the two group rows the last digit is 0, so access can only come through the
  // shared group.
  struct Row {
    const char* name;
    mode_t mode;
    uint32_t group;
    bool read;
    bool write;
  } rows[] = {
      {"private", 0700, 0, false, false},
      {"readable", 0755, 0, true, false},
      {"listonly", 0744, 0, false, false},  // names but no way in
      {"open", 0777, 0, true, true},
      {"writeonly", 0733, 0, false, true},
      {"group", 0770, zbtest::kSharedGroup, true, true},
      {"groupread", 0750, zbtest::kSharedGroup, true, false},
  };
  CAuthManager alice("alice");
  for (const Row& r : rows) {
    const std::string path = env.Path(r.name);
    ASSERT_EQ(mkdir(path.c_str(), r.mode), 0);
    ASSERT_EQ(chown(path.c_str(), 0, r.group), 0);
    // mkdir cuts the mode by the process umask, so it is set again exactly: with a umask of 022,
    // 0777 would have become 0755 and "open" would not be writable.
    ASSERT_EQ(chmod(path.c_str(), r.mode), 0);
    // Start from the opposite of the expected answer, so a call that leaves its out parameter
    // alone cannot pass.
    bool read = !r.read, write = !r.write;
    EXPECT_FALSE(alice.FolderHasReadAccess(path, read).IsError()) << r.name;
    EXPECT_FALSE(alice.FolderHasWriteAccess(path, write).IsError()) << r.name;
    EXPECT_EQ(read, r.read) << r.name;
    EXPECT_EQ(write, r.write) << r.name;
  }
  // Root may do anything, carol is no member of the group.
  bool access = false;
  EXPECT_FALSE(CAuthManager("root").FolderHasWriteAccess(env.Path("private"), access).IsError());
  EXPECT_TRUE(access);
  // access is still true from the root check, so the false below has to be written by this call.
  EXPECT_FALSE(CAuthManager("carol").FolderHasReadAccess(env.Path("group"), access).IsError());
  EXPECT_FALSE(access);

  // Access lists grant beyond the mode, limited by their mask.
  const std::string acl = env.Path("acl");
  ASSERT_EQ(mkdir(acl.c_str(), 0700), 0);
  // The mask caps what a named user gets: 7 & 5 = 5 leaves alice read and enter but not write.
  // Group and other entries grant nothing, so her own entry is her only way in.
  SetAcl(acl, {{kUserObj, 7, kAny},
               {kUser, 7, zbtest::kAlice},
               {kGroupObj, 0, kAny},
               {kMask, 5, kAny},
               {kOther, 0, kAny}});
  EXPECT_FALSE(alice.FolderHasReadAccess(acl, access).IsError());
  EXPECT_TRUE(access);
  EXPECT_FALSE(alice.FolderHasWriteAccess(acl, access).IsError());
  EXPECT_FALSE(access) << "the mask leaves alice no write";
  // Only the mask differs from the list above: 7 & 7 = 7 now lets the write through.
  SetAcl(acl, {{kUserObj, 7, kAny},
               {kUser, 7, zbtest::kAlice},
               {kGroupObj, 0, kAny},
               {kMask, 7, kAny},
               {kOther, 0, kAny}});
  EXPECT_FALSE(alice.FolderHasWriteAccess(acl, access).IsError());
  EXPECT_TRUE(access);
  // bob has no entry of his own, and the group and other entries both grant 0, so the wider mask
  // gives him nothing.
  EXPECT_FALSE(CAuthManager("bob").FolderHasReadAccess(acl, access).IsError());
  EXPECT_FALSE(access);
}

// On each failure the out parameter must end up false. It is set to true beforehand, so an answer
// left over from the caller cannot pass as access.
TEST(FolderAccess, ErrorsLeaveNoAccess) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  bool access = true;
  CHxError e = CAuthManager("alice").FolderHasReadAccess(env.Path("missing"), access);
  EXPECT_TRUE(FXErrorUtil::IsWin32(e, ERROR_FILE_NOT_FOUND)) << e.AsString();
  EXPECT_FALSE(access);
  // The text has to carry the failing call with the folder and also the method that reported it;
  // both are checked as fragments, so the rest of the message may change.
  EXPECT_NE(e.AsString().find("GetNamedSecurityInfoW failed, FolderName=["), std::string::npos);
  EXPECT_NE(e.AsString().find("CAuthManager::FolderHasReadAccess"), std::string::npos);

  access = true;
  // Here the parent is missing as well, which may be reported as a missing file or a missing path;
  // either is accepted.
  e = CAuthManager("alice").FolderHasWriteAccess(env.Path("missing") + "/below", access);
  EXPECT_TRUE(FXErrorUtil::IsWin32(e, ERROR_FILE_NOT_FOUND) ||
              FXErrorUtil::IsWin32(e, ERROR_PATH_NOT_FOUND))
      << e.AsString();
  EXPECT_FALSE(access);

  // An unknown account: the context fails now and is asked again next time.
  CAuthManager nobody("nosuchuser");
  access = true;
  // The folder exists, so the error can only be about the account.
  e = nobody.FolderHasReadAccess(env.dir(), access);
  EXPECT_TRUE(FXErrorUtil::IsWin32(e, ERROR_NONE_MAPPED)) << e.AsString();
  EXPECT_NE(e.AsString().find("CAuthManager::Initialize"), std::string::npos);
  EXPECT_FALSE(access);
  // Same object again: the earlier failure must not be remembered as a finished setup.
  EXPECT_TRUE(nobody.FolderHasReadAccess(env.dir(), access).IsError());
}

}  // namespace
