// The lock file beside a store: used only where nobody else can put or open
// it, never followed through a link nor opened when it is not a plain file
// of one name; two opens exclude each other across processes, a holder that
// dies lets go, and another account can neither open nor hold it.
#include "platform/os/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/winerror.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSuffix = ".lock";

void Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  ASSERT_EQ(0, chmod(path.c_str(), mode));
  ASSERT_EQ(0, chown(path.c_str(), owner, owner));
}

void PlainFile(const std::string& path, mode_t mode, uid_t owner = 0) {
  std::ofstream(path) << "x";
  ASSERT_EQ(0, chmod(path.c_str(), mode));
  ASSERT_EQ(0, chown(path.c_str(), owner, owner));
}

TEST(LockFileTest, UsedOnlyWhereNobodyElseCanPutOrOpenIt) {
  zbtest::TestEnv env;
  struct Case {
    const char* what;
    // Lays out the case in the folder `f` (made 0700 before) for the store f/db.
    void (*plant)(const std::string& f);
    uint32_t code;
  };
  const Case cases[] = {
      {"made when missing", [](const std::string&) {}, ERROR_SUCCESS},
      {"our own file", [](const std::string& f) { PlainFile(f + "/db.lock", 0600); },
       ERROR_SUCCESS},
      {"folder its group may write", [](const std::string& f) { Folder(f, 0770); },
       ERROR_ACCESS_DENIED},
      {"folder others may write", [](const std::string& f) { Folder(f, 0777); },
       ERROR_ACCESS_DENIED},
      // Nobody else can remove or rename a file of ours in a sticky folder.
      {"sticky folder others may write", [](const std::string& f) { Folder(f, 01777); },
       ERROR_SUCCESS},
      {"sticky folder others may write, our own file there",
       [](const std::string& f) {
         Folder(f, 01777);
         PlainFile(f + "/db.lock", 0600);
       },
       ERROR_SUCCESS},
      {"sticky folder others may write, a stranger made the name first",
       [](const std::string& f) {
         Folder(f, 01777);
         PlainFile(f + "/db.lock", 0600, 65534);
       },
       ERROR_ACCESS_DENIED},
      {"sticky folder others may write, a stranger's link at the name",
       [](const std::string& f) {
         Folder(f, 01777);
         PlainFile(f + "/other", 0600);
         ASSERT_EQ(0, symlink("other", (f + "/db.lock").c_str()));
         ASSERT_EQ(0, lchown((f + "/db.lock").c_str(), 65534, 65534));
       },
       ERROR_ACCESS_DENIED},
      {"a stranger's folder", [](const std::string& f) { Folder(f, 0755, 65534); },
       ERROR_ACCESS_DENIED},
      {"a stranger's file", [](const std::string& f) { PlainFile(f + "/db.lock", 0600, 65534); },
       ERROR_ACCESS_DENIED},
      {"a file others may read", [](const std::string& f) { PlainFile(f + "/db.lock", 0644); },
       ERROR_ACCESS_DENIED},
      {"a second name",
       [](const std::string& f) {
         PlainFile(f + "/other", 0600);
         ASSERT_EQ(0, link((f + "/other").c_str(), (f + "/db.lock").c_str()));
       },
       ERROR_ACCESS_DENIED},
      {"a link to our own file",
       [](const std::string& f) {
         PlainFile(f + "/other", 0600);
         ASSERT_EQ(0, symlink("other", (f + "/db.lock").c_str()));
       },
       ERROR_ACCESS_DENIED},
      {"a FIFO", [](const std::string& f) { ASSERT_EQ(0, mkfifo((f + "/db.lock").c_str(), 0600)); },
       ERROR_ACCESS_DENIED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f = env.Path("case" + std::to_string(n++));
    Folder(f, 0700);
    c.plant(f);
    zb::os::ScopedFd file;
    std::string why;
    EXPECT_EQ(c.code, zb::os::OpenLockFileBeside((f + "/db").c_str(), kSuffix, &file, &why)) << why;
    EXPECT_EQ(c.code == ERROR_SUCCESS, file.valid());
    if (c.code != ERROR_SUCCESS) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    struct stat st;
    ASSERT_EQ(0, fstat(file.get(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & 077);
    EXPECT_EQ(0, zb::os::LockWholeFile(file.get()));
    EXPECT_EQ(0, zb::os::UnlockWholeFile(file.get()));
  }
}

// Forks a child that opens the lock file, takes the lock, writes a byte to
// `ready` and then waits for its end; returns its id.
pid_t Taker(const std::string& store, int ready) {
  const pid_t pid = fork();
  if (pid == 0) {
    zb::os::ScopedFd file;
    std::string why;
    if (zb::os::OpenLockFileBeside(store.c_str(), kSuffix, &file, &why) != 0) _exit(2);
    if (zb::os::LockWholeFile(file.get()) != 0) _exit(3);
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(4);
    pause();
    _exit(0);
  }
  return pid;
}

TEST(LockFileTest, OneHolderAtATimeAndADeadHolderLetsGo) {
  zbtest::TestEnv env;
  const std::string store = env.Path("db");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t first = Taker(store, ready[1]);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  const pid_t second = Taker(store, ready[1]);
  // The second waits as long as the first holds on.
  usleep(300 * 1000);
  ASSERT_EQ(0, fcntl(ready[0], F_SETFL, O_NONBLOCK));
  EXPECT_EQ(-1, read(ready[0], &byte, 1)) << "both held the lock";
  ASSERT_EQ(0, fcntl(ready[0], F_SETFL, 0));
  // Killed while holding: the second gets it.
  ASSERT_EQ(0, kill(first, SIGKILL));
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  kill(second, SIGKILL);
  waitpid(first, nullptr, 0);
  waitpid(second, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(LockFileTest, AnotherAccountCanNeitherOpenNorHoldIt) {
  zbtest::TestEnv env;
  ASSERT_EQ(0, chmod(env.dir().c_str(), 0755));
  const std::string store = env.Path("db");
  zb::os::ScopedFd mine;
  std::string why;
  ASSERT_EQ(0u, zb::os::OpenLockFileBeside(store.c_str(), kSuffix, &mine, &why)) << why;
  const int rc = zbtest::RunInChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    zb::os::ScopedFd file;
    std::string refused;
    if (zb::os::OpenLockFileBeside(store.c_str(), kSuffix, &file, &refused) == 0) return 1;
    // Nor by name, for reading only.
    if (open((store + kSuffix).c_str(), O_RDONLY | O_NONBLOCK) >= 0) return 2;
    return 0;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0, zb::os::LockWholeFile(mine.get()));
}

}  // namespace
