// Age limits of log maintenance: "now minus N days" that never overflows, so
// a huge setting keeps files instead of wrapping to a time ahead of now.
#include "common/zblib/shared/evdebug_internal.h"

namespace evdebug_internal {

CTimeStamp TimeBefore(const CTimeStamp& now, int64_t count, int64_t unitSeconds) {
  const CTimeStamp earliest = CTimeStamp::FromFileTime(int64_t{1});
  if (count < 0 || unitSeconds <= 0 || now <= earliest) return earliest;
  const int64_t maxSeconds = (now.AsFileTime() - 1) / hx::kTicksPerSecond;
  if (count > maxSeconds / unitSeconds) return earliest;
  return now - CTimeInterval::FromSeconds(count * unitSeconds);
}

}  // namespace evdebug_internal
