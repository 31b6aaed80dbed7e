// The machine's zones through ICU, and their "TZI" byte form.
#include "platform/os/timezones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/os/utf.h"
#include "support/test_env.h"

namespace {

using zb::os::SystemTimeZone;
using zb::os::TziDate;
using zb::os::TziRecord;

// Checks zone rules in three places: as TZI bytes, in the list of machine zones, and in the
// registry. Listed zones are looked up by their Windows key name and compared with known rules,
// while the current zone is derived from TZ. The hive test joins these parts: it sets TZ, writes
// the keys, then reads a zone back and decodes its bytes. Dates are compared in encoded form, so
// EncodeTzi also serves as the equality test.
TEST(TziTest, EncodesLittleEndianAndDecodesBack) {
  TziRecord r;
  r.bias = 300;
  r.standard_bias = 0;
  r.daylight_bias = -60;
  r.standard_date = TziDate{0, 11, 0, 1, 2, 0, 0, 0};
  r.daylight_date = TziDate{0, 3, 0, 2, 2, 30, 0, 999};
  const auto bytes = zb::os::EncodeTzi(r);
  // The three biases come first, as 32-bit little-endian minutes: 300 is 0x12C, so 2c 01 00 00,
  // and -60 is c4 ff ff ff in two's complement.
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 12);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x2c, 1, 0, 0, 0, 0, 0, 0, 0xc4, 0xff, 0xff, 0xff}));
  // Two dates of eight 16-bit fields follow, at offsets 12 and 28. The month is the second field,
  // hence 12 + 2 = 14, and the minute is the sixth, hence 28 + 10.
  EXPECT_EQ(bytes[14], 11);         // standard month
  EXPECT_EQ(bytes[28 + 10], 30);    // daylight minute
  EXPECT_EQ(bytes[28 + 14], 0xe7);  // daylight milliseconds 999, low byte
  EXPECT_EQ(bytes[28 + 15], 0x03);

  TziRecord back;
  ASSERT_TRUE(zb::os::DecodeTzi(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(zb::os::EncodeTzi(back), bytes);
  EXPECT_EQ(back.daylight_bias, -60);
  EXPECT_FALSE(zb::os::DecodeTzi(bytes.data(), zb::os::kTziSize - 1, &back));
}

// The result points into zones and is valid only while that vector lives unchanged. Names must
// match exactly, including case; nullptr means no such zone.
const SystemTimeZone* Find(const std::vector<SystemTimeZone>& zones, const std::string& key) {
  auto it = std::find_if(zones.begin(), zones.end(),
                         [&](const SystemTimeZone& z) { return z.key_name == key; });
  return it == zones.end() ? nullptr : &*it;
}

struct ZoneCase {
  const char* key;
  const char* iana;
  int32_t bias, daylight_bias;
  // Daylight stands before standard here, the reverse of TziRecord. In Berlin's {0, 3, 0, 5, 2,
  // ...} year 0 means every year, and week 5 the last one: the last Sunday of March at 2:00.
  TziDate daylight, standard;  // month, weekday, week, hour, minute
};

TEST(SystemTimeZonesTest, MachineZonesCarryWindowsRules) {
  const std::vector<SystemTimeZone> zones = zb::os::ListSystemTimeZones();
  ASSERT_GT(zones.size(), 100u);
  const ZoneCase cases[] = {
      {"UTC", "Etc/UTC", 0, 0, {}, {}},
      {"W. Europe Standard Time",
       "Europe/Berlin",
       -60,
       -60,
       {0, 3, 0, 5, 2, 0, 0, 0},
       {0, 10, 0, 5, 3, 0, 0, 0}},
      {"Eastern Standard Time",
       "America/New_York",
       300,
       -60,
       {0, 3, 0, 2, 2, 0, 0, 0},
       {0, 11, 0, 1, 2, 0, 0, 0}},
      {"AUS Eastern Standard Time",
       "Australia/Sydney",
       -600,
       -60,
       {0, 10, 0, 1, 2, 0, 0, 0},
       {0, 4, 0, 1, 3, 0, 0, 0}},
      {"India Standard Time", "Asia/Calcutta", -330, 0, {}, {}},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.key);
    const SystemTimeZone* z = Find(zones, c.key);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->iana_id, c.iana);
    EXPECT_EQ(z->std_name, c.key);
    EXPECT_EQ(z->tzi.bias, c.bias);
    EXPECT_EQ(z->tzi.standard_bias, 0);
    EXPECT_EQ(z->tzi.daylight_bias, c.daylight_bias);
    // Zeroed biases leave only the dates to differ, and the standard date goes first as TziRecord
    // expects.
    EXPECT_EQ(zb::os::EncodeTzi(TziRecord{0, 0, 0, z->tzi.standard_date, z->tzi.daylight_date}),
              zb::os::EncodeTzi(TziRecord{0, 0, 0, c.standard, c.daylight}));
  }
  // The shown offset has the opposite sign of the bias: -60 gives +01:00 and 300 gives -05:00.
  EXPECT_EQ(Find(zones, "W. Europe Standard Time")->display, "(UTC+01:00) Europe/Berlin");
  EXPECT_EQ(Find(zones, "W. Europe Standard Time")->dlt_name, "W. Europe Daylight Time");
  EXPECT_EQ(Find(zones, "Eastern Standard Time")->display, "(UTC-05:00) America/New_York");

  for (size_t i = 1; i < zones.size(); ++i) {
    // Strictly less on folded names means sorted without regard to case, with no two names
    // differing only in case.
    EXPECT_LT(zb::os::FoldCase(zones[i - 1].key_name), zb::os::FoldCase(zones[i].key_name));
  }
}

TEST(SystemTimeZonesTest, CurrentZoneFollowsTz) {
  zbtest::TestEnv env;
  const std::pair<const char*, const char*> cases[] = {
      {"Europe/Berlin", "W. Europe Standard Time"},
      {"America/New_York", "Eastern Standard Time"},
      {"UTC", "UTC"},
  };
  for (const auto& [tz, key] : cases) {
    // TZ changes within one process, so an answer kept from the first call would fail the second
    // case.
    env.SetEnv("TZ", tz);
    EXPECT_EQ(zb::os::CurrentTimeZoneKeyName(), key) << tz;
  }
}

TEST(SystemTimeZonesTest, WritesKeysIntoAHive) {
  zbtest::TestEnv env;
  env.SetEnv("TZ", "Europe/Berlin");
  ASSERT_EQ(zb::os::WriteTimeZoneKeys(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  zb::os::RegKey key;
  ASSERT_EQ(
      key.Open(HKEY_LOCAL_MACHINE,
               std::string(zb::os::kTimeZonesKeyPath) + "\\W. Europe Standard Time", KEY_READ),
      ERROR_SUCCESS);
  uint8_t tzi[64];
  uint32_t size = sizeof(tzi);
  uint32_t type = 0;
  ASSERT_EQ(key.QueryValue("TZI", &type, tzi, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(size, zb::os::kTziSize);
  TziRecord record;
  ASSERT_TRUE(zb::os::DecodeTzi(tzi, size, &record));
  EXPECT_EQ(record.bias, -60);
  char text[128];
  // size goes in as the buffer's capacity and comes back as the value's length, so it is reset
  // before each query.
  size = sizeof(text);
  ASSERT_EQ(key.QueryValue("Dlt", &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(text, "W. Europe Daylight Time");

  size = sizeof(text);
  bool key_missing = true;
  ASSERT_EQ(
      zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, zb::os::kTimeZoneInformationKeyPath, KEY_READ,
                                "TimeZoneKeyName", &type, text, &size, &key_missing),
      ERROR_SUCCESS);
  EXPECT_STREQ(text, "W. Europe Standard Time");
  zb::os::RegCloseThreadConnections();
}

}  // namespace
