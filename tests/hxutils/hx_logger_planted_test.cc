// CHxLogger as root in a log folder another account may write (root's, sticky,
// open to his group): whatever he puts at the log's name goes aside and
// root's lines go on; his names around the log are neither counted, pruned
// nor followed when root rotates.
#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_logger.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kHim = 65534;

// Local "YYYYMMDDhhmmss", as the logger's names carry it.
std::string Stamp(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Runs `fn` in a child as the other account (his uid and group only).
int AsHim(const std::function<int()>& fn) {
  return zbtest::RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kHim, kHim, kHim) != 0 ||
        setresuid(kHim, kHim, kHim) != 0) {
      return 90;
    }
    return fn();
  });
}

int MakeEmpty(const std::string& path) {
  std::ofstream out(path);
  return out ? 0 : 91;
}

struct Entry {
  std::string name;
  mode_t type;
  uid_t owner;
};

std::vector<Entry> Entries(const std::string& folder) {
  std::vector<Entry> entries;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    entries.push_back({e.path().filename(), st.st_mode & S_IFMT, st.st_uid});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

class HxLoggerPlantedTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(env_.dir().c_str(), 0711), 0);  // he may pass through
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder_.c_str(), 0, kHim), 0);
    ASSERT_EQ(chmod(folder_.c_str(), 01775), 0);
  }
  std::string At(const std::string& name) const { return folder_ + "/" + name; }

  zbtest::TestEnv env_;
  std::string folder_ = env_.Path("logs");
};

// What he puts at the log's name: each goes aside whole, under a name he
// could not take ahead, and root's line is in a new file of root's.
TEST_F(HxLoggerPlantedTest, WhatHePutsAtTheLogsNameGoesAside) {
  const std::string secret = env_.Path("root-only/secret");
  ASSERT_EQ(mkdir(env_.Path("root-only").c_str(), 0700), 0);
  std::ofstream(secret) << "root's\n";
  struct Row {
    const char* what;
    mode_t type;
    std::function<int(const std::string& log)> plant;
  };
  const Row rows[] = {
      {"an empty folder", S_IFDIR, [](const std::string& log) { return mkdir(log.c_str(), 0755); }},
      {"a link to root's file", S_IFLNK,
       [&](const std::string& log) { return symlink(secret.c_str(), log.c_str()); }},
      // The names a stamp or a count would give the move aside, for the
      // coming minute.
      {"a FIFO and the names of what goes aside made ahead", S_IFIFO,
       [](const std::string& log) {
         const time_t now = time(nullptr);
         for (time_t t = now; t < now + 60; ++t) {
           const std::string stem = log + ".untrusted-" + Stamp(t);
           for (int n = 0; n < 100; ++n) {
             if (MakeEmpty(n == 0 ? stem : stem + "_" + std::to_string(n)) != 0) return 91;
           }
         }
         return mkfifo(log.c_str(), 0666);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const Entry& e : Entries(folder_)) fs::remove_all(At(e.name));
    ASSERT_EQ(AsHim([&] { return row.plant(At("app.log")); }), 0);
    const std::vector<Entry> his = Entries(folder_);

    CHxLogger logger;
    // Rotated at the start: his entry is no log of root's to rotate.
    const CHxError init = logger.Initialize("app", folder_, 1, true, false);
    EXPECT_FALSE(init.IsError()) << init.AsString();
    if (init.IsError()) continue;
    logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "root's line");
    logger.CloseLogFile(true);

    EXPECT_EQ(zbtest::ReadFile(secret), "root's\n");
    std::vector<Entry> aside;
    size_t his_kept = 0;
    for (const Entry& e : Entries(folder_)) {
      if (e.name == "app.log") {
        EXPECT_EQ(e.type, static_cast<mode_t>(S_IFREG));
        EXPECT_EQ(e.owner, 0u);
        continue;
      }
      const bool made_ahead = std::any_of(his.begin(), his.end(), [&](const Entry& h) {
        return h.name == e.name && h.type == e.type && h.owner == e.owner;
      });
      if (made_ahead) {
        ++his_kept;
      } else {
        aside.push_back(e);
      }
    }
    EXPECT_EQ(his_kept, his.size() - 1) << "his names stay as he made them";
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].name.starts_with("app.log.untrusted-")) << aside[0].name;
    EXPECT_EQ(aside[0].type, row.type);
    EXPECT_EQ(aside[0].owner, kHim);
    const std::string log = zbtest::ReadFile(At("app.log"));
    EXPECT_TRUE(zbtest::Contains(log, "# Moved aside [app.log] as [" + aside[0].name + "]")) << log;
    const std::vector<std::string> body = zbtest::BodyLines(At("app.log"));
    ASSERT_EQ(body.size(), 1u);
    EXPECT_TRUE(body[0].ends_with(" F root's line")) << body[0];
  }
}

// Root's rotation with 3 kept beside his rotated names: newer stamps than
// any of root's, and the names root's next backups would take. Root keeps
// its 3 newest, names the new one from its own clock, and his stay.
TEST_F(HxLoggerPlantedTest, RotationCountsAndNamesOnlyRootsBackups) {
  const std::vector<std::string> roots = {"app_20240101000000.log", "app_20240102000000.log",
                                          "app_20240103000000.log"};
  for (const std::string& name : roots) std::ofstream(At(name)) << "root's backup\n";
  const time_t before = time(nullptr);
  ASSERT_EQ(AsHim([&] {
              for (const char* name : {"app_99990101000000.log", "app_99990101000000_1.log",
                                       "app_99990101000000_2.log", "app_99991231235959.log"}) {
                if (MakeEmpty(At(name)) != 0) return 91;
              }
              for (time_t t = before; t < before + 30; ++t) {
                for (int n = 0; n <= 20; ++n) {
                  const std::string serial = n == 0 ? "" : "_" + std::to_string(n);
                  if (MakeEmpty(At("app_" + Stamp(t) + serial + ".log")) != 0) return 91;
                }
              }
              return 0;
            }),
            0);
  const std::vector<Entry> his = [&] {
    std::vector<Entry> all = Entries(folder_), only;
    std::copy_if(all.begin(), all.end(), std::back_inserter(only),
                 [](const Entry& e) { return e.owner == kHim; });
    return only;
  }();

  CHxLogger logger;
  ASSERT_FALSE(logger.Initialize("app", folder_, 1, false, false).IsError());
  logger.SetLogFileSizeBytes(512);
  logger.SetMaxVersions(3);
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%s", std::string(600, 'r').c_str());
  logger.CloseLogFile(true);
  const std::string after = Stamp(time(nullptr));

  std::vector<std::string> kept;
  std::vector<Entry> his_now;
  for (const Entry& e : Entries(folder_)) {
    if (e.owner == kHim) {
      his_now.push_back(e);
    } else if (e.name != "app.log") {
      kept.push_back(e.name);
    }
  }
  EXPECT_EQ(his_now.size(), his.size()) << "his names are his to prune";
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], roots[1]);
  EXPECT_EQ(kept[1], roots[2]);
  std::string stamp;
  long serial = 0;
  ASSERT_TRUE(zbtest::ParseBackup(kept[2], "app", &stamp, &serial)) << kept[2];
  EXPECT_GE(stamp, Stamp(before)) << kept[2];
  EXPECT_LE(stamp, after) << kept[2];
  const std::vector<std::string> body = zbtest::BodyLines(At(kept[2]));
  ASSERT_EQ(body.size(), 1u);
  EXPECT_TRUE(body[0].ends_with(std::string(600, 'r')));
}

}  // namespace
