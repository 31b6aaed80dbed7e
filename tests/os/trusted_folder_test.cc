// A folder whose place matters, walked as given: a link on the way counts
// only in a folder that passed the trust rule, relative links and ".." are
// walked from the folder that holds them, a loop ends, and missing levels are
// made only inside folders that passed.
#include "platform/os/trusted_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/os/winerror.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kAnyFailure = UINT32_MAX;

void Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  ASSERT_EQ(0, chmod(path.c_str(), mode));
  ASSERT_EQ(0, chown(path.c_str(), owner, owner));
}

void Link(const std::string& target, const std::string& link, uid_t owner = 0) {
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << link;
  ASSERT_EQ(0, lchown(link.c_str(), owner, owner)) << link;
}

TEST(TrustedFolderAsGivenTest, LinksCountOnlyInFoldersThatPass) {
  zbtest::TestEnv env;
  struct Case {
    const char* what;
    // Lays out the case below `r` and names the folder to open.
    std::string (*plant)(const std::string& r);
    uint32_t make_mode;
    uint32_t code;
    const char* made;  // a name below `r` that must (code 0) or must not exist after
  };
  const Case cases[] = {
      {"plain folders",
       [](const std::string& r) {
         Folder(r + "/a/b", 0755);
         return r + "/a/b";
       },
       0, ERROR_SUCCESS, nullptr},
      {"relative link with .. in a trusted folder",
       [](const std::string& r) {
         Folder(r + "/a/real", 0755);
         Folder(r + "/b", 0755);
         Link("../a/real", r + "/b/lib");
         return r + "/b/lib";
       },
       0, ERROR_SUCCESS, nullptr},
      {"link in a folder others may write, to a trusted folder",
       [](const std::string& r) {
         Folder(r + "/real", 0755);
         Folder(r + "/open", 0777);
         Link("../real", r + "/open/lib");
         return r + "/open/lib";
       },
       0, ERROR_ACCESS_DENIED, nullptr},
      {"link in another account's folder, to a trusted folder",
       [](const std::string& r) {
         Folder(r + "/real", 0755);
         Folder(r + "/theirs", 0755, 65534);
         Link(r + "/real", r + "/theirs/lib");
         return r + "/theirs/lib";
       },
       0, ERROR_ACCESS_DENIED, nullptr},
      {"trusted link leading into a folder others may write",
       [](const std::string& r) {
         Folder(r + "/open/x", 0755);
         Folder(r + "/open", 0777);
         Link("open/x", r + "/lib");
         return r + "/lib";
       },
       0, ERROR_ACCESS_DENIED, nullptr},
      {"loop of links",
       [](const std::string& r) {
         Folder(r, 0755);
         Link("two", r + "/one");
         Link("one", r + "/two");
         return r + "/one";
       },
       0, kAnyFailure, nullptr},
      {"missing levels made in trusted folders",
       [](const std::string& r) {
         Folder(r, 0755);
         return r + "/new/deeper";
       },
       0755, ERROR_SUCCESS, "new/deeper"},
      {"nothing made in another account's folder",
       [](const std::string& r) {
         Folder(r + "/theirs", 0755, 65534);
         return r + "/theirs/new";
       },
       0755, ERROR_ACCESS_DENIED, "theirs/new"},
      {"a file in the place of a level",
       [](const std::string& r) {
         Folder(r, 0755);
         std::ofstream(r + "/file") << "x";
         return r + "/file/below";
       },
       0755, ERROR_PATH_NOT_FOUND, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string root = env.Path("case" + std::to_string(n++));
    const std::string path = c.plant(root);
    zb::os::ScopedFd folder;
    std::string why;
    const uint32_t code =
        zb::os::OpenTrustedFolderAsGiven(path.c_str(), c.make_mode, &folder, &why);
    if (c.code == kAnyFailure) {
      EXPECT_NE(ERROR_SUCCESS, code) << c.what;  // ends, refused
    } else {
      EXPECT_EQ(c.code, code) << c.what << ": " << why;
    }
    EXPECT_EQ(code == ERROR_SUCCESS, folder.valid()) << c.what;
    if (c.made != nullptr) {
      EXPECT_EQ(c.code == ERROR_SUCCESS, fs::is_directory(root + "/" + c.made)) << c.what;
    }
    if (code == ERROR_SUCCESS && c.made == nullptr) {
      zb::os::FileStatus opened, named;
      ASSERT_EQ(0, zb::os::StatOpenFile(folder.get(), &opened));
      ASSERT_EQ(0, zb::os::StatFile(path.c_str(), &named));
      EXPECT_TRUE(opened.SameFileAs(named)) << c.what;
    }
  }
}

// A root-owned sticky folder (as the machine's shared temporary folder is)
// may be written by anyone: a link there counts only when root or the caller
// owns the link itself, and the walk of the trusted folders and folder
// creation answer alike.
TEST(TrustedFolderAsGivenTest, ALinkInAStickyFolderCountsOnlyWhenItsOwnerIsTrusted) {
  zbtest::TestEnv env;
  struct Case {
    const char* what;
    uid_t link_owner;
    bool make_folders;  // folder creation, else the trusted walk
    bool followed;
  };
  const Case cases[] = {
      {"trusted walk, a stranger's link", 65534, false, false},
      {"trusted walk, root's own link", 0, false, true},
      {"folder creation, a stranger's link", 65534, true, false},
      {"folder creation, root's own link", 0, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string root = env.Path("sticky" + std::to_string(n++));
    Folder(root + "/elsewhere", 0755);
    Folder(root + "/tmp", 01777);
    Link(root + "/elsewhere", root + "/tmp/drives", c.link_owner);
    const std::string path = root + "/tmp/drives/X";
    int rc = 0;
    std::string why;
    if (c.make_folders) {
      zb::os::MakeFoldersOptions options;
      options.no_follow = true;
      options.follow_trusted_links = true;
      rc = zb::os::MakeFolders(path, options, &why);
    } else {
      zb::os::ScopedFd folder;
      rc = static_cast<int>(zb::os::OpenTrustedFolderAsGiven(path.c_str(), 0755, &folder, &why));
    }
    EXPECT_EQ(c.followed, rc == 0) << c.what << ": " << rc << " " << why;
    EXPECT_EQ(c.followed, fs::is_directory(root + "/elsewhere/X")) << c.what;
  }
}

// However deep the path, the walk holds a few descriptors: 400 levels are
// made and opened under a limit of 256 open descriptors.
TEST(TrustedFolderAsGivenTest, ADeepPathNeedsNoDescriptorPerLevel) {
  zbtest::TestEnv env;
  std::string path = env.Path("deep");
  for (int i = 0; i < 400; ++i) path += "/d";
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const struct rlimit limit = {256, 256};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    zb::os::ScopedFd folder;
    std::string why;
    const uint32_t rc = zb::os::OpenTrustedFolderAsGiven(path.c_str(), 0755, &folder, &why);
    if (rc != ERROR_SUCCESS) std::fprintf(stderr, "%u: %s\n", rc, why.c_str());
    _exit(rc == ERROR_SUCCESS && folder.valid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
