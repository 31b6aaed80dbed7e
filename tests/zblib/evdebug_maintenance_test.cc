// Log maintenance over real folders, a real store and real archives: rotated
// logs pruned by age and count and compressed (checked with `unzip`), folder
// clean-up by policy, expiry of raised debug settings, and the walks' refusal
// to follow links out of the log roots. Time moves through the utility
// library's replaceable clock; file times stay real.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/hxutils/hx_7zip.h"
#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/evdebug_maintenance.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/nested_folders.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using zbtest::ReadFile;

std::atomic<int64_t> g_shift{0};  // seconds the test clock runs ahead

int64_t ShiftedClock() {
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
  return hx::kUnixEpochAsFileTime + ticks + g_shift.load() * hx::kTicksPerSecond;
}

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

class Maintenance : public testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    logs_ = env_.Path("logs");
    fs::create_directories(logs_);
    ASSERT_EQ(1, store_.setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    g_shift = 0;
    hx::SetClockForTesting(&ShiftedClock);
  }
  void TearDown() override {
    hx::SetClockForTesting(nullptr);
    hx::SetZipModuleForTesting(nullptr);
    EvDebug::CleanupFileHandleList();
  }
  void SetNumber(const char* name, uint32_t value, const char* section = "EventManager") {
    ASSERT_EQ(1, store_.setNumber(section, name, value));
  }
  bool HasValue(const char* name, const char* section = "EventManager") {
    uint32_t v = 0;
    std::string s;
    return store_.getNumber(section, name, &v) == 1 || store_.getString(section, name, &s) == 1;
  }
  uint32_t Number(const char* name, const char* section = "EventManager") {
    uint32_t v = 0;
    EXPECT_EQ(1, store_.getNumber(section, name, &v)) << name;
    return v;
  }
  std::string L(const std::string& name) const { return logs_ + "/" + name; }

  zbtest::TestEnv env_;
  ZBPlatformInfo store_{0, 0};
  std::string logs_;
};

// --- Rotation, compression and pruning ---------------------------------------------------

TEST_F(Maintenance, RotatedLogIsCompressedIntoAnArchiveOfItsExactBytes) {
  // A real rotation: the log "zbd" with a 1 MB limit, written past it.
  SetNumber("zbd_MAXLOGFILESIZE", 1);
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, nullptr, false, ""));
  const std::string line(200, 'x');
  for (int i = 0; i < 6000; ++i) EvDebug().Debug("t", "%05d %s", i, line.c_str());
  EvDebug().finalize();
  std::string rotated;
  for (const auto& name : Names(logs_)) {
    if (name.rfind("zbd_", 0) == 0) rotated = name;
  }
  ASSERT_FALSE(rotated.empty()) << "no rotation happened";
  const std::string bytes = ReadFile(L(rotated));
  const auto written = fs::last_write_time(L(rotated));
  const auto mode = fs::status(L(rotated)).permissions();

  // Not old enough yet: left as it is.
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_TRUE(fs::exists(L(rotated)));
  EXPECT_FALSE(fs::exists(L(rotated + ".zip")));

  g_shift = 13 * kHour;  // past the 12-hour compression age
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_FALSE(fs::exists(L(rotated)));
  const std::string archive = L(rotated + ".zip");
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(0, Shell("unzip -tqq '" + archive + "' >/dev/null"));
  // The archive ages like the file it replaced and is as closed to others.
  EXPECT_EQ(written, fs::last_write_time(archive));
  EXPECT_EQ(mode, fs::status(archive).permissions());
  const std::string out = env_.Path("unzipped");
  ASSERT_EQ(0, Shell("unzip -p '" + archive + "' > '" + out + "'"));
  EXPECT_EQ(bytes, ReadFile(out));
  EXPECT_TRUE(fs::exists(L("zbd.log")));

  // An archive is never compressed again, and it expands through the library too.
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_FALSE(fs::exists(L(rotated + ".zip.zip")));
  C7zip zip("", C7zip::kFormatZip);
  ASSERT_FALSE(zip.Initialize().IsError());
  std::string extracted;
  const CHxError err = DeCompressLogFile(&zip, logs_, rotated + ".zip", env_.Path("x"), extracted);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(env_.Path("x") + "/" + rotated, extracted);
  EXPECT_EQ(bytes, ReadFile(extracted));
}

// Peak resident memory of this process so far, in KiB (VmHWM).
long PeakKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A rotated log far larger than any its family's size limit makes (a sparse
// file anyone who may write the folder can plant, at no cost to him) is not
// compressed: the log stays, no archive is made, and the log says why.
TEST_F(Maintenance, ALogLargerThanItsFamilyMakesIsNotCompressed) {
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, nullptr, false, ""));
  WriteText(L("app.log"), "current\n");
  const std::string big = L("app_20240101000000.log");
  WriteText(big, "");
  fs::resize_file(big, 300u << 20);
  g_shift = 13 * kHour;  // old enough to be compressed
  std::string folder = logs_;
  ASSERT_FALSE(EvDebug::PruneLogFiles(folder).IsError());
  EvDebug().finalize();
  EXPECT_TRUE(fs::exists(big));
  EXPECT_FALSE(fs::exists(big + ".zip"));
  EXPECT_EQ(1, zbtest::CountHolding(zbtest::BodyLines(L("zbd.log")), "bytes allowed"));
}

// A file whose size changes while it is read goes into no archive: what
// its status said and what it holds differ (a kernel file says 0 bytes and
// holds more), so the archive would not be what the file was.
TEST_F(Maintenance, AFileThatChangesWhileArchivedIsRefused) {
  C7zip zip("", C7zip::kFormatZip);
  ASSERT_FALSE(zip.Initialize().IsError());
  std::map<std::wstring, std::wstring> failures;
  const std::string archive = env_.Path("status.zip");
  EXPECT_TRUE(zip.AddFilesToArchive(archive, {"/proc/self/status"}, failures).IsError());
  EXPECT_FALSE(fs::exists(archive));
  ASSERT_EQ(1u, failures.size());
  EXPECT_NE(std::wstring::npos, failures.begin()->second.find(L"size changed"));
}

// The archive is written as it is built: archiving a file that does not
// compress takes no memory in proportion to it.
TEST_F(Maintenance, ArchivingHoldsNoArchiveInMemory) {
  const std::string file = env_.Path("noise.log");
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 16);
    for (int i = 0; i < 96; ++i) {  // 48 MiB
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
    }
  }
  ASSERT_EQ(48u << 20, fs::file_size(file));
  const int code = zbtest::RunInChild([&] {
    C7zip zip("", C7zip::kFormatZip);
    if (zip.Initialize().IsError()) return 2;
    const long before = PeakKib();
    std::map<std::wstring, std::wstring> failures;
    if (zip.AddFilesToArchive(file + ".zip", {file}, failures).IsError()) return 3;
    const long grown = PeakKib() - before;
    std::fprintf(stderr, "peak grew by %ld KiB\n", grown);
    return grown < 16 * 1024 ? 0 : 4;
  });
  EXPECT_EQ(0, code);
  EXPECT_EQ(0, Shell("unzip -tqq '" + file + ".zip' >/dev/null"));
}

// A compression killed before its archive took its name leaves the hidden
// file it was building (".<log>.zip.<8 letters or digits>"), which nothing
// removed: the next run compresses the log again beside it. Such a leftover
// goes once nobody has changed it for an hour; other hidden names stay.
TEST_F(Maintenance, AKilledCompressionLeavesNothingBehindForGood) {
  SetNumber("a_MAXLOGFILEBACKUPS", 5);
  WriteText(L("a.log"), "current\n");
  WriteText(L("a_20230101120000.log"), "the whole log\n");
  WriteText(L(".a_20230101120000.log.zip.JvxWFuYj"), "PK\x03\x04 half an archive");
  const std::set<std::string> others = {"a.log", ".a.log.zip.short", ".a_1.log.zip.AAAAAAAA.x",
                                        ".a_1.log.zip.AAAA-AAA"};
  for (const auto& name : others) WriteText(L(name), "not ours");
  fs::create_directories(L(".a_2.log.zip.BBBBBBBB"));
  fs::create_symlink(L("a.log"), L(".a_3.log.zip.CCCCCCCC"));
  fs::last_write_time(L("a_20230101120000.log"),
                      fs::file_time_type::clock::now() - std::chrono::hours(13));
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_TRUE(fs::exists(L("a_20230101120000.log.zip")));
  EXPECT_TRUE(fs::exists(L(".a_20230101120000.log.zip.JvxWFuYj")));  // it may be under way
  g_shift = 200 * kDay;
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  ASSERT_EQ(0, CleanDebugLogSubFolder_OnTimer());
  std::set<std::string> left = others;
  left.insert({".a_2.log.zip.BBBBBBBB", ".a_3.log.zip.CCCCCCCC"});
  EXPECT_EQ(left, Names(logs_));
}

// A backup count is a DWORD: one past the largest int keeps very many
// rotated files, as a large count should, not none.
TEST_F(Maintenance, RotationKeepsEveryBackupUnderAHugeCount) {
  for (const uint32_t count : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    SetNumber("zbd_MAXLOGFILESIZE", 1);
    SetNumber("zbd_MAXLOGFILEBACKUPS", count);
    ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, nullptr, false, ""));
    const std::string line(1000, 'x');
    for (int i = 0; i < 4000; ++i) EvDebug().Debug("t", "%05d %s", i, line.c_str());
    EvDebug().finalize();
    EvDebug::CleanupFileHandleList();
    size_t rotated = 0;
    for (const auto& name : Names(logs_)) rotated += name.rfind("zbd_", 0) == 0 ? 1 : 0;
    EXPECT_GE(rotated, 3u);
  }
}

TEST_F(Maintenance, ArchiverThatCannotStartLeavesTheFolderAndReportsFailure) {
  hx::SetZipModuleForTesting("/nonexistent/libhxutils_zip.so");
  WriteText(L("a.log"), "current\n");
  WriteText(L("a_20230101120000.log"), "old\n");
  WriteText(L("a_20230102120000.log"), "newer\n");
  SetNumber("a_MAXLOGFILEBACKUPS", 1);
  g_shift = 13 * kHour;
  std::string folder = logs_;
  const CHxError err = EvDebug::PruneLogFiles(folder);
  EXPECT_TRUE(err.IsError());
  EXPECT_NE(std::string::npos, err.AsString().find("libhxutils_zip"));
  EXPECT_EQ((std::set<std::string>{"a.log", "a_20230101120000.log", "a_20230102120000.log"}),
            Names(logs_));
  // With compression off the same folder is pruned without an archiver.
  SetNumber("TurnOffLogCompress", 1);
  EXPECT_FALSE(EvDebug::PruneLogFiles(folder).IsError());
  EXPECT_EQ((std::set<std::string>{"a.log", "a_20230102120000.log"}), Names(logs_));
}

TEST_F(Maintenance, PrunesByCountNewestStandardStampsFirst) {
  struct Case {
    const char* label;
    std::set<std::string> files;
    uint32_t keep;
    std::set<std::string> left;  // after the run, with compression off
  };
  const Case cases[] = {
      {"two standard, keep 1",
       {"a.log", "a_20230101120000.log", "a_20230102120000.log"},
       1,
       {"a.log", "a_20230102120000.log"}},
      {"non-standard stamps go after the standard ones",
       {"a.log", "a_1.log", "a_2.log", "a_3.log", "a_20230101120000.log", "a_20230102120000.log"},
       2,
       {"a.log", "a_20230101120000.log", "a_20230102120000.log"}},
      {"a serial after the stamp (two rotations in one second) is the newer",
       {"a.log", "a_20230101120000.log", "a_20230102120000.log", "a_20230102120000_1.log.zip"},
       2,
       {"a.log", "a_20230102120000.log", "a_20230102120000_1.log.zip"}},
      {"serials count as numbers",
       {"a.log", "a_20230102120000_2.log", "a_20230102120000_10.log", "a_20230102120000.log"},
       1,
       {"a.log", "a_20230102120000_10.log"}},
      {"an archive counts as a version",
       {"a.log", "a_20230101120000.log.zip", "a_20230102120000.log"},
       1,
       {"a.log", "a_20230102120000.log"}},
      {"not log files, and rotated files before any current file, are left",
       {"A.LOG", "a.logfile", "a.log_old", "Z_20230101120000.log", "b.log", "notes.txt"},
       1,
       {"A.LOG", "a.logfile", "a.log_old", "Z_20230101120000.log", "b.log", "notes.txt"}},
  };
  SetNumber("TurnOffLogCompress", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    for (const auto& name : c.files) WriteText(L(name), name);
    SetNumber("a_MAXLOGFILEBACKUPS", c.keep);
    std::string folder = logs_;
    EXPECT_FALSE(EvDebug::PruneLogFiles(folder).IsError());
    EXPECT_EQ(c.left, Names(logs_));
  }
}

TEST_F(Maintenance, ACurrentFileWithAnUnderscoreStillCollectsItsRotatedFiles) {
  // Audit.log sorts first; cl_x_Widget.log is left alone as a rotated file of
  // no family, but its base becomes known and gathers its own rotated files.
  SetNumber("TurnOffLogCompress", 1);
  SetNumber("cl_x_Widget_MAXLOGFILEBACKUPS", 1);
  for (const char* name : {"Audit.log", "cl_x_Widget.log", "cl_x_Widget_20230101120000.log",
                           "cl_x_Widget_20230102120000.log", "a.log.bak"}) {
    WriteText(L(name), name);
  }
  std::string folder = logs_;
  EXPECT_FALSE(EvDebug::PruneLogFiles(folder).IsError());
  EXPECT_EQ((std::set<std::string>{"Audit.log", "cl_x_Widget.log", "cl_x_Widget_20230102120000.log",
                                   "a.log.bak"}),
            Names(logs_));
}

TEST_F(Maintenance, PrunesByAgeWithTheSettingsOfEachFamily) {
  SetNumber("TurnOffLogCompress", 1);
  for (const char* name : {"a.log", "a_20230101120000.log", "b.log", "b_20230101120000.log"}) {
    WriteText(L(name), name);
  }
  SetNumber("b_RetainLogsInDays", 3);
  g_shift = 2 * kDay;
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_EQ(4u, Names(logs_).size());
  g_shift = 4 * kDay;  // b's 3 days are over, a keeps its default 180
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_EQ((std::set<std::string>{"a.log", "a_20230101120000.log", "b.log"}), Names(logs_));
  g_shift = 181 * kDay;  // past the hard limit; current files stay without a setting
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_EQ((std::set<std::string>{"a.log", "b.log"}), Names(logs_));
  SetNumber("CleanupLogsOlderThan_InDays", 30);
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_TRUE(Names(logs_).empty());
}

// An age too long to count (an operator's "never", or a DWORD read as -1)
// keeps files: fresh files survive every maintenance pass whatever the value.
TEST_F(Maintenance, AgeSettingsTooLongToCountKeepEverything) {
  struct Case {
    const char* value;
    const char* section;
    uint32_t number;
  };
  const Case cases[] = {
      {"CleanupLogsOlderThan_InDays", "EventManager", 99999999},
      {"CleanupLogsOlderThan_InDays", "EventManager", 20000000},
      {"CleanupLogsOlderThan_InDays", "EventManager", 0xFFFFFFFFu},
      {"a_RetainLogsInDays", "EventManager", 999999999},
      {"All_RetainLogsInDays", "EventManager", 2147483647},
      {"CompressLogsOlderthan", "EventManager", 999999999},
      {"nDelete_NonLogFiles_OlderThan", "EventManager", 99999999},
      {"nDelete_NonLogFiles_OlderThan", "EventManager", 0xFFFFFFFFu},
      {"nDelete_NonLogFiles_OlderThan", "EventManager", 0x80000000u},
      {"CLEAN_MESSAGEMONITOR_OLDERTHAN", "EventManager", 0xFFFFFFFFu},
      {"nDB2PruneMediaOffsetFileAfterDays", "Db2Agent", 0xFFFFFFFFu},
      {"nDB2PruneMediaOffsetFileAfterDays", "Db2Agent", 0x80000000u},
  };
  const std::string audit = env_.Path("audit");
  ASSERT_EQ(1, store_.setString("Db2Agent", "sDB2_AUDIT_ERROR_PATH", audit.c_str()));
  const std::set<std::string> files = {"a.log", "a_20230101120000.log", "notes.txt",
                                       "MessagesMonitor"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " = " + std::to_string(c.number));
    fs::remove_all(logs_);
    fs::remove_all(audit);
    fs::create_directories(logs_ + "/MessagesMonitor");
    fs::create_directories(audit);
    for (const char* name : {"a.log", "a_20230101120000.log", "notes.txt", "MessagesMonitor/m"}) {
      WriteText(L(name), name);
    }
    WriteText(audit + "/M_12_34", "m");
    SetNumber(c.value, c.number, c.section);
    g_shift = 60;
    EXPECT_EQ(0, LogFilesCleanup_OnTimer());
    EXPECT_EQ(0, CleanDebugLogSubFolder_OnTimer());
    EXPECT_EQ(files, Names(logs_));
    EXPECT_TRUE(fs::exists(L("MessagesMonitor/m")));
    EXPECT_TRUE(fs::exists(audit + "/M_12_34"));
    store_.deleteField(c.section, c.value);
  }
}

TEST_F(Maintenance, PruningNeverFollowsALinkOutOfTheRoot) {
  const std::string outside = env_.Path("outside");
  fs::create_directories(outside);
  WriteText(outside + "/a_20230101120000.log", "outside\n");
  WriteText(L("a.log"), "current\n");
  fs::create_symlink(outside + "/a_20230101120000.log", L("a_20230101120000.log"));
  fs::create_symlink(outside, L("a_20230102120000.log"));
  g_shift = 200 * kDay;
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_EQ("outside\n", ReadFile(outside + "/a_20230101120000.log"));
  EXPECT_TRUE(fs::is_symlink(L("a_20230101120000.log")));
  EXPECT_TRUE(fs::is_symlink(L("a_20230102120000.log")));
  EXPECT_EQ((std::set<std::string>{"a_20230101120000.log"}), Names(outside));

  // A root that is itself a link is not walked.
  fs::remove_all(logs_);
  fs::create_symlink(outside, logs_);
  std::string folder = logs_;
  EXPECT_TRUE(EvDebug::PruneLogFiles(folder).IsError());
  EXPECT_EQ(0, CleanDebugLogSubFolder_OnTimer());
  EXPECT_EQ((std::set<std::string>{"a_20230101120000.log"}), Names(outside));
}

TEST(TimeStamp, FamilyAndStampRules) {
  struct Row {
    const char* file;
    const char* base;
    bool ok;
    bool nonStandard;
    const char* baseAfter;
  };
  const std::list<std::string> known = {"a", "cl_x_Widget"};
  const Row rows[] = {
      {"a_20230101120000.log", "a", true, false, "a"},
      {"a_1.log", "a", true, true, "a"},
      {"a_2023_0101.log", "a", true, true, "a"},
      {"cl_x_Widget_20230101120000.log", "b", true, false, "cl_x_Widget"},
      {"a_x1.log", "a", false, false, "a"},
      {"ab.log", "a", false, false, "a"},
      {"zz_1.log", "b", false, false, "b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    std::string base = r.base;
    bool nonStandard = false;
    EXPECT_EQ(r.ok, !ValidateTimeStamp(r.file, base, known, &nonStandard).IsError());
    EXPECT_EQ(r.nonStandard, nonStandard);
    EXPECT_EQ(r.baseAfter, base);
  }
}

// --- Archives ----------------------------------------------------------------------------

TEST_F(Maintenance, ExtractionRefusesMembersThatLeaveTheTarget) {
  C7zip zip("", C7zip::kFormatZip);
  ASSERT_FALSE(zip.Initialize().IsError());
  const std::string target = env_.Path("target/inner");
  for (const char* member : {"../evil.txt", "/tmp/evil.txt", "a/../../evil.txt", "a\\..\\evil"}) {
    SCOPED_TRACE(member);
    const std::string archive = env_.Path("bad.zip");
    fs::remove(archive);
    ASSERT_EQ(0, Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                       "z.writestr('ok.txt','ok'); z.writestr(sys.argv[2],'evil'); z.close()\" '" +
                       archive + "' '" + member + "'"));
    EXPECT_TRUE(zip.ExtractFilesFromArchive(archive, target).IsError());
    EXPECT_FALSE(fs::exists(env_.Path("target/evil.txt")));
    EXPECT_FALSE(fs::exists(env_.Path("evil.txt")));
    EXPECT_FALSE(fs::exists(target + "/ok.txt")) << "nothing is written from a refused archive";
  }
  // A sound archive with a sub-folder extracts.
  const std::string good = env_.Path("good.zip");
  ASSERT_EQ(0, Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                     "z.writestr('d/e.txt','deep'); z.close()\" '" +
                     good + "'"));
  ASSERT_FALSE(zip.ExtractFilesFromArchive(good, target).IsError());
  EXPECT_EQ("deep", ReadFile(target + "/d/e.txt"));
}

// Writes a zip archive with python: `members` as name=text pairs, stored.
void MakeArchive(const std::string& archive, const std::vector<std::string>& members) {
  std::string args;
  for (const std::string& m : members) args += " '" + m + "'";
  ASSERT_EQ(0, Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                     "[z.writestr(*a.split('=',1)) for a in sys.argv[2:]]; z.close()\" '" +
                     archive + "'" + args));
}

TEST_F(Maintenance, ALeftoverArchiveIsReplacedAndAForeignOneKept) {
  // "a": the archive an earlier run made before it failed to remove the log;
  // "b": a file of someone else's under the archive's name.
  for (const char* name : {"a.log", "b.log"}) WriteText(L(name), "current\n");
  WriteText(L("a_20230101120000.log"), "the whole log\n");
  MakeArchive(L("a_20230101120000.log.zip"), {"a_20230101120000.log=half a lo"});
  WriteText(L("b_20230101120000.log"), "b's log\n");
  WriteText(L("b_20230101120000.log.zip"), "not ours");
  SetNumber("a_MAXLOGFILEBACKUPS", 5);
  SetNumber("b_MAXLOGFILEBACKUPS", 5);
  g_shift = 13 * kHour;
  ASSERT_EQ(0, LogFilesCleanup_OnTimer());
  EXPECT_FALSE(fs::exists(L("a_20230101120000.log")));
  const std::string out = env_.Path("unzipped");
  ASSERT_EQ(0, Shell("unzip -p '" + L("a_20230101120000.log.zip") + "' > '" + out + "'"));
  EXPECT_EQ("the whole log\n", ReadFile(out));
  EXPECT_EQ("b's log\n", ReadFile(L("b_20230101120000.log")));
  EXPECT_EQ("not ours", ReadFile(L("b_20230101120000.log.zip")));
  EXPECT_EQ((std::set<std::string>{"a.log", "a_20230101120000.log.zip", "b.log",
                                   "b_20230101120000.log", "b_20230101120000.log.zip"}),
            Names(logs_));
}

TEST_F(Maintenance, ADamagedArchiveExtractsNothing) {
  C7zip zip("", C7zip::kFormatZip);
  ASSERT_FALSE(zip.Initialize().IsError());
  const std::string archive = env_.Path("damaged.zip");
  MakeArchive(archive, {"first.txt=FIRST", "d/second.txt=SECOND-MEMBER-PAYLOAD"});
  // One byte of the second member's data changed: its check sum no longer fits.
  ASSERT_EQ(0, Shell("sed -i 's/SECOND-MEMBER/SECOND-MEMBEX/' '" + archive + "'"));
  const std::string target = env_.Path("target");
  fs::create_directories(target);
  WriteText(target + "/first.txt", "kept");
  EXPECT_TRUE(zip.ExtractFilesFromArchive(archive, target).IsError());
  EXPECT_EQ("kept", ReadFile(target + "/first.txt"));
  EXPECT_EQ((std::set<std::string>{"first.txt", "d"}), Names(target));
  EXPECT_TRUE(Names(target + "/d").empty());

  // Whole, the same archive replaces what stands there.
  fs::remove(archive);
  MakeArchive(archive, {"first.txt=FIRST", "d/second.txt=SECOND-MEMBER-PAYLOAD"});
  ASSERT_FALSE(zip.ExtractFilesFromArchive(archive, target).IsError());
  EXPECT_EQ("FIRST", ReadFile(target + "/first.txt"));
  EXPECT_EQ("SECOND-MEMBER-PAYLOAD", ReadFile(target + "/d/second.txt"));
  EXPECT_EQ((std::set<std::string>{"first.txt", "d"}), Names(target));
}

TEST_F(Maintenance, DecompressRefusesWrongArguments) {
  C7zip zip("", C7zip::kFormatZip);
  std::string out = "unchanged";
  EXPECT_TRUE(DeCompressLogFile(nullptr, logs_, "a.log.zip", logs_, out).IsError());
  EXPECT_TRUE(DeCompressLogFile(&zip, logs_, "", logs_, out).IsError());
  EXPECT_TRUE(DeCompressLogFile(&zip, logs_, "a.log", logs_, out).IsError());
  EXPECT_EQ("unchanged", out);
}

// --- Folder clean-up -----------------------------------------------------------------------

TEST_F(Maintenance, FolderCleanupFollowsPoliciesAndNeverLeavesTheRoot) {
  const std::string outside = env_.Path("outside");
  fs::create_directories(outside + "/deep");
  WriteText(outside + "/victim.txt", "keep me");
  WriteText(outside + "/deep/victim.txt", "keep me");
  const auto make = [&](const std::string& rel) {
    fs::create_directories(fs::path(L(rel)).parent_path());
    WriteText(L(rel), rel);
  };
  for (const char* rel :
       {"notes.txt", "a.log", "a_20230101120000.log.zip", "Other/x.txt", "Other/sub/y.txt",
        "Automation/run.log.txt", "Automation/run.txt", "LintorOperationMonitor/z.txt",
        "MessagesMonitor/m.txt", "MessagesMonitor/sub/n.txt", "WixLogs/w.txt"}) {
    make(rel);
  }
  fs::create_symlink(outside, L("Linked"));
  fs::create_symlink(outside, L("Other/linked"));
  fs::create_symlink(outside + "/victim.txt", L("old-link.txt"));

  g_shift = 8 * kDay;  // past the root's 7 days and MessagesMonitor's 3
  ASSERT_EQ(0, CleanDebugLogSubFolder_OnTimer());
  EXPECT_FALSE(fs::exists(L("notes.txt")));
  EXPECT_TRUE(fs::exists(L("a.log")));
  EXPECT_TRUE(fs::exists(L("a_20230101120000.log.zip")));
  EXPECT_TRUE(fs::exists(L("Other/x.txt")));
  EXPECT_FALSE(fs::exists(L("MessagesMonitor/m.txt")));
  EXPECT_TRUE(fs::exists(L("MessagesMonitor/sub/n.txt")));  // its sub-folders are skipped

  g_shift = 91 * kDay;
  ASSERT_EQ(0, CleanDebugLogSubFolder_OnTimer());
  EXPECT_FALSE(fs::exists(L("Other/x.txt")));
  EXPECT_FALSE(fs::exists(L("Other/sub")));  // emptied below the policy's folder
  EXPECT_TRUE(fs::is_directory(L("Other")));
  EXPECT_TRUE(fs::exists(L("Automation/run.log.txt")));  // holds ".log"
  EXPECT_FALSE(fs::exists(L("Automation/run.txt")));
  EXPECT_TRUE(fs::exists(L("LintorOperationMonitor/z.txt")));
  EXPECT_TRUE(fs::exists(L("WixLogs/w.txt")));  // 180 days

  // Nothing outside was touched; the links themselves are left alone.
  EXPECT_EQ("keep me", ReadFile(outside + "/victim.txt"));
  EXPECT_EQ("keep me", ReadFile(outside + "/deep/victim.txt"));
  EXPECT_TRUE(fs::is_symlink(L("Linked")));
  EXPECT_TRUE(fs::is_symlink(L("Other/linked")));
  EXPECT_TRUE(fs::is_symlink(L("old-link.txt")));
}

TEST_F(Maintenance, FolderDaysFollowTheirSettings) {
  struct Case {
    const char* label;
    int nonLogDays;     // "nDelete_NonLogFiles_OlderThan"; -1: not set
    uint32_t hardDays;  // "CleanupLogsOlderThan_InDays"; 0: not set
    int64_t age;
    bool rootFileGoes;
    bool wixFileGoes;
  };
  const Case cases[] = {
      {"the smaller hard limit wins over a set value", 20, 10, 11 * kDay, true, true},
      {"0 deletes at the next run", 0, 0, 60, true, true},
      {"without the value WixLogs keeps its 180 days", -1, 10, 11 * kDay, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteText(L("notes.txt"), "n");
    fs::create_directories(L("WixLogs"));
    WriteText(L("WixLogs/w.txt"), "w");
    store_.deleteField("EventManager", "nDelete_NonLogFiles_OlderThan");
    store_.deleteField("EventManager", "CleanupLogsOlderThan_InDays");
    if (c.nonLogDays >= 0) SetNumber("nDelete_NonLogFiles_OlderThan", c.nonLogDays);
    if (c.hardDays != 0) SetNumber("CleanupLogsOlderThan_InDays", c.hardDays);
    g_shift = c.age;
    ASSERT_EQ(0, CleanDebugLogSubFolder_OnTimer());
    EXPECT_EQ(c.rootFileGoes, !fs::exists(L("notes.txt")));
    EXPECT_EQ(c.wixFileGoes, !fs::exists(L("WixLogs/w.txt")));
  }
}

// Root cleans a log root an ordinary user owns while the user keeps swapping
// a sub-folder for a link to a folder only root may enter: nothing there is
// ever deleted, and the clean-up still does its work once the user stops.
TEST_F(Maintenance, FolderCleanupNeverFollowsASubFolderSwappedForALink) {
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0711));
  ASSERT_EQ(0, chown(logs_.c_str(), kUser, kUser));
  const std::string secret = env_.Path("secret");
  fs::create_directories(secret);
  ASSERT_EQ(0, chmod(secret.c_str(), 0700));
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) WriteText(secret + "/f" + std::to_string(i), "root's");
  const std::string sub = L("Swapped");
  const std::string link = L("SwappedLink");
  fs::create_directories(sub);
  fs::create_symlink(secret, link);
  g_shift = 100 * kDay;  // every file is past every policy's days

  // The folder and the link trade names, each in one step, as fast as can be.
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(3);
    for (;;) {
      if (renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) _exit(4);
    }
  }
  for (int pass = 0; pass < 1000 && Names(secret).size() == kFiles; ++pass) {
    ASSERT_EQ(0, CleanDebugLogSubFolder_OnTimer());
  }
  kill(swapper, SIGKILL);
  int status = 0;
  ASSERT_EQ(swapper, waitpid(swapper, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the swapper could not run: " << WEXITSTATUS(status);
  EXPECT_EQ(static_cast<size_t>(kFiles), Names(secret).size());

  // The user's own folder is cleaned as before.
  if (fs::is_symlink(sub)) {
    ASSERT_EQ(0, renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE));
  }
  WriteText(sub + "/old.txt", "o");
  WriteText(L("notes.txt"), "n");
  ASSERT_EQ(0, CleanDebugLogSubFolder_OnTimer());
  EXPECT_FALSE(fs::exists(sub + "/old.txt"));
  EXPECT_FALSE(fs::exists(L("notes.txt")));
  EXPECT_EQ(static_cast<size_t>(kFiles), Names(secret).size());
}

// Whoever may write a log folder may nest folders without end: root's walk
// goes down a bounded number of levels and leaves the rest, rather than run
// out of stack or descriptors.
TEST_F(Maintenance, FolderCleanupSurvivesFoldersNestedWithoutEnd) {
  fs::create_directories(L("Other"));
  ASSERT_TRUE(zbtest::MakeNestedFolders(L("Other"), 6000));
  WriteText(L("Other/d/d/d/old.txt"), "old");
  g_shift = 100 * kDay;
  EXPECT_EQ(0, zbtest::RunInChild([] { return CleanDebugLogSubFolder_OnTimer(); }));
  EXPECT_FALSE(fs::exists(L("Other/d/d/d/old.txt")));
  zbtest::RemoveNestedFolders(L("Other"));
}

// One folder cleaned on its own: a sub-folder is opened from its parent and
// removed there once emptied; a link at the name is refused at any depth.
TEST_F(Maintenance, CleanFolderOpensFromTheParentAndRefusesALink) {
  const std::string outside = env_.Path("outside");
  fs::create_directories(outside);
  WriteText(outside + "/victim.txt", "keep me");
  fs::create_directories(L("Other/sub"));
  WriteText(L("Other/sub/x.txt"), "x");
  WriteText(L("notes.txt"), "n");
  fs::create_symlink(outside, L("Linked"));
  g_shift = 91 * kDay;
  struct Case {
    const char* path;  // below the log root; "" for the root
    int depth;
    bool cleaned;
    const char* gone;  // what is gone afterwards, if anything
  };
  const Case cases[] = {
      {"Linked", 0, false, nullptr}, {"Linked", 1, false, nullptr}, {"Linked/", 1, false, nullptr},
      {"Other", 1, true, "Other"},  // emptied below, then removed from the log root
      {"", 0, true, "notes.txt"},
  };
  EvDebugLogFolderCleaner cleaner;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at depth " + std::to_string(c.depth));
    const std::string path = *c.path == '\0' ? logs_ : L(c.path);
    EXPECT_EQ(c.cleaned,
              cleaner.CleanFolder(path, EvDebugLogFolderCleaner::DefaultPolicy(), c.depth) == 0);
    if (c.gone != nullptr) {
      EXPECT_FALSE(fs::exists(L(c.gone)));
    }
    EXPECT_TRUE(fs::is_symlink(L("Linked")));
    EXPECT_EQ("keep me", ReadFile(outside + "/victim.txt"));
  }
}

TEST_F(Maintenance, AuditPathPrunesOnlyOldMediaOffsetFiles) {
  const std::string audit = env_.Path("audit");
  fs::create_directories(audit);
  for (const char* name : {"M_12_34", "M_0_34", "M_12", "M_12_34_56", "X_12_34"}) {
    WriteText(audit + "/" + name, name);
  }
  WriteText(env_.Path("outside.txt"), "o");
  fs::create_symlink(env_.Path("outside.txt"), audit + "/M_5_6");
  ASSERT_EQ(1, store_.setString("Db2Agent", "sDB2_AUDIT_ERROR_PATH", audit.c_str()));
  g_shift = 3 * kDay;
  EXPECT_TRUE(EvDebugLogFolderCleaner().CheckAndPruneDb2AuditErrorPath());
  EXPECT_EQ(6u, Names(audit).size());
  g_shift = 5 * kDay;
  EXPECT_TRUE(EvDebugLogFolderCleaner().CheckAndPruneDb2AuditErrorPath());
  EXPECT_EQ((std::set<std::string>{"M_0_34", "M_12", "M_12_34_56", "X_12_34", "M_5_6"}),
            Names(audit));
  EXPECT_TRUE(fs::exists(env_.Path("outside.txt")));

  // Past 2038 the ages still count (seconds are not 32-bit).
  WriteText(audit + "/M_7_8", "m");
  g_shift = 13 * 365 * kDay;
  EXPECT_TRUE(EvDebugLogFolderCleaner().CheckAndPruneDb2AuditErrorPath());
  EXPECT_FALSE(fs::exists(audit + "/M_7_8"));
}

// --- Debug-setting expiry ------------------------------------------------------------------

TEST_F(Maintenance, RaisedSettingsExpireAfterTheirSpan) {
  const uint32_t start = static_cast<uint32_t>(hx::NowUnixSecondsCoarse());
  SetNumber("Widget_DEBUGLEVEL", 9);
  SetNumber("Widget_DEBUGWAITTIME", 30);
  ASSERT_EQ(1, store_.setString("EventManager", "Gadget_MAXLOGFILESIZE", "5"));  // not a number
  SetNumber("Gadget_MAXLOGFILESIZE_UNTIL", 1);
  SetNumber("Stale_DEBUGLEVEL_UNTIL", 1);
  ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
  const uint32_t until = Number("WIDGET_DEBUGLEVEL_UNTIL");
  EXPECT_GE(until, start + 604800);
  EXPECT_LE(until, start + 604800 + 60);
  EXPECT_LE(Number("WIDGET_DEBUGWAITTIME_UNTIL"), start + 86400 + 60);
  EXPECT_FALSE(HasValue("Gadget_MAXLOGFILESIZE_UNTIL"));
  EXPECT_FALSE(HasValue("Stale_DEBUGLEVEL_UNTIL"));

  g_shift = 2 * kDay;  // the wait time's day is over, the level's week is not
  ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
  EXPECT_FALSE(HasValue("Widget_DEBUGWAITTIME"));
  EXPECT_FALSE(HasValue("WIDGET_DEBUGWAITTIME_UNTIL"));
  EXPECT_EQ(9u, Number("Widget_DEBUGLEVEL"));
  EXPECT_EQ(until, Number("WIDGET_DEBUGLEVEL_UNTIL"));

  g_shift = 8 * kDay;
  ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
  EXPECT_FALSE(HasValue("Widget_DEBUGLEVEL"));
  EXPECT_FALSE(HasValue("WIDGET_DEBUGLEVEL_UNTIL"));
  EXPECT_TRUE(HasValue("Gadget_MAXLOGFILESIZE"));  // a string setting is left alone
}

// An expiry further ahead than the setting's longest life (a damaged value,
// or one written while the clock ran ahead) is cut back to that life, so a
// raised setting never outlives it.
TEST_F(Maintenance, AnExpiryBeyondTheLongestLifeIsCutBack) {
  struct Case {
    const char* setting;
    const char* until;
    const char* section;
    int64_t life;
    uint32_t ahead;  // the stored expiry is now + ahead (wrapping at 2^32)
  };
  const Case cases[] = {
      {"Widget_DEBUGLEVEL", "WIDGET_DEBUGLEVEL_UNTIL", "EventManager", 7 * kDay, 0x7FFFFFFFu},
      {"Widget_DEBUGLEVEL", "WIDGET_DEBUGLEVEL_UNTIL", "EventManager", 7 * kDay, 30 * kDay},
      {"Gadget_DEBUGWAITTIME", "GADGET_DEBUGWAITTIME_UNTIL", "EventManager", kDay, 2 * kDay},
      {"nDEBUG", "nDEBUG_UNTIL", "Firewall", 7 * kDay, 365 * kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " +" + std::to_string(c.ahead));
    g_shift = 0;
    const uint32_t now = static_cast<uint32_t>(hx::NowUnixSecondsCoarse());
    if (std::string(c.section) == "Firewall") {
      ASSERT_EQ(1, store_.setString(c.section, c.setting, "3"));
    } else {
      SetNumber(c.setting, 9, c.section);
    }
    SetNumber(c.until, now + c.ahead, c.section);
    ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
    EXPECT_LE(Number(c.until, c.section) - now, static_cast<uint32_t>(c.life + 60));
    g_shift = c.life + kDay;
    ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
    EXPECT_FALSE(HasValue(c.until, c.section));
    std::string text;
    if (std::string(c.section) == "Firewall") {
      ASSERT_EQ(1, store_.getString(c.section, c.setting, &text));
      EXPECT_EQ("*3*", text);
      store_.deleteField(c.section, c.setting);
    } else {
      EXPECT_FALSE(HasValue(c.setting, c.section));
    }
  }
}

TEST_F(Maintenance, BackupCountsEqualToTheDefaultAreRemoved) {
  const ZBLogFileInfo* row = nullptr;
  ASSERT_TRUE(getLogFileInfoByName("zbd", &row));
  SetNumber("zbd_MAXLOGFILEBACKUPS", row->backups);
  SetNumber("zbd_DEFAULTLOGFILEBACKUPS", row->backups + 1);
  ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
  EXPECT_FALSE(HasValue("zbd_MAXLOGFILEBACKUPS"));
  EXPECT_FALSE(HasValue("ZBD_MAXLOGFILEBACKUPS_UNTIL"));
  EXPECT_EQ(row->backups + 1, Number("zbd_DEFAULTLOGFILEBACKUPS"));
}

TEST_F(Maintenance, FirewallDebugIsDisabledAfterAWeek) {
  ASSERT_EQ(1, store_.setString("Firewall", "nDEBUG", "3"));
  ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
  EXPECT_TRUE(HasValue("nDEBUG_UNTIL", "Firewall"));
  g_shift = 8 * kDay;
  ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
  std::string text;
  ASSERT_EQ(1, store_.getString("Firewall", "nDEBUG", &text));
  EXPECT_EQ("*3*", text);
  EXPECT_FALSE(HasValue("nDEBUG_UNTIL", "Firewall"));
  ASSERT_EQ(0, ReviseDebugLogSetting_OnTimer());
  ASSERT_EQ(1, store_.getString("Firewall", "nDEBUG", &text));
  EXPECT_EQ("*3*", text);
}

}  // namespace
