// Starting a child: its standard handles, what it inherits of the caller's
// signals and descriptors, the errors of a start that never runs the
// program, and the caller's ids left alone by a child that takes a user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/child.h"
#include "platform/os/credentials.h"
#include "platform/os/kernel_object.h"
#include "platform/os/winerror.h"
#include "support/test_env.h"

namespace {

using zb::os::ChildSpec;

struct Outcome {
  uint32_t error = 0;
  uint32_t code = 0;
  std::string out;
};

// Starts `spec` with its standard output (and error, when `error_too`) into
// a pipe, and collects all of it and the exit code.
Outcome RunChild(ChildSpec spec, bool error_too = true) {
  Outcome result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {ERROR_INVALID_HANDLE, 0, ""};
  spec.std_output = fds[1];
  if (error_too) spec.std_error = fds[1];
  zb::os::Child child;
  result.error = zb::os::StartChild(spec, &child);
  close(fds[1]);
  std::string err;
  zb::os::DrainPipes(fds[0], -1, &result.out, &err);
  close(fds[0]);
  if (result.error == 0 && child.Wait(zb::os::kInfinite) == 0) result.code = child.exit_code();
  return result;
}

ChildSpec Command(const std::string& program, std::vector<std::string> argv) {
  ChildSpec spec;
  spec.program = program;
  spec.argv = std::move(argv);
  return spec;
}

TEST(ChildTest, StandardInputIsNoneTheCallersOrOurs) {
  // The caller's own input holds "callers"; a pipe of ours holds "ours".
  int callers[2], ours[2];
  ASSERT_EQ(pipe2(callers, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ours, O_CLOEXEC), 0);
  ASSERT_EQ(write(callers[1], "callers", 7), 7);
  ASSERT_EQ(write(ours[1], "ours", 4), 4);
  close(callers[1]);
  close(ours[1]);
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(callers[0], 0), 0);

  struct Case {
    int input;
    const char* out;
  };
  const Case cases[] = {{zb::os::kNoHandle, ""},
                        {-7, ""},  // any negative number but the caller's is none
                        {ours[0], "ours"},
                        {zb::os::kCallersHandle, "callers"}};
  for (const Case& c : cases) {
    ChildSpec spec = Command("/bin/cat", {"cat"});
    spec.std_input = c.input;
    const Outcome got = RunChild(spec);
    EXPECT_EQ(got.error, 0u) << c.input;
    EXPECT_EQ(got.out, c.out) << c.input;
  }
  dup2(saved, 0);
  close(saved);
  close(callers[0]);
  close(ours[0]);

  // Output given to none goes nowhere; each handle is /dev/null.
  ChildSpec spec = Command("/bin/readlink", {"readlink", "/proc/self/fd/0", "/proc/self/fd/2"});
  EXPECT_EQ(RunChild(spec, false).out, "/dev/null\n/dev/null\n");
}

TEST(ChildTest, SourcesOnStandardNumbersAreMappedCrosswise) {
  // Our output descriptor is 2 and our error descriptor 1: mapping the first
  // must not overwrite the second.
  const int status = zbtest::RunInChild([]() -> int {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) return 10;
    if (dup2(a[1], 1) != 1 || dup2(b[1], 2) != 2) return 11;
    close(a[1]);
    close(b[1]);
    ChildSpec spec = Command("/bin/sh", {"sh", "-c", "echo out; echo err >&2"});
    spec.std_output = 2;
    spec.std_error = 1;
    zb::os::Child child;
    if (zb::os::StartChild(spec, &child) != 0) return 12;
    if (child.Wait(zb::os::kInfinite) != 0 || child.exit_code() != 0) return 13;
    close(1);
    close(2);
    char got_a[16] = {}, got_b[16] = {};
    if (read(a[0], got_a, sizeof(got_a)) < 0 || read(b[0], got_b, sizeof(got_b)) < 0) return 14;
    return std::string(got_a) == "err\n" && std::string(got_b) == "out\n" ? 0 : 15;
  });
  EXPECT_EQ(status, 0);
}

// A status line of /proc/self/status as the child saw it.
std::string StatusLine(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const size_t at = line.find_first_not_of(" \t", name.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "missing";
}

TEST(ChildTest, ChildStartsWithDefaultSignalsAndOnlyItsHandles) {
  // The caller ignores one signal, blocks one, catches one and holds an
  // inheritable descriptor; the child gets none of it.
  const int status = zbtest::RunInChild([]() -> int {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, [](int) {});
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const int stray = open("/dev/zero", O_RDONLY);  // no close-on-exec
    if (stray < 0) return 10;

    const Outcome seen = RunChild(Command("/bin/cat", {"cat", "/proc/self/status"}));
    if (seen.error != 0 || seen.code != 0) return 11;
    for (const char* name : {"SigBlk", "SigIgn", "SigCgt"}) {
      if (StatusLine(seen.out, name) != "0000000000000000") {
        fprintf(stderr, "%s: %s\n", name, StatusLine(seen.out, name).c_str());
        return 12;
      }
    }
    const Outcome fds = RunChild(Command("/bin/ls", {"ls", "/proc/self/fd"}));
    // ls's own descriptor of the folder it lists is 3.
    if (fds.out != "0\n1\n2\n3\n") {
      fprintf(stderr, "descriptors: %s\n", fds.out.c_str());
      return 13;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(ChildTest, AStartThatNeverRunsTheProgramSaysWhy) {
  zbtest::TestEnv env;
  const std::string plain = env.Path("plain");
  std::ofstream(plain) << "#!/bin/sh\necho never\n";
  const std::string bin = env.Path("bin");
  std::filesystem::create_directories(bin);
  const std::string tool = bin + "/tool";
  std::ofstream(tool) << "#!/bin/sh\necho tool\n";
  chmod(tool.c_str(), 0755);
  std::filesystem::create_directories(env.Path("refused-dir"));
  std::ofstream(env.Path("refused-dir/tool")) << "#!/bin/sh\necho refused\n";  // not executable

  struct Case {
    const char* name;
    ChildSpec spec;
    uint32_t error;
    const char* out;
  };
  ChildSpec in_missing_folder = Command("/bin/true", {"true"});
  const std::string missing_folder = env.Path("no-such-folder");
  in_missing_folder.directory = missing_folder.c_str();
  ChildSpec searched = Command("tool", {"tool"});
  searched.search_path = true;
  ChildSpec refused_then_found = searched;
  ChildSpec only_refused = searched;
  const Case cases[] = {
      {"missing file", Command(env.Path("none"), {"none"}), ERROR_FILE_NOT_FOUND, ""},
      {"not executable", Command(plain, {"plain"}), ERROR_ACCESS_DENIED, ""},
      {"missing folder", in_missing_folder, ERROR_FILE_NOT_FOUND, ""},
      {"found after a refusal", refused_then_found, 0, "tool\n"},
      {"only refused", only_refused, ERROR_ACCESS_DENIED, ""},
  };
  for (const Case& c : cases) {
    std::string path = env.Path("refused-dir") + ":" + bin;
    if (std::string(c.name) == "only refused") path = env.Path("refused-dir");
    env.SetEnv("PATH", path);
    const Outcome got = RunChild(c.spec);
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
  }
}

// The Uid and Gid lines of every thread of this process.
std::string OurThreadsIds() {
  std::string all;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::stringstream text;
    text << std::ifstream(task.path() / "status").rdbuf();
    all += StatusLine(text.str(), "Uid") + " / " + StatusLine(text.str(), "Gid") + "\n";
  }
  return all;
}

// Ids the system calls read as "leave unchanged": the program would run as
// the caller while another user was asked for.
TEST(ChildTest, AUserOfIdsThatChangeNothingIsRefused) {
  zb::os::AccountCredentials nobody;
  ASSERT_TRUE(zb::os::AccountCredentialsOf("nobody", &nobody));
  zb::os::AccountCredentials bad_uid = nobody, bad_gid = nobody, bad_group = nobody;
  bad_uid.uid = UINT32_MAX;
  bad_gid.gid = UINT32_MAX;
  bad_group.groups = {nobody.gid, UINT32_MAX};
  for (const zb::os::AccountCredentials* user : {&bad_uid, &bad_gid, &bad_group}) {
    ChildSpec spec = Command("/bin/sh", {"sh", "-c", "id -u; id -g"});
    spec.user = user;
    const Outcome got = RunChild(spec);
    EXPECT_EQ(got.error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER)) << got.out;
    EXPECT_EQ(got.out, "");
  }
}

// A text with a NUL in it would reach the program cut short: refused before
// anything starts, wherever it is.
TEST(ChildTest, ATextWithANulIsRefused) {
  using namespace std::string_literals;
  const std::vector<std::string> environment = {"A=1"s, "B=x\0y"s};
  ChildSpec in_argument = Command("/bin/echo", {"echo", "ab\0cd"s});
  ChildSpec in_program = Command("/bin/echo\0x"s, {"echo", "ab"});
  ChildSpec in_environment = Command("/bin/echo", {"echo", "ab"});
  in_environment.environment = &environment;
  for (const ChildSpec* spec : {&in_argument, &in_program, &in_environment}) {
    const Outcome got = RunChild(*spec);
    EXPECT_EQ(got.error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER)) << got.out;
    EXPECT_EQ(got.out, "");
  }
}

// A standard-handle source that is not open is refused before the start
// makes its own pipe, which would otherwise take the number: the program's
// output would then be read as the start's error.
TEST(ChildTest, AStandardHandleThatIsNotOpenIsRefused) {
  for (int target = 0; target < 3; ++target) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    close(fds[1]);
    for (const int closed : {fds[0], fds[1]}) {
      ChildSpec spec = Command("/bin/sh", {"sh", "-c", "printf hell; sleep 2"});
      int* sources[3] = {&spec.std_input, &spec.std_output, &spec.std_error};
      *sources[target] = closed;
      zb::os::Child child;
      EXPECT_EQ(zb::os::StartChild(spec, &child), static_cast<uint32_t>(ERROR_INVALID_HANDLE))
          << "handle " << target << " from " << closed;
      EXPECT_FALSE(child.valid());
    }
  }
}

// The Uid, Gid and Groups lines of a status text.
std::string IdLines(const std::string& status) {
  return StatusLine(status, "Uid") + " / " + StatusLine(status, "Gid") + " / " +
         StatusLine(status, "Groups");
}

std::string OurIds() {
  std::stringstream text;
  text << std::ifstream("/proc/thread-self/status").rdbuf();
  return IdLines(text.str());
}

// A thread made by an impersonating thread inherits its ids; a child it
// starts without a user is the process's all the same, real, effective and
// saved ids and groups alike.
TEST(ChildTest, AChildWithoutAUserIsWhollyTheProcessWhoeverStartsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  const std::string process = OurIds();
  zb::os::AccessToken alice;
  alice.uid = alice.gid = 5001;
  alice.groups = {5001, 6000};
  ASSERT_EQ(zb::os::ImpersonateToken(alice), 0u);
  std::string seen, inherited;
  std::thread([&] {
    inherited = OurIds();
    const Outcome got = RunChild(Command("/bin/cat", {"cat", "/proc/self/status"}));
    EXPECT_EQ(got.error, 0u);
    seen = IdLines(got.out);
  }).join();
  EXPECT_EQ(zb::os::RevertToProcess(), 0u);
  EXPECT_NE(inherited, process);  // the thread did start as alice
  EXPECT_EQ(seen, process);
}

// A thread whose ids cannot be brought back to the process's (its saved id
// moved, its real id is still root's) starts no child at all.
TEST(ChildTest, AThreadThatCannotActAsTheProcessStartsNoChild) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  const int status = zbtest::RunInChild([]() -> int {
    // A revert gone wrong: only a process that impersonated has one.
    zb::os::AccessToken alice;
    alice.uid = alice.gid = 5001;
    alice.groups = {5001};
    if (zb::os::ImpersonateToken(alice) != 0 || zb::os::RevertToProcess() != 0) return 9;
    int rc = 0;
    std::thread([&] {
      if (syscall(SYS_setresuid, -1, 5001, 5001) != 0) {
        rc = 10;
        return;
      }
      zb::os::Child child;
      const uint32_t error = zb::os::StartChild(Command("/bin/true", {"true"}), &child);
      if (error == 0 || child.valid()) {
        rc = 11;
        return;
      }
      fprintf(stderr, "refused with %u\n", error);
      rc = error == ERROR_PRIVILEGE_NOT_HELD ? 0 : 12;
    }).join();
    return rc;
  });
  EXPECT_EQ(status, 0);
}

TEST(ChildTest, AChildTakingAUserLeavesEveryThreadOfTheCallerAsItWas) {
  zb::os::AccountCredentials nobody;
  ASSERT_TRUE(zb::os::AccountCredentialsOf("nobody", &nobody));
  std::atomic<bool> stop{false};
  std::thread bystander([&] {
    while (!stop.load()) std::this_thread::yield();
  });
  const std::string before = OurThreadsIds();

  ChildSpec spec = Command("/bin/sh", {"sh", "-c", "id -u; id -g; id -G"});
  spec.user = &nobody;
  const Outcome got = RunChild(spec);
  EXPECT_EQ(got.error, 0u);
  const std::string gid = std::to_string(nobody.gid);
  EXPECT_EQ(got.out, std::to_string(nobody.uid) + "\n" + gid + "\n" + gid + "\n");
  EXPECT_EQ(OurThreadsIds(), before);
  stop = true;
  bystander.join();
}

}  // namespace
