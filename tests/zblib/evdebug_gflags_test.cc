// The global-flags check and report against a real store, a real home folder
// and log folder, and the utility library's replaceable clock.

#include "shared/zblib/evdebug_gflags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::Contains;
using zbtest::ReadFile;

constexpr const char* kIfeo =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr int64_t kDay = 86400;

// The replacement clock is a plain function without captures, so the time it returns has to live
// in a global.
std::atomic<int64_t> g_now{0};
int64_t FakeClock() { return g_now.load(); }
void SetNow(int64_t unixSeconds) {
  // The clock counts file-time ticks: the seconds are scaled to ticks and then shifted by the Unix
  // epoch. Tests can so keep now_ in Unix seconds, the unit of the stored bookkeeping values.
  g_now = hx::kUnixEpochAsFileTime + unixSeconds * hx::kTicksPerSecond;
}
// The timer checks at most once a day in a process: every test starts a few
// days after the one before.
int64_t g_testStart = 1700000000;

// Builds a home folder with files named like product executables, a log folder and a settable
// clock. Tests write image keys, call CheckGlobalFlags_OnTimer and read the report, moving time
// only through Advance.
class GlobalFlags : public testing::Test {
 protected:
  void SetUp() override {
    // The longest test moves the clock by four days, so a step of ten keeps the next test's first
    // check more than a day after the last one.
    g_testStart += 10 * kDay;
    now_ = g_testStart;
    SetNow(now_);
    hx::SetClockForTesting(&FakeClock);
    logs_ = env_.Path("logs");
    home_ = env_.Path("home");
    std::filesystem::create_directories(home_);
    // A file here makes the image of that name one of the product's. The case differs from the
    // keys used below (zbd and "ZBD", "CvD" and "cvd"), so the match must ignore case.
    for (const char* file : {"zbd", "CvD"}) std::ofstream(home_ + "/" + file) << "x";
    std::filesystem::create_directories(home_ + "/folder.exe");
    ZBPlatformInfo store(0, 0);
    ASSERT_EQ(1, store.setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    ASSERT_EQ(1, store.setString("Base", "dBASEHOME", home_.c_str()));
    ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  }
  void TearDown() override {
    EvDebug::CleanupFileHandleList();
    hx::SetClockForTesting(nullptr);
  }

  void SetImageValue(const std::string& image, const char* name, int32_t value) {
    ASSERT_TRUE(
        ZBPlatformInfo(0, 0).setRegInt((std::string(kIfeo) + "\\" + image).c_str(), name, value));
  }
  bool ImageKeyExists(const std::string& image) {
    std::map<std::string, std::string> values;
    return ZBPlatformInfo(0, 0).getRegValues((std::string(kIfeo) + "\\" + image).c_str(), &values);
  }
  // False means that the value is absent, which the tests use to show that bookkeeping was removed
  // or never made.
  bool Bookkeeping(const std::string& name, int32_t* value) {
    return ZBPlatformInfo(0, 0).getRegInt("~Runtime\\gflags", name.c_str(), value);
  }
  void Advance(int64_t seconds) {
    now_ += seconds;
    SetNow(now_);
  }
  std::string Report() const { return ReadFile(logs_ + "/GlobalFlagInfo.log"); }

  zbtest::TestEnv env_;
  std::string logs_;
  std::string home_;
  int64_t now_ = 0;
};

TEST_F(GlobalFlags, ReportsDecodedFlagsOncePerDay) {
  SetImageValue("ZBD", "GlobalFlag", 0x2000000);
  // 0x1200 is 0x1000 + 0x200, so the report shows 4608 with two flag lines. The single bit
  // 0x2000000 gives 33554432 and one line.
  SetImageValue("other.exe", "GlobalFlag", 0x1200);
  SetImageValue("other.exe", "Debugger", 5);
  SetImageValue("quiet.exe", "Debugger", 1);  // reported, but no block
  SetImageValue("notes", "GlobalFlag", 1);    // no ".exe", not ours: ignored
  ASSERT_TRUE(ZBPlatformInfo(0, 0).setRegInt("SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                             "GlobalFlag", 0x2));

  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
  EXPECT_EQ(
      "Current Registry Settings for other.exe executable are: 4608 (DWORD)\n"
      "\tust - Create user mode stack trace database\n"
      "\t - Enable silent process exit monitoring\n"
      "\n"
      "Current Registry Settings for zbd executable are: 33554432 (DWORD)\n"
      "\thpa - Enable page heap\n"
      "\n"
      "Current Boot Registry Settings are: 2 (DWORD)\n"
      "\tsls - Show loader snaps\n"
      "\n",
      Report());
  EXPECT_FALSE(std::filesystem::exists(logs_ + "/GlobalFlagInfo.log.tmp"));

  // Only an image of the home folder gets a clock, under its lower-case name.
  int32_t detected = 0, timeout = 0;
  ASSERT_TRUE(Bookkeeping("zbd_Detected", &detected));
  ASSERT_TRUE(Bookkeeping("zbd_Timeout", &timeout));
  EXPECT_EQ(now_, detected);
  // Seven calendar days are not always 7 * 86400 seconds: a daylight-saving change in between
  // moves the result by an hour, hence the tolerance of 3600.
  EXPECT_NEAR(now_ + 7 * kDay, timeout, 3600) << "seven calendar days, local time";
  EXPECT_FALSE(Bookkeeping("other.exe_Timeout", &timeout));

  // The run at 23 hours is skipped and does not restart the day. Two hours later it is 25 hours
  // since the first run, so the check runs; counted from the skipped call it would be only two.
  Advance(23 * 3600);
  EXPECT_EQ(1, CheckGlobalFlags_OnTimer()) << "a second run within a day skips";
  Advance(2 * 3600);
  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
}

TEST_F(GlobalFlags, ImageKeyOfAProductExecutableExpires) {
  SetImageValue("cvd", "GlobalFlag", 0x10);
  SetImageValue("other.exe", "GlobalFlag", 0x10);
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setNumber("Zbd", "GflagExpireDays", 2));
  // The first run only records when the flag was found and when it expires; the key is still there
  // and is reported.
  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
  ASSERT_TRUE(Contains(Report(), "for cvd executable"));

  // The three extra hours keep the time past the two-day expiry even if a clock change adds one.
  Advance(2 * kDay + 3 * 3600);
  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
  EXPECT_FALSE(ImageKeyExists("cvd"));
  int32_t value = 0;
  EXPECT_FALSE(Bookkeeping("cvd_Timeout", &value));
  EXPECT_FALSE(Bookkeeping("cvd_Detected", &value));
  EXPECT_TRUE(ImageKeyExists("other.exe")) << "keys of other executables never expire";
  // The key is cleared before the report is written, so the same run no longer lists it.
  EXPECT_FALSE(Contains(Report(), "cvd"));
  EXPECT_TRUE(Contains(Report(), "for other.exe executable"));
}

// An expiry past what the stored 32-bit time can hold means "much later", not
// a wrapped date in 1901 that clears the flag at the next run.
TEST_F(GlobalFlags, ExpiryBeyondTheStoredTimeRangeWaits) {
  SetImageValue("cvd", "GlobalFlag", 0x10);
  // 36500 days are 3,153,600,000 seconds, already more than INT32_MAX (2,147,483,647) before the
  // current time is added. The stored value is therefore held at INT32_MAX.
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setNumber("Zbd", "GflagExpireDays", 36500));
  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
  int32_t timeout = 0;
  ASSERT_TRUE(Bookkeeping("cvd_Timeout", &timeout));
  EXPECT_EQ(INT32_MAX, timeout);

  // Two days are enough to get past the daily limit, so the expiry is really compared again and
  // the key must survive.
  Advance(2 * kDay);
  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
  EXPECT_TRUE(ImageKeyExists("cvd"));
  EXPECT_TRUE(Contains(Report(), "for cvd executable"));
}

// A report shorter than the work file an earlier run left must not keep that
// file's tail.
TEST_F(GlobalFlags, WorkFileIsTruncatedWhenOpened) {
  std::filesystem::create_directories(logs_);
  // Longer than the report to come, so without truncation the rest of the Z's would follow it; the
  // check compares the whole file.
  std::ofstream(logs_ + "/GlobalFlagInfo.log.tmp") << std::string(4096, 'Z');
  SetImageValue("other.exe", "GlobalFlag", 0x20);
  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
  EXPECT_EQ(
      "Current Registry Settings for other.exe executable are: 32 (DWORD)\n"
      "\thfc - Enable heap free checking\n"
      "\n",
      Report());
}

TEST_F(GlobalFlags, NothingToReportLeavesTheOldReport) {
  std::filesystem::create_directories(logs_);
  std::ofstream(logs_ + "/GlobalFlagInfo.log") << "earlier";
  // The parent key exists but has no image below it, and the check answers 1. With the ignored
  // image "notes" it answers 0, yet in neither case is the old report replaced.
  ASSERT_TRUE(ZBPlatformInfo(0, 0).createRegKey(kIfeo));
  EXPECT_EQ(1, CheckGlobalFlags_OnTimer()) << "no image keys at all";
  SetImageValue("notes", "GlobalFlag", 1);
  Advance(2 * kDay);
  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
  EXPECT_EQ("earlier", Report());

  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setNumber("Zbd", "disablegflagcheck", 1));
  // This image would be reported without the switch, so the unchanged file shows that
  // disablegflagcheck stopped the report. The time is moved on first, so the daily limit cannot be
  // the cause.
  SetImageValue("other.exe", "GlobalFlag", 1);
  Advance(2 * kDay);
  EXPECT_EQ(0, CheckGlobalFlags_OnTimer());
  EXPECT_EQ("earlier", Report());
}

}  // namespace
