/*
 * Gives a test its own folder and points the SOLMIRA_* variables into it, then undoes both. SetEnv
 * records the former value of each variable it changes, and the destructor plays that record
 * backwards before it removes the folder and leftover shared memory. The child helpers build on
 * fork: RerunCurrentTest prepares and replaces the program inside RunInChild, so its changes to
 * the environment never reach the parent.
 */
#include "support/test_env.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/os/settings.h"
#include "platform/zbfocus/zbpi_focus.h"

namespace zbtest {
namespace {
// Last part of the object namespace: in process 41 with folder /tmp/zbtest.Ab12Cd, the first
// TestEnv gets "zbt41_Ab12Cd_0".
std::atomic<int> g_counter{0};
}

TestEnv::TestEnv() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/zbtest.XXXXXX";
  // mkdtemp writes the chosen suffix over the X's, so it needs the string's own buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  registry_ = dir_ + "/registry.db";
  // The folder's random suffix too: process ids repeat across process-id
  // namespaces (tests that run as a machine of their own are all process 1).
  const std::string unique = "zbt" + std::to_string(getpid()) + "_" + dir_.substr(dir_.size() - 6) +
                             "_" + std::to_string(g_counter++);
  SetEnv("SOLMIRA_REGISTRY", registry_);
  SetEnv("SOLMIRA_REGISTRY_USERS", dir_ + "/users.db");
  SetEnv("SOLMIRA_OBJECTS", unique);
  objects_ = unique;
  SetEnv("SOLMIRA_KEYS", dir_ + "/keys");
  SetEnv("SOLMIRA_FOCUS", "Instance001");
  SetEnv("SOLMIRA_PRODUCT_TYPE", "1");
  SetEnv("SOLMIRA_DRIVES", dir_ + "/drives");
  SetEnv("SOLMIRA_LOG_ROOT", dir_ + "/logroot");
  SetEnv("SOLMIRA_SIGNATURE_KEY", dir_ + "/signature-key.pem");
  // No test process may be ended by a daemon watch it did not ask for.
  SetEnv("SOLMIRA_ZBD_WATCH", "0");
  // Has to follow the SetEnv calls, as it takes its state from the environment.
  ZBPI_Focus::resetFromEnvironment();
}

TestEnv::~TestEnv() {
  // Newest first, because a variable set twice has two entries. Unset, then "1", then "2" is saved
  // as absent and "1"; going backwards ends with it unset again.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second.first)
      setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
  zb::os::NoteEnvironmentChanged();
  ZBPI_Focus::resetFromEnvironment();
  // The error code forms keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  // What processes the test killed left of its objects goes with it; the
  // object folder is the machine's.
  const std::string prefix = objects_ + ".";
  for (auto it = std::filesystem::directory_iterator("/dev/shm", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Matches at the start of the name only. The dot in the prefix keeps a namespace ending in _1
    // from taking the objects of one ending in _10.
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

void TestEnv::SetEnv(const std::string& name, const std::string& value) {
  const char* old = getenv(name.c_str());
  // Copied before setenv, which may invalidate the pointer getenv gave. The flag tells an empty
  // variable from an absent one.
  saved_.push_back({name, {old != nullptr, old ? old : ""}});
  setenv(name.c_str(), value.c_str(), 1);
  zb::os::NoteEnvironmentChanged();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

int RunInChild(const std::function<int()>& fn) {
  // Otherwise the child inherits unwritten output and could print it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      rc = 99;
    }
    // Skips exit handlers and static destructors, which belong to the parent. Only the low 8 bits
    // of the code arrive: 256 reads as 0.
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGABRT (6) gives 134.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {
constexpr char kRerunMark[] = "ZBTEST_RERUN";
}

bool IsRerun() { return getenv(kRerunMark) != nullptr; }

std::pair<std::string, std::string> LibraryPathFirst(const std::string& folder) {
  const char* old = getenv("LD_LIBRARY_PATH");
  return {"LD_LIBRARY_PATH", folder + (old != nullptr ? std::string(":") + old : "")};
}

int RerunCurrentTest(const std::vector<std::pair<std::string, std::string>>& vars,
                     const std::function<int()>& prepare) {
  // Null outside a running test, so this may only be called from within one.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  return RunInChild([&]() -> int {
    if (prepare) {
      if (const int code = prepare(); code != 0) return code;
    }
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
    setenv(kRerunMark, "1", 1);
    execl("/proc/self/exe", "rerun", filter.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails.
    return 127;
  });
}

}  // namespace zbtest
