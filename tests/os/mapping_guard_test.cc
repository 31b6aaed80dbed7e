// The mapping guard at the process's limit of mappings: a mapping cut short
// under the process is swapped for private zeros even when no mapping could
// be made any more, with what the guard held since the registration.
#include "platform/os/mapping_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "support/test_env.h"

namespace zb::os {
namespace {

TEST(MappingGuardTest, ACutIsSurvivedAtTheProcesssMappingLimit) {
  zbtest::TestEnv env;
  const std::string path = env.Path("cut");
  const int rc = zbtest::RunInChild([&] {
    alarm(120);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return 1;
    void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return 2;
    auto* bytes = static_cast<volatile uint8_t*>(at);
    static std::atomic<bool> cut{false};
    if (!GuardMapping(at, 4096, true, &cut)) return 3;
    bytes[0] = 7;
    // Every mapping the process may have, one page each (shared anonymous
    // ones never merge).
    size_t made = 0;
    while (mmap(nullptr, 4096, PROT_NONE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) !=
           MAP_FAILED)
      ++made;
    if (made == 0) return 4;
    if (ftruncate(fd, 0) != 0) return 5;
    const int read = bytes[0];  // past the file's end now
    return read == 0 && cut.load() ? 0 : 6;
  });
  EXPECT_EQ(0, rc) << "128 + 7: SIGBUS";
}

}  // namespace
}  // namespace zb::os
