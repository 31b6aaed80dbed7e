// Folders made for another user: logged on with the user's password, made
// while the thread impersonates, owned by that user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/os/winerror.h"
#include "shared/zblib/portablemachine.h"
#include "support/fake_accounts.h"
#include "support/test_env.h"

namespace {

uint32_t OwnerOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_uid : UINT32_MAX;
}

TEST(PortableDirectoryAsUser, FoldersBelongToTheUserTheyWereMadeFor) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  const std::string root = env.Path("open");
  ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(chmod(env.dir().c_str(), 0711), 0);
  std::string target = root + "/a/b";

  struct Refused {
    const wchar_t* user;
    const wchar_t* password;
    int error;
  } refused[] = {
      {L"alice", L"wrong", ERROR_LOGON_FAILURE},
      {L"nosuchuser", L"x", ERROR_LOGON_FAILURE},
      // A good logon whose impersonation is refused (alice cannot write the
      // log yet) makes nothing either, and with our rights least of all.
      {L"alice", L"alice-pw", ERROR_ACCOUNT_RESTRICTION},
  };
  for (const Refused& r : refused) {
    PortableDirectory dir;
    EXPECT_FALSE(dir.create(const_cast<char*>(target.c_str()), r.user, L"", r.password));
    EXPECT_EQ(dir.GetLastErrorCode(), r.error);
    EXPECT_FALSE(std::filesystem::exists(root + "/a"));
    EXPECT_EQ(geteuid(), 0u);
  }

  zbtest::LogWritableByGroup(env, zbtest::kSharedGroup);
  PortableDirectory dir;
  ASSERT_TRUE(dir.create(const_cast<char*>(target.c_str()), L"alice", L"", L"alice-pw"))
      << dir.GetLastErrorCode();
  EXPECT_EQ(OwnerOf(root + "/a"), zbtest::kAlice);
  EXPECT_EQ(OwnerOf(target), zbtest::kAlice);
  EXPECT_EQ(geteuid(), 0u);
  // A folder the user may not write into stays out of reach.
  const std::string closed = env.Path("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  EXPECT_FALSE(dir.create(const_cast<char*>((closed + "/x").c_str()), L"alice", L"", L"alice-pw"));
  EXPECT_EQ(dir.GetLastErrorCode(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(std::filesystem::exists(closed + "/x"));
}

}  // namespace
