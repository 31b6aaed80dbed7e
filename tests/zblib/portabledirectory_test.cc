/*
 * Runs PortableDirectory against real folders below a TestEnv, covering listings, nested creation
 * and copies of the object. Most listing tests go through List, which starts a listing, steps it
 * until a step returns false, closes it and gives back a map from name to Child. The `end` flag of
 * that last step tells a finished listing from a failed one. The creation tests look at the disk
 * as well as at the returned value, so that a refusal which still left a folder behind is noticed.
 * Changing owners and dropping to uid 65534 need a test process running as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/winerror.h"
#include "shared/zblib/portablemachine.h"
#include "support/test_env.h"

namespace {

// One listed child; the defaulted comparison lets a whole child, or a whole map of them, be
// compared in one check.
struct Child {
  int64_t size;
  int64_t modified;
  bool directory;
  bool operator==(const Child&) const = default;
};

// Lists `path` to its end; `*error` the last error when the listing stopped
// without reaching the end.
std::map<std::string, Child> List(const std::string& path, int* error, size_t* count = nullptr) {
  PortableDirectory dir;
  std::map<std::string, Child> children;
  EXPECT_TRUE(dir.initGettingChildInfos(const_cast<char*>(path.c_str()), false));
  *error = 0;
  // Counts the steps that gave a name, with "." and ".." among them, while the map leaves those
  // two out.
  size_t seen = 0;
  for (;;) {
    char name[1024];
    Child child{};
    // Starts at a value other than 0, so the check below passes only when the step itself wrote
    // the 0.
    int attributes = 5;
    // Starts true, so a failing step has to clear it before its error is picked up; a step that
    // left it alone would look like a normal end.
    bool end = true;
    if (!dir.getNextChildInfo(name, &child.size, &child.modified, &child.directory, &attributes,
                              &end)) {
      if (!end) *error = dir.GetLastErrorCode();
      break;
    }
    EXPECT_EQ(attributes, 0);
    ++seen;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      // emplace refuses a name already in the map, which is how a child handed out twice is
      // noticed.
      EXPECT_TRUE(children.emplace(name, child).second) << "twice: " << name;
    }
  }
  EXPECT_TRUE(dir.closeGettingChildInfos());
  if (count != nullptr) *count = seen;
  return children;
}

void Write(const std::string& path, const std::string& content) {
  // The stream is a temporary and closes at the end of the statement, so the content is on disk
  // before the caller goes on.
  std::ofstream(path, std::ios::binary) << content;
}

void Stamp(const std::string& path, int64_t seconds) {
  // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
  // modification time to whole seconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PortableDirectoryTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) { return env_.Path(name); }
  zbtest::TestEnv env_;
};

TEST_F(PortableDirectoryTest, ListsChildrenWithSizeTimeAndKind) {
  const std::string root = Path("tree");
  std::filesystem::create_directories(root + "/sub folder");
  Write(root + "/a b.txt", "12345");
  // The name mixes a space with two-byte and three-byte UTF-8 letters, and 70000 bytes is more
  // than a 16-bit size could hold.
  Write(root + "/\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2.dat", std::string(70000, 'x'));
  Write(root + "/sub folder/inner", "");
  // The link's text is relative and is resolved from the folder holding the link, not from the
  // current directory.
  std::filesystem::create_symlink("a b.txt", root + "/file link");
  std::filesystem::create_directory_symlink("sub folder", root + "/folder link");
  Stamp(root + "/a b.txt", 1700000000);
  // Has to come after `inner` is written, because adding an entry to a folder renews the folder's
  // modification time.
  Stamp(root + "/sub folder", 86400);

  int error = -5;
  size_t count = 0;
  const auto children = List(root, &error, &count);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(count, 7u);  // "." and ".." besides the five
  ASSERT_EQ(children.size(), 5u);
  EXPECT_EQ(children.at("a b.txt"), (Child{5, 1700000000, false}));
  EXPECT_EQ(children.at("\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2.dat").size, 70000);
  EXPECT_EQ(children.at("sub folder").modified, 86400);
  EXPECT_TRUE(children.at("sub folder").directory);
  // Links are followed, as a stat of the child's path would.
  EXPECT_EQ(children.at("file link"), children.at("a b.txt"));
  EXPECT_TRUE(children.at("folder link").directory);
  // A trailing separator names the same folder.
  EXPECT_EQ(List(root + "/", &error), children);
}

TEST_F(PortableDirectoryTest, AChildWithoutStatusComesAsDot) {
  const std::string root = Path("dangling");
  std::filesystem::create_directories(root);
  // Nothing named "nowhere" exists, so the entry is listed but a status that follows the link
  // fails.
  std::filesystem::create_symlink("nowhere", root + "/dead");
  PortableDirectory dir;
  ASSERT_TRUE(dir.initGettingChildInfos(const_cast<char*>(root.c_str()), true));
  std::vector<std::pair<std::string, int>> entries;  // name and last error
  char name[1024];
  // The 9 shows whether a step whose status failed still resets the size to 0.
  int64_t size = 9, modified = 9;
  bool directory = true, end = false;
  int attributes = 0;
  while (dir.getNextChildInfo(name, &size, &modified, &directory, &attributes, &end)) {
    entries.emplace_back(name, dir.GetLastErrorCode());
    if (entries.back().second != 0) {
      EXPECT_EQ(size, 0);
    }
  }
  EXPECT_TRUE(end);
  // Folder order is not fixed. Pairs sort by name and then by error, so the plain "." comes before
  // the "." that carries an error.
  std::sort(entries.begin(), entries.end());
  // The dead link comes as "." with the status's error.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{
                         {".", 0}, {".", ERROR_FILE_NOT_FOUND}, {"..", 0}}));
}

TEST_F(PortableDirectoryTest, EmptyMissingAndUnstartedListings) {
  const std::string empty = Path("empty");
  std::filesystem::create_directories(empty);
  int error = -5;
  size_t count = 0;
  EXPECT_TRUE(List(empty, &error, &count).empty());
  EXPECT_EQ(error, 0);
  // An empty folder still yields "." and "..".
  EXPECT_EQ(count, 2u);

  // A missing folder or a file: the listing starts, its first step fails.
  Write(Path("plain"), "x");
  for (const std::string& path : {Path("missing"), Path("plain"), std::string()}) {
    // List also expects the start and the close to succeed, so only the first step may fail here,
    // and it must give no name.
    EXPECT_TRUE(List(path, &error).empty());
    EXPECT_EQ(error, -1) << path;
  }

  PortableDirectory idle;
  char name[1024];
  int64_t size, modified;
  bool directory, end = true;
  int attributes;
  EXPECT_FALSE(idle.getNextChildInfo(name, &size, &modified, &directory, &attributes, &end));
  EXPECT_EQ(idle.GetLastErrorCode(), -1);

  // A path the buffers cannot hold is refused, not cut.
  const std::string longPath = "/" + std::string(1023, 'a');
  // The slash and 1023 letters make 1024 characters, which with the ending null need 1025 bytes.
  EXPECT_FALSE(idle.initGettingChildInfos(const_cast<char*>(longPath.c_str()), false));
  EXPECT_EQ(idle.GetLastErrorCode(), ERROR_FILENAME_EXCED_RANGE);
}

// Far more names than one directory read returns. A name lost between reads shows in the map's
// size, a repeated one in List's duplicate check.
TEST_F(PortableDirectoryTest, AHundredThousandEntries) {
  const std::string root = Path("many");
  std::filesystem::create_directories(root);
  constexpr int kEntries = 100000;
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = root + "/entry " + std::to_string(i);
    const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Entries 0, 1000, 2000 and so on get three bytes, the others stay empty.
    if (i % 1000 == 0) {
      ASSERT_EQ(write(fd, "abc", 3), 3);
    }
    // Closed in each round, since a hundred thousand open descriptors would run into the usual
    // limit of a process.
    close(fd);
  }
  int error = -5;
  const auto children = List(root, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(children.size(), static_cast<size_t>(kEntries));
  // Samples 101 names: 0, 997, 1994 and so on. Of these only entry 0 is a multiple of 1000 and
  // expects 3 bytes; the rest expect 0.
  for (int i = 0; i < kEntries; i += 997) {
    EXPECT_EQ(children.at("entry " + std::to_string(i)).size, i % 1000 == 0 ? 3 : 0);
  }
}

TEST_F(PortableDirectoryTest, CreateMakesEveryLevelAndReportsOnlyWhatExists) {
  const std::string deep = Path("a/b b/\xc3\xa9/c");
  PortableDirectory dir;
  ASSERT_TRUE(dir.create(const_cast<char*>(deep.c_str()), nullptr, nullptr, nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // Again: every level is there, so all is well.
  EXPECT_TRUE(dir.create(const_cast<char*>((deep + "/").c_str()), L"", nullptr, nullptr));
  // Levels that already exist as folders leave no error behind, unlike the file below, which gives
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(dir.GetLastErrorCode(), 0);

  // A file where a level should be is no folder made.
  Write(Path("a/file"), "x");
  EXPECT_FALSE(dir.create(const_cast<char*>(Path("a/file").c_str()), nullptr, nullptr, nullptr));
  EXPECT_EQ(dir.GetLastErrorCode(), ERROR_ALREADY_EXISTS);
  // Here the file stands in the middle of the path, and it must still be a file afterwards.
  EXPECT_FALSE(
      dir.create(const_cast<char*>(Path("a/file/under").c_str()), nullptr, nullptr, nullptr));
  EXPECT_FALSE(std::filesystem::is_directory(Path("a/file")));

  // Too long: refused whole, nothing made.
  const std::string longPath = Path("long/") + std::string(1100, 'x');
  EXPECT_FALSE(dir.create(const_cast<char*>(longPath.c_str()), nullptr, nullptr, nullptr));
  EXPECT_EQ(dir.GetLastErrorCode(), ERROR_FILENAME_EXCED_RANGE);
  // Not even the short first level "long" may appear, so the length has to be judged before the
  // first folder is made.
  EXPECT_FALSE(std::filesystem::exists(Path("long")));
}

// A link on the way is followed only where nobody but root or the caller
// could have put it; elsewhere it is refused and nothing is made behind it.
TEST_F(PortableDirectoryTest, CreateFollowsOnlyLinksNoOtherAccountCouldPlant) {
  // One folder holding a link named `via`: who owns the folder, its mode, whether the link's text
  // is a full path, and whether creation through the link should succeed.
  struct Case {
    const char* name;
    uid_t holderOwner;
    mode_t holderMode;
    bool absolute;
    bool made;
  };
  const Case cases[] = {
      {"root's folder, relative link", 0, 0755, false, true},
      {"root's folder, absolute link", 0, 0755, true, true},
      // Root's own link where its group may write (/var/local): root's.
      {"root's folder writable by its group, root's own link", 0, 0775, false, true},
      {"root's sticky folder writable by all, root's own link", 0, 01777, false, true},
      {"another account's folder", 65534, 0755, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string holder = Path("holder" + std::to_string(n));
    // The number goes up only after both names have used it, so holder0 goes with target0.
    const std::string target = Path("target" + std::to_string(n++));
    std::filesystem::create_directories(holder);
    std::filesystem::create_directories(target);
    // For a target ending in "/target0" the relative text is "../target0", which leads out of the
    // holder and into its neighbour.
    ASSERT_EQ(symlink(c.absolute ? target.c_str()
                                 : ("../" + target.substr(target.rfind('/') + 1)).c_str(),
                      (holder + "/via").c_str()),
              0);
    // Only the holder changes hands. The link inside stays root's, so in the last row the folder's
    // owner alone decides the refusal.
    ASSERT_EQ(chown(holder.c_str(), c.holderOwner, c.holderOwner), 0);
    ASSERT_EQ(chmod(holder.c_str(), c.holderMode), 0);
    PortableDirectory dir;
    EXPECT_EQ(dir.create(const_cast<char*>((holder + "/via/new/deeper").c_str()), nullptr, nullptr,
                         nullptr),
              c.made)
        << c.name;
    EXPECT_EQ(std::filesystem::is_directory(target + "/new/deeper"), c.made) << c.name;
    if (!c.made) {
      // Checks the first level too, since a refusal that came after making `new` would leave it
      // behind the link.
      EXPECT_FALSE(std::filesystem::exists(target + "/new")) << c.name;
    }
  }

  // Links that lead round in circles end the walk; nothing hangs.
  std::filesystem::create_directories(Path("loop"));
  // `a` leads to `b` and `b` back to `a`, so the path never reaches a folder.
  ASSERT_EQ(symlink("b", Path("loop/a").c_str()), 0);
  ASSERT_EQ(symlink("a", Path("loop/b").c_str()), 0);
  PortableDirectory dir;
  EXPECT_FALSE(
      dir.create(const_cast<char*>(Path("loop/a/new").c_str()), nullptr, nullptr, nullptr));
}

TEST_F(PortableDirectoryTest, AccessDeniedIsAFailure) {
  // Lets the other account search the test's own folder, so that the denial comes from `locked`
  // and not from a level above it.
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);
  std::filesystem::create_directories(Path("locked"));
  const std::string target = Path("locked/new/deeper");
  const int status = zbtest::RunInChild([&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // 99 marks a child that could not switch.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 99;
    PortableDirectory dir;
    if (dir.create(const_cast<char*>(target.c_str()), nullptr, nullptr, nullptr)) return 1;
    // Exit code 1 means the folder was made, 2 that the refusal gave another error, 0 the expected
    // denial.
    return dir.GetLastErrorCode() == ERROR_ACCESS_DENIED ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(Path("locked/new")));
}

// With a user named, a failed logon must end the call. Carrying on as the test's own account would
// make the folder, which the last check would find.
TEST_F(PortableDirectoryTest, CreateAsAnotherUserNeverActsWithOurOwnRights) {
  PortableDirectory dir;
  EXPECT_FALSE(
      dir.create(const_cast<char*>(Path("for user").c_str()), L"someone", L"HQ", L"secret"));
  EXPECT_NE(dir.GetLastErrorCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(Path("for user")));
}

TEST_F(PortableDirectoryTest, CopiesKeepThePathNotTheListing) {
  const std::string root = Path("copied");
  std::filesystem::create_directories(root);
  PortableDirectory dir;
  ASSERT_TRUE(dir.initGettingChildInfos(const_cast<char*>(root.c_str()), false));
  // The copy has no listing under way, so its first step fails with -1 just as on an object that
  // never started one.
  PortableDirectory copy(dir);
  char name[1024];
  int64_t size, modified;
  bool directory, end;
  int attributes;
  EXPECT_FALSE(copy.getNextChildInfo(name, &size, &modified, &directory, &attributes, &end));
  EXPECT_EQ(copy.GetLastErrorCode(), -1);
  EXPECT_TRUE(dir.getNextChildInfo(name, &size, &modified, &directory, &attributes, &end));
  copy = dir;
  // Neither copying nor assigning may disturb the listing of `dir`. The folder is empty, so "."
  // and ".." are just enough for the two steps taken from it.
  EXPECT_TRUE(dir.getNextChildInfo(name, &size, &modified, &directory, &attributes, &end));
}

}  // namespace
