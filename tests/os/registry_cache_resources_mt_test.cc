// What a reader of the store holds stays flat however often the store goes
// quiet under it: descriptors, mappings of an index and inotify watches, over
// hundreds of cycles of a reader closing its connections while a plain SQLite
// program removes the log and index, or the file is restored over the old.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os/registry.h"
#include "support/piped_child.h"
#include "support/test_env.h"

namespace {

constexpr int kCycles = 300;
constexpr int kSettled = 20;  // counts taken once the process is warm

struct Counts {
  int fds = 0;
  int index_maps = 0;  // lines of /proc/self/maps naming an index
  int watches = 0;     // inotify watches of all the process's instances
};

Counts CountNow() {
  Counts c;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++c.fds;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);)
      c.watches += line.rfind("inotify wd:", 0) == 0;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    c.index_maps += line.find("-shm") != std::string::npos;
  }
  return c;
}

uint64_t ReadX() {
  uint64_t v = 0;
  uint32_t size = sizeof(v);
  const uint32_t rc = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Res\\Cycle", KEY_READ, "x",
                                                nullptr, &v, &size, nullptr);
  return rc == ERROR_SUCCESS && size == sizeof(v) ? v : UINT64_MAX;
}

// X set by SQLite alone in `file`, which it leaves as a last closer does:
// log folded in, log and index removed.
bool PlainSetX(const std::string& file, uint64_t v) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  sqlite3_stmt* s = nullptr;
  ok = ok && sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
       sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "UPDATE vals SET data=?1 WHERE fold='X'", -1, &s, nullptr) ==
           SQLITE_OK &&
       sqlite3_bind_blob(s, 1, &v, sizeof(v), SQLITE_STATIC) == SQLITE_OK &&
       sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(db) == 1;
  sqlite3_finalize(s);
  return sqlite3_close(db) == SQLITE_OK && ok;
}

// The store restored: a copy with X set put in place of the file.
bool RestoreWithX(const std::string& file, uint64_t v) {
  const std::string copy = file + ".restore";
  std::error_code ec;
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec && PlainSetX(copy, v) && rename(copy.c_str(), file.c_str()) == 0;
}

TEST(RegistryCacheResourcesMtTest, ReaderHoldsNoMoreAfterHundredsOfQuietCycles) {
  enum class Event { kLogAndIndexRemoved, kFileRestored };
  struct Row {
    const char* what;
    uid_t reader;  // 0: may write the store
    Event event;
    bool thread_ends;  // the reader's connections close as its thread ends
  };
  const Row rows[] = {
      {"may write, log and index removed", 0, Event::kLogAndIndexRemoved, false},
      {"may write, log and index removed, thread ends", 0, Event::kLogAndIndexRemoved, true},
      {"may write, file restored", 0, Event::kFileRestored, false},
      {"may write, file restored, thread ends", 0, Event::kFileRestored, true},
      {"may not write, log and index removed", 65534, Event::kLogAndIndexRemoved, false},
      {"may not write, file restored", 65534, Event::kFileRestored, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zbtest::TestEnv env;
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    const std::string file = env.registry();
    ASSERT_EQ(zbtest::RunInChild([] {
                const uint64_t v = 0;
                if (zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Res\\Cycle", KEY_ALL_ACCESS, "x",
                                            REG_QWORD, &v, sizeof(v), nullptr) != ERROR_SUCCESS)
                  return 1;
                zb::os::RegCloseThreadConnections();
                return 0;
              }),
              0);
    zbtest::PipedChild reader;
    ASSERT_TRUE(reader.Start(row.reader, [&](zbtest::PipedChild& me) {
      Counts settled;
      for (uint64_t cycle = 0; me.Asked(&cycle);) {
        uint64_t got = 0;
        if (row.thread_ends) {
          std::thread([&got] { got = ReadX(); }).join();
        } else {
          got = ReadX();
          zb::os::RegCloseThreadConnections();
        }
        if (got != cycle) {
          fprintf(stderr, "cycle %llu: read %llu\n", static_cast<unsigned long long>(cycle),
                  static_cast<unsigned long long>(got));
          return 20;
        }
        if (cycle == kSettled) settled = CountNow();
        if (cycle == kCycles) {
          const Counts now = CountNow();
          fprintf(stderr,
                  "after %d / %d cycles: fds %d / %d, index maps %d / %d, watches %d / %d\n",
                  kSettled, kCycles, settled.fds, now.fds, settled.index_maps, now.index_maps,
                  settled.watches, now.watches);
          if (now.fds > settled.fds) return 30;
          if (now.index_maps > settled.index_maps) return 31;
          if (now.watches > settled.watches) return 32;
        }
        if (!me.Tell(cycle)) return 11;
      }
      return 0;
    }));
    for (uint64_t cycle = 0; cycle <= kCycles; ++cycle) {
      if (cycle > 0) {
        const bool changed = row.event == Event::kLogAndIndexRemoved ? PlainSetX(file, cycle)
                                                                     : RestoreWithX(file, cycle);
        EXPECT_TRUE(changed) << "cycle " << cycle;
        if (!changed) break;
      }
      uint64_t echo = 0;
      if (!reader.Ask(cycle) || !reader.Heard(&echo))
        break;  // the reader ended: its status says why
    }
    reader.EndAsking();
    const int status = reader.Wait();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (20: stale read; 30: descriptors, 31: index mappings, "
        << "32: watches grew)";
  }
}

}  // namespace
