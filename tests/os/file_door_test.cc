// The file door's shared routines: make folders, the open policy, the copy
// used for moves between disks, and tree walks relative to an open folder.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "support/test_env.h"

namespace {

using zb::os::FileStatus;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MakeFoldersTest, MakesEveryLevelAndNamesTheOneInTheWay) {
  zbtest::TestEnv env;
  const std::string deep = env.Path("a/b/c");
  ASSERT_EQ(zb::os::MakeFolders(deep, {}), 0);
  EXPECT_EQ(zb::os::StatPath(deep.c_str()), zb::os::PathKind::kDirectory);
  EXPECT_EQ(zb::os::MakeFolders(deep + "/", {}), 0);  // there already

  WriteText(env.Path("a/file"), "x");
  std::string failed;
  EXPECT_EQ(zb::os::MakeFolders(env.Path("a/file/d"), {}, &failed), EEXIST);
  EXPECT_EQ(failed, env.Path("a/file"));
  EXPECT_EQ(zb::os::MakeFolders(env.Path("a/file"), {}, &failed), EEXIST);
  EXPECT_EQ(failed, env.Path("a/file"));
}

TEST(MakeFoldersTest, ExactModeIgnoresUmaskAndNoFollowRefusesALink) {
  zbtest::TestEnv env;
  const mode_t old = umask(077);
  zb::os::MakeFoldersOptions exact;
  exact.exact_mode = true;
  const int made = zb::os::MakeFolders(env.Path("open/inner"), exact);
  umask(old);
  ASSERT_EQ(made, 0);
  FileStatus st;
  ASSERT_EQ(zb::os::StatFile(env.Path("open/inner").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0777, 0755u);

  ASSERT_EQ(symlink(env.Path("open").c_str(), env.Path("link").c_str()), 0);
  EXPECT_EQ(zb::os::MakeFolders(env.Path("link/x"), {}), 0);  // followed by default
  zb::os::MakeFoldersOptions strict;
  strict.no_follow = true;
  EXPECT_NE(zb::os::MakeFolders(env.Path("link/y"), strict), 0);
  EXPECT_FALSE(zb::os::PathExists(env.Path("open/y").c_str()));
}

TEST(OpenPolicyTest, WritingNeverFollowsALinkAndDescriptorsCloseOnExec) {
  zbtest::TestEnv env;
  WriteText(env.Path("target"), "keep");
  ASSERT_EQ(symlink(env.Path("target").c_str(), env.Path("planted").c_str()), 0);
  zb::os::OpenOptions write;
  write.access = zb::os::FileAccess::kWrite;
  write.truncate = true;
  int fd = -1;
  EXPECT_EQ(zb::os::OpenDescriptor(env.Path("planted").c_str(), write, &fd), ELOOP);
  EXPECT_EQ(ReadText(env.Path("target")), "keep");

  zb::os::OpenOptions read;  // reading follows unless told not to
  ASSERT_EQ(zb::os::OpenDescriptor(env.Path("planted").c_str(), read, &fd), 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  zb::os::CloseDescriptor(fd);
  read.links = zb::os::LinkPolicy::kNeverFollow;
  EXPECT_EQ(zb::os::OpenDescriptor(env.Path("planted").c_str(), read, &fd), ELOOP);
}

TEST(CopyFileTest, MoveOptionsRefuseAnExistingTargetAndALinkedSource) {
  zbtest::TestEnv env;
  WriteText(env.Path("from"), "payload");
  WriteText(env.Path("there"), "old");
  zb::os::CopyOptions move;
  move.fail_if_exists = true;
  move.regular_only = true;
  move.durable = true;
  EXPECT_EQ(zb::os::CopyFileOver(env.Path("from").c_str(), env.Path("there").c_str(), move),
            ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadText(env.Path("there")), "old");
  ASSERT_EQ(zb::os::CopyFileOver(env.Path("from").c_str(), env.Path("new").c_str(), move),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadText(env.Path("new")), "payload");

  ASSERT_EQ(symlink(env.Path("from").c_str(), env.Path("alias").c_str()), 0);
  EXPECT_NE(zb::os::CopyFileOver(env.Path("alias").c_str(), env.Path("other").c_str(), move),
            ERROR_SUCCESS);
  EXPECT_FALSE(zb::os::PathExists(env.Path("other").c_str()));
  // A copy onto its own source through a link is still refused.
  EXPECT_EQ(zb::os::CopyFileOver(env.Path("from").c_str(), env.Path("alias").c_str()),
            ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadText(env.Path("from")), "payload");
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(CopyFileTest, AFailedCopyLeavesTheTargetAsItWas) {
  zbtest::TestEnv env;
  WriteText(env.Path("big"), std::string(1 << 20, 'b'));
  WriteText(env.Path("there"), "old");
  // The copy fails after 64 KiB: the file size limit stops its writes.
  const int code = zbtest::RunInChild([&] {
    const struct rlimit limit = {64 << 10, 64 << 10};
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    for (const char* to : {"there", "new"}) {
      zb::os::CopyOptions durable;
      durable.durable = true;
      for (const auto& options : {zb::os::CopyOptions(), durable}) {
        if (zb::os::CopyFileOver(env.Path("big").c_str(), env.Path(to).c_str(), options) ==
            ERROR_SUCCESS) {
          return 11;
        }
      }
    }
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(ReadText(env.Path("there")), "old");
  EXPECT_EQ(Names(env.dir()), (std::set<std::string>{"big", "there"}));
}

TEST(CopyFileTest, ABoundRefusesALongerSourceAndOneThatGrowsWhileCopied) {
  zbtest::TestEnv env;
  WriteText(env.Path("big"), std::string(1 << 20, 'b'));
  struct Row {
    std::string from;
    uint64_t max_bytes;
    const char* to;
    uint32_t rc;
  };
  const Row rows[] = {
      {env.Path("big"), 64 << 10, "short", ERROR_FILE_TOO_LARGE},
      {env.Path("big"), 1 << 20, "exact", ERROR_SUCCESS},
      // Says 0 bytes, then reads more: a file written while it is copied.
      {"/proc/self/maps", 16, "growing", ERROR_FILE_TOO_LARGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.to);
    zb::os::CopyOptions options;
    options.regular_only = true;
    options.max_bytes = row.max_bytes;
    EXPECT_EQ(zb::os::CopyFileOver(row.from.c_str(), env.Path(row.to).c_str(), options), row.rc);
  }
  EXPECT_EQ(Names(env.dir()), (std::set<std::string>{"big", "exact"}));
}

TEST(CopyFileTest, ANewTargetGetsNoSetIdBitsAndAReplacedOneKeepsItsMode) {
  zbtest::TestEnv env;
  WriteText(env.Path("program"), "payload");
  ASSERT_EQ(chmod(env.Path("program").c_str(), 06755), 0);
  WriteText(env.Path("there"), "old");
  ASSERT_EQ(chmod(env.Path("there").c_str(), 0640), 0);
  const mode_t old = umask(022);
  const uint32_t made = zb::os::CopyFileOver(env.Path("program").c_str(), env.Path("new").c_str());
  const uint32_t replaced =
      zb::os::CopyFileOver(env.Path("program").c_str(), env.Path("there").c_str());
  umask(old);
  ASSERT_EQ(made, ERROR_SUCCESS);
  ASSERT_EQ(replaced, ERROR_SUCCESS);
  FileStatus st;
  ASSERT_EQ(zb::os::StatFile(env.Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 07777, 0755u);
  ASSERT_EQ(zb::os::StatFile(env.Path("there").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 07777, 0640u);
  EXPECT_EQ(ReadText(env.Path("there")), "payload");
  EXPECT_EQ(Names(env.dir()), (std::set<std::string>{"program", "new", "there"}));
}

// A copy onto a 0600 target of a 0644 source: the temporary beside the
// target, which anyone who may list the folder sees while the bytes go in,
// is never readable by others, from the moment it is made.
TEST(CopyFileTest, TheTemporaryHasTheTargetsModeFromTheStart) {
  zbtest::TestEnv env;
  const std::string folder = env.Path("out");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  WriteText(env.Path("source"), std::string(16 << 20, 'x'));  // a copy long enough to be seen
  ASSERT_EQ(chmod(env.Path("source").c_str(), 0644), 0);
  WriteText(folder + "/target", "old");
  ASSERT_EQ(chmod((folder + "/target").c_str(), 0600), 0);
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::vector<mode_t> seen;
  std::thread watcher([&] {
    alignas(struct inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = read(watch, events, sizeof events);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        if (event->len != 0 && strcmp(event->name, "stop") == 0) return;
        struct stat st;
        if (event->len != 0 && fstatat(dir, event->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          seen.push_back(st.st_mode & 07777);
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(zb::os::CopyFileOver(env.Path("source").c_str(), (folder + "/target").c_str()),
              ERROR_SUCCESS);
  }
  WriteText(folder + "/stop", "");
  watcher.join();
  close(dir);
  close(watch);
  ASSERT_FALSE(seen.empty()) << "no temporary seen";
  for (const mode_t mode : seen) EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
  FileStatus st;
  ASSERT_EQ(zb::os::StatFile((folder + "/target").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 07777, 0600u);
}

TEST(DirectoryReaderTest, WalksAndRemovesRelativeToTheOpenFolder) {
  zbtest::TestEnv env;
  ASSERT_EQ(zb::os::MakeFolders(env.Path("tree/sub"), {}), 0);
  WriteText(env.Path("tree/sub/f"), "1");
  ASSERT_EQ(symlink(env.Path("tree/sub").c_str(), env.Path("tree/link").c_str()), 0);

  zb::os::DirectoryReader tree;
  ASSERT_EQ(tree.OpenFolder(env.Path("tree").c_str()), 0);
  std::string name;
  int err = 0;
  int seen = 0;
  while (tree.NextName(&name, &err)) {
    ++seen;
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
  }
  EXPECT_EQ(err, 0);
  EXPECT_EQ(seen, 2);

  FileStatus link;
  ASSERT_EQ(tree.Status("link", &link), 0);
  EXPECT_TRUE(link.IsLink());
  zb::os::DirectoryReader through_link;
  EXPECT_NE(through_link.OpenChild(tree, "link"), 0);
  EXPECT_NE(through_link.OpenFolderNoLink(env.Path("tree/link").c_str()), 0);
  EXPECT_FALSE(through_link.is_open());
  // "." lists the open folder afresh, whatever its first listing has read.
  zb::os::DirectoryReader again;
  ASSERT_EQ(again.OpenChild(tree, "."), 0);
  seen = 0;
  while (again.NextName(&name, &err)) ++seen;
  EXPECT_EQ(seen, 2);

  zb::os::DirectoryReader sub;
  ASSERT_EQ(sub.OpenChild(tree, "sub"), 0);
  EXPECT_EQ(tree.Remove("sub", true), ENOTEMPTY);
  ASSERT_EQ(sub.Remove("f", false), 0);
  EXPECT_EQ(tree.Remove("sub", true), 0);
  EXPECT_EQ(tree.Remove("link", false), 0);
}

// Typed opens hold the name as O_PATH and open the file through the kernel's
// link to that descriptor in the process's own descriptor folder. A child's
// copy of its parent's folder would open the parent's descriptor of the same
// number, another file; and where the first thread has ended its folder is
// empty.
enum class Child : uint8_t { kForked, kForkedWithoutHandlers, kFirstThreadEnded };

struct ChildOpen {
  std::string file;
  int number;  // the parent's descriptor of another file
  bool typed;  // OpenDescriptor's typed open, else OpenRegularFile
};

// In the child: the held descriptor takes `number`, as the parent's other
// file has it there; the file opened must be `file`. 0, or what went wrong.
int OpensItsOwnFile(const ChildOpen& c) {
  close(c.number);
  for (;;) {  // every lower number taken, so the next open gets `number`
    const int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (filler < 0) return 10;
    if (filler < c.number) continue;
    close(filler);
    break;
  }
  int fd = -1;
  if (c.typed) {
    zb::os::OpenOptions read;
    read.files_and_folders_only = true;
    if (zb::os::OpenDescriptor(c.file.c_str(), read, &fd) != 0) return 11;
  } else if (zb::os::OpenRegularFile(c.file.c_str(), false, &fd) != 0) {
    return 12;
  }
  char text[32] = {};
  const ssize_t got = read(fd, text, sizeof text - 1);
  return got > 0 && std::string(text) == "the child's" ? 0 : 13;
}

// In a child whose first thread ends: once that thread's descriptors are
// gone (its folder no longer lists them), this one opens.
void* OpenAndExit(void* c) {
  struct stat st;
  for (int i = 0; i < 10000 && lstat("/proc/self/fd/0", &st) == 0; ++i) usleep(1000);
  if (lstat("/proc/self/fd/0", &st) == 0) _exit(21);
  _exit(OpensItsOwnFile(*static_cast<ChildOpen*>(c)));
}

TEST(ReopenTest, AChildOpensTheFileItHeldHoweverItWasMade) {
  zbtest::TestEnv env;
  WriteText(env.Path("parent"), "the parent's");
  WriteText(env.Path("child"), "the child's");
  const int theirs = open(env.Path("parent").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(theirs, 0);
  for (const bool typed : {false, true}) {
    ChildOpen c{env.Path("child"), theirs, typed};
    int fd = -1;  // the parent's own opens, before and after its children
    ASSERT_EQ(0, zb::os::OpenRegularFile(env.Path("parent").c_str(), false, &fd));
    close(fd);
    for (const Child how :
         {Child::kForked, Child::kForkedWithoutHandlers, Child::kFirstThreadEnded}) {
      SCOPED_TRACE(std::string(typed ? "typed open, " : "regular open, ") +
                   (how == Child::kForked                  ? "fork"
                    : how == Child::kForkedWithoutHandlers ? "_Fork"
                                                           : "first thread ended"));
      const pid_t pid = how == Child::kForkedWithoutHandlers ? _Fork() : fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (how == Child::kFirstThreadEnded) {
          pthread_t other;
          if (pthread_create(&other, nullptr, OpenAndExit, &c) != 0) _exit(20);
          syscall(SYS_exit, 0);  // this thread alone, unwinding nothing
        }
        _exit(OpensItsOwnFile(c));
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(0, WEXITSTATUS(status));
    }
    ASSERT_EQ(0, zb::os::OpenRegularFile(env.Path("parent").c_str(), false, &fd));
    char text[32] = {};
    EXPECT_GT(read(fd, text, sizeof text - 1), 0);
    EXPECT_EQ(std::string("the parent's"), text);
    close(fd);
  }
  close(theirs);
}

// A typed open waits as usual once the file is typed, and keeps what it was
// opened with.
TEST(ReopenTest, ATypedOpenEndsNonBlockingAndKeepsAppend) {
  zbtest::TestEnv env;
  WriteText(env.Path("log"), "a");
  zb::os::OpenOptions append;
  append.access = zb::os::FileAccess::kWrite;
  append.append = true;
  append.files_and_folders_only = true;
  for (const bool create : {false, true}) {
    append.create = create;
    const std::string file = env.Path(create ? "new" : "log");
    int fd = -1;
    ASSERT_EQ(0, zb::os::OpenDescriptor(file.c_str(), append, &fd));
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(0, flags & O_NONBLOCK) << file;
    EXPECT_NE(0, flags & O_APPEND) << file;
    EXPECT_EQ(O_WRONLY, flags & O_ACCMODE) << file;
    zb::os::CloseDescriptor(fd);
  }
}

}  // namespace
