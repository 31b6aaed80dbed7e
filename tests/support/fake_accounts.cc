/*
 * Runs a test again in a process whose account lookups and PAM logins are answered from files
 * written for that run, and prepares logs that chosen accounts can write. The first process checks
 * its preconditions, writes the files to a temporary folder, reruns the test with the wrappers in
 * its environment and removes the folder. The second process passes straight through to the test
 * body.
 */
#include "support/fake_accounts.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace zbtest {

namespace {

// Debian's folder for x86-64 libraries; where the wrappers are not found here, RunWithFakeAccounts
// gives a reason to skip.
constexpr char kLibDir[] = "/usr/lib/x86_64-linux-gnu";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

void StartDefaultLogIn(const std::string& folder) {
  ASSERT_TRUE(ZBPlatformInfo().setString("EventManager", "dEVLOGDIR", folder.c_str(), 0));
  // A log an earlier test left initialised would keep its own folder.
  EvDebug::CleanupDefaultFileHandle();
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  EvDebug().Debug("StartDefaultLogIn", "log ready");
}

void LogWritableByGroup(TestEnv& env, unsigned gid) {
  // Mode 0711 lets other accounts pass through the test's folder to the log without listing it.
  ASSERT_EQ(chmod(env.dir().c_str(), 0711), 0);
  const std::string folder = env.Path("log");
  ASSERT_EQ(mkdir(folder.c_str(), 0770), 0);
  ASSERT_EQ(chown(folder.c_str(), 0, gid), 0);
  // mkdir's mode is cut by the umask (0770 becomes 0750 under 022), so the group's write
  // permission is set again here.
  ASSERT_EQ(chmod(folder.c_str(), 0770), 0);
  StartDefaultLogIn(folder);
  // The log has to be started before this loop, which hands over just the files that exist by now.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ASSERT_EQ(chown(entry.path().c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(entry.path().c_str(), 0660), 0);
  }
}

bool RunWithFakeAccounts(std::string* skip) {
  // This test comes first so that the second process does not start a third.
  if (IsRerun()) return true;
  skip->clear();
  if (geteuid() != 0) {
    *skip = "needs root to act as other accounts";
    return false;
  }
  const std::string nss = std::string(kLibDir) + "/libnss_wrapper.so";
  const std::string pam = std::string(kLibDir) + "/libpam_wrapper.so";
  const std::string matrix = std::string(kLibDir) + "/pam_wrapper/pam_matrix.so";
  for (const std::string& lib : {nss, pam, matrix}) {
    if (!std::filesystem::exists(lib)) {
      *skip = lib + " is missing (apt-get install libnss-wrapper libpam-wrapper)";
      return false;
    }
  }
  std::string folder = std::filesystem::temp_directory_path().string() + "/zbaccounts.XXXXXX";
  // mkdtemp replaces the X characters in the string's own buffer, so `folder` holds the real name
  // afterwards.
  if (mkdtemp(folder.data()) == nullptr) {
    *skip = "no folder for the account files";
    return false;
  }
  WriteFile(folder + "/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "alice:x:5001:5001:Alice:/home/alice:/bin/false\n"
            "bob:x:5002:5002:Bob:/home/bob:/bin/false\n"
            "carol:x:5003:5003:Carol:/home/carol:/bin/false\n"
            "dave:x:5004:5004:Dave:/home/dave:/bin/false\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n");
  // Members listed here have the group as a supplementary one; primary groups come from the passwd
  // file, which is why alice's own group lists nobody.
  WriteFile(folder + "/group",
            "root:x:0:\n"
            "sudo:x:27:bob\n"
            "alice:x:5001:\n"
            "bob:x:5002:\n"
            "carol:x:5003:\n"
            "dave:x:5004:\n"
            "shared:x:6000:alice,bob\n"
            "nogroup:x:65534:\n");
  // The fields are name, password and the service the account may use. carol's names another
  // service, so her correct password is not enough under solmira_test.
  WriteFile(folder + "/passdb",
            "alice:alice-pw:solmira_test\n"
            "bob:bob-pw:solmira_test\n"
            "carol:carol-pw:somewhere_else\n");
  std::filesystem::create_directory(folder + "/pam.d");
  const std::string module = matrix + " passdb=" + folder + "/passdb";
  // PAM falls back to "other" for a service without a file of its own, so such a service meets the
  // same module.
  for (const char* service : {"solmira_test", "other"}) {
    WriteFile(folder + "/pam.d/" + service,
              "auth required " + module + "\naccount required " + module + "\n");
  }

  // nss_wrapper locks its tables in a fork prepare handler the thread
  // sanitizer does not follow, then unlocks them after the fork: a report of
  // the wrapper's own, with no code of ours on its stack.
  WriteFile(folder + "/tsan.supp", "mutex:libnss_wrapper.so\n");
  // Options already in the environment are kept and the new one is added after a colon:
  // detect_leaks=0 becomes detect_leaks=0:verify_asan_link_order=0.
  const char* asan = getenv("ASAN_OPTIONS");
  const char* tsan = getenv("TSAN_OPTIONS");
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"LD_PRELOAD", pam + ":" + nss},
      {"NSS_WRAPPER_PASSWD", folder + "/passwd"},
      {"NSS_WRAPPER_GROUP", folder + "/group"},
      {"PAM_WRAPPER", "1"},
      {"PAM_WRAPPER_SERVICE_DIR", folder + "/pam.d"},
      // Deep binding and a preload ahead of a sanitizer's runtime upset the
      // sanitizers; the wrappers work without either.
      {"PAM_WRAPPER_DISABLE_DEEPBIND", "1"},
      {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"},
      // pam_wrapper 1.1.4 reads its switch under uid_wrapper's name.
      {"UID_WRAPPER_DISABLE_DEEPBIND", "1"},
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
      {"TSAN_OPTIONS",
       std::string(tsan != nullptr ? tsan : "") + ":suppressions=" + folder + "/tsan.supp"},
      {"SOLMIRA_PAM_SERVICE", "solmira_test"},
  };
  const int rc = RerunCurrentTest(vars);
  std::error_code ec;
  // The rerun reads these files, so they go only after it has ended. The error_code form keeps a
  // failed removal from throwing and hiding the test's result.
  std::filesystem::remove_all(folder, ec);
  EXPECT_EQ(rc, 0) << "the test failed under the account wrappers (see its output above)";
  // With *skip left empty, the macro returns from the test without marking it skipped, since the
  // body was left to the second process.
  return false;
}

}  // namespace zbtest
