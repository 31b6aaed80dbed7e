// The machine's shared RAM drive: the client list text, the free letter, and
// every road of the three operations over a real store and real memory
// drives, made by a recording driver library (tests/fixtures/zbimdisk) in a
// child that is a machine of its own (process and mount namespaces).
#include "shared/zblib/zbramdiskmanager.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/drives.h"
#include "platform/os/file.h"
#include "platform/os/registry.h"
#include "shared/zblib/zbpi_client.h"
#include "support/mount_namespace.h"
#include "support/ramdisk_state.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

using Manager = ZBRamDiskManager;

using zbtest::kRamDiskDriverKey;
const std::string kRecording = std::string(TEST_BINARY_DIR) + "/fixtures/zbimdisk/recording";
const std::string kNoDestroy = std::string(TEST_BINARY_DIR) + "/fixtures/zbimdisk/nodestroy";

std::string State() {
  return zbtest::RamDiskValue("zb_DriveClientList") + " " + zbtest::RamDiskValue("zb_DriveLetter");
}

std::string Self() { return std::to_string(getpid()); }

// The recording driver's log in this test's folder.
class DriverLog {
 public:
  explicit DriverLog(zbtest::TestEnv& env) : path_(env.Path("driver.log")) {
    env.SetEnv("ZBTEST_ZBIMDISK_LOG", path_);
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string path_;
};

bool Present(char letter) { return (zb::os::LogicalDrives() >> (letter - 'A')) & 1u; }

// --- Texts ---------------------------------------------------------------------

TEST(RamDiskTextTest, ClientListReadsAndWrites) {
  struct Case {
    const char* text;
    std::vector<std::pair<uint32_t, int32_t>> entries;
    const char* formatted;
  };
  const Case cases[] = {
      {"412:1;778:2;", {{412, 1}, {778, 2}}, "412:1;778:2;"},
      {"412:0;abc;9:;7:3", {{412, 0}, {9, 0}}, ""},
      {"-1", {}, ""},
      {"", {}, ""},
      {"-1:4;5:1;", {{5, 1}}, "5:1;"},
      {"+6:-2;8:x;9: 3;", {{6, -2}, {8, 0}, {9, 3}}, "9:3;"},
      {"1:2:3;", {{1, 2}}, "1:2;"},
      {";;", {}, ""},
  };
  for (const Case& c : cases) {
    const Manager::ClientList list = Manager::parseDriveClientList(c.text);
    std::vector<std::pair<uint32_t, int32_t>> got;
    for (const auto& e : list) got.emplace_back(e.processId, e.count);
    EXPECT_EQ(c.entries, got) << c.text;
    EXPECT_EQ(c.formatted, Manager::formatDriveClientList(list)) << c.text;
  }
}

TEST(RamDiskTextTest, FirstFreeLetter) {
  auto bits = [](char from, char to) {
    uint32_t mask = 0;
    for (char c = from; c <= to; ++c) mask |= 1u << (c - 'A');
    return mask;
  };
  EXPECT_EQ("G:", Manager::firstFreeDriveLetter(bits('C', 'F')));
  EXPECT_EQ("NULL", Manager::firstFreeDriveLetter(bits('D', 'Z')));
  EXPECT_EQ("D:", Manager::firstFreeDriveLetter(0));
  EXPECT_EQ("D:", Manager::firstFreeDriveLetter(bits('A', 'C')));
  EXPECT_EQ("Z:", Manager::firstFreeDriveLetter(bits('A', 'Y')));
  EXPECT_EQ("E:", Manager::firstFreeDriveLetter(bits('D', 'D') | bits('F', 'F')));
}

// --- Without a driver ----------------------------------------------------------

TEST(RamDiskTest, DriverNotInstalled) {
  zbtest::TestEnv env;
  Manager* manager = Manager::getRamDiskManager();
  EXPECT_EQ(manager, Manager::getRamDiskManager());
  const std::string query =
      std::string("GS: Querying for key: ") + kRamDiskDriverKey + "::DisplayName\n";

  // No key at all, then a key without "DisplayName": every operation says 1.
  for (const char* failure :
       {"GS: Open Failed with error 2\n", "GS: Query Failed with error 2\n"}) {
    std::string drive = "x";
    std::string trace;
    EXPECT_EQ(Manager::RD_DRIVER_NOT_INSTALLED, manager->acquireRamDrive(8, drive, &trace));
    EXPECT_EQ("NULL", drive);
    EXPECT_EQ("\nInside isRamDiskDriverInstalled\n" + query + failure, trace);
    bool dropped = true;
    EXPECT_EQ(Manager::RD_DRIVER_NOT_INSTALLED, manager->DropRamDrive(&dropped));
    EXPECT_FALSE(dropped);
    EXPECT_EQ(trace, manager->getTrace());
    EXPECT_EQ(Manager::RD_DRIVER_NOT_INSTALLED, manager->dropRamDriveIfStale({}));
    EXPECT_EQ(trace, manager->getTrace());
    zbtest::SetRamDiskValue("zb_DriveLetter", "R:");
  }
  EXPECT_EQ("<absent> R:", State());
}

// Stored states that need no drive and no library.
TEST(RamDiskTest, DropsWithoutADrive) {
  zbtest::TestEnv env;
  Manager* manager = Manager::getRamDiskManager();
  struct Case {
    const char* list;
    const char* drive;
    const char* after;  // the state afterwards
  };
  const Case cases[] = {
      {"-1", "NULL", "-1 NULL"},      // nothing stored: nothing written
      {"412:1;", "NULL", "-1 NULL"},  // a list without a drive is cleared
      {"412:1;", "", "-1 NULL"},      // an empty drive text too
      {nullptr, nullptr, "<absent> <absent>"},
  };
  for (const Case& c : cases) {
    zbtest::TestEnv inner;
    zbtest::InstallRamDiskDriver(c.list, c.drive);
    const std::string before = zbtest::DumpStoreKey(kRamDiskDriverKey);
    bool dropped = true;
    EXPECT_EQ(Manager::RD_NO_RAM_DRIVE, manager->DropRamDrive(&dropped)) << c.list;
    EXPECT_FALSE(dropped);
    EXPECT_EQ(c.after, State()) << (c.list ? c.list : "null");
    if (std::string(c.after) != "-1 NULL" || std::string(c.list ? c.list : "") == "-1") {
      EXPECT_EQ(before, zbtest::DumpStoreKey(kRamDiskDriverKey))
          << "written though nothing changed";
    }
  }
}

// A value longer than the read buffer is refused, never cut.
TEST(RamDiskTest, OverlongValuesAreRefused) {
  zbtest::TestEnv env;
  zbtest::InstallRamDiskDriver(std::string(1500, '7').append(":1;").c_str(), "NULL");
  std::string trace;
  EXPECT_EQ(Manager::RD_NO_RAM_DRIVE, Manager::getRamDiskManager()->DropRamDrive(nullptr, &trace));
  EXPECT_NE(std::string::npos, trace.find("GS: Query Failed with error 234\n")) << trace;
  EXPECT_EQ(std::string(1500, '7') + ":1; NULL", State());  // read as no list: nothing cleared
}

// --- With the recording driver -------------------------------------------------

TEST(RamDiskTest, FirstAcquireMakesTheDriveLastDropDestroysIt) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  zbtest::TestEnv env;
  DriverLog log(env);
  zbtest::InstallRamDiskDriver(nullptr, nullptr);
  Manager* manager = Manager::getRamDiskManager();

  std::string drive;
  ASSERT_EQ(Manager::RD_SUCCESS, manager->acquireRamDrive(16, drive));
  EXPECT_EQ("D:", drive);
  EXPECT_TRUE(Present('D'));
  uint64_t available = 0, total = 0;
  EXPECT_EQ(
      0u, zb::os::DiskSpace(zb::os::DriveMountPoint('D').c_str(), &available, &total, &available));
  EXPECT_EQ(16u << 20, total);
  EXPECT_EQ(Self() + ":1; D:", State());
  ASSERT_EQ(Manager::RD_SUCCESS, manager->acquireRamDrive(16, drive));
  EXPECT_EQ(Self() + ":2; D:", State());

  bool dropped = true;
  EXPECT_EQ(Manager::RD_SUCCESS, manager->DropRamDrive(&dropped));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(Self() + ":1; D:", State());
  EXPECT_EQ(Manager::RD_SUCCESS, manager->DropRamDrive(&dropped));
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(Present('D'));
  EXPECT_EQ("-1 NULL", State());
  EXPECT_EQ((std::vector<std::string>{"create D: 16 " + Self(), "destroy D: 1 0 " + Self()}),
            log.Lines());
}

TEST(RamDiskTest, OtherProcessesShareTheStoredDrive) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  zbtest::TestEnv env;
  DriverLog log(env);
  ASSERT_EQ(0u, zb::os::MountMemoryDrive('R', 1));
  zbtest::InstallRamDiskDriver("412:1;", "R:");
  Manager* manager = Manager::getRamDiskManager();

  std::string drive;
  EXPECT_EQ(Manager::RD_SUCCESS, manager->acquireRamDrive(8, drive));
  EXPECT_EQ("R:", drive);
  EXPECT_EQ("412:1;" + Self() + ":1; R:", State());
  bool dropped = true;
  EXPECT_EQ(Manager::RD_SUCCESS, manager->DropRamDrive(&dropped));
  EXPECT_FALSE(dropped);
  EXPECT_EQ("412:1; R:", State());
  // A process that is not listed changes nothing.
  EXPECT_EQ(Manager::RD_SUCCESS, manager->DropRamDrive(&dropped));
  EXPECT_EQ("412:1; R:", State());

  // The users have ended: the live list decides.
  const std::string before = zbtest::DumpStoreKey(kRamDiskDriverKey);
  EXPECT_EQ(Manager::RD_SUCCESS, manager->dropRamDriveIfStale({412, 9}));
  EXPECT_EQ(before, zbtest::DumpStoreKey(kRamDiskDriverKey));
  EXPECT_TRUE(Present('R'));
  EXPECT_EQ(Manager::RD_SUCCESS, manager->dropRamDriveIfStale({5}));
  EXPECT_FALSE(Present('R'));
  EXPECT_EQ("-1 NULL", State());
  EXPECT_EQ((std::vector<std::string>{"destroy R: 1 0 " + Self()}), log.Lines());
}

// A stored drive that is not there is never handed out.
TEST(RamDiskTest, VanishedDriveIsMadeAnewOrCleared) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  zbtest::TestEnv env;
  DriverLog log(env);
  Manager* manager = Manager::getRamDiskManager();

  zbtest::InstallRamDiskDriver("412:1;778:1;", "R:");
  EXPECT_EQ(Manager::RD_NO_RAM_DRIVE, manager->dropRamDriveIfStale({412}));
  EXPECT_EQ("-1 NULL", State());
  EXPECT_TRUE(log.Lines().empty());  // nothing to destroy

  zbtest::InstallRamDiskDriver("412:1;", "R:");
  std::string drive;
  std::string trace;
  EXPECT_EQ(Manager::RD_SUCCESS, manager->acquireRamDrive(4, drive, &trace));
  EXPECT_EQ("D:", drive);
  EXPECT_TRUE(Present('D'));
  EXPECT_EQ(Self() + ":1; D:", State());
  EXPECT_NE(std::string::npos, trace.find("Stored drive R: is missing")) << trace;
  bool dropped = false;
  EXPECT_EQ(Manager::RD_SUCCESS, manager->DropRamDrive(&dropped));
  EXPECT_TRUE(dropped);
}

// --- Services with mounts of their own -----------------------------------------

// In a forked child: a mount namespace of its own, as a service with private
// mounts has, in which drive D: is `view`: the machine's, none (its copy
// unmounted, as for a namespace made before the drive), or a drive of its
// own over a folder that is not empty beneath (a destroy then removes only
// the service's mount: removing an empty folder would detach the machine's).
enum class ServiceView { kMachines, kNone, kOwn };
int ServiceCheck(ServiceView view, const std::function<std::string()>& body) {
  return zbtest::RunInChild([&]() -> int {
    if (zbtest::EnterPrivateMountNamespace() != 0) return 90;
    const std::string folder = zb::os::DriveMountPoint('D');
    // Not UnmountMemoryDrive: removing the folder would take the machine's
    // mount with it.
    if (view != ServiceView::kMachines && umount2(folder.c_str(), UMOUNT_NOFOLLOW) != 0) return 91;
    if (view == ServiceView::kOwn) {
      std::ofstream(folder + "/beneath") << "x";
      if (zb::os::MountMemoryDrive('D', 1) != 0) return 92;
    }
    const std::string failure = body();
    if (failure.empty()) return 0;
    std::fprintf(stderr, "service: %s\n", failure.c_str());
    return 1;
  });
}

// Whether the machine's drive lives is decided in the machine's mount table:
// a service that cannot see the drive shares it, and one whose destroy only
// removes its own copy leaves the drive and its users' counts alone.
TEST(RamDiskTest, ServiceWithPrivateMountsNeverOrphansTheDrive) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  zbtest::TestEnv env;
  DriverLog log(env);
  zbtest::InstallRamDiskDriver(nullptr, nullptr);
  Manager* manager = Manager::getRamDiskManager();
  std::string drive;
  ASSERT_EQ(Manager::RD_SUCCESS, manager->acquireRamDrive(8, drive));
  ASSERT_EQ("D:", drive);
  const std::string machineUser = Self();

  EXPECT_EQ(0, ServiceCheck(ServiceView::kNone, [&]() -> std::string {
              std::string got;
              std::string trace;
              if (manager->acquireRamDrive(8, got, &trace) != Manager::RD_SUCCESS || got != "D:") {
                return "acquire: " + got + trace;
              }
              if (trace.find("D: is not mounted in this process's mount namespace") ==
                  std::string::npos) {
                return "trace: " + trace;
              }
              const std::string want = machineUser + ":1;" + Self() + ":1; D:";
              return State() == want ? "" : "state " + State() + ", want " + want;
            }));
  const Manager::ClientList users =
      Manager::parseDriveClientList(zbtest::RamDiskValue("zb_DriveClientList"));
  ASSERT_EQ(2u, users.size());
  const std::string service = std::to_string(users[1].processId);
  EXPECT_TRUE(Present('D'));

  // The service has ended without dropping; the machine's user drops.
  bool dropped = true;
  EXPECT_EQ(Manager::RD_SUCCESS, manager->DropRamDrive(&dropped));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(service + ":1; D:", State());

  // A service that sweeps the stale users removes only its own D:.
  EXPECT_EQ(0, ServiceCheck(ServiceView::kOwn, [&]() -> std::string {
              std::string trace;
              if (manager->dropRamDriveIfStale({}, &trace) != Manager::RD_DRIVER_CALL_FAILED) {
                return "sweep: " + trace;
              }
              return trace.find("D: is still mounted for the machine") == std::string::npos
                         ? "trace: " + trace
                         : "";
            }));
  EXPECT_TRUE(Present('D'));
  EXPECT_EQ(service + ":1; D:", State());

  // The machine's own sweep removes it.
  EXPECT_EQ(Manager::RD_SUCCESS, manager->dropRamDriveIfStale({}));
  EXPECT_FALSE(Present('D'));
  EXPECT_EQ("-1 NULL", State());
  EXPECT_EQ(3u, log.Lines().size());  // create; the service's destroy; the machine's
}

// A drive that only the service's namespace would see is removed again.
TEST(RamDiskTest, ServiceMakesNoDriveOnlyItSees) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  zbtest::TestEnv env;
  DriverLog log(env);
  zbtest::InstallRamDiskDriver("-1", "NULL");
  Manager* manager = Manager::getRamDiskManager();
  EXPECT_EQ(0, ServiceCheck(ServiceView::kMachines, [&]() -> std::string {
              std::string got;
              std::string trace;
              if (manager->acquireRamDrive(8, got, &trace) != Manager::RD_DRIVER_CALL_FAILED) {
                return "acquire: " + got + trace;
              }
              if (trace.find("D: is not seen by the machine") == std::string::npos) {
                return "trace: " + trace;
              }
              if (zb::os::LogicalDrives() != 0) return "left mounted in the service";
              return State() == "-1 NULL" ? "" : "state " + State();
            }));
  EXPECT_EQ("-1 NULL", State());
  const std::vector<std::string> calls = log.Lines();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(0u, calls[0].rfind("create D: 8 ", 0));
  EXPECT_EQ(0u, calls[1].rfind("destroy D: 1 0 ", 0));

  // The machine then makes the drive everyone sees.
  std::string drive;
  EXPECT_EQ(Manager::RD_SUCCESS, manager->acquireRamDrive(8, drive));
  EXPECT_EQ(Self() + ":1; D:", State());
  EXPECT_EQ(Manager::RD_SUCCESS, manager->DropRamDrive(nullptr));
}

// Failed creates and destroys leave the stored state as it was.
TEST(RamDiskTest, DriverFailuresLeaveTheStateAlone) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  zbtest::TestEnv env;
  DriverLog log(env);
  Manager* manager = Manager::getRamDiskManager();
  zbtest::InstallRamDiskDriver("-1", "NULL");

  env.SetEnv("ZBTEST_ZBIMDISK_FAIL", "create");
  std::string drive;
  EXPECT_EQ(Manager::RD_DRIVER_CALL_FAILED, manager->acquireRamDrive(8, drive));
  EXPECT_EQ("D:", drive);  // the letter tried
  EXPECT_EQ("-1 NULL", State());
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  env.SetEnv("ZBTEST_ZBIMDISK_FAIL", "");
  EXPECT_EQ(Manager::RD_DRIVER_CALL_FAILED, manager->acquireRamDrive(0, drive));  // no size
  EXPECT_EQ("-1 NULL", State());

  ASSERT_EQ(Manager::RD_SUCCESS, manager->acquireRamDrive(8, drive));
  env.SetEnv("ZBTEST_ZBIMDISK_FAIL", "destroy");
  bool dropped = true;
  EXPECT_EQ(Manager::RD_DRIVER_CALL_FAILED, manager->DropRamDrive(&dropped));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(Self() + ":1; D:", State());
  EXPECT_TRUE(Present('D'));
  env.SetEnv("ZBTEST_ZBIMDISK_FAIL", "");
  EXPECT_EQ(Manager::RD_SUCCESS, manager->DropRamDrive(&dropped));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(5u, log.Lines().size());
}

// Every letter from D: to Z: taken: an error, nothing created, nothing written.
TEST(RamDiskTest, NoFreeLetter) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  zbtest::TestEnv env;
  DriverLog log(env);
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    ASSERT_EQ(0u, zb::os::MountMemoryDrive(letter, 1)) << letter;
  }
  zbtest::InstallRamDiskDriver("-1", "NULL");
  const std::string before = zbtest::DumpStoreKey(kRamDiskDriverKey);
  std::string drive;
  std::string trace;
  EXPECT_EQ(Manager::RD_DRIVER_CALL_FAILED,
            Manager::getRamDiskManager()->acquireRamDrive(8, drive, &trace));
  EXPECT_EQ("NULL", drive);
  EXPECT_NE(std::string::npos, trace.find("No free drive letter")) << trace;
  EXPECT_EQ(before, zbtest::DumpStoreKey(kRamDiskDriverKey));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RamDiskTest, MissingDestroyEntry) {
  ZBTEST_RUN_AS_MACHINE(kNoDestroy);
  zbtest::TestEnv env;
  zbtest::InstallRamDiskDriver(nullptr, nullptr);
  Manager* manager = Manager::getRamDiskManager();
  std::string drive;
  ASSERT_EQ(Manager::RD_SUCCESS, manager->acquireRamDrive(8, drive));
  EXPECT_EQ(Manager::RD_ENTRY_MISSING, manager->DropRamDrive(nullptr));
  EXPECT_EQ(Self() + ":1; D:", State());
  EXPECT_TRUE(Present('D'));
}

TEST(RamDiskTest, LibraryThatDoesNotLoad) {
  zbtest::TestEnv env;
  const std::string folder = env.Path("broken");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/libzbimdiskum.so") << "not a library";
  ZBTEST_RUN_AS_MACHINE(folder);
  zbtest::InstallRamDiskDriver(nullptr, nullptr);
  std::string drive;
  std::string trace;
  EXPECT_EQ(Manager::RD_LIBRARY_LOAD_FAILED,
            Manager::getRamDiskManager()->acquireRamDrive(8, drive, &trace));
  EXPECT_EQ("D:", drive);
  EXPECT_EQ("-1 NULL", State());  // as absent values read: no drive
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  EXPECT_NE(std::string::npos, trace.find("libzbimdiskum.so")) << trace;
}

// --- Through the client role ---------------------------------------------------

// The client's entry points answer in the manager's codes.
static_assert(std::is_same_v<decltype(std::declval<ZBPI_ToviClient&>().GetRamDrive(
                                 "", std::declval<std::string&>())),
                             Manager::ErrorCode>);
static_assert(std::is_same_v<decltype(std::declval<ZBPI_ToviClient&>().DropRamDrive(nullptr)),
                             Manager::ErrorCode>);
static_assert(std::is_same_v<decltype(std::declval<ZBPI_ToviClient&>().dropRamDriveIfStale({})),
                             Manager::ErrorCode>);

class RamDriveClientTest : public ::testing::Test {
 protected:
  static void SetNumber(const char* section, const char* name, uint32_t value) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setNumber(section, name, value));
  }
};

TEST_F(RamDriveClientTest, SizeComesFromTheClientsSection) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  zbtest::TestEnv env;
  DriverLog log(env);
  zbtest::InstallRamDiskDriver(nullptr, nullptr);
  SetNumber("Base", "nPLATTYPE", 4);
  SetNumber("Machines\\alpha", "enableramdisksizeinMB", 32);

  ZBPI_ToviClient client;
  std::string drive;
  EXPECT_EQ(Manager::RD_SUCCESS, client.GetRamDrive("alpha", drive));
  EXPECT_EQ("D:", drive);
  EXPECT_EQ(Manager::getRamDiskManager()->getTrace(), client.getLastErrorMsg());
  EXPECT_EQ((std::vector<std::string>{"create D: 32 " + Self()}), log.Lines());

  std::string before = client.getLastErrorMsg();
  EXPECT_EQ(Manager::RD_SIZE_UNREADABLE, client.GetRamDrive("beta", drive));
  EXPECT_EQ(before + "\n Checking the regkeyMachines\\beta\n Key no found",
            client.getLastErrorMsg());

  bool dropped = false;
  EXPECT_EQ(Manager::RD_SUCCESS, client.DropRamDrive(&dropped));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(Manager::getRamDiskManager()->getTrace(), client.getLastErrorMsg());
  EXPECT_EQ(Manager::RD_NO_RAM_DRIVE, client.dropRamDriveIfStale({}));
}

TEST_F(RamDriveClientTest, RefusedBeforeTheDriverKey) {
  zbtest::TestEnv env;
  zbtest::InstallRamDiskDriver("412:1;", "R:");
  const std::string before = zbtest::DumpStoreKey();

  SetNumber("Base", "nPLATTYPE", 2);
  {
    ZBPI_ToviClient client;
    std::string drive = "kept";
    EXPECT_EQ(Manager::RD_NOT_A_CLIENT, client.GetRamDrive("alpha", drive));
    EXPECT_EQ("kept", drive);
    EXPECT_EQ("", client.getLastErrorMsg());
  }
  SetNumber("Base", "nPLATTYPE", 4);
  const std::string stored = zbtest::DumpStoreKey();
  SetNumber("Machines", "enableramdisksizeinMB", 8);  // where "Machines\\.." would lead
  for (const char* name : std::vector<const char*>{"..", "a\\b", "a/b", "", nullptr}) {
    ZBPI_ToviClient client;
    std::string drive;
    EXPECT_EQ(Manager::RD_SIZE_UNREADABLE, client.GetRamDrive(name, drive))
        << (name ? name : "null");
    EXPECT_EQ(0x14000003u, client.getLastError());
  }
  EXPECT_EQ("412:1; R:", State());
}

}  // namespace
