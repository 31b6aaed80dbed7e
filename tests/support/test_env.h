// A private world for one test: its own temporary folder, registry file,
// kernel-object namespace and keys file, and a focus of "Instance001".
//
// Build one at the start of a test (or in a fixture's SetUp). It sets the
// SOLMIRA_* variables for this process (children inherit them) and puts them
// back when it goes.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zbtest {

class TestEnv {
 public:
  TestEnv();
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& registry() const { return registry_; }
  // A path inside the test's folder.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Sets an environment variable for the life of this TestEnv.
  void SetEnv(const std::string& name, const std::string& value);

 private:
  std::string dir_;
  std::string registry_;
  std::string objects_;  // the object namespace
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// The bytes of the file at `path` (empty when it cannot be read).
std::string ReadWholeFile(const std::string& path);

// Runs `fn` in a forked child and returns its exit status (the code of
// _exit, or 128 + signal). The child never returns into the test.
int RunInChild(const std::function<int()>& fn);

// Runs the current test again in a new start of the test program, with only
// that test selected and `vars` added to its environment. `prepare`, when
// given, runs in the forked child first: a result other than 0 ends the
// child with that code instead. Returns the status as RunInChild does. The
// second run sees IsRerun() true.
int RerunCurrentTest(const std::vector<std::pair<std::string, std::string>>& vars,
                     const std::function<int()>& prepare = {});
bool IsRerun();
// LD_LIBRARY_PATH with `folder` first, as a variable for RerunCurrentTest: a
// library loaded by its plain name is then found there.
std::pair<std::string, std::string> LibraryPathFirst(const std::string& folder);

}  // namespace zbtest
