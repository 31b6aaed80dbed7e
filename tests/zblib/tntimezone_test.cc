// TNTimeZone over fixture zones in the test's own store, and the re-entrant
// wrappers against the libc forms.
#include "shared/zblib/tntimezone.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/timezones.h"
#include "support/test_env.h"

namespace {

using zb::os::TziDate;
using zb::os::TziRecord;

// One zone as WriteZone puts it into the store. std_name may differ from key, as "EST" does for
// "Eastern Standard Time", so lookups by key and by standard name can be told apart.
struct FixtureZone {
  const char* key;
  const char* display;
  const char* std_name;
  // Three offsets in minutes (base, standard, daylight), then the date standard time starts, then
  // the date daylight time starts. In a date the second number is the month, the third the
  // weekday, the fourth the week, then hour and minute: {0, 3, 0, 2, 2, 30, 0, 0} is the second
  // Sunday of March at 02:30.
  TziRecord tzi;
};

// Windows' own rules for three zones: one with daylight saving, one without,
// one of the southern hemisphere (daylight saving across the new year), in
// the store's key order.
const FixtureZone kZones[] = {
    {"Arabian Standard Time",
     "(UTC+04:00) Abu Dhabi, Muscat",
     "Arabian Standard Time",
     {-240, 0, 0, TziDate{}, TziDate{}}},
    {"AUS Eastern Standard Time",
     "(UTC+10:00) Canberra, Melbourne, Sydney",
     "AEST",
     {-600, 0, -60, TziDate{0, 4, 0, 1, 3, 0, 0, 0}, TziDate{0, 10, 0, 1, 2, 0, 0, 0}}},
    {"Eastern Standard Time",
     "(UTC-05:00) Eastern Time (US & Canada)",
     "EST",
     {300, 0, -60, TziDate{0, 11, 0, 1, 2, 0, 0, 0}, TziDate{0, 3, 0, 2, 2, 30, 0, 0}}},
};

class TNTimeZoneTest : public ::testing::Test {
 protected:
  // The list is static and a filled list is not read again, so zones left by an earlier test would
  // hide this test's store.
  void SetUp() override { TNTimeZone::lstTimeZones.clear(); }
  void TearDown() override {
    TNTimeZone::lstTimeZones.clear();
    // Connections belong to the calling thread. TearDown runs before env_ is destroyed, so they
    // are closed while the test's environment still exists.
    zb::os::RegCloseThreadConnections();
  }

  static std::string ZonePath(const std::string& key) {
    return std::string(zb::os::kTimeZonesKeyPath) + "\\" + key;
  }
  static void SetText(const std::string& path, const char* name, const std::string& text) {
    bool failed_at_create = false;
    // A failed ASSERT returns from this helper only; the calling test goes on. The size passed
    // includes the terminating NUL.
    ASSERT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, name, REG_SZ,
                                      text.c_str(), static_cast<uint32_t>(text.size() + 1),
                                      &failed_at_create),
              ERROR_SUCCESS);
  }
  static void SetBytes(const std::string& path, const char* name, const void* data, uint32_t size) {
    bool failed_at_create = false;
    ASSERT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, name, REG_BINARY,
                                      data, size, &failed_at_create),
              ERROR_SUCCESS);
  }
  static void WriteZone(const FixtureZone& z) {
    SetText(ZonePath(z.key), "Display", z.display);
    SetText(ZonePath(z.key), "Std", z.std_name);
    // Kept in a local so that the encoded bytes outlive the call that stores them.
    const auto tzi = zb::os::EncodeTzi(z.tzi);
    SetBytes(ZonePath(z.key), "TZI", tzi.data(), static_cast<uint32_t>(tzi.size()));
  }
  void WriteFixtureZones() {
    for (const FixtureZone& z : kZones) WriteZone(z);
  }
  void SetCurrentKeyName(const std::string& name) {
    SetText(zb::os::kTimeZoneInformationKeyPath, "TimeZoneKeyName", name);
  }

  // Destroyed after TearDown, and built anew for each test.
  zbtest::TestEnv env_;
};

TEST_F(TNTimeZoneTest, ReadsFixtureZonesInKeyOrder) {
  EXPECT_TRUE(TNTimeZone::getTimeZoneList().empty());  // nothing read before a fetch
  WriteFixtureZones();
  ASSERT_TRUE(TNTimeZone::fetchTimeZonesFromRegistry());
  const std::vector<TNTimeZone>& list = TNTimeZone::getTimeZoneList();
  ASSERT_EQ(list.size(), 3u);

  // Fields follow the order of the rows below: daylight start before standard start, the reverse
  // of TziRecord. Biases are in seconds, change times in minutes after midnight.
  struct Expected {
    int hasDaylight, bias, standardBias, daylightBias;
    int dMonth, dWeek, dDay, dMinute, sMonth, sWeek, sDay, sMinute;
  };
  // A bias is 86400 plus the stored minutes times 60. Arabian: 86400 - 240 * 60 = 72000; Eastern:
  // 86400 + 300 * 60 = 104400; a daylight offset of -60 gives 82800. Change times become minutes:
  // 02:30 is 2 * 60 + 30 = 150. Zones with empty dates get hasDaylight 0.
  const Expected expected[] = {
      {0, 72000, 86400, 86400, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 50400, 86400, 82800, 10, 1, 0, 120, 4, 1, 0, 180},
      {1, 104400, 86400, 82800, 3, 2, 0, 150, 11, 1, 0, 120},
  };
  // Compares by index, so the store's order counts too. It ignores case: "Arabian" comes before
  // "AUS", though in plain byte order 'U' sorts before 'r'.
  for (size_t i = 0; i < 3; ++i) {
    const TNTimeZone& z = list[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(kZones[i].key);
    EXPECT_EQ(z.keyName, kZones[i].key);
    EXPECT_EQ(z.displayName, kZones[i].display);
    EXPECT_EQ(z.standardName, kZones[i].std_name);
    EXPECT_EQ(z.hasDaylight, e.hasDaylight);
    EXPECT_EQ(z.bias, e.bias);
    EXPECT_EQ(z.standardBias, e.standardBias);
    EXPECT_EQ(z.daylightBias, e.daylightBias);
    EXPECT_EQ(z.daylightMonth, e.dMonth);
    EXPECT_EQ(z.daylightWeek, e.dWeek);
    EXPECT_EQ(z.daylightDayOfWeek, e.dDay);
    EXPECT_EQ(z.daylightMinute, e.dMinute);
    EXPECT_EQ(z.standardMonth, e.sMonth);
    EXPECT_EQ(z.standardWeek, e.sWeek);
    EXPECT_EQ(z.standardDayOfWeek, e.sDay);
    EXPECT_EQ(z.standardMinute, e.sMinute);
  }
}

TEST_F(TNTimeZoneTest, SkipsZonesThatCannotBeRead) {
  WriteFixtureZones();
  const std::string bad = ZonePath("Bad");
  // Each row: a zone missing one value or holding one too long or too short.
  SetText(bad + "\\NoDisplay", "Std", "x");
  // The temporary from EncodeTzi lives until the end of the full statement, so data() stays valid
  // during the call. A full record takes 44 bytes: three 4-byte offsets and two 16-byte dates.
  SetBytes(bad + "\\NoDisplay", "TZI", zb::os::EncodeTzi({}).data(), 44);
  SetText(bad + "\\LongStd", "Display", "d");
  SetText(bad + "\\LongStd", "Std", std::string(128, 's'));  // 129 bytes with the NUL
  SetBytes(bad + "\\LongStd", "TZI", zb::os::EncodeTzi({}).data(), 44);
  SetText(bad + "\\LongDisplay", "Display", std::string(64, 'd'));  // 65 UTF-16 units
  SetText(bad + "\\LongDisplay", "Std", "x");
  SetBytes(bad + "\\LongDisplay", "TZI", zb::os::EncodeTzi({}).data(), 44);
  SetText(bad + "\\ShortTzi", "Display", "d");
  SetText(bad + "\\ShortTzi", "Std", "x");
  SetBytes(bad + "\\ShortTzi", "TZI", zb::os::EncodeTzi({}).data(), 43);
  // The longest texts that fit are read.
  SetText(ZonePath("Fits"), "Display", std::string(63, 'd'));
  // 127 characters and the NUL make 128 bytes; the display text above makes 64 units with its NUL.
  SetText(ZonePath("Fits"), "Std", std::string(127, 's'));
  SetBytes(ZonePath("Fits"), "TZI", zb::os::EncodeTzi({}).data(), 44);

  // "Bad" itself has no values: skipped too.
  ASSERT_TRUE(TNTimeZone::fetchTimeZonesFromRegistry());
  std::vector<std::string> keys;
  // Collects the key names alone, so one comparison checks which zones were kept and in what
  // order.
  for (const TNTimeZone& z : TNTimeZone::lstTimeZones) keys.push_back(z.keyName);
  EXPECT_EQ(keys, (std::vector<std::string>{"Arabian Standard Time", "AUS Eastern Standard Time",
                                            "Eastern Standard Time", "Fits"}));
}

TEST_F(TNTimeZoneTest, FillsOnceAndTriesAgainWhenNothingWasRead) {
  // A root without readable zones: true, empty, and the next call reads again.
  SetText(ZonePath("Empty"), "Std", "x");
  // True says that the root could be read, not that a zone was found: "Empty" has neither a
  // display name nor a TZI value.
  EXPECT_TRUE(TNTimeZone::fetchTimeZonesFromRegistry());
  EXPECT_TRUE(TNTimeZone::lstTimeZones.empty());

  WriteFixtureZones();
  ASSERT_TRUE(TNTimeZone::fetchTimeZonesFromRegistry());
  // "Empty" is still in the store and is still left out, so the count is 3 and not 4.
  ASSERT_EQ(TNTimeZone::lstTimeZones.size(), 3u);

  // Once filled, the store is not read again: a broken store changes nothing.
  zbtest::TestEnv other;
  { std::ofstream(other.registry(), std::ios::trunc) << "not a database"; }
  EXPECT_TRUE(TNTimeZone::fetchTimeZonesFromRegistry());
  EXPECT_EQ(TNTimeZone::lstTimeZones.size(), 3u);
  EXPECT_EQ(TNTimeZone::getDisplayNameFromEnglishStdName("Arabian Standard Time"),
            "(UTC+04:00) Abu Dhabi, Muscat");

  // An unreadable store before any fill: false and an empty list.
  TNTimeZone::lstTimeZones.clear();
  // With the list cleared, the call has to go to the store again and meets the file that is no
  // database.
  EXPECT_FALSE(TNTimeZone::fetchTimeZonesFromRegistry());
  EXPECT_TRUE(TNTimeZone::lstTimeZones.empty());
  // The failed read shows up here as an empty string, the same result as for an unknown name.
  EXPECT_EQ(TNTimeZone::getDisplayNameFromEnglishStdName("Arabian Standard Time"), "");
}

TEST_F(TNTimeZoneTest, ThreadsShareOneFill) {
  WriteFixtureZones();
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      // Nothing has called fetchTimeZonesFromRegistry yet, so the lookups themselves fill the list
      // and the threads compete for the first fill.
      seen[i] = TNTimeZone::getDisplayNameFromEnglishStdName("Arabian Standard Time");
      // TearDown closes only the main thread's connections, so each worker must close its own
      // before it ends.
      zb::os::RegCloseThreadConnections();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& display : seen) EXPECT_EQ(display, "(UTC+04:00) Abu Dhabi, Muscat");
  EXPECT_EQ(TNTimeZone::lstTimeZones.size(), 3u);  // filled once, not appended to
}

TEST_F(TNTimeZoneTest, LooksUpNamesExactly) {
  WriteFixtureZones();
  struct Case {
    const char* name;
    const char* display;  // by English key name
    const char* english;  // by localized standard name
  };
  // Each name is tried in both directions. "EST" is a standard name but no key, so it yields only
  // the English name; the Arabian zone uses one text for both and is found either way.
  const Case cases[] = {
      {"Eastern Standard Time", "(UTC-05:00) Eastern Time (US & Canada)", ""},
      {"eastern standard time", "", ""},
      {"EST", "", "Eastern Standard Time"},
      {"AEST", "", "AUS Eastern Standard Time"},
      {"Arabian Standard Time", "(UTC+04:00) Abu Dhabi, Muscat", "Arabian Standard Time"},
      {"Nowhere", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TNTimeZone::getDisplayNameFromEnglishStdName(c.name), c.display) << c.name;
    EXPECT_EQ(TNTimeZone::getEnglishStdNameFromLocalStdName(c.name), c.english) << c.name;
  }
  EXPECT_EQ(TNTimeZone::getDisplayNameFromEnglishStdName(nullptr), "");
}

TEST_F(TNTimeZoneTest, FindsTheCurrentZone) {
  WriteFixtureZones();
  struct Case {
    const char* tz;        // the run time's zone
    // A value written by one row stays in the store for later rows, so the row with null must come
    // before those that set a name.
    const char* key_name;  // "TimeZoneKeyName" in the store; null: none
    const char* english;   // getEnglishTimeZoneStdName
    bool init;
    int bias;
  };
  // POSIX zone strings count hours west of UTC as positive: EST5 is UTC-5 (bias 104400), ZZZ-4 is
  // UTC+4 (72000). In the second row the store names the Arabian zone, yet the run time's "AEST"
  // wins. In the last row the stored name is returned although no such zone exists; init then
  // fails and bias stays 0.
  const Case cases[] = {
      // The run time's standard name is some zone's "Std".
      {"EST5EDT,M3.2.0,M11.1.0", nullptr, "Eastern Standard Time", true, 104400},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "Arabian Standard Time", "AUS Eastern Standard Time", true,
       50400},
      // It is not: the store's current key name decides.
      {"ZZZ-4", "Arabian Standard Time", "Arabian Standard Time", true, 72000},
      {"ZZZ-4", "Nowhere Standard Time", "Nowhere Standard Time", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    env_.SetEnv("TZ", c.tz);
    if (c.key_name != nullptr) SetCurrentKeyName(c.key_name);
    EXPECT_EQ(TNTimeZone::getEnglishTimeZoneStdName(), c.english);
    // A new object for each row, so a failed init cannot show the bias of the row before.
    TNTimeZone zone;
    EXPECT_EQ(zone.init(), c.init);
    EXPECT_EQ(zone.bias, c.bias);
    if (c.init) {
      EXPECT_EQ(zone.keyName, c.english);
    }
  }
}

TEST_F(TNTimeZoneTest, StoreWithoutZonesReadsTheMachine) {
  env_.SetEnv("TZ", "Europe/Berlin");
  // No fixture zones are written here, so the list is filled from the machine's own time zone
  // data.
  ASSERT_TRUE(TNTimeZone::fetchTimeZonesFromRegistry());
  EXPECT_GT(TNTimeZone::lstTimeZones.size(), 100u);
  EXPECT_EQ(TNTimeZone::getDisplayNameFromEnglishStdName("W. Europe Standard Time"),
            "(UTC+01:00) Europe/Berlin");
  // Linux calls Berlin's standard time "CET": the machine's zone key decides.
  EXPECT_EQ(TNTimeZone::getEnglishTimeZoneStdName(), "W. Europe Standard Time");
  TNTimeZone zone;
  ASSERT_TRUE(zone.init());
  // Berlin is UTC+1: -60 minutes give 86400 - 3600 = 82800. The daylight offset is also -60, hence
  // the same number below.
  EXPECT_EQ(zone.bias, 86400 - 3600);
  EXPECT_EQ(zone.daylightBias, 86400 - 3600);
  EXPECT_EQ(zone.hasDaylight, 1);
  EXPECT_EQ(zone.daylightMonth, 3);
  EXPECT_EQ(zone.standardMonth, 10);
  // Summer time ends at 03:00 local time, 3 * 60 = 180.
  EXPECT_EQ(zone.standardMinute, 180);
}

// --- Wrappers ---------------------------------------------------------------------

std::string TmText(const tm& t) {
  // Large enough for the worst case: nine ints of up to 11 characters and 15 literal characters
  // make 114, plus the NUL.
  char text[128];
  std::snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d wd%d yd%d dst%d", t.tm_year, t.tm_mon,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday, t.tm_isdst);
  return text;
}

TEST(ZbWrappersTest, TimeConversionsMatchTheRunTime) {
  zbtest::TestEnv env;
  env.SetEnv("TZ", "Europe/Berlin");
  // Edge values: the epoch, the last second of its UTC day, a leap day, the moment Berlin changes
  // to summer time (2024-03-31 01:00 UTC), both ends of the 32-bit range and a second before the
  // epoch.
  const int32_t times[] = {0, 86399, 951782400, 1711846800, INT32_MAX, -1, INT32_MIN};
  for (const int32_t t32 : times) {
    SCOPED_TRACE(t32);
    // The wrappers read a 32-bit time, libc a time_t. The value is copied because a cast pointer
    // would make libc read beyond t32 where time_t is wider.
    const time_t t = t32;
    tm want_utc, want_local;
    ASSERT_NE(gmtime_r(&t, &want_utc), nullptr);
    ASSERT_NE(localtime_r(&t, &want_local), nullptr);

    tm out;
    EXPECT_EQ(ZB_gmtime(&t32, &out), &out);
    EXPECT_EQ(TmText(out), TmText(want_utc));
    EXPECT_EQ(ZB_localtime(&t32, &out), &out);
    EXPECT_EQ(TmText(out), TmText(want_local));
    // With no record from the caller, the wrapper returns storage of its own, which must hold the
    // same result.
    const tm* own = ZB_gmtime(&t32, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(TmText(*own), TmText(want_utc));

    char want[64];
    ASSERT_NE(ctime_r(&t, want), nullptr);
    char buffer[64];
    EXPECT_EQ(ZB_ctime(&t32, buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, want);
    EXPECT_STREQ(ZB_ctime(&t32, nullptr, 0), want);
    // Reuses want, so the ctime comparisons must come first: ctime gives local time, while this
    // text is made from the UTC fields.
    ASSERT_NE(asctime_r(&want_utc, want), nullptr);
    EXPECT_STREQ(ZB_asctime(&want_utc, nullptr, 0), want);
  }
  EXPECT_EQ(ZB_gmtime(nullptr, nullptr), nullptr);
  EXPECT_EQ(ZB_ctime(nullptr, nullptr, 0), nullptr);
}

TEST(ZbWrappersTest, AsctimeCutsToTheBuffer) {
  const time_t t = 951782400;  // Tue Feb 29 00:00:00 2000
  tm utc;
  ASSERT_NE(gmtime_r(&t, &utc), nullptr);
  // length counts the NUL: 10 leaves nine characters, "Tue Feb 2". The full text has 25 characters
  // with its newline, so 25 loses just the newline and 26 fits exactly.
  const struct {
    unsigned length;
    const char* text;
  } cases[] = {
      {1, ""},
      {10, "Tue Feb 2"},
      {25, "Tue Feb 29 00:00:00 2000"},
      {26, "Tue Feb 29 00:00:00 2000\n"},
      {40, "Tue Feb 29 00:00:00 2000\n"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // The filler makes a write past c.length visible; the largest length, 40, still lies inside
    // the 64 bytes.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(ZB_asctime(&utc, buffer, c.length), buffer);
    EXPECT_STREQ(buffer, c.text) << c.length;
    EXPECT_EQ(buffer[c.length], 'x') << c.length;  // nothing past the buffer
  }
}

TEST(ZbWrappersTest, SocketLookUpsFillTheCallersRecord) {
  ServEntData serv;
  servent* s = ZB_getservbyname("http", "tcp", &serv);
  // The result depends on the host's services database, so its absence skips the test instead of
  // failing it.
  if (s == nullptr) GTEST_SKIP() << "no services database";
  EXPECT_EQ(s, &serv.entry);
  // s_port is in network byte order and must be converted before comparing.
  EXPECT_EQ(ntohs(static_cast<uint16_t>(s->s_port)), 80);
  EXPECT_STREQ(s->s_name, "http");
  EXPECT_EQ(ZB_getservbyname("no-such-service", "tcp", &serv), nullptr);
  servent* own = ZB_getservbyname("http", "tcp", nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, &serv.entry);

  // The address has to be in network byte order as well; it is passed as raw bytes with its size.
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  HostEntData host;
  hostent* h =
      ZB_gethostbyaddr(reinterpret_cast<const char*>(&loopback), sizeof(loopback), AF_INET, &host);
  if (h == nullptr) GTEST_SKIP() << "loopback has no name here";
  EXPECT_EQ(h, &host.entry);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_NE(h->h_name, nullptr);
}

}  // namespace
