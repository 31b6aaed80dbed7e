// Local time in a forked child, converted without the C library from the
// offset the parent had at the fork, agrees with what localtime_r gives the
// parent, field by field, across zones and dates (leap days, centuries,
// before 1970).
#include "platform/os/local_time.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

// Sets TZ for one scope and has the C library read it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

constexpr int64_t kTimes[] = {
    0,             // the epoch
    -1,            // the second before it
    951782400,     // 2000-02-29, a leap day of a fourth century
    951868799,     // its last second
    4107542400,    // 2100-03-01, after a century's missing leap day
    1700000000,    // lately
    -2208988800,   // 1900-01-01
    253402300799,  // 9999-12-31 23:59:59
};

bool SameFields(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst &&
         a.tm_gmtoff == b.tm_gmtoff;
}

class LocalTimeInChild : public testing::TestWithParam<const char*> {};

TEST_P(LocalTimeInChild, AgreesWithTheParentsLocaltime) {
  const ZoneScope zone(GetParam());
  zb::os::EnsureLocalTimeForkHandlers();
  struct tm expected[std::size(kTimes)];
  for (size_t i = 0; i < std::size(kTimes); ++i) {
    const time_t t = static_cast<time_t>(kTimes[i]);
    ASSERT_NE(localtime_r(&t, &expected[i]), nullptr);
    struct tm here = {};
    ASSERT_TRUE(zb::os::LocalTimeOf(kTimes[i], &here));
    EXPECT_TRUE(SameFields(here, expected[i])) << kTimes[i];
  }
  // The child reports the first time that differs (its index + 1), 0 for none.
  const int status = zbtest::RunInChild([&] {
    for (size_t i = 0; i < std::size(kTimes); ++i) {
      struct tm got = {};
      if (!zb::os::LocalTimeOf(kTimes[i], &got) || !SameFields(got, expected[i])) {
        return static_cast<int>(i + 1);
      }
    }
    return 0;
  });
  EXPECT_EQ(0, status) << "first time that differs in the child: "
                       << kTimes[status > 0 ? status - 1 : 0];
}

// Zones of one offset the whole year: the offset at the fork holds for every
// time of the table.
INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeInChild,
                         testing::Values("UTC0", "<+0530>-5:30", "<-10>10", "<+1345>-13:45"));

}  // namespace
