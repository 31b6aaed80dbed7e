// Which log folders initialisation trusts, and initialisations that could
// never write a line: they fail, say why, and leave the instance free for a
// later try.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/hxutils/hx_logger.h"
#include "platform/os/error.h"
#include "platform/os/winerror.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/event_log_capture.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

using zbtest::Contains;
using zbtest::ReadFile;

// The environment variables that feed the fallback folder are moved under the test's own folder or
// emptied, so a refused setting cannot lead to a real log folder of the machine. Init is the
// common path: it gives the result, the system-log report and the last error of one
// initialisation.
class EvDebugFolder : public testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    env_.SetEnv("HOME", env_.Path("home"));
    env_.SetEnv("XDG_RUNTIME_DIR", "");
  }
  void TearDown() override { EvDebug::CleanupFileHandleList(); }

  static void SetFolder(const std::string& folder) {
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", folder.c_str()));
  }

  // Initialises `instance` as the log "zbd" with `suffix`; the system-log
  // report, if any, goes into *report and the thread's last error into *code.
  static bool Init(EvDebugFileInstance* instance, const char* folder, const std::string& suffix,
                   std::string* report, uint32_t* code) {
    bool ok = false;
    *report = zbtest::CaptureEventLog([&] {
      // Cleared first, so that a code left by an earlier call is not taken for this one. The code
      // is read straight after initialize, still inside the capture, before other calls can change
      // it.
      zb::os::SetLastError(0);
      ok = EvDebug(instance).initialize(EvDebug::getLogId("zbd"), 0, folder, false, suffix);
      *code = zb::os::GetLastError();
    });
    return ok;
  }

  zbtest::TestEnv env_;
};

// --- The trusted folder ---------------------------------------------------------------

TEST_F(EvDebugFolder, ALinkedOrForeignLogFolderIsRefused) {
  // An ordinary folder behind the links. It must still be empty after each row, which shows that
  // nothing was written through a link.
  const std::string target = env_.Path("target");
  fs::create_directories(target);
  struct Row {
    const char* label;
    std::function<std::string()> make;  // gives the folder to configure
    bool given;                         // passed to initialize rather than set
  };
  const Row rows[] = {
      {"the set folder is a link",
       [&] {
         fs::create_symlink(target, env_.Path("linked"));
         return env_.Path("linked");
       },
       false},
      {"the given folder is a link",
       [&] {
         fs::create_symlink(target, env_.Path("linked"));
         return env_.Path("linked");
       },
       true},
      {"the folder belongs to another user",
       [&] {
         fs::create_directories(env_.Path("foreign"));
         // Giving a folder to another user needs privilege, so this row passes only when the tests
         // run as root or with the matching capability.
         EXPECT_EQ(0, chown(env_.Path("foreign").c_str(), 65534, 65534));
         return env_.Path("foreign");
       },
       false},
      {"others may write the folder",
       [&] {
         fs::create_directories(env_.Path("open"));
         // Set explicitly, because the mode of a newly made folder is cut by the umask: 0777 under
         // a umask of 022 would become 0755 and the row would test nothing.
         EXPECT_EQ(0, chmod(env_.Path("open").c_str(), 0777));
         return env_.Path("open");
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Built here and not in the table, since two rows make the same link and the first must be
    // gone before the second is made.
    const std::string folder = row.make();
    if (!row.given) SetFolder(folder);
    EvDebugFileInstance instance;
    std::string report;
    uint32_t code = 0;
    // A null folder makes initialize use the dEVLOGDIR setting; otherwise the given path is used,
    // and it has to pass the same check.
    EXPECT_FALSE(Init(&instance, row.given ? folder.c_str() : nullptr, "", &report, &code));
    EXPECT_EQ(EvDebugFileInstance::kNotInitialized, instance.state.load());
    EXPECT_EQ(nullptr, instance.logger.load());
    EXPECT_EQ(ERROR_ACCESS_DENIED, code);
    EXPECT_TRUE(Contains(report, "[" + folder + "]")) << report;
    EvDebug(&instance).Error("F::f", "nowhere");
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_FALSE(fs::exists(folder + "/zbd.log"));
    // Removes the link itself, not its target. create_symlink throws if the path exists, so the
    // second row depends on this; for the rows without a link it does nothing.
    fs::remove(env_.Path("linked"));
  }
}

TEST_F(EvDebugFolder, FoldersAboveTheLogFolderAreFollowed) {
  // A link above the log folder is the configuration's choice; the log folder
  // itself, and the levels made below the last existing one, are checked.
  fs::create_directories(env_.Path("real"));
  // "above" exists and is followed, so new/logs is created inside "real", and that is where the
  // log is looked for.
  fs::create_symlink(env_.Path("real"), env_.Path("above"));
  const std::string folder = env_.Path("above/new/logs");
  SetFolder(folder);
  EvDebugFileInstance instance;
  std::string report;
  uint32_t code = 0;
  ASSERT_TRUE(Init(&instance, nullptr, "", &report, &code)) << report;
  EvDebug(&instance).Error("F::f", "through the link above");
  EXPECT_TRUE(Contains(ReadFile(env_.Path("real/new/logs/zbd.log")), " through the link above\n"));
  struct stat st {};
  // lstat does not follow a link, so S_ISDIR proves that the created level is a real folder.
  ASSERT_EQ(0, lstat(env_.Path("real/new").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0u, st.st_mode & S_IWOTH);
}

TEST_F(EvDebugFolder, FallbackPassesOverALinkedFolderSetting) {
  fs::create_directories(env_.Path("target"));
  fs::create_symlink(env_.Path("target"), env_.Path("linked"));
  SetFolder(env_.Path("linked"));
  // The refused link falls through to the folder under SOLMIRA_LOG_ROOT. The same target set
  // directly is accepted below, so it was the link that was refused.
  EXPECT_EQ(env_.Path("machine/Instance001"), EvDebug().getTempLogFilePath());
  SetFolder(env_.Path("target"));
  EXPECT_EQ(env_.Path("target"), EvDebug().getTempLogFilePath());
}

// --- Initialisations that could never write ---------------------------------------------

TEST_F(EvDebugFolder, InitialisationThatCouldNeverWriteFails) {
  struct Row {
    const char* label;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* suffix;
    uint32_t code;
    const char* reason;  // a part of the system-log report
  };
  const std::string logs = env_.Path("logs");
  const std::string victim = env_.Path("victim.txt");
  // `spoil` sets up the cause and `mend` removes it. The first row needs neither: its cause is the
  // suffix, which is joined to the name as "zbd-a/b", and the retry uses an empty suffix.
  const Row rows[] = {
      {"a log name with a slash", [] {}, [] {}, "a/b", ERROR_INVALID_PARAMETER, "zbd-a/b"},
      {"a link in place of the log file",
       [&] {
         fs::create_directories(logs);
         std::ofstream(victim) << "keep\n";
         fs::create_symlink(victim, logs + "/zbd.log");
       },
       [&] { fs::remove(logs + "/zbd.log"); }, "", ERROR_ACCESS_DENIED, "is a symbolic link"},
      {"no usable fallback folder",
       [&] {
         ZBPlatformInfo(0, 0).deleteField("EventManager", "dEVLOGDIR");
         // Closes the remaining ways to a folder: a relative root is not accepted, HOME is empty,
         // and SetUp has already emptied XDG_RUNTIME_DIR. The setting itself was deleted just
         // before.
         setenv("SOLMIRA_LOG_ROOT", "not/absolute", 1);
         setenv("HOME", "", 1);
         EXPECT_EQ("", EvDebug().getTempLogFilePath());
       },
       [&] { SetFolder(logs); }, "", ERROR_PATH_NOT_FOUND, "No log folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetFolder(logs);
    // Comes after SetFolder, because the last row deletes the setting that SetFolder has just
    // written.
    row.spoil();
    EvDebugFileInstance instance;
    std::string report;
    uint32_t code = 0;
    EXPECT_FALSE(Init(&instance, nullptr, row.suffix, &report, &code));
    EXPECT_EQ(row.code, code);
    EXPECT_TRUE(Contains(report, row.reason)) << report;
    EXPECT_EQ(EvDebugFileInstance::kNotInitialized, instance.state.load());
    EXPECT_EQ(nullptr, instance.logger.load());
    EvDebug(&instance).Error("N::f", "lost line");
    // The victim file exists only from the second row on; before that the comparison holds
    // trivially. Afterwards unchanged content shows that the log did not follow the link.
    EXPECT_EQ("keep\n", fs::exists(victim) ? ReadFile(victim) : std::string("keep\n"));
    // An empty folder joined with the file name would give "/zbd.log", and the relative root would
    // create "not" in the working directory.
    EXPECT_FALSE(fs::exists("/zbd.log"));
    EXPECT_FALSE(fs::exists("not"));
    // Once the cause is gone, a later initialisation of the same instance works.
    row.mend();
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    env_.SetEnv("HOME", env_.Path("home"));
    // The same instance is used again on purpose: this works only if the failed attempt left it
    // uninitialised.
    EXPECT_TRUE(Init(&instance, nullptr, "", &report, &code)) << report;
    EvDebug(&instance).Error("N::f", "found line");
    EXPECT_TRUE(Contains(ReadFile(logs + "/zbd.log"), " N::f found line\n"));
    // Cleaned up before the folder is deleted and before `instance` leaves its scope, so the next
    // row starts afresh.
    EvDebug::CleanupFileHandleList();
    fs::remove_all(logs);
  }
}

}  // namespace
