// What destructors call to let go of a handle or a lock reaches no
// cancellation point: with a terminate already pending, each release
// returns, and the thread ends at the next cancellation point after it.
// Were one a cancellation point, the unwind would start inside a noexcept
// destructor and the process would stop, so each row runs in a child.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/os/cancel_guard.h"
#include "platform/os/lock_file.h"
#include "platform/os/scoped_handle.h"
#include "support/sanitizers.h"
#include "support/test_env.h"

namespace {

struct Row {
  const char* name;
  // Makes what is to be let go (before the terminate) and returns its
  // release: an owner's destructor, or the release call itself.
  std::function<std::function<void()>(const zbtest::TestEnv& env)> make;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"ScopedFd",
     [](const zbtest::TestEnv&) -> std::function<void()> {
       auto fd = std::make_shared<zb::os::ScopedFd>(open("/dev/null", O_RDONLY | O_CLOEXEC));
       return [fd] { const zb::os::ScopedFd ending(std::move(*fd)); };
     }},
    {"ScopedDir",
     [](const zbtest::TestEnv& env) -> std::function<void()> {
       auto dir = std::make_shared<zb::os::ScopedDir>(opendir(env.dir().c_str()));
       return [dir] { const zb::os::ScopedDir ending(std::move(*dir)); };
     }},
    {"ScopedChild",
     [](const zbtest::TestEnv&) -> std::function<void()> {
       const pid_t pid = fork();
       if (pid == 0) _exit(0);
       auto child = std::make_shared<zb::os::ScopedChild>(pid);
       return [child] { const zb::os::ScopedChild ending(std::move(*child)); };
     }},
    {"ScopedMapping",
     [](const zbtest::TestEnv&) -> std::function<void()> {
       void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       auto mapping = std::make_shared<zb::os::ScopedMapping>(page, 4096);
       return [mapping] { const zb::os::ScopedMapping ending(std::move(*mapping)); };
     }},
    {"UnlockWholeFile",
     [](const zbtest::TestEnv& env) -> std::function<void()> {
       auto fd = std::make_shared<zb::os::ScopedFd>(
           open(env.Path("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
       if (zb::os::LockWholeFile(fd->get()) != 0) return nullptr;
       return [fd] { (void)zb::os::UnlockWholeFile(fd->get()); };
     }},
};

struct Release {
  std::function<void()> release;
  bool released = false;
};

void* ReleaseWithTerminatePending(void* arg) {
  auto* run = static_cast<Release*>(arg);
  pthread_cancel(pthread_self());  // pending: deferred until a cancellation point
  run->release();
  run->released = true;
  zb::os::TerminationPoint();
  return nullptr;
}

class ReleaseUnderTerminate : public testing::TestWithParam<Row> {};

TEST_P(ReleaseUnderTerminate, ReturnsAndTheThreadEndsAfter) {
  if (zbtest::kSanitized) {
    GTEST_SKIP() << "the sanitizers cannot follow a cancellation's unwind";
  }
  zbtest::TestEnv env;
  const int status = zbtest::RunInChild([&] {
    Release run;
    run.release = GetParam().make(env);
    if (!run.release) return 3;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &ReleaseWithTerminatePending, &run) != 0) return 4;
    void* result = nullptr;
    pthread_join(thread, &result);
    if (!run.released) return 1;
    return result == PTHREAD_CANCELED ? 0 : 2;
  });
  EXPECT_EQ(0, status) << "1: not released, 2: not ended after, 128+6: the process stopped";
}

INSTANTIATE_TEST_SUITE_P(Rows, ReleaseUnderTerminate, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
