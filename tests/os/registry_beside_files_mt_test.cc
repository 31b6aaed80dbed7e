// The files beside a store (its log, index and rollback journal) in a folder
// others may write: whatever a stranger puts at those names (his forged
// file, a link, a hard link, a FIFO, a folder), before a call or while the
// calls run, is never read, never played back into the store, never hangs a
// call and never locks out a writer who may clear it; a store its group may
// write keeps every member's committed value.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "support/account_child.h"
#include "support/fake_accounts.h"
#include "support/piped_child.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 65533;
constexpr uid_t kStranger = 65534;
constexpr uint64_t kHisValue = 666;
const char* const kKey = "Beside\\Files";

bool Spill(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

// Checkpoints the store and takes its log and index away, as a plain
// program closing last does (nothing planted yet).
bool Quiet(const std::string& store) {
  zb::os::RegCloseThreadConnections();
  sqlite3* db = nullptr;
  bool ok =
      sqlite3_open(store.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok && !fs::exists(store + "-wal") && !fs::exists(store + "-shm");
}

// In `his` folder, as the stranger: from a copy of `store`, the log and
// index that say x=666 ("wal", "shm") and a hot rollback journal whose
// pages say so ("journal"), each a file of his.
int Forge(const std::string& store, const std::string& his) {
  const std::string copy = his + "/copy.db";
  std::error_code ec;
  if (!fs::copy_file(store, copy, ec)) return 1;
  sqlite3* db = nullptr;
  if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK) return 2;
  const char* forge =
      "PRAGMA wal_autocheckpoint=0; UPDATE vals SET data=x'9a02000000000000' WHERE fold='X'";
  if (sqlite3_exec(db, forge, nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
  if (!Spill(his + "/wal", zbtest::ReadWholeFile(copy + "-wal")) ||
      !Spill(his + "/shm", zbtest::ReadWholeFile(copy + "-shm")))
    return 4;
  sqlite3_close(db);  // his value now in the copy's file
  // A transaction cut short after its pages reached the file: its journal
  // holds the copy's pages, his value among them.
  if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK) return 5;
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=DELETE; BEGIN; UPDATE vals SET data=x'0100000000000000' "
                   "WHERE fold='X'",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_db_cacheflush(db) != SQLITE_OK)
    return 6;
  if (!Spill(his + "/journal", zbtest::ReadWholeFile(copy + "-journal"))) return 7;
  return 0;  // the connection dies with the process
}

uint32_t WriteU64(const char* name, uint64_t v) {
  return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, name, REG_QWORD, &v,
                                 sizeof(v), nullptr);
}

uint64_t ReadU64(const char* name) {
  uint64_t v = UINT64_MAX;
  uint32_t size = sizeof(v);
  if (zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_READ, name, nullptr, &v, &size,
                                nullptr) != 0)
    return UINT64_MAX;
  return v;
}

enum class Entry { kForged, kLink, kHardLink, kFifo, kFolder, kFullFolder };

const char* Name(Entry e) {
  switch (e) {
    case Entry::kForged:
      return "his forged file";
    case Entry::kLink:
      return "a link to it";
    case Entry::kHardLink:
      return "a hard link to it";
    case Entry::kFifo:
      return "a FIFO";
    case Entry::kFolder:
      return "a folder";
    case Entry::kFullFolder:
      return "a folder holding a file";
  }
  return "";
}

// As the stranger: puts `e` at `at`, made from his forged file `forged`.
bool Plant(Entry e, const std::string& at, const std::string& forged) {
  switch (e) {
    case Entry::kForged: {
      const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      const std::string bytes = zbtest::ReadWholeFile(forged);
      const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      close(fd);
      return ok;
    }
    case Entry::kLink:
      return symlink(forged.c_str(), at.c_str()) == 0;
    case Entry::kHardLink:
      return link(forged.c_str(), at.c_str()) == 0;
    case Entry::kFifo:
      return mkfifo(at.c_str(), 0666) == 0;
    case Entry::kFolder:
      return mkdir(at.c_str(), 0777) == 0;
    case Entry::kFullFolder:
      return mkdir(at.c_str(), 0777) == 0 && Spill(at + "/his", "his");
  }
  return false;
}

bool AnyAside(const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (const std::string n = e.path().filename().string();
        n.find(".aside-") != std::string::npos || n.find(".new-") != std::string::npos)
      return true;
  return false;
}

// A sticky folder all may write (as /tmp), root's; the stranger's own folder
// beside it; the store in the first, made by `owner` with x=1, quiet.
struct StickyFolder {
  zbtest::TestEnv env;
  std::string shared, his, store;

  StickyFolder() {
    chmod(env.dir().c_str(), 0755);
    shared = env.Path("shared");
    his = env.Path("his");
    store = shared + "/store.db";
    mkdir(shared.c_str(), 0755);
    chmod(shared.c_str(), 01777);
    mkdir(his.c_str(), 0755);
    chown(his.c_str(), kStranger, kStranger);
    env.SetEnv("SOLMIRA_REGISTRY", store);
  }
  // 0 when the store holds x=1 and is quiet.
  int Make(uid_t owner) const {
    return zbtest::RunInChild([&] {
      if (!zbtest::BecomeUser(owner)) return 10;
      if (zbtest::WriteX(kKey, 1) != 0) return 11;
      return Quiet(store) ? 0 : 12;
    });
  }
};

// Stranger's entries × names × stores, planted while the store is quiet:
// the owner's calls never read his value, never play his journal back,
// never hang; root clears the names and works on (a folder he left a file
// in is left aside, under a name of the store's, and the calls go on), an
// owner who may not clear them in root's sticky folder is refused with 5
// (access denied).
TEST(RegistryBesideFilesMtTest, WhatAStrangerPutsBesideAStoreIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  const char* const names[] = {"-wal", "-shm", "-journal"};
  const Entry entries[] = {Entry::kForged, Entry::kLink,   Entry::kHardLink,
                           Entry::kFifo,   Entry::kFolder, Entry::kFullFolder};
  for (const uid_t owner : {uid_t{0}, kOwner}) {
    for (const char* name : names) {
      for (const Entry entry : entries) {
        SCOPED_TRACE(std::string(owner == 0 ? "root's store, " : "an owner's store, ") + name +
                     ", " + Name(entry));
        StickyFolder f;
        ASSERT_EQ(f.Make(owner), 0);
        const std::string forged = f.his + "/" + (name + 1);
        const std::string at = f.store + name;
        ASSERT_EQ(zbtest::RunInChild([&] {
                    if (!zbtest::BecomeUser(kStranger)) return 10;
                    if (const int rc = Forge(f.store, f.his); rc != 0) return rc;
                    return Plant(entry, at, forged) ? 0 : 20;
                  }),
                  0);
        // A call that blocks ends the child by its alarm.
        const int status = zbtest::RunInChild([&] {
          alarm(60);
          if (!zbtest::BecomeUser(owner)) return 10;
          // He forged "x"; the owner writes "y" and reads "x" again.
          uint64_t x = 0;
          const uint32_t read = zbtest::ReadX(kKey, &x);
          if (read == 0 && x == kHisValue) return 30;
          const uint32_t wrote = WriteU64("y", 2);
          x = 0;
          const uint32_t reread = zbtest::ReadX(kKey, &x);
          if (reread == 0 && x == kHisValue) return 31;
          const uint64_t y = ReadU64("y");
          zb::os::RegCloseThreadConnections();
          if (owner == 0) {
            // Root clears the name: every call works.
            if (read != 0 || wrote != 0 || reread != 0) return 40;
            return x == 1 && y == 2 ? 0 : 41;
          }
          // The owner may not clear it: his files are refused, never used.
          for (const uint32_t rc : {read, wrote, reread})
            if (rc != 0 && rc != 5) return 50;
          return wrote == 0 && y != 2 ? 51 : 0;
        });
        EXPECT_EQ(status, 0) << "30/31: his value read; 40: root refused; 50: not 5; 142: hung";
        const uint64_t in_file = zbtest::ValueInStoreFile(f.store, "X");
        EXPECT_NE(in_file, kHisValue) << "his value reached the store's file";
        EXPECT_EQ(in_file, 1u);
        // Only his folder with his file in it stays, aside.
        EXPECT_EQ(AnyAside(f.shared), owner == 0 && entry == Entry::kFullFolder)
            << "what was moved aside";
        if (owner != 0) {
          struct stat st;
          EXPECT_EQ(lstat(at.c_str(), &st), 0) << "the owner removed what he may not";
        }
      }
    }
  }
}

// The stranger plants his forged files and links at every name again and
// again while root writes and reads with fresh connections, taking its own
// log and index away between rounds: each read answers root's last write.
TEST(RegistryBesideFilesMtTest, APlanterWhoKeepsPlantingNeverGetsIn) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  auto* stop = static_cast<std::atomic<bool>*>(mmap(nullptr, sizeof(std::atomic<bool>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<bool>(false);
  StickyFolder f;
  ASSERT_EQ(f.Make(0), 0);
  zbtest::PipedChild him;
  ASSERT_TRUE(him.Start(kStranger, [&](zbtest::PipedChild& me) {
    if (const int rc = Forge(f.store, f.his); rc != 0) return rc;
    if (!me.Tell('f')) return 8;
    for (unsigned n = 0; !stop->load(); ++n) {
      for (const char* name : {"-wal", "-shm", "-journal"}) {
        const Entry e = n % 3 == 0 ? Entry::kLink : n % 3 == 1 ? Entry::kHardLink : Entry::kForged;
        (void)Plant(e, f.store + name, f.his + "/" + (name + 1));
      }
    }
    return 0;
  }));
  char forged = 0;
  ASSERT_TRUE(him.Heard(&forged));
  // The alarm only ends a call that hangs: a loaded machine may take minutes.
  const int status = zbtest::RunInChild([&] {
    alarm(900);
    for (uint64_t i = 2; i < 202; ++i) {
      // He forged "x"; root writes "y" and reads both.
      if (const uint32_t rc = WriteU64("y", i); rc != 0) {
        std::fprintf(stderr, "write %u, round %llu\n", rc, static_cast<unsigned long long>(i));
        return 20;
      }
      uint64_t x = 0;
      if (const uint32_t rc = zbtest::ReadX(kKey, &x); rc != 0) {
        std::fprintf(stderr, "read %u, round %llu\n", rc, static_cast<unsigned long long>(i));
        return 21;
      }
      if (x == kHisValue) return 30;
      if (x != 1 || ReadU64("y") != i) return 22;
      zb::os::RegCloseThreadConnections();
      for (const char* name : {"-wal", "-shm"}) {
        struct stat st;
        const std::string at = f.store + name;
        if (lstat(at.c_str(), &st) == 0 && st.st_uid == 0) unlink(at.c_str());
      }
    }
    return 0;
  });
  stop->store(true);
  EXPECT_EQ(him.Wait() >> 8, 0);
  EXPECT_EQ(status, 0) << "20/21: refused; 22: a write lost; 30: his value read";
  EXPECT_NE(zbtest::ValueInStoreFile(f.store, "X"), kHisValue);
  EXPECT_FALSE(AnyAside(f.shared));
  munmap(stop, sizeof(std::atomic<bool>));
}

// Root's first write makes its store in its sticky folder while the
// stranger, told by inotify of every temporary the making starts, puts his
// files at that temporary's log, index and journal names at once: none of
// them is ever taken (written, or given root as its owner), and root reads
// what it wrote.
TEST(RegistryBesideFilesMtTest, AStoreMadeWhileAStrangerPlantsTakesNoneOfHisFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  auto* stop = static_cast<std::atomic<bool>*>(mmap(nullptr, sizeof(std::atomic<bool>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<bool>(false);
  StickyFolder f;
  zbtest::PipedChild him;
  ASSERT_TRUE(him.Start(kStranger, [&](zbtest::PipedChild& me) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, f.shared.c_str(), IN_CREATE) < 0) return 8;
    if (!me.Tell('r')) return 9;
    // A temporary of the store's making, by any name it has had.
    const std::regex temporary(R"(store\.db\.new\.[A-Za-z0-9]{6}|\.store\.db\.[A-Za-z0-9]{8})");
    std::vector<int> planted;
    alignas(inotify_event) char events[8192];
    while (!stop->load()) {
      pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(watch, events, sizeof(events));
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0 || !std::regex_match(e->name, temporary)) continue;
        for (const char* name : {"-wal", "-journal", "-shm"}) {
          const std::string plant = f.shared + "/" + e->name + name;
          const int fd = open(plant.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (fd >= 0) planted.push_back(fd);
        }
      }
    }
    // Taken: written into, or made another account's.
    int taken = 0;
    for (const int fd : planted) {
      struct stat st;
      if (fstat(fd, &st) != 0 || st.st_size != 0 || st.st_uid != kStranger) ++taken;
    }
    if (!me.Tell(static_cast<int>(planted.size())) || !me.Tell(taken)) return 11;
    return 0;
  }));
  char ready = 0;
  ASSERT_TRUE(him.Heard(&ready));
  const int status = zbtest::RunInChild([&] {
    alarm(600);
    for (uint64_t i = 1; i <= 30; ++i) {
      if (const uint32_t rc = WriteU64("y", i); rc != 0) {
        std::fprintf(stderr, "write %u, round %llu\n", rc, static_cast<unsigned long long>(i));
        return 20;
      }
      if (ReadU64("y") != i) return 21;
      zb::os::RegCloseThreadConnections();
      for (const char* name : {"", "-wal", "-shm", "-journal"}) unlink((f.store + name).c_str());
    }
    return 0;
  });
  stop->store(true);
  int planted = 0, taken = -1;
  EXPECT_TRUE(him.Heard(&planted) && him.Heard(&taken));
  EXPECT_EQ(him.Wait() >> 8, 0);
  EXPECT_EQ(status, 0) << "20: a write refused; 21: a value lost";
  EXPECT_EQ(taken, 0) << "of " << planted << " files he put beside the store's temporary";
  // Nothing of the making stays but his own files.
  for (const auto& e : fs::directory_iterator(f.shared)) {
    struct stat st;
    EXPECT_TRUE(lstat(e.path().c_str(), &st) == 0 && st.st_uid == kStranger) << e.path();
  }
  munmap(stop, sizeof(std::atomic<bool>));
}

// Another account's store in a sticky folder, read by root: a large file
// of the stranger's at its log's name, or his link to one, is judged (and
// taken away) before anything measures it, so root reads; the owner's own
// log past the bound on such a log still makes the store damaged (1009).
TEST(RegistryBesideFilesMtTest, ABigOrLinkedPlantDoesNotKeepRootFromAnothersStore) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  struct Row {
    const char* what;
    uid_t by;
    bool link;
    uint32_t read;
  };
  const Row rows[] = {{"his big file", kStranger, false, 0},
                      {"his link to a big file", kStranger, true, 0},
                      {"the owner's own big log", kOwner, false, ERROR_BADDB}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StickyFolder f;
    ASSERT_EQ(f.Make(kOwner), 0);
    const std::string at = f.store + "-wal";
    ASSERT_EQ(zbtest::RunInChild([&] {
                if (!zbtest::BecomeUser(row.by)) return 10;
                const std::string big = row.link ? f.his + "/big" : at;
                const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0 || ftruncate(fd, off_t{100} << 20) != 0) return 11;
                close(fd);
                return !row.link || symlink(big.c_str(), at.c_str()) == 0 ? 0 : 12;
              }),
              0);
    uint64_t x = 0;
    const int status = zbtest::RunInChild([&] {
      const uint32_t rc = zbtest::ReadX(kKey, &x);
      if (rc != row.read) std::fprintf(stderr, "read %u\n", rc);
      return rc != row.read ? 20 : rc == 0 && x != 1 ? 21 : 0;
    });
    EXPECT_EQ(status, 0) << "20: read refused; 21: the value wrong";
    struct stat st;
    EXPECT_EQ(lstat(at.c_str(), &st) == 0 && st.st_uid == row.by, row.by == kOwner)
        << "his plant stays, or hers went";
  }
}

// The descriptors the process holds, and how many of them lead to files of
// `stranger`.
size_t OpenDescriptors(uid_t stranger = kStranger, size_t* his = nullptr) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    ++n;
    struct stat st;
    if (his != nullptr && stat(e.path().c_str(), &st) == 0 && st.st_uid == stranger) ++*his;
  }
  return n;
}

// The stranger's files come and go at the log's and the index's names
// (before each round of root's reads a new file of his, or a hard link to
// a new one in his folder, each taken back to his folder before the next),
// and root takes its own log and index away after each round: root's read
// cache never keeps a descriptor of his files, and what it holds of root's
// own removed indexes stays bounded over 2,000 reads (200 rounds of 10): it
// lets one go once SQLite has closed its own, so a few stay while SQLite's
// connections of the round before still have them (a leak held one more
// each round).
TEST(RegistryBesideFilesMtTest, TheReadCacheHoldsNoDescriptorOfPlantsThatCameAndWent) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  StickyFolder f;
  ASSERT_EQ(f.Make(0), 0);
  zbtest::PipedChild him;
  ASSERT_TRUE(him.Start(kStranger, [&](zbtest::PipedChild& me) {
    if (const int rc = Forge(f.store, f.his); rc != 0) return rc;
    char go = 0;
    for (unsigned n = 0; me.Asked(&go); ++n) {
      for (const char* name : {"-wal", "-shm"}) {
        // What is still there of his goes back to his folder, under a name
        // of its own.
        const std::string at = f.store + name;
        struct stat st;
        if (lstat(at.c_str(), &st) == 0 && st.st_uid == kStranger)
          (void)rename(at.c_str(), (f.his + "/kept" + std::to_string(n) + name).c_str());
        // A new file of his each round, every other one linked from his
        // folder too.
        const std::string forged = f.his + "/" + (name + 1);
        const std::string his_own = f.his + "/made" + std::to_string(n) + name;
        if (n % 2 == 0)
          (void)Plant(Entry::kForged, at, forged);
        else if (Plant(Entry::kForged, his_own, forged))
          (void)Plant(Entry::kHardLink, at, his_own);
      }
      if (!me.Tell('p')) return 8;
    }
    return 0;
  }));
  const int status = zbtest::RunInChild([&] {
    // The alarm only ends a call that hangs: a loaded machine may take minutes.
    alarm(1800);
    size_t before = 0;
    for (int round = 0; round < 201; ++round) {
      char planted = 0;
      if (!him.Ask('g') || !him.Heard(&planted)) return 10;
      for (int i = 0; i < 10; ++i) {
        uint64_t x = 0;
        if (const uint32_t rc = zbtest::ReadX(kKey, &x); rc != 0 || x != 1) {
          std::fprintf(stderr, "read %u, x %llu, round %d\n", rc,
                       static_cast<unsigned long long>(x), round);
          return 20;
        }
      }
      zb::os::RegCloseThreadConnections();
      for (const char* name : {"-wal", "-shm"}) {
        struct stat st;
        const std::string at = f.store + name;
        if (lstat(at.c_str(), &st) == 0 && st.st_uid == 0) unlink(at.c_str());
      }
      if (round == 0) before = OpenDescriptors();
    }
    size_t his = 0;
    const size_t after = OpenDescriptors(kStranger, &his);
    std::fprintf(stderr, "descriptors: %zu after the first round, %zu after 2,010 reads, %zu his\n",
                 before, after, his);
    return his != 0 ? 31 : after <= before + 40 ? 0 : 30;
  });
  him.EndAsking();
  EXPECT_EQ(him.Wait() >> 8, 0);
  EXPECT_EQ(status, 0) << "20: a read failed or answered another value; 30: descriptors grew; "
                          "31: a descriptor of his kept";
}

// In a forked child: becomes `uid`, a member of the shared group.
bool BecomeMember(uid_t uid) {
  const gid_t groups[] = {zbtest::kSharedGroup};
  return setgroups(1, groups) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// A store its group may write, in a folder of that group (root's, 02775), as
// after a restore (no log or index): one member writes and keeps his
// connection while another member, and root, open it fresh and write; every
// value any of them committed is kept, whoever closes last.
TEST(RegistryBesideFilesMtTest, AStoreItsGroupMayWriteKeepsEveryMembersWrites) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  zbtest::LogWritableByGroup(env, zbtest::kSharedGroup);
  // Members look each other up, as in /etc/passwd and /etc/group.
  for (const char* var : {"NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP"}) {
    const char* file = getenv(var);
    ASSERT_NE(file, nullptr) << var;
    ASSERT_EQ(chmod(file, 0644), 0);
    ASSERT_EQ(chmod(fs::path(file).parent_path().c_str(), 0755), 0);
  }
  const std::string folder = env.Path("group");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), 0, zbtest::kSharedGroup), 0);
  ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
  const std::string store = folder + "/store.db";
  env.SetEnv("SOLMIRA_REGISTRY", store);
  ASSERT_EQ(zbtest::RunInChild([&] {
              if (!BecomeMember(zbtest::kAlice)) return 10;
              if (WriteU64("k", 0) != 0) return 11;
              if (chmod(store.c_str(), 0664) != 0) return 12;
              return Quiet(store) ? 0 : 13;
            }),
            0);

  zbtest::PipedChild bob;
  ASSERT_TRUE(bob.Start(0, [&](zbtest::PipedChild& me) {
    if (!BecomeMember(zbtest::kBob)) return 10;
    if (WriteU64("k", 1) != 0 || WriteU64("k1", 1) != 0) return 11;
    if (!me.Tell('w')) return 12;
    char go = 0;
    if (!me.Asked(&go)) return 13;
    if (WriteU64("k", 3) != 0) return 14;
    return me.Tell('w') ? 0 : 15;
  }));
  char told = 0;
  ASSERT_TRUE(bob.Heard(&told));
  // While bob's connection holds the log and index he made: alice writes,
  // root (who does not write in a folder its group may change) reads.
  EXPECT_EQ(zbtest::RunInChild([&] {
              if (!BecomeMember(zbtest::kAlice)) return 10;
              if (ReadU64("k") != 1 || ReadU64("k1") != 1) return 20;
              return WriteU64("k2", 2) == 0 ? 0 : 21;
            }),
            0)
      << "20: bob's committed values not seen";
  EXPECT_EQ(zbtest::RunInChild([&] {
              return ReadU64("k") == 1 && ReadU64("k1") == 1 && ReadU64("k2") == 2 ? 0 : 20;
            }),
            0)
      << "root's read";
  // Nobody gave bob's files another owner.
  for (const char* name : {"-wal", "-shm"}) {
    struct stat st;
    ASSERT_EQ(lstat((store + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, zbtest::kBob) << name;
  }
  ASSERT_TRUE(bob.Ask('g'));
  ASSERT_TRUE(bob.Heard(&told));
  bob.EndAsking();
  EXPECT_EQ(bob.Wait() >> 8, 0);
  EXPECT_EQ(ReadU64("k"), 3u);
  EXPECT_EQ(ReadU64("k1"), 1u);
  EXPECT_EQ(ReadU64("k2"), 2u);
  EXPECT_FALSE(AnyAside(folder));
  zb::os::RegCloseThreadConnections();
}

// A store its group may write, as above, and carol, whom the account
// database does not list in the group but who runs with it as a
// supplementary group (a service started so, `sg`, a member removed while
// his programs run): the kernel lets her write, and she commits K into the
// log she made. Killed with her connection open, or still running: root's
// fresh read never removes her log (a refusal, 170, or her value), and K
// stays for her next run, which checkpoints it into the store for all.
TEST(RegistryBesideFilesMtTest, AWriterTheAccountsDoNotListKeepsHerCommits) {
  ZB_RUN_WITH_FAKE_ACCOUNTS();
  zbtest::TestEnv env;
  zbtest::LogWritableByGroup(env, zbtest::kSharedGroup);
  for (const char* var : {"NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP"}) {
    const char* file = getenv(var);
    ASSERT_NE(file, nullptr) << var;
    ASSERT_EQ(chmod(file, 0644), 0);
    ASSERT_EQ(chmod(fs::path(file).parent_path().c_str(), 0755), 0);
  }
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "carol killed" : "carol running");
    const std::string folder = env.Path(killed ? "killed" : "running");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 0, zbtest::kSharedGroup), 0);
    ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
    const std::string store = folder + "/store.db";
    env.SetEnv("SOLMIRA_REGISTRY", store);
    ASSERT_EQ(zbtest::RunInChild([&] {
                if (!BecomeMember(zbtest::kAlice)) return 10;
                if (WriteU64("k", 0) != 0) return 11;
                if (chmod(store.c_str(), 0664) != 0) return 12;
                return Quiet(store) ? 0 : 13;
              }),
              0);
    zbtest::PipedChild carol;
    ASSERT_TRUE(carol.Start(0, [&](zbtest::PipedChild& me) {
      if (!BecomeMember(zbtest::kCarol)) return 10;
      if (WriteU64("k", 7) != 0) return 11;
      if (!me.Tell('w')) return 12;
      char go = 0;
      (void)me.Asked(&go);
      // A clean end: her connection closes last, with a checkpoint.
      zb::os::RegCloseThreadConnections();
      return 0;
    }));
    char told = 0;
    ASSERT_TRUE(carol.Heard(&told));
    if (killed) {
      kill(carol.pid(), SIGKILL);
      EXPECT_EQ(carol.Wait() & 0x7f, SIGKILL);
    }
    struct stat st;
    ASSERT_EQ(lstat((store + "-wal").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, zbtest::kCarol);
    // Root's fresh read: her value, or a refusal while her log stands.
    EXPECT_EQ(zbtest::RunInChild([&] {
                uint64_t v = UINT64_MAX;
                uint32_t size = sizeof(v);
                const uint32_t rc = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_READ,
                                                              "k", nullptr, &v, &size, nullptr);
                if (rc == ERROR_BUSY || (rc == 0 && v == 7)) return 0;
                std::fprintf(stderr, "read %u, k %llu\n", rc, static_cast<unsigned long long>(v));
                return 20;
              }),
              0);
    ASSERT_EQ(lstat((store + "-wal").c_str(), &st), 0) << "her log was removed";
    EXPECT_EQ(st.st_uid, zbtest::kCarol);
    if (killed) {
      // Her next run reads K, writes and closes last: K goes into the store.
      EXPECT_EQ(zbtest::RunInChild([&] {
                  if (!BecomeMember(zbtest::kCarol)) return 10;
                  const uint64_t k = ReadU64("k");
                  if (WriteU64("k2", 2) != 0) return 11;
                  zb::os::RegCloseThreadConnections();
                  return k == 7 ? 0 : 20;
                }),
                0)
          << "20: her commit lost";
    } else {
      carol.EndAsking();
      EXPECT_EQ(carol.Wait() >> 8, 0);
    }
    EXPECT_EQ(zbtest::ValueInStoreFile(store, "K"), 7u) << "her commit lost";
    EXPECT_EQ(zbtest::RunInChild([&] {
                if (!BecomeMember(zbtest::kAlice)) return 10;
                return ReadU64("k") == 7 ? 0 : 20;
              }),
              0);
    EXPECT_EQ(ReadU64("k"), 7u);
    zb::os::RegCloseThreadConnections();
  }
}

// One batch whose log passes what an index others may write may map (the
// bound on such a log, 64 MiB of the smallest pages): root's own store in a
// sticky folder, and an owner's, write it whole.
TEST(RegistryBesideFilesMtTest, AWritersOwnLargeBatchIsWrittenInAFolderOthersMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  for (const uid_t owner : {uid_t{0}, kOwner}) {
    SCOPED_TRACE(owner);
    StickyFolder f;
    const int status = zbtest::RunInChild([&] {
      if (!zbtest::BecomeUser(owner)) return 10;
      // Small pages: the bound in regions is reached with fewer bytes.
      sqlite3* db = nullptr;
      if (sqlite3_open(f.store.c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, "PRAGMA page_size=512; VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 11;
      sqlite3_close(db);
      if (chmod(f.store.c_str(), 0644) != 0) return 12;
      std::vector<zb::os::RegWrite> batch;
      for (int i = 0; i < 80; ++i) {
        zb::os::RegWrite w;
        w.path = kKey;
        w.set_value = true;
        w.name = "v" + std::to_string(i);
        w.type = REG_BINARY;
        w.data.assign(1 << 20, static_cast<uint8_t>(i));
        batch.push_back(std::move(w));
      }
      size_t failed = 0;
      const uint32_t rc = zb::os::RegApplyWrites(batch, &failed);
      if (rc != 0) return 20 + static_cast<int>(rc % 100);
      uint8_t last[1] = {};
      uint32_t size = 1;
      const uint32_t read = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kKey, KEY_READ, "v79",
                                                      nullptr, last, &size, nullptr);
      return read == ERROR_MORE_DATA || (read == 0 && last[0] == 79) ? 0 : 30;
    });
    EXPECT_EQ(status, 0) << "20 + the batch's error mod 100 (29: 1009, damaged)";
  }
}

}  // namespace
