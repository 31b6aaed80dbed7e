// Nameless events, semaphores and mutexes are the process's own: a forked
// child gets a copy, and what the child does to its copy (set, release, take
// and leave by exit) never reaches the parent's object.
#include <cstdint>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "platform/os/kernel_object.h"
#include "support/test_env.h"

namespace {

using zb::os::Handle;

struct NamelessRow {
  const char* name;
  std::function<uint32_t(Handle*)> make;
  // What the child does to its copy; 0 when done.
  std::function<uint32_t(const Handle&)> inChild;
  // What a zero-time wait in the parent gives afterwards.
  uint32_t parentWait;
};
void PrintTo(const NamelessRow& row, std::ostream* os) { *os << row.name; }

class NamelessObjectAcrossFork : public testing::TestWithParam<NamelessRow> {
 protected:
  zbtest::TestEnv env_;
};

TEST_P(NamelessObjectAcrossFork, ChildChangesOnlyItsCopy) {
  const NamelessRow& row = GetParam();
  Handle object;
  ASSERT_EQ(0u, row.make(&object));
  const int status = zbtest::RunInChild([&] {
    if (row.inChild(object) != 0) return 1;
    // A normal exit, with every destructor and exit handler of the process.
    exit(0);
  });
  ASSERT_EQ(0, status);
  EXPECT_EQ(row.parentWait, zb::os::WaitForObject(object, 0));
}

const NamelessRow kRows[] = {
    {"EventSetByTheChild",
     [](Handle* h) { return zb::os::CreateEventObject(nullptr, true, false, 0600, h, nullptr); },
     [](const Handle& h) { return zb::os::SetEventObject(h); }, zb::os::kWaitTimeout},
    {"SemaphoreReleasedByTheChild",
     [](Handle* h) { return zb::os::CreateSemaphoreObject(nullptr, 0, 5, 0600, h, nullptr); },
     [](const Handle& h) { return zb::os::ReleaseSemaphoreObject(h, 1, nullptr); },
     zb::os::kWaitTimeout},
    {"MutexTakenByTheChildThatExits",
     [](Handle* h) { return zb::os::CreateMutexObject(nullptr, false, 0600, h, nullptr); },
     [](const Handle& h) { return zb::os::WaitForObject(h, 0); }, zb::os::kWaitObject0},
};

INSTANTIATE_TEST_SUITE_P(Rows, NamelessObjectAcrossFork, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<NamelessRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
