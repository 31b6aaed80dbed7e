// CHxLogger: line layout, level filter, cutting, rotation, backups and
// retention, console modes, refusal of unwritable folders and symbolic links,
// lock names, and durability against SIGKILL.
#include "platform/hxutils/hx_logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_logwriter.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/kernel_object.h"
#include "platform/os/winerror.h"
#include "support/log_lines.h"
#include "support/object_holder.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using zbtest::BodyLines;
using zbtest::ParseBackup;
using zbtest::ReadFile;
using zbtest::SplitLine;

// Sorting gives the tests a fixed order, since directory_iterator promises none, so they can
// compare whole lists. A dot sorts before an underscore, so "app.log" comes ahead of
// "app_<stamp>.log": with one backup, element 0 is the current file and element 1 the backup.
std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything after "<pid> <tid> <MM/DD> <HH:MM:SS.mmm> " of a line.
std::string AfterTime(const std::string& line) {
  // The ids must be those of the calling process and thread, so this suits lines the test wrote
  // itself. Lines from a forked child are searched for their text instead. A mismatch comes back
  // as a marked string rather than a failure here, so the caller's comparison prints the whole
  // offending line.
  long pid = 0, tid = 0;
  std::string rest;
  if (!SplitLine(line, &pid, &tid, &rest)) return "<bad line: " + line + ">";
  if (pid != getpid() || tid != gettid()) return "<bad ids: " + line + ">";
  return rest;
}

// Local "YYYYMMDDhhmmss" of a Unix time, as rotated names carry it.
std::string Stamp(time_t t) {
  // localtime_r makes the stamp depend on the process's time zone, just as the expected file names
  // do. The result is 14 digits, well inside the buffer.
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Sets both access and modification time to `seconds` before the real clock, whatever clock the
// test has installed in hx. A failed ASSERT in this helper returns from the helper, not from the
// test that called it.
void SetAge(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The stream is a temporary, so it is closed, and its content written out, by the end of the
// statement. A file already there is truncated.
void Touch(const std::string& path, const std::string& content = "x\n") {
  std::ofstream(path) << content;
}

// The fixture names a log folder but does not make it: tests that put files there before
// Initialize must create it first, and the rest leave that to Initialize. env_ is declared before
// dir_ because dir_ is built from it.
class HxLoggerTest : public testing::Test {
 protected:
  // These three settings are static or global, so they outlive the logger and would leak into the
  // next test of the process. TearDown also runs after a failed ASSERT, which is why the tests
  // need not reset them on each way out.
  void TearDown() override {
    CHxLogger::SetShowLogLevel(false);
    CHxLogger::SetLogMessageHook(nullptr);
    hx::SetClockForTesting(nullptr);
  }
  // The two false arguments mean no rotation at the start and no file opened yet, so the log file
  // appears with the first line. Level 5 lets the tests log at levels 0 to 5 without being
  // filtered.
  CHxError Init(CHxLogger& logger, const std::string& name = "app", int32_t level = 5) {
    return logger.Initialize(name, dir_, level, false, false);
  }
  std::string LogPath(const std::string& name = "app.log") const { return dir_ + "/" + name; }

  zbtest::TestEnv env_;
  std::string dir_ = env_.Path("logs");
};

TEST_F(HxLoggerTest, LineLayout) {
  struct Case {
    bool showLevel;
    int32_t level, tag;
    const char* function;
    uint32_t line;
    int64_t jobId;
    const char* prefix;
    const char* text;
    const char* want;
  };
  // The rows fix when each optional part appears. The job id comes first; "[level]" needs the
  // switch; "{tag}" needs a tag other than 0, as in "0 [-1] {9} error". The line number hangs on
  // the function name, so 42 gives "Cls::Fn:42" while 7 with no function gives nothing. A null or
  // empty prefix adds no space, an empty text leaves none at the end, and trailing CR and LF are
  // dropped.
  const Case cases[] = {
      {false, 0, 0, "Cls::Fn", 0, 0, nullptr, "hello", "0 Cls::Fn hello"},
      {false, 2, 0, "Cls::Fn", 42, 77, "job", "t", "77 Cls::Fn:42 job t"},
      {true, 2, 0, "Cls::Fn", 0, -5, nullptr, "t", "-5 [2] Cls::Fn t"},
      {true, -1, 9, nullptr, 0, 0, "", "error", "0 [-1] {9} error"},
      {false, 0, 0, nullptr, 7, 0, nullptr, "no function", "0 no function"},
      {false, 0, 0, "", 0, 0, "p", "line feeds dropped\r\n\n", "0 p line feeds dropped"},
      {false, 0, 0, "F", 0, 0, nullptr, "", "0 F"},
  };
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  for (const Case& c : cases) {
    CHxLogger::SetShowLogLevel(c.showLevel);
    logger.LogMessageF(c.level, c.tag, c.function, c.line, c.jobId, c.prefix, "%s", c.text);
  }
  logger.LogMessageF(0, 0, "Fmt", 0, 0, nullptr, "int %d str %s", 12, "ab");
  // LogMessage writes its text as given, without ids, time or job id. The line feed it already
  // ends in is not doubled, or the count of lines below would be off by one.
  logger.LogMessage("a finished text\n");

  const std::string content = ReadFile(LogPath());
  ASSERT_EQ(content.substr(0, 2), "# ") << "a new file starts with its header";
  const auto lines = BodyLines(LogPath());
  // BodyLines leaves out the "# " header lines, so the count is the seven table rows plus the two
  // calls after the loop.
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(AfterTime(lines[i]), cases[i].want) << i;
  EXPECT_EQ(AfterTime(lines[std::size(cases)]), "0 Fmt int 12 str ab");
  EXPECT_EQ(lines.back(), "a finished text");
}

TEST_F(HxLoggerTest, HeaderCarriesPlatformInformation) {
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  // The header is written when the file is made, so these values must be set before the first
  // line. The line feed inside "proc\nname" has to come out as a space: otherwise "name" would
  // begin a line of its own without the "#" and BodyLines would return it as a log line.
  logger.SetPlatformInformation("host1", "host1", "client1", "tshost", "tsclient", "Debian 12",
                                "10.0.0.1", "11.28.5", "Instance001", "proc\nname", 4242);
  logger.SetProcessorInformation("", "Server", 64);
  logger.LogMessage("line");
  const std::string content = ReadFile(LogPath());
  for (const char* want : {"host1", "client1", "tshost", "tsclient", "Debian 12", "10.0.0.1",
                           "11.28.5", "Instance001", "proc name", "4242", "Server", "64-bit"}) {
    EXPECT_NE(content.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(BodyLines(LogPath()), std::vector<std::string>{"line"});
}

TEST_F(HxLoggerTest, LevelFilter) {
  struct Case {
    int32_t debugLevel, level;
    bool passes;
  };
  // A line passes when its level is at most the debug level: 2 passes at 2 but not at 1. Level -1
  // is the exception, passing even at debug level -2, so error lines cannot be switched off by a
  // low setting. kLevelNoFilter lets even INT_MAX through.
  const Case cases[] = {
      {0, -1, true},
      {-1, -1, true},
      {1, 2, false},
      {2, 2, true},
      {1, 0, true},
      {0, 1, false},
      {CHxLogger::kLevelNoFilter, INT_MAX, true},
      {CHxLogger::kLevelNoFilter, 1000000, true},
      {-2, -1, true},
      {-1, 0, false},
  };
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  std::vector<std::string> want;
  // The expected list grows in step with the calls and each text carries its row number, so the
  // one comparison at the end shows which row was wrongly written, dropped or put out of order.
  for (size_t i = 0; i < std::size(cases); ++i) {
    logger.SetDebugLevel(cases[i].debugLevel);
    EXPECT_EQ(logger.GetDebugLevel(), cases[i].debugLevel);
    logger.LogMessageF(cases[i].level, 0, nullptr, 0, 0, nullptr, "case %zu", i);
    if (cases[i].passes) want.push_back("0 case " + std::to_string(i));
  }
  std::vector<std::string> got;
  for (const auto& l : BodyLines(LogPath())) got.push_back(AfterTime(l));
  EXPECT_EQ(got, want);
}

TEST_F(HxLoggerTest, LongLineIsCutWhole) {
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  const std::string ascii(100000, 'x');
  std::string euro;
  while (euro.size() < 100000) euro += "\xE2\x82\xAC";  // three bytes each
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%s", ascii.c_str());
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%s", euro.c_str());
  logger.LogMessage(ascii.c_str());
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "after");

  const auto lines = BodyLines(LogPath());
  ASSERT_EQ(lines.size(), 4u);
  // BodyLines strips the line feed, so 1 is added back: the limit counts the whole line including
  // its end. A one-byte character lets the cut use the limit to the last byte.
  EXPECT_EQ(lines[0].size() + 1, CHxLogger::kMaxLineBytes);
  EXPECT_EQ(lines[0].back(), 'x');
  // With three-byte characters the cut may stop short by up to two bytes. Together the two bounds
  // allow a length without line feed from kMaxLineBytes - 3 to kMaxLineBytes - 1, which says that
  // one more whole character would not have fitted.
  EXPECT_LE(lines[1].size() + 1, CHxLogger::kMaxLineBytes);
  EXPECT_GT(lines[1].size() + 4, CHxLogger::kMaxLineBytes);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "\xE2\x82\xAC") << "cut between characters";
  // A finished text has no layout in front of it, so the full limit less the line feed is left for
  // its own bytes.
  EXPECT_EQ(lines[2], ascii.substr(0, CHxLogger::kMaxLineBytes - 1));
  EXPECT_EQ(AfterTime(lines[3]), "0 F after");
}

TEST_F(HxLoggerTest, RotationKeepsBackupCountAndNewestLines) {
  constexpr uint64_t kLimit = 4096;
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  logger.SetLogFileSizeBytes(kLimit);
  logger.SetMaxVersions(3);
  EXPECT_EQ(logger.GetMaxVersions(), 3);
  Touch(LogPath("other_20200101000000.log"));  // another log's backup stays
  const int kLines = 1000;                     // about 20 rotations
  for (int i = 0; i < kLines; ++i) {
    // The number is padded to six digits so that it can be read back from a fixed place in the
    // line. The forty letters of padding bring the file to its limit sooner.
    logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "seq %06d %s", i, std::string(40, 'p').c_str());
  }

  std::vector<std::string> backups;
  for (const auto& name : FileNames(dir_)) {
    // The planted file of the other log is skipped here because its name does not parse as a
    // backup of "app". Its survival is checked separately below.
    if (name == "app.log" || name == "other_20200101000000.log") continue;
    std::string stamp;
    long serial = 0;
    ASSERT_TRUE(ParseBackup(name, "app", &stamp, &serial)) << name;
    backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_TRUE(fs::exists(LogPath("other_20200101000000.log")));
  // Oldest first: stamp, then the number that tells apart equal stamps.
  std::sort(backups.begin(), backups.end(), [](const std::string& a, const std::string& b) {
    // Cuts "app_" from the front and ".log" from the end: "app_20240101000000_12.log" has 25
    // characters, so 17 are taken from position 4, giving "20240101000000_12" and the key (stamp,
    // 12). The serial is compared as a number because as text "_10" would sort before "_2". A name
    // without a serial counts as 0, the first of its second.
    auto key = [](const std::string& n) {
      const std::string stem = n.substr(4, n.size() - 8);
      const size_t u = stem.find('_');
      return std::make_pair(stem.substr(0, 14),
                            u == std::string::npos ? 0 : std::stoi(stem.substr(u + 1)));
    };
    return key(a) < key(b);
  });
  std::vector<std::string> lines;
  for (const auto& b : backups) {
    // A backup has reached the limit while the current file is still below it. So the logger
    // rotates once a line has brought the file to the limit, rather than ahead of a line that
    // would pass it, and a backup may be slightly larger than the limit.
    EXPECT_GE(fs::file_size(LogPath(b)), kLimit) << b;
    EXPECT_EQ(ReadFile(LogPath(b)).substr(0, 2), "# ") << "each file starts with its header";
    for (auto& l : BodyLines(LogPath(b))) lines.push_back(l);
  }
  EXPECT_LT(fs::file_size(LogPath()), kLimit);
  for (auto& l : BodyLines(LogPath())) lines.push_back(l);
  // The kept files hold the newest lines, whole and in order, up to the last.
  ASSERT_FALSE(lines.empty());
  const int first = std::stoi(AfterTime(lines[0]).substr(8, 6));
  ASSERT_EQ(static_cast<int>(lines.size()), kLines - first);
  for (size_t i = 0; i < lines.size(); ++i) {
    char want[32];
    snprintf(want, sizeof want, "0 F seq %06d ", first + static_cast<int>(i));
    EXPECT_EQ(AfterTime(lines[i]), want + std::string(40, 'p'));
  }
}

TEST_F(HxLoggerTest, EqualStampsGetANumberAndRetentionPrunesOldBackups) {
  // A frozen clock makes every rotation fall in one second.
  static const int64_t kFrozen = CTimeStamp::Now().AsFileTime();
  // kFrozen is static so that the lambda can use it without a capture. The clock stays frozen for
  // the whole test and is put back in TearDown.
  hx::SetClockForTesting([] { return kFrozen; });
  const std::string stamp = Stamp(CTimeStamp::FromFileTime(kFrozen).AsUnixTime());

  fs::create_directories(dir_);
  const std::string oldBackup = LogPath("app_20200101000000.log");
  const std::string oldZip = LogPath("app_20200102000000.log.zip");
  const std::string freshBackup = LogPath("app_20200103000000_4.log");
  const std::string foreign = LogPath("app_notes.log");
  for (const auto& p : {oldBackup, oldZip, freshBackup, foreign}) Touch(p);
  // The ages are set against what the names say. freshBackup has a 2020 stamp but was modified
  // just now, and it must stay, so retention goes by the file's modification time and not by its
  // stamp. The foreign file is as old as the two that go, and is spared because "notes" is no
  // stamp.
  SetAge(oldBackup, 10 * 86400);
  SetAge(oldZip, 10 * 86400);
  SetAge(foreign, 10 * 86400);

  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  logger.SetLogFileSizeBytes(512);
  // Far more versions than there are files, so pruning by count cannot remove anything and
  // whatever disappears is due to the one-day retention.
  logger.SetMaxVersions(100);
  logger.SetRetainLogsTill(86400);
  EXPECT_EQ(logger.GetRetainLogsTill(), 86400);
  // Each 600-byte text alone passes the 512-byte limit, so each call ends in a rotation. Three
  // rotations in the same frozen second yield the plain stamp, then "_1", then "_2", with one line
  // in each backup.
  for (int i = 0; i < 3; ++i) {
    logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%s", std::string(600, 'a' + i).c_str());
  }
  EXPECT_FALSE(fs::exists(oldBackup));
  EXPECT_FALSE(fs::exists(oldZip));
  EXPECT_TRUE(fs::exists(freshBackup));
  EXPECT_TRUE(fs::exists(foreign)) << "not a backup of this log";
  for (const auto& name :
       {"app_" + stamp + ".log", "app_" + stamp + "_1.log", "app_" + stamp + "_2.log"}) {
    EXPECT_TRUE(fs::exists(LogPath(name))) << name;
  }
  EXPECT_EQ(BodyLines(LogPath("app_" + stamp + "_2.log")).size(), 1u);
}

TEST_F(HxLoggerTest, NewBackupSortsAfterBackupsFromALaterClock) {
  fs::create_directories(dir_);
  Touch(LogPath("app_29990101000000.log"));
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  // The single 300-digit line passes 256 bytes and causes one rotation. With one version kept, a
  // backup stamped from the present clock would sort before the one of 2999 and be pruned at once.
  // Taking over the later stamp with serial 1 makes the new backup the newest, so the old one
  // goes.
  logger.SetLogFileSizeBytes(256);
  logger.SetMaxVersions(1);
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%0300d", 1);
  EXPECT_EQ(FileNames(dir_), (std::vector<std::string>{"app.log", "app_29990101000000_1.log"}));
}

TEST_F(HxLoggerTest, RotateAtStartAndOpenNow) {
  fs::create_directories(dir_);
  Touch(LogPath(), "earlier run\n");
  CHxLogger logger;
  // The fourth argument rotates what an earlier run left, the fifth opens the new file at once.
  // The earlier content must land in the backup unchanged, without a header added to it.
  ASSERT_FALSE(logger.Initialize("app", dir_, 1, true, true).IsError());
  const auto names = FileNames(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadFile(LogPath(names[1])), "earlier run\n");
  EXPECT_EQ(ReadFile(LogPath()).substr(0, 2), "# ") << "opened now: the header is there";

  CHxLogger fresh;
  ASSERT_FALSE(fresh.Initialize("new", dir_, 1, true, false).IsError());
  EXPECT_FALSE(fs::exists(LogPath("new.log"))) << "nothing to rotate, nothing made yet";
}

// A writer checks its file after a short period; lines written into a file
// deleted under it come back in the new file at that check or at close.
TEST_F(HxLoggerTest, DeletedOrMovedFileIsFollowed) {
  // The pause has to be longer than the writer's own check period. If that period grows, this must
  // grow with it, or the steps below would test nothing.
  const auto pastCheckPeriod = [] { usleep(120 * 1000); };
  for (bool keepOpen : {true, false}) {
    SCOPED_TRACE(keepOpen);
    CHxLogger logger;
    ASSERT_FALSE(Init(logger).IsError());
    logger.SetKeepLogFileOpen(keepOpen);
    logger.LogMessage("one");
    pastCheckPeriod();
    logger.LogMessage("two");  // its check finds the file in place
    // The unlink comes right after a check that found the file in place. With the file kept open,
    // "three" therefore goes into the deleted file, and the check before "four" must carry it over
    // into a new one. With the file not kept open, "three" already makes the new file. Both ways
    // end with "three" and "four", while "one" and "two" went with the deleted file.
    ASSERT_EQ(unlink(LogPath().c_str()), 0);
    logger.LogMessage("three");  // into the deleted file when it is kept open
    pastCheckPeriod();
    logger.LogMessage("four");
    EXPECT_EQ(BodyLines(LogPath()), (std::vector<std::string>{"three", "four"}));

    ASSERT_EQ(unlink(LogPath().c_str()), 0);
    // No pause this time: the line is written inside the check period, so it is the close that has
    // to notice the missing file and bring the line back.
    logger.LogMessage("five");
    logger.CloseLogFile(false);
    EXPECT_EQ(BodyLines(LogPath()), std::vector<std::string>{"five"});
    if (!keepOpen) {
      // Without a kept descriptor the next line follows a rename at once.
      ASSERT_EQ(rename(LogPath().c_str(), LogPath("moved.txt").c_str()), 0);
      logger.LogMessage("six");
      EXPECT_EQ(BodyLines(LogPath()), std::vector<std::string>{"six"});
      EXPECT_EQ(BodyLines(LogPath("moved.txt")), std::vector<std::string>{"five"});
    }
    logger.CloseLogFile(true);
    // The second round expects exact file contents, so nothing of the first may remain.
    fs::remove_all(dir_);
  }
}

TEST_F(HxLoggerTest, StdoutModeWritesNoFile) {
  const std::string out = env_.Path("stdout.txt");
  // Replacing descriptor 1 affects the whole process, so it is done in a child. The different
  // return values tell which step failed.
  const int rc = zbtest::RunInChild([&] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 2;
    CHxLogger logger;
    if (Init(logger).IsError()) return 3;
    logger.SetLogToStdout(true);
    logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "to stdout %d", 1);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(LogPath()));
  const auto lines = BodyLines(out);
  ASSERT_EQ(lines.size(), 1u);
  // The line carries the child's ids, which AfterTime would reject, so its end is searched for
  // instead.
  EXPECT_NE(lines[0].find(" 0 F to stdout 1"), std::string::npos) << lines[0];
}

TEST_F(HxLoggerTest, UnwritableFolderFailsWithoutCrashOrBlock) {
  const std::string secret = env_.Path("rootonly");
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  // The parent folder is opened to others so that the child can reach the path. The refusal then
  // comes from the 0700 folder itself and not from a folder above it.
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);
  const std::string err = env_.Path("stderr.txt");
  // The first case is a folder that exists but may not be written; the second does not exist and
  // cannot be made there. Both must give the same error.
  for (const std::string& folder : {secret, secret + "/logs"}) {
    SCOPED_TRACE(folder);
    const int rc = zbtest::RunInChild([&] {
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 2;
      alarm(20);  // a blocked logger ends the child with SIGALRM
      // The group ids go first, because once the user id is dropped the process may no longer
      // change them. stderr is redirected before that, while the child can still create the file.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 3;
      CHxLogger logger;
      CHxError e = logger.Initialize("app", folder, 1, false, false);
      if (!e.IsError() || !e.Is(ERROR_ACCESS_DENIED)) return 4;
      if (logger.CanUserWriteToLog()) return 5;
      for (int i = 0; i < 100; ++i) logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "dropped %d", i);
      // The hundred level 0 lines above must leave no trace on stderr. After this setting, the
      // level -1 line must arrive there in the full line layout, even though no log file can be
      // opened.
      logger.SetRetryOnLogOpenFail(true);
      logger.LogMessageF(-1, 0, "F", 0, 0, nullptr, "to stderr");
      logger.CloseLogFile(true);
      return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(folder + "/app.log"));
    const std::string text = ReadFile(err);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find(" 0 F to stderr\n"), std::string::npos) << text;
  }
}

// The link is neither followed nor replaced. Initialize reports access denied, a line logged
// regardless does not reach the target, and the link itself is still there afterwards.
TEST_F(HxLoggerTest, SymbolicLinkInPlaceOfTheFileIsNotFollowed) {
  fs::create_directories(dir_);
  const std::string target = env_.Path("target.txt");
  Touch(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), LogPath().c_str()), 0);
  CHxLogger logger;
  CHxError e = Init(logger);
  EXPECT_TRUE(e.Is(ERROR_ACCESS_DENIED)) << e.AsString();
  EXPECT_FALSE(logger.CanUserWriteToLog());
  logger.LogMessage("must not land in the target");
  EXPECT_EQ(ReadFile(target), "precious\n");
  EXPECT_TRUE(fs::is_symlink(LogPath()));
}

// In a folder others may write (root's, open to its group), a file in the
// log file's place is used only when it is this account's or root's and
// nobody else may write it; any other is moved aside, kept whole, and the
// new file's header says so.
TEST_F(HxLoggerTest, AFileNotOursInThePlaceOfTheLogIsMovedAside) {
  // `used` is the expected outcome: true means the logger appends to the file found there, false
  // means the file is moved aside and a new one started.
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool hardLinked;
    bool used;
  };
  const Case cases[] = {
      {"a stranger's file open to all", 65534, 0666, false, false},
      {"a stranger's file", 65534, 0644, false, false},
      // Who may write root's own file is root's choice (the accounts it
      // serves, say): the file is used as it is.
      {"root's file open to all", 0, 0666, false, true},
      {"root's file open to its group", 0, 0664, false, true},
      {"root's file with a second name", 0, 0644, true, false},
      {"root's own file", 0, 0644, false, true},
  };
  const std::string target = env_.Path("elsewhere.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0775), 0);
    ASSERT_EQ(chown(dir_.c_str(), 0, 65534), 0);
    // mkdir's mode is reduced by the umask, so chmod sets the group write bit that makes this a
    // folder others may write.
    ASSERT_EQ(chmod(dir_.c_str(), 0775), 0);
    if (c.hardLinked) {
      Touch(target, "theirs\n");
      // The planted file gets a second name outside the log folder, so lines appended to it would
      // also show up there. Moving it aside renames one of the two names; the content under the
      // other must stay as it was, which is checked at the end of the loop.
      ASSERT_EQ(link(target.c_str(), LogPath().c_str()), 0);
    } else {
      Touch(LogPath(), "theirs\n");
    }
    // The group is 65534 in every row, so in the 0664 row it really is another account's group
    // that may write root's file.
    ASSERT_EQ(chown(LogPath().c_str(), c.owner, 65534), 0);
    ASSERT_EQ(chmod(LogPath().c_str(), c.mode), 0);

    CHxLogger logger;
    ASSERT_FALSE(Init(logger).IsError());
    logger.LogMessage("ours");
    logger.CloseLogFile(true);

    std::vector<std::string> aside;
    for (const std::string& name : FileNames(dir_)) {
      if (name.rfind("app.log.untrusted-", 0) == 0) aside.push_back(name);
    }
    const std::string content = ReadFile(LogPath());
    if (c.used) {
      EXPECT_TRUE(aside.empty());
      // A file that is taken over gets no new header: the line simply follows what was there.
      EXPECT_EQ(content, "theirs\nours\n");
      struct stat st {};
      ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << "the owner's permissions stay";
      continue;
    }
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(ReadFile(dir_ + "/" + aside[0]), "theirs\n");
    ASSERT_EQ(content.substr(0, 2), "# ") << content;
    EXPECT_NE(content.find("# Moved aside [app.log] as [" + aside[0] + "]"), std::string::npos)
        << content;
    EXPECT_EQ(BodyLines(LogPath()), std::vector<std::string>{"ours"});
    if (c.hardLinked) {
      EXPECT_EQ(ReadFile(target), "theirs\n");
    }
  }
}

TEST_F(HxLoggerTest, InitializeRefusesBadNamesAndMakesTheFolder) {
  CHxLogger logger;
  // An empty name, a name with a slash and an empty folder are each refused as invalid, and after
  // such refusals the logger reports that it cannot write.
  EXPECT_TRUE(logger.Initialize("", dir_, 1, false, false).Is(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(logger.Initialize("a/b", dir_, 1, false, false).Is(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(logger.Initialize("app", "", 1, false, false).Is(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(logger.CanUserWriteToLog());

  const std::string deep = dir_ + "/a/b/";
  // This name already has an extension and is used as it stands, whereas "app" becomes "app.log".
  // The missing folders are created on the way, and the trailing slash does not appear doubled in
  // the reported path.
  EXPECT_FALSE(logger.Initialize("EvDebugTestFile.txt", deep, 1, false, false).IsError());
  EXPECT_TRUE(logger.CanUserWriteToLog());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(fs::exists(deep + "EvDebugTestFile.txt")) << "a probe leaves no file";
  EXPECT_EQ(logger.GetAppName(), "EvDebugTestFile.txt");
  EXPECT_EQ(logger.GetLogFilePath(), dir_ + "/a/b/EvDebugTestFile.txt");
}

TEST_F(HxLoggerTest, LockNameIsTheNormalisedPathOfTheFile) {
  const std::string real = env_.Path("real");
  fs::create_directories(real + "/sub");
  ASSERT_EQ(symlink(real.c_str(), env_.Path("alias").c_str()), 0);
  // `missing` is not created anywhere in the test, so the rows that use it show that a path is
  // normalised even when there is nothing on disk to resolve.
  const std::string r = real, a = env_.Path("alias"), m = env_.Path("missing");
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, bool>> cases = {
      {"app", r, "app", r + "/", true},
      {"app", r, "app", r + "/./sub/..", true},
      {"app", r, "app.log", r, true},
      {"app", r, "app", a, true},
      {"app", m + "/x", "app", m + "//x/", true},
      {"app", m, "app", m + "/../missing", true},
      {"app", r, "App", r, false},
      {"app", r, "app", r + "/sub", false},
      {"app", r, "app.txt", r, false},
  };
  // The last column says whether two spellings must share a lock. Dots, doubled slashes, the
  // default extension and a linked folder make no difference; letter case, another folder or
  // another extension does. If two spellings of one file gave different names, their writers would
  // not share a lock.
  for (const auto& [n1, f1, n2, f2, same] : cases) {
    std::string l1, l2;
    EXPECT_FALSE(CHxLogger::GetLockName(n1, f1, l1).IsError());
    EXPECT_FALSE(CHxLogger::GetLockName(n2, f2, l2).IsError());
    EXPECT_EQ(l1 == l2, same) << l1 << " vs " << l2;
  }
  std::string lock;
  ASSERT_FALSE(CHxLogger::GetLockName("app", r, lock).IsError());
  EXPECT_EQ(lock, r + "/app.log");
  std::string bad;
  EXPECT_TRUE(CHxLogger::GetLockName("", r, bad).IsError());

  // The working directory belongs to the whole process, so it is put back before the result is
  // compared.
  const std::string cwd = fs::current_path();
  fs::current_path(env_.dir());
  std::string relative;
  ASSERT_FALSE(CHxLogger::GetLockName("app", "real", relative).IsError());
  fs::current_path(cwd);
  EXPECT_EQ(relative, lock);

  CHxLogger logger;
  ASSERT_FALSE(logger.Initialize("app", r + "/./sub/..", 1, false, false).IsError());
  EXPECT_EQ(logger.GetLockName(), lock);
  // A link is never the folder a logger works in, even one of root's.
  EXPECT_TRUE(logger.Initialize("app", a, 1, false, false).Is(ERROR_ACCESS_DENIED));
}

// The folder checked at Initialize is where the log's files are made,
// rotated and pruned from then on, whatever its name leads to later: a
// folder put at the name meanwhile is left exactly as it was.
TEST_F(HxLoggerTest, TheFolderCheckedIsKeptWhateverItsNameLeadsToLater) {
  const std::string checked = env_.Path("checked");
  for (bool keepOpen : {true, false}) {
    SCOPED_TRACE(keepOpen);
    fs::remove_all(dir_);
    // rename onto a folder that is not empty fails, so what the first round moved away must be
    // gone before the second.
    fs::remove_all(checked);
    CHxLogger logger;
    ASSERT_FALSE(Init(logger).IsError());
    logger.SetKeepLogFileOpen(keepOpen);
    logger.SetLogFileSizeBytes(512);
    // With one version kept, pruning by path would delete at least one of the two planted backups.
    // That is what makes their survival below a real check.
    logger.SetMaxVersions(1);
    logger.LogMessage("before");
    // The logger's folder is moved away under it and another is made at the old name, with files
    // named like its log and backups but owned by another account. A logger that went by path
    // would now write, rotate and prune there.
    ASSERT_EQ(rename(dir_.c_str(), checked.c_str()), 0);
    fs::create_directories(dir_);
    for (const char* name : {"app.log", "app_20200101000000.log", "app_20200102000000.log"}) {
      Touch(LogPath(name), "another account's\n");
      ASSERT_EQ(chown(LogPath(name).c_str(), 65533, 65533), 0);
    }
    // Twenty lines of more than 100 bytes pass the 512-byte limit several times, so writing,
    // rotation and pruning all take place while the name leads elsewhere.
    for (int i = 0; i < 20; ++i) logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%0100d", i);
    usleep(1100 * 1000);  // past the writer's look at the name
    for (int i = 0; i < 20; ++i) logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%0100d", i);
    logger.CloseLogFile(true);
    EXPECT_EQ(FileNames(dir_), (std::vector<std::string>{"app.log", "app_20200101000000.log",
                                                         "app_20200102000000.log"}));
    for (const std::string& name : FileNames(dir_)) {
      EXPECT_EQ(ReadFile(LogPath(name)), "another account's\n") << name;
    }
    const std::vector<std::string> ours = FileNames(checked);
    ASSERT_EQ(ours.size(), 2u);  // the current file and one backup
    EXPECT_EQ(ours[0], "app.log");
  }
}

TEST_F(HxLoggerTest, LinesSurviveSigkillRightAfterTheCall) {
  constexpr int kLines = 3000;
  // The pipe tells the parent that the last logging call has returned. The child neither closes
  // the logger nor exits, so what is found later got there through the calls alone.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    CHxLogger logger;
    if (Init(logger).IsError()) _exit(2);
    // The lines come to more than 64 KB, so they spread over several files, and with 1000 versions
    // kept none is pruned.
    logger.SetLogFileSizeBytes(64 * 1024);
    logger.SetMaxVersions(1000);
    for (int i = 0; i < kLines; ++i) logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "n %d", i);
    char c = 'k';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    pause();
    _exit(4);
  }
  // The parent must give up its own write end: if the child exits early, the read below then
  // returns 0 and fails the test instead of waiting forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Lines are ticked off by number rather than counted, so a line written twice cannot hide one
  // that is missing.
  std::vector<bool> seen(kLines, false);
  for (const auto& name : FileNames(dir_)) {
    for (const auto& line : BodyLines(LogPath(name))) {
      // The child's ids differ from the parent's, so the text is found from its end. " F n " has
      // five characters, so "... 0 F n 17" gives 17.
      const size_t at = line.rfind(" F n ");
      ASSERT_NE(at, std::string::npos) << line;
      seen.at(std::stoi(line.substr(at + 5))) = true;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kLines);
}

TEST_F(HxLoggerTest, ForkedChildWritesThroughTheSameLogger) {
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  logger.SetLogFileSizeBytes(512);
  logger.SetMaxVersions(1000);
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "parent %d", 0);
  // The child inherits a logger already in use and rotates its file several times. The parent's
  // next line comes after those rotations, through a logger whose own process performed none of
  // them.
  const int rc = zbtest::RunInChild([&] {
    for (int i = 0; i < 100; ++i) logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "child %d", i);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "parent %d", 1);

  // A multiset keeps duplicates, so a line written by both processes, or carried over twice, shows
  // up in the counts: 100 from the child and 2 from the parent.
  std::multiset<std::string> texts;
  for (const auto& name : FileNames(dir_)) {
    for (const auto& line : BodyLines(LogPath(name)))
      texts.insert(line.substr(line.rfind(" F ") + 3));
  }
  EXPECT_EQ(texts.size(), 102u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(texts.count("child " + std::to_string(i)), 1u) << i;
  EXPECT_EQ(texts.count("parent 0"), 1u);
  EXPECT_EQ(texts.count("parent 1"), 1u);
  EXPECT_GT(FileNames(dir_).size(), 5u);
}

// The zone a line's time is written in. 2023-11-14 22:13:20 UTC is
// "11/15 03:43:20" at +05:30 and "11/14 12:13:20" at -10:00.
constexpr int64_t kZoneSecond = 1700000000;
// In a POSIX TZ string the offset is what must be added to local time to get UTC, so its sign is
// the reverse of the usual one: -5:30 is a zone east of Greenwich. The angle brackets allow digits
// and a sign in the zone's name.
constexpr const char* kPlusFiveThirty = "<+0530>-5:30";
constexpr const char* kMinusTen = "<-10>10";

// Changing the variable is not enough by itself; tzset makes the C library take up the new zone.
// Both act on the whole process.
void SetZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// "MM/DD HH:MM:SS" of a line.
std::string LineTime(const std::string& line) {
  // Finds the second space, the one after the two ids, and takes 14 characters from there: "11/15
  // 03:43:20", without the milliseconds.
  const size_t at = line.find(' ', line.find(' ') + 1);
  return at == std::string::npos ? line : line.substr(at + 1, 14);
}

// A zone changed within one second: the next line is in the new zone.
TEST_F(HxLoggerTest, LineTimeFollowsAZoneChangeWithinOneSecond) {
  const char* old = getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = old != nullptr ? old : "";
  // File time counts units of 100 nanoseconds, hence the factor of ten million, from its own
  // epoch, hence the added constant. The clock stands still, so both lines fall in one second and
  // a time text remembered for that second would show up as the old zone.
  hx::SetClockForTesting([] { return kZoneSecond * 10'000'000 + hx::kUnixEpochAsFileTime; });
  SetZone(kPlusFiveThirty);
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "first");
  SetZone(kMinusTen);
  logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "second");
  // A variable that was not set is removed rather than set to an empty text, which is not the same
  // to tzset. This comes before the checks on the lines, so a failure there does not leave the
  // zone changed.
  if (old != nullptr) {
    SetZone(saved.c_str());
  } else {
    unsetenv("TZ");
    tzset();
  }
  const auto lines = BodyLines(LogPath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LineTime(lines[0]), "11/15 03:43:20");
  EXPECT_EQ(LineTime(lines[1]), "11/14 12:13:20");
}

// A parent that made no logger, only a named event (which starts the fork
// service), forks: the child's lines are in the parent's local time, not in
// UTC. Run in a new start of the program, so nothing else made a logger.
TEST_F(HxLoggerTest, AChildsLinesAreInLocalTimeWhenItsParentMadeNoLogger) {
  // The first pass does nothing but start the program again for this one test, with the zone
  // already in its environment. The body below runs in that second process.
  if (!zbtest::IsRerun()) {
    EXPECT_EQ(0, zbtest::RerunCurrentTest({{"TZ", kPlusFiveThirty}}));
    return;
  }
  hx::SetClockForTesting([] { return kZoneSecond * 10'000'000 + hx::kUnixEpochAsFileTime; });
  zb::os::Handle event;
  ASSERT_EQ(zb::os::CreateEventObject("local_time_event", false, false, zb::os::kDefaultObjectMode,
                                      &event, nullptr),
            ERROR_SUCCESS);
  const std::string dir = dir_;
  ASSERT_EQ(0, zbtest::RunInChild([&] {
              CHxLogger logger;
              if (logger.Initialize("app", dir, 5, false, false).IsError()) return 1;
              logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "from the child");
              return 0;
            }));
  const auto lines = BodyLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LineTime(lines[0]), "11/15 03:43:20") << lines[0];
}

// The writers records of the object folder whose name starts with `prefix`.
std::vector<std::string> WritersRecords() {
  // POSIX shared memory objects appear as files under /dev/shm on Linux, so a directory listing
  // finds them. SOLMIRA_OBJECTS must be set, since a std::string cannot be built from a null
  // pointer.
  const std::string prefix = std::string(getenv("SOLMIRA_OBJECTS")) + ".o.HxLogWriters";
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/dev/shm")) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
  }
  return found;
}

// Root processes that log share a record of the file's writers in the object
// folder. Another account does its worst to every record it finds, cutting
// it short or writing chosen addresses over it while root logs: the root
// processes go on logging (each runs with an alarm, so a hang shows), and
// the record goes when its last user exits, though no logger was destroyed.
TEST_F(HxLoggerTest, WritersRecordIsBeyondOtherAccountsAndGoesWithItsLastUser) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut short" : "rewritten");
    // The first logging process is itself a child, because the test needs to see what remains
    // after it has exited.
    const int rc = zbtest::RunInChild([&] {
      alarm(60);
      // No destructor runs for a heap object that is not deleted, so the record has to be removed
      // by what happens at process exit.
      auto* logger = new CHxLogger();  // left for the exit
      if (Init(*logger).IsError()) return 2;
      logger->LogMessage("before\n");
      if (WritersRecords().empty()) return 3;
      const std::vector<std::string> records = WritersRecords();
      zbtest::ObjectHolder stranger(65534, [&] {
        std::vector<std::atomic_ref<uint64_t>> words;
        for (const std::string& path : records) {
          const int fd = open(path.c_str(), O_RDWR);
          if (fd < 0) continue;  // as it should be
          if (cut) {
            // Touching a mapped page beyond the end of its file raises SIGBUS, so a record cut to
            // nothing would kill the processes that have it mapped.
            if (ftruncate(fd, 0) != 0) return false;
            continue;
          }
          void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          if (at == MAP_FAILED) return false;
          // Where a lock kept in the header could keep pointers.
          for (const size_t offset : {56, 64}) {
            // The references point into a mapping that is left in place, so they stay valid after
            // the loop and after the descriptor's last use.
            words.emplace_back(*reinterpret_cast<uint64_t*>(static_cast<char*>(at) + offset));
          }
        }
        if (words.empty()) return true;
        // The thread takes its own copy of the references because the vector ends with the
        // enclosing function. It goes on writing while root logs, cycling through 0x1000 to 0x11F8
        // in steps of 8, values that would pass for aligned addresses.
        std::thread([words] {
          for (uint64_t round = 0;; ++round) {
            for (const auto& word : words) word.store(0x1000 + 8 * (round % 64));
          }
        }).detach();
        return true;
      });
      if (!stranger.ready()) return 4;
      logger->LogMessage("after\n");
      // A second root process that logs to the same file.
      const int second = zbtest::RunInChild([&] {
        auto* other = new CHxLogger();
        if (Init(*other).IsError()) return 2;
        for (int i = 0; i < 200; ++i) other->LogMessage("second\n");
        exit(0);
      });
      // Adding 10 here and 20 below keeps the failures of the second process and of the other
      // account apart from this child's own codes 2 to 4.
      if (second != 0) return 10 + second;
      if (const int end = stranger.LetGo(); end != 0) return 20 + end;
      logger->LogMessage("last\n");
      exit(0);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(WritersRecords(), std::vector<std::string>());
    // Three lines from the first process and 200 from the second. The log is then removed so that
    // the second round counts from nothing.
    EXPECT_EQ(BodyLines(LogPath()).size(), 203u);
    fs::remove(LogPath());
    for (const std::string& left : WritersRecords()) fs::remove(left);
  }
}

TEST_F(HxLoggerTest, HookSeesEveryLineAndMayTakeIt) {
  static std::vector<std::pair<int, std::string>> seen;
  static CHxLogger* seenLogger = nullptr;
  seen.clear();
  // The hook is a lambda without captures, so what it sees goes into static variables. Returning
  // true takes the line, which then does not reach the file.
  CHxLogger::SetLogMessageHook([](CHxLogger* logger, int level, const char* line) {
    seenLogger = logger;
    seen.emplace_back(level, line);
    return std::string(line).find("take me") != std::string::npos;
  });
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  logger.LogMessageF(3, 0, "F", 0, 0, nullptr, "kept");
  logger.LogMessageF(1, 0, "F", 0, 0, nullptr, "take me");
  // Level 9 is above the debug level 5 set by Init, so this line is filtered before the hook and
  // must not appear in `seen`.
  logger.LogMessageF(9, 0, "F", 0, 0, nullptr, "filtered");
  CHxLogger::SetLogMessageHook(nullptr);
  logger.LogMessageF(1, 0, "F", 0, 0, nullptr, "take me too");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seenLogger, &logger);
  EXPECT_EQ(seen[0].first, 3);
  EXPECT_EQ(AfterTime(seen[0].second), "0 F kept");
  EXPECT_EQ(AfterTime(seen[1].second), "0 F take me");
  const auto lines = BodyLines(LogPath());
  // "take me" went to the hook alone, while "take me too" was logged after the hook was removed,
  // so the file holds "kept" and that last line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(AfterTime(lines[1]), "0 F take me too");
}

TEST_F(HxLoggerTest, SyslogTextGoesToCallbackAndFile) {
  static std::vector<std::string> reported;
  reported.clear();
  CHxLogger unnamed;  // never initialised: only the callback sees the text
  unnamed.SetSyslogCallback([](const char* text) { reported.emplace_back(text); });
  unnamed.LogMessageSyslog("first");

  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  logger.LogMessageSyslog("second");  // no callback yet
  logger.SetSyslogCallback([](const char* text) { reported.emplace_back(text); });
  // With both a file and a callback the text goes to both, which is why "third" is in both lists
  // while "first" and "second" are in one each.
  logger.LogMessageSyslog("third");
  EXPECT_EQ(reported, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(BodyLines(LogPath()), (std::vector<std::string>{"second", "third"}));
}

TEST_F(HxLoggerTest, SizeAndVersionSettings) {
  CHxLogger logger;
  EXPECT_EQ(logger.GetLogFileSize(), CHxLogger::kBuiltinLogFileSizeMB);
  EXPECT_EQ(logger.GetDefaultLogFileSize(), CHxLogger::kBuiltinLogFileSizeMB);
  EXPECT_EQ(logger.GetMaxVersions(), CHxLogger::kBuiltinMaxVersions);
  EXPECT_EQ(logger.GetDefaultMaxVersions(), CHxLogger::kBuiltinMaxVersions);
  // Five thousand million does not fit in 32 bits, so a narrower type anywhere between setter and
  // getter would return another number.
  logger.SetLogFileSize(5000000000ULL);  // 64-bit sizes in MB
  logger.SetDefaultLogFileSize(30);
  // A negative count is stored as 0, the value that means no backups are kept.
  logger.SetMaxVersions(-3);
  logger.SetDefaultMaxVersions(12);
  EXPECT_EQ(logger.GetLogFileSize(), 5000000000ULL);
  EXPECT_EQ(logger.GetDefaultLogFileSize(), 30u);
  EXPECT_EQ(logger.GetMaxVersions(), 0);
  EXPECT_EQ(logger.GetDefaultMaxVersions(), 12);
  // The size has one value with two units: 3 << 20 bytes reads back as 3 MB, and the later setting
  // in MB replaces it.
  logger.SetLogFileSizeBytes(3 << 20);
  EXPECT_EQ(logger.GetLogFileSize(), 3u);
  logger.SetLogFileSize(7);
  EXPECT_EQ(logger.GetLogFileSize(), 7u);
  logger.SetLoggingMode(2);
  logger.SetLoggingMode(3);  // ignored
  EXPECT_EQ(logger.GetLoggingMode(), 2u);
}

TEST_F(HxLoggerTest, MaxVersionsZeroKeepsNoBackup) {
  CHxLogger logger;
  ASSERT_FALSE(Init(logger).IsError());
  logger.SetLogFileSizeBytes(256);
  logger.SetMaxVersions(0);
  // Twenty lines of over 100 bytes pass the 256-byte limit again and again, so rotations do
  // happen, yet the current file is all that is left.
  for (int i = 0; i < 20; ++i) logger.LogMessageF(0, 0, "F", 0, 0, nullptr, "%0100d", i);
  EXPECT_EQ(FileNames(dir_), std::vector<std::string>{"app.log"});
}

TEST(HxLogWriterTest, NullAndStderrWriters) {
  auto null = CreateNullLogWriter();
  // Callers may use the null writer like any other: initialising it succeeds and its thread
  // wrapper is not null, though even a level -1 line is discarded.
  EXPECT_EQ(null->GetDebugLevel(), -1);
  null->Log(-1, "F", 1, 0, nullptr, "discarded %d", 1);
  EXPECT_FALSE(null->Initialize().IsError());
  EXPECT_NE(null->GetThreadWrapper(), nullptr);

  auto initial = g_ptrLogWriter.load();
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->GetDebugLevel(), -1) << "only error lines before a host sets one";

  zbtest::TestEnv env;
  const std::string err = env.Path("stderr.txt");
  // The child changes the global writer, its level and stderr. Since these changes are made in a
  // separate process, other tests keep the initial writer.
  const int rc = zbtest::RunInChild([&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 2;
    auto writer = g_ptrLogWriter.load();
    writer->Log(0, "Cls::Fn", 10, 0, nullptr, "level zero %d", 0);
    writer->Log(-1, "Cls::Fn", 11, 5, nullptr, "an error %s", "text");
    // The same level 0 call is dropped before this line and written after it, which shows that the
    // setting takes effect on the writer already in use.
    writer->SetDebugLevel(0);
    writer->Log(0, "Cls::Fn", 12, 0, nullptr, "now level zero");
    g_ptrLogWriter.store(CreateNullLogWriter());
    g_ptrLogWriter.load()->Log(-1, "Cls::Fn", 13, 0, nullptr, "nowhere");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const auto lines = BodyLines(err);
  // The two lines are the error and the one after the level was raised. The line for the null
  // writer is absent, so storing a new writer in the global takes effect for the next load.
  ASSERT_EQ(lines.size(), 2u) << ReadFile(err);
  EXPECT_NE(lines[0].find(" 5 Cls::Fn:11 an error text"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" 0 Cls::Fn:12 now level zero"), std::string::npos) << lines[1];
}

TEST(HxLogWriterTest, WrapperBaseKeepsSettingsAndForwardsLog) {
  // The recorder supplies LogV alone. Log, with its variable arguments, must reach it through the
  // base class with level, function, line and arguments intact, giving "2 F:7 x=5".
  struct Recorder : CLogWriterWrapperBase {
    void LogV(int32_t level, const char* function, uint32_t line, int64_t, const char*,
              const char* format, va_list args) override {
      char buf[64];
      vsnprintf(buf, sizeof buf, format, args);
      got = std::to_string(level) + " " + function + ":" + std::to_string(line) + " " + buf;
    }
    std::string got;
  } writer;
  writer.Log(2, "F", 7, 0, nullptr, "x=%d", 5);
  EXPECT_EQ(writer.got, "2 F:7 x=5");
  writer.SetLogAppName("app");
  writer.SetLogFileName("app.log");
  writer.SetDebugLevel(4);
  writer.SetDebugMask(0x30);
  EXPECT_EQ(writer.GetLogAppName(), "app");
  EXPECT_EQ(writer.GetLogFileName(), "app.log");
  EXPECT_EQ(writer.GetDebugLevel(), 4);
  EXPECT_EQ(writer.GetDebugMask(), 0x30u);
}

}  // namespace
