// Every library the product loads at run time passes one trust check: one
// table of file and folder layouts (owners, modes, links, sticky folders, a
// FIFO, a folder swapped during the check) run against every loader. A probe
// library notes when its code runs; "planted" copies must never run.
//
// The loaders that take a bare name search LD_LIBRARY_PATH: the test runs
// again with a link of its own first on that path, pointed at each layout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/zbdatacrypt/zbsiglib_binding.h"
#include "platform/hxutils/hx_7zip.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbpi_library.h"
#include "shared/zblib/zbpi_production.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbramdiskmanager.h"
#include "support/ramdisk_state.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Probe() completes this path: the mark "planted" gives libtrustprobe_planted.so in this folder.
const std::string kProbes = std::string(TEST_BINARY_DIR) + "/fixtures/trustprobe";
constexpr uid_t kStranger = 54321;  // an account of no one here
// Carries the path of the search link from the outer run to the rerun, through the environment.
constexpr char kSearchLink[] = "ZBTEST_TRUST_SEARCH";
// Names the record file of the current case; children inherit it, so each layout is judged by a
// file of its own.
constexpr char kProbeRecord[] = "ZBTEST_TRUST_PROBE";

// Called only from child processes, so the setting goes through the child's own store and the
// parent's stays unopened.
void SetText(const char* section, const char* name, const std::string& text) {
  (void)ZBPlatformInfo(0, 0).setString(section, name, text.c_str());
}

// --- Loaders ------------------------------------------------------------------------

struct Loader {
  const char* name;
  const char* file;  // the file name the loader looks for
  // When true, `run` ignores its folder argument and the test points the search link at the layout
  // instead.
  bool bare;         // found through the library search path
  // Runs in a child. What the loader reports is dropped: the verdict comes from the probe's
  // record, which shows whether code really ran.
  std::function<void(const std::string& folder, const zbtest::TestEnv& env)> run;
};

const std::vector<Loader>& Loaders() {
  static const std::vector<Loader> loaders = {
      {"libzbcl", "libzbcl.so", false,
       [](const std::string& folder, const zbtest::TestEnv&) {
         SetText("Base", "dBASEHOME", folder);
         // A refusal may come as an exception. It is swallowed so that the child still ends with
         // status 0, which stands for "the loader returned".
         try {
           Zbcl::init();
         } catch (const ZbException&) {
         }
       }},
      {"libzbsiglib", "libzbsiglib.so", false,
       [](const std::string& folder, const zbtest::TestEnv&) {
         SetText("Base", "dBASEHOME", folder);
         (void)zbpwd::SignatureEntry();
       }},
      {"streaming", "libZbScale.so", false,
       [](const std::string& folder, const zbtest::TestEnv&) {
         SetText("Base", "dBASEHOME", folder);
         EvDebug::forceZbScaleStreaming();
       }},
      {"plug-in", "libzbprobe.so", false,
       [](const std::string& folder, const zbtest::TestEnv&) {
         // This setting takes the whole file path, so the name here must match the `file` field
         // that the layout was built with.
         SetText("Library", "sLNPROBE", folder + "/libzbprobe.so");
         ZBPI_Library library("sLNPROBE", "sLPPROBE");
         (void)library.loadLibrary();
       }},
      {"production clean-up", "libzbcleanup.so", false,
       [](const std::string& folder, const zbtest::TestEnv& env) {
         SetText("Base", "dSOLMIRAHOME", env.Path("solmira"));
         SetText("ProductionData", "probe_DLL", folder + "/libzbcleanup.so");
         SetText("ProductionData", "probe_API", "zbcleanup_done");
         (void)ZBPI_Production().CleanupProductionMounts();
       }},
      {"archive module", "libhxutils_zip.so", false,
       [](const std::string& folder, const zbtest::TestEnv& env) {
         hx::SetZipModuleForTesting((folder + "/libhxutils_zip.so").c_str());
         (void)C7zip(env.dir(), C7zip::kFormatZip).Initialize();
       }},
      {"logging service", "libzbloggingservice.so", true,
       [](const std::string&, const zbtest::TestEnv&) { EvDebug::cleanupAsyncLoggingInProcess(); }},
      {"localized messages", "libParvendi_C.so", true,
       [](const std::string&, const zbtest::TestEnv&) { (void)getLocaleMessagesSingleton(); }},
      {"RAM-drive driver", "libzbimdiskum.so", true,
       [](const std::string&, const zbtest::TestEnv&) {
         zbtest::InstallRamDiskDriver(nullptr, nullptr);
         std::string drive;
         (void)ZBRamDiskManager::getRamDiskManager()->acquireRamDrive(8, drive);
       }},
  };
  return loaders;
}

// --- Layouts ------------------------------------------------------------------------

void Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
  // create_directories makes missing parents with default modes, so layouts call Folder once per
  // level, outermost first. The chmod is needed because the umask would strip write bits from a
  // mode such as 0777. A failed ASSERT leaves only this helper, not the test.
  fs::create_directories(path);
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
  ASSERT_EQ(0, chown(path.c_str(), owner, 0)) << path;
}

// A probe copy ("trusted" or "planted") at `path`.
void Probe(const char* mark, const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
  // The copy takes the layout's file name, such as libzbcl.so, so the loader finds the probe where
  // it expects its own library. Mode and owner are then set outright, whatever the fixture file
  // has.
  fs::copy_file(kProbes + "/libtrustprobe_" + mark + ".so", path,
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
  ASSERT_EQ(0, chown(path.c_str(), owner, 0)) << path;
}

// kRuns wants exactly one trusted run and kRefused an empty record. kNeverPlanted accepts an empty
// record or trusted runs, since a swap may leave the loader with nothing to open.
enum class Expect { kRuns, kRefused, kNeverPlanted };

// A layout under `root` (a fresh root-owned 0755 folder) for the library
// file `file`; gives the folder the loader is pointed at.
using Build = std::function<std::string(const std::string& root, const std::string& file)>;

struct Row {
  const char* name;
  Expect expect;
  // Runs in the parent before any child starts, so the layout is complete when the loader looks at
  // it.
  Build build;
  bool swap = false;  // a thread swaps root/cur for a link while loads run
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"root's folder and file", Expect::kRuns,
       [](const std::string& r, const std::string& f) {
         // The baseline: a loader that loads nothing would satisfy every kRefused row, so the
         // kRuns rows show that it can load at all.
         Folder(r + "/lib", 0755);
         Probe("trusted", r + "/lib/" + f);
         return r + "/lib";
       }},
      {"file writable by its group", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/lib", 0755);
         // 0775 differs from the baseline's 0755 only in the group's write bit, so a refusal can
         // be put down to that bit.
         Probe("planted", r + "/lib/" + f, 0775);
         return r + "/lib";
       }},
      {"file writable by others", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/lib", 0755);
         Probe("planted", r + "/lib/" + f, 0757);
         return r + "/lib";
       }},
      {"file of another user", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/lib", 0755);
         // The mode is the trusted 0755, but an owner can write to the file or change its mode at
         // will.
         Probe("planted", r + "/lib/" + f, 0755, kStranger);
         return r + "/lib";
       }},
      {"folder writable by its group", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         // The file itself is in order; write access to its folder is enough to put another file
         // under the same name.
         Folder(r + "/lib", 0775);
         Probe("planted", r + "/lib/" + f);
         return r + "/lib";
       }},
      {"folder above writable by others", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         // Here lib and the file are both in order. Whoever can write to the folder above can
         // rename lib away and put another in its place, so the check has to climb the whole path.
         Folder(r + "/open", 0777);
         Folder(r + "/open/lib", 0755);
         Probe("planted", r + "/open/lib/" + f);
         return r + "/open/lib";
       }},
      {"folder above of another user", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/theirs", 0755, kStranger);
         Folder(r + "/theirs/lib", 0755);
         Probe("planted", r + "/theirs/lib/" + f);
         return r + "/theirs/lib";
       }},
      {"root's sticky folder above", Expect::kRuns,
       [](const std::string& r, const std::string& f) {
         // In a sticky folder only the entry's owner, the folder's owner or root may rename or
         // remove an entry, so root's lib stays put although all may write here.
         Folder(r + "/tmp", 01777);
         Folder(r + "/tmp/lib", 0755);
         Probe("trusted", r + "/tmp/lib/" + f);
         return r + "/tmp/lib";
       }},
      {"another user's sticky folder above", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         // The sticky bit does not bind the folder's own owner, who can still rename lib away.
         Folder(r + "/tmp", 01777, kStranger);
         Folder(r + "/tmp/lib", 0755);
         Probe("planted", r + "/tmp/lib/" + f);
         return r + "/tmp/lib";
       }},
      {"link to a trusted folder", Expect::kRuns,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/real", 0755);
         Probe("trusted", r + "/real/" + f);
         // The target is relative to the folder that holds the link, so lib leads to root/real.
         fs::create_directory_symlink("real", r + "/lib");
         return r + "/lib";
       }},
      {"link to a folder others may write", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/open", 0777);
         Probe("planted", r + "/open/" + f);
         // The link sits in a trusted folder; only its target is open, so checking the path as
         // written would not be enough.
         fs::create_directory_symlink("open", r + "/lib");
         return r + "/lib";
       }},
      // Anyone could have put the link, and chosen which trusted folder.
      {"link in a folder others may write, to a trusted folder", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/real", 0755);
         Probe("trusted", r + "/real/" + f);
         Folder(r + "/open", 0777);
         // Resolved from root/open, so "../real" is root/real. The probe is marked trusted, yet
         // the row wants an empty record: the file is in order, the way to it is not.
         fs::create_directory_symlink("../real", r + "/open/lib");
         return r + "/open/lib";
       }},
      {"a stranger's link in a root-owned sticky folder, to a trusted folder", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/real", 0755);
         Probe("trusted", r + "/real/" + f);
         Folder(r + "/sticky", 01777);
         fs::create_directory_symlink("../real", r + "/sticky/lib");
         // lchown changes the link itself. A plain chown would follow it and give root/real away,
         // and the row would then test a stranger's folder instead.
         EXPECT_EQ(0, lchown((r + "/sticky/lib").c_str(), 65534, 65534));
         return r + "/sticky/lib";
       }},
      {"root's link in a root-owned sticky folder, to a trusted folder", Expect::kRuns,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/real", 0755);
         Probe("trusted", r + "/real/" + f);
         Folder(r + "/sticky", 01777);
         // Same layout as the row above, but the link stays root's, and the sticky bit keeps
         // others from replacing it.
         fs::create_directory_symlink("../real", r + "/sticky/lib");
         return r + "/sticky/lib";
       }},
      {"library is a link into a folder others may write", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/open", 0777);
         Probe("planted", r + "/open/" + f);
         Folder(r + "/lib", 0755);
         fs::create_symlink("../open/" + f, r + "/lib/" + f);
         return r + "/lib";
       }},
      {"a FIFO in the library's place", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/lib", 0755);
         // Opening a FIFO for reading normally blocks until a writer comes, so a plain open during
         // the check could hang. Owner and mode are in order, which leaves the file type as the
         // only ground for refusal.
         EXPECT_EQ(0, mkfifo((r + "/lib/" + f).c_str(), 0644));
         return r + "/lib";
       }},
      {"a folder in the library's place", Expect::kRefused,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/lib", 0755);
         // A root-owned 0755 folder passes on owner and mode, so here too the type must decide.
         Folder(r + "/lib/" + f, 0755);
         return r + "/lib";
       }},
      {"folder swapped for a link during the check", Expect::kNeverPlanted,
       [](const std::string& r, const std::string& f) {
         Folder(r + "/cur", 0755);
         Probe("trusted", r + "/cur/" + f);
         Folder(r + "/evil", 0777);
         Probe("planted", r + "/evil/" + f);
         // Swapper renames this link to cur and back. Its relative target "evil" still resolves,
         // because both names lie in the same folder.
         fs::create_directory_symlink("evil", r + "/link");
         return r + "/cur";
       },
       true},
  };
  return rows;
}

// A file that cannot be opened gives an empty string. The kRefused rows rely on this, since no
// probe runs there to create the record.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Swaps root/cur (the trusted folder) with root/link (a link to the planted
// one) and back, until stopped. Children are forked while it runs, so its
// thread allocates nothing once the constructor returns: a fork while another
// thread holds the sanitizer's allocator lock leaves the child stuck.
class Swapper {
 public:
  // Returns only after the thread has set running_, so the thread's start-up is over before the
  // caller forks. The paths are built beforehand, and the loop only passes their c_str() to
  // rename.
  explicit Swapper(const std::string& root)
      : cur_(root + "/cur"), good_(root + "/good"), link_(root + "/link"), thread_([this] {
          running_.store(true);
          // stop_ is read between rounds only. A round goes cur to good, link to cur, cur to link,
          // good to cur, so the thread always ends with the trusted folder back at cur. Within a
          // round cur is briefly missing.
          while (!stop_.load()) {
            (void)std::rename(cur_.c_str(), good_.c_str());
            (void)std::rename(link_.c_str(), cur_.c_str());
            (void)std::rename(cur_.c_str(), link_.c_str());
            (void)std::rename(good_.c_str(), cur_.c_str());
          }
        }) {
    while (!running_.load()) std::this_thread::yield();
  }
  ~Swapper() {
    stop_.store(true);
    // The thread uses the members, so it must end before they are destroyed; destroying a joinable
    // std::thread would also terminate the process.
    thread_.join();
  }

 private:
  const std::string cur_;
  const std::string good_;
  const std::string link_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  // Declared last: members are initialised in declaration order, so the paths and both flags exist
  // before the thread starts to use them.
  std::thread thread_;
};

TEST(LibraryTrustTest, EveryLoaderTakesCodeOnlyFromTrustedFiles) {
  // The dynamic linker reads LD_LIBRARY_PATH when a program starts, so changing it here would come
  // too late. The outer run therefore only starts this test again with the new path, and `outer`
  // keeps the link's folder alive until that run ends.
  if (!zbtest::IsRerun()) {
    zbtest::TestEnv outer;
    const std::string link = outer.Path("search");
    EXPECT_EQ(0, zbtest::RerunCurrentTest({zbtest::LibraryPathFirst(link), {kSearchLink, link}}));
    return;
  }
  // This process never opens the store: each child opens its own.
  zbtest::TestEnv env;
  const std::string search = std::getenv(kSearchLink);
  int case_number = 0;
  for (const Loader& loader : Loaders()) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(std::string(loader.name) + ": " + row.name);
      // The number runs on across loaders and rows, so no case meets files left by an earlier one.
      const std::string root = env.Path("case" + std::to_string(++case_number));
      Folder(root, 0755);
      const std::string folder = row.build(root, loader.file);
      if (loader.bare) {
        // Creating a link fails if the name is taken, so the last case's link goes first. remove()
        // deletes the link and not its target, and does nothing if there is none yet.
        fs::remove(search);
        fs::create_directory_symlink(folder, search);
      }
      // Beside the layout, as in case7.probe next to case7, so the record adds nothing to the
      // folders under check.
      const std::string record = root + ".probe";
      env.SetEnv(kProbeRecord, record);
      std::unique_ptr<Swapper> swapper;
      // Started after the layout is built, since its first rename needs root/cur in place.
      if (row.swap) swapper = std::make_unique<Swapper>(root);
      // Whether a load falls into a swap is chance, so the swap row tries repeatedly. The record
      // is read once, after the last attempt.
      const int attempts = row.swap ? 20 : 1;
      for (int i = 0; i < attempts; ++i) {
        // Each load in a process of its own: every loader binds once per process.
        const int status = zbtest::RunInChild([&] {
          alarm(120);  // a load that hangs fails the row instead of the run
          SetText("EventManager", "dEVLOGDIR", env.Path("log"));
          loader.run(folder, env);
          return 0;
        });
        // Status 0 says only that the loader came back, loaded or not. A failure here ends the
        // whole test, and the unique_ptr still stops a running Swapper on the way out.
        ASSERT_EQ(0, status) << "the loader did not return";
      }
      // Joins the thread before the record is read and before the next case builds and forks.
      swapper.reset();
      const std::string marks = ReadAll(record);
      switch (row.expect) {
        case Expect::kRuns:
          // The exact match also fails if the probe notes more than one run in the single attempt.
          EXPECT_EQ("trusted\n", marks);
          break;
        case Expect::kRefused:
          // Any mark fails, "trusted" included, which the rows with an untrusted link to a trusted
          // folder depend on.
          EXPECT_EQ("", marks);
          break;
        case Expect::kNeverPlanted:
          EXPECT_EQ(std::string::npos, marks.find("planted")) << marks;
          break;
      }
    }
  }
}

}  // namespace
