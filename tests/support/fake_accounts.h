// Fake accounts and a fake PAM service for tests that log on or look users
// up: libnss-wrapper serves a passwd and group file of our own, and
// libpam-wrapper a PAM service "solmira_test" whose pam_matrix module checks
// passwords against a file of our own. The machine's accounts are never used.
//
//   account  uid   groups            password   PAM
//   alice    5001  alice, shared     alice-pw   allowed
//   bob      5002  bob, sudo, shared bob-pw     allowed (an administrator)
//   carol    5003  carol             carol-pw   locked: only another service
//   dave     5004  dave              (none)     unknown to PAM
//
// Use in a test body:
//   ZB_RUN_WITH_FAKE_ACCOUNTS();
// The first run starts the test again in a new process with the wrappers
// preloaded and checks that it passed; the body below the line runs only in
// that second process. Skips (saying why) when a wrapper is missing or the
// test does not run as root.
#pragma once

#include <string>

namespace zbtest {

inline constexpr unsigned kAlice = 5001, kBob = 5002, kCarol = 5003, kDave = 5004;
inline constexpr unsigned kSudoGroup = 27, kSharedGroup = 6000;

class TestEnv;

// Lets the accounts reach the test's folder, and initialises the process's
// default log in a folder and file that members of `gid` may write (the
// impersonation's log test passes for them, fails for others).
void LogWritableByGroup(TestEnv& env, unsigned gid);
// Starts the process's default log ("zbd") in `folder` (the store's log
// folder from now on) and writes a first line, so the file is there.
void StartDefaultLogIn(const std::string& folder);

// True in the second process. False in the first, after running the second
// (its result checked) or, with `*skip` set, when the wrappers cannot run.
bool RunWithFakeAccounts(std::string* skip);

}  // namespace zbtest

#define ZB_RUN_WITH_FAKE_ACCOUNTS()                                  \
  do {                                                               \
    std::string zb_skip_reason_;                                     \
    if (!::zbtest::RunWithFakeAccounts(&zb_skip_reason_)) {          \
      if (!zb_skip_reason_.empty()) GTEST_SKIP() << zb_skip_reason_; \
      return;                                                        \
    }                                                                \
  } while (0)
