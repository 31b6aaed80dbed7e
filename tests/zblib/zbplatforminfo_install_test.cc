// The store handle's install state over a real store file: packages,
// feature switches, the AVX flag, laptop backup mode, the cache database
// folder and the patch-list text.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/cpu.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/line_catcher.h"
#include "support/test_env.h"

namespace {

// Writes install states, feature switches, laptop settings and patch records into a store and
// checks what the handle makes of them. A Value is one string entry, and the fixture's Put writes
// a list of them through the same handle that the checks read with. The laptop flags are static
// and outlive a handle, so the fixture resets them before each of its tests. Tests that expect log
// lines compare what a LineCatcher took since it was last emptied.
struct Value {
  std::string section;
  std::string name;
  std::string text;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // -1 means that no answer is kept yet, so the first question has to read the store; a 0 or 1
    // left by an earlier test would be returned as it is.
    ZBPlatformInfo::m_iCloudLaptopClient.store(-1);
    ZBPlatformInfo::m_bScheduleLoaded.store(false);
  }
  // A failed write ends Put but not the test that called it, so the checks after it still run and
  // may fail as a consequence.
  void Put(const std::vector<Value>& values) {
    for (const Value& v : values)
      ASSERT_EQ(1, store.setString(v.section.c_str(), v.name.c_str(), v.text.c_str()))
          << v.section << " " << v.name;
  }

  // Declared before the handle, so the environment is ready when the handle is made and is torn
  // down only after the handle is gone.
  zbtest::TestEnv env;
  ZBPlatformInfo store{0, 0};
};

TEST_F(InstallTest, PackagesFromInstallStates) {
  Put({{"InstalledPackages\\51", "sInstallState", "Installed"},
       {"InstalledPackages\\54", "sInstallState", "installed"},
       {"InstalledPackages\\25", "sInstallState", "Installed "},
       {"InstalledPackages\\010", "sInstallState", "Installed"},
       {"InstalledPackages\\abc", "sInstallState", "Installed"},
       {"InstalledPackages\\7", "sInstallState", "Removed"}});

  // The single check wants the exact text; the list takes any case.
  const struct {
    // Each false row misses for its own reason: 54 is written in lower case, 25 has a trailing
    // blank, 7 says Removed and 99 has no key.
    int id;
    bool installed;
  } cases[] = {{51, true}, {54, false}, {25, false}, {7, false}, {99, false}};
  for (const auto& c : cases) EXPECT_EQ(c.installed, store.IsThisPackageInstalled(c.id)) << c.id;
  EXPECT_TRUE(store.IsFullMAInstalled());
  EXPECT_FALSE(store.IsCoreMAInstalled());

  // Starts filled, so the comparison below also proves that the old 42 is dropped. Ignoring case
  // does not mean trimming: 54 gets in, while 25 with its trailing blank stays out.
  std::vector<int> list{42};
  ASSERT_EQ(1, store.GetListOfInstalledPackages(list));
  // Sub-key order; "010" is ten, a name that is no number gives 0.
  EXPECT_EQ((std::vector<int>{10, 51, 54, 0}), list);
}

TEST_F(InstallTest, PackageListWithoutKeyFailsEmpty) {
  // Both calls get a list with old ids in it, because a failure has to clear the list as well as
  // return 0.
  std::vector<int> list{1, 2};
  EXPECT_EQ(0, store.GetListOfInstalledPackages(list));
  EXPECT_TRUE(list.empty());
  list = {3};
  EXPECT_EQ(0, store.GetListOfInstalledPackagesOnVM("vm1", list));
  EXPECT_TRUE(list.empty());
}

TEST_F(InstallTest, PackagesOfVirtualMachine) {
  // On a virtual machine a package is a value named by its id, not a sub-key. The name abc is
  // skipped here although its state is Installed, whereas the local list turns such a name into 0.
  Put({{"Machines/vm1/Install", "51", "INSTALLED"},
       {"Machines/vm1/Install", "abc", "Installed"},
       {"Machines/vm1/Install", "7", "Removed"},
       {"Machines/vm1/Install", "010", "Installed"},
       {"Machines/vm2/Install", "33", "Installed"}});
  std::vector<int> list;
  ASSERT_EQ(1, store.GetListOfInstalledPackagesOnVM("vm1", list));
  // 10 comes first though 51 was written first, and the 33 of vm2 stays out.
  EXPECT_EQ((std::vector<int>{10, 51}), list);
}

TEST_F(InstallTest, AppMgrLiteNodeNeverOnManagementServer) {
  Put({{"InstalledPackages\\25", "sInstallState", "Installed"}});
  const struct {
    // The package stays installed for both rows, so the platform bits alone turn the answer: 4
    // gives true and 1 gives false.
    uint32_t platformBits;
    bool liteNode;
  } cases[] = {{4, true}, {1, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", c.platformBits));
    EXPECT_EQ(c.liteNode, store.IsAppMgrLiteNode()) << c.platformBits;
  }
}

TEST_F(InstallTest, FeatureSwitches) {
  ASSERT_EQ(1, store.setNumber("Features", "On", 5));
  ASSERT_EQ(1, store.setNumber("Features", "Off", 0));
  ASSERT_EQ(1, store.setString("Features", "Text", "1"));
  // The answer is 0 or 1 and not the stored number, so 5 comes back as 1. The string "1" is not a
  // number and reads as off, just like a missing name or null.
  const struct {
    const char* name;
    int on;
  } cases[] = {{nullptr, 0}, {"Missing", 0}, {"Off", 0}, {"On", 1}, {"Text", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(c.on, store.IsFeatureEnabled(c.name)) << (c.name ? c.name : "null");
}

// The rule behind IsAVXEnabled, on made-up records: a feature bit counts only
// when the system saves the registers it needs.
TEST(AvxRule, FeatureBitsNeedTheSystemsRegisterState) {
  // ECX bits of CPUID leaf 1. OSXSAVE says that the system has turned XSAVE on, and without it
  // XCR0 cannot be consulted at all.
  constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28;
  const struct {
    const char* what;
    uint32_t leaf1Ecx;
    uint32_t leaf7Ebx;
    // The register state the system saves: 0x3 is x87 and SSE only, 0x7 adds the upper YMM halves,
    // and 0xe7 adds the three AVX-512 parts. That is why the same AVX-512 F bit fails with 0x7 and
    // passes with 0xe7.
    uint64_t xcr0;
    bool usable;
  } cases[] = {
      {"nothing", 0, 0, 0, false},
      {"AVX, system without XSAVE", kAvx, 0, 0, false},
      {"AVX, YMM state off", kAvx | kOsxsave, 0, 0x3, false},
      {"AVX, YMM state on", kAvx | kOsxsave, 0, 0x7, true},
      {"AVX2 alone", kOsxsave, 1u << 5, 0x7, true},
      {"AVX-512 F, ZMM state off", kOsxsave, 1u << 16, 0x7, false},
      {"AVX-512 F, ZMM state on", kOsxsave, 1u << 16, 0xe7, true},
      {"AVX-512 CD", kOsxsave, 1u << 28, 0xe7, true},
      {"AVX-512 ER", kOsxsave, 1u << 27, 0xe7, true},
      {"AVX-512 PF", kOsxsave, 1u << 26, 0xe7, true},
      {"other leaf 7 bits", kOsxsave, 1u << 3, 0xe7, false},
  };
  for (const auto& c : cases) {
    zb::os::CpuFeatures f;
    f.highestLeaf = 7;
    // The AVX2 and AVX-512 rows leave the AVX bit of leaf 1 clear, so one leaf 7 bit has to be
    // enough by itself.
    f.leaf1Ecx = c.leaf1Ecx;
    f.leaf7Ebx = c.leaf7Ebx;
    f.xcr0 = c.xcr0;
    EXPECT_EQ(c.usable, zb::os::AvxUsable(f)) << c.what;
  }
}

// On this machine: the kernel lists "avx" only when it enables the registers.
TEST_F(InstallTest, AvxAgreesWithTheKernel) {
  const zb::os::CpuFeatures& f = zb::os::ProcessorFeatures();
  EXPECT_EQ(&f, &zb::os::ProcessorFeatures());
  // One entry for each leaf from 0 up, so a highest leaf of 7 means eight entries. The guards
  // below keep the indexing inside that range on older processors.
  ASSERT_EQ(f.highestLeaf + 1, f.leaves.size());
  if (f.highestLeaf >= 1) {
    // The registers of a leaf lie in the order EAX, EBX, ECX, EDX, so index 2 is ECX here and
    // index 1 is EBX for leaf 7.
    EXPECT_EQ(f.leaves[1][2], f.leaf1Ecx);
  }
  if (f.highestLeaf >= 7) {
    EXPECT_EQ(f.leaves[7][1], f.leaf7Ebx);
  }

  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // Stays false when there is no flags line to read, and the handle is then expected to report no
  // AVX either.
  bool avx = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line);
    // Whole words are compared, so avx2 or avx512f does not pass for avx. The first flags line is
    // enough and ends the loop.
    for (std::string w; words >> w;) avx = avx || w == "avx";
    break;
  }
  EXPECT_EQ(avx, store.IsAVXEnabled());
}

TEST_F(InstallTest, LaptopModeAndJobs) {
  const struct {
    int mode;  // -1: not stored
    // -1 again means not stored, which allows jobs just as 0 does. Any other value in the table
    // suspends them, 7 as well as 1, but the mode itself still reads the same.
    int suspend;
    ZBPI_LaptopBackupMode read;
    bool classic;
    bool cloud;
  } cases[] = {
      {-1, -1, ZBPI_LAPTOP_BACKUP_NONE, false, false},
      {0, 0, ZBPI_LAPTOP_BACKUP_NONE, false, false},
      {1, -1, ZBPI_LAPTOP_BACKUP_CLASSIC, true, false},
      {1, 0, ZBPI_LAPTOP_BACKUP_CLASSIC, true, false},
      {1, 1, ZBPI_LAPTOP_BACKUP_CLASSIC, false, false},
      {2, 0, ZBPI_LAPTOP_BACKUP_CLOUD, false, true},
      {2, 7, ZBPI_LAPTOP_BACKUP_CLOUD, false, false},
      {3, 0, ZBPI_LAPTOP_BACKUP_NONE, false, false},
  };
  for (const auto& c : cases) {
    // Clears what the row before left behind. Without this the row with mode 1 and no suspend
    // field would read the 0 stored by its predecessor.
    store.deleteField("DuderOzido", "LaptopBackupMode");
    store.deleteField("DuderOzido", "LaptopBackupSuspend");
    if (c.mode >= 0) {
      ASSERT_EQ(1, store.setNumber("DuderOzido", "LaptopBackupMode", c.mode));
    }
    if (c.suspend >= 0) {
      ASSERT_EQ(1, store.setNumber("DuderOzido", "LaptopBackupSuspend", c.suspend));
    }
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " suspend " << c.suspend);
    EXPECT_EQ(c.read, store.getLaptopBackupMode());
    EXPECT_EQ(c.classic, store.IsClassicLaptopJobAllowed());
    EXPECT_EQ(c.cloud, store.IsCloudLaptopJobAllowed());
    // Asks for a refresh because the plain question would repeat the answer kept from the row
    // before. Suspending jobs does not matter here: mode 2 with suspend 7 is still a cloud client.
    EXPECT_EQ(c.mode == 2 ? 1 : 0, store.RefreshIsCloudLaptopClient());
  }
}

TEST_F(InstallTest, CloudClientAnswerIsKeptUntilRefresh) {
  store.setLaptopBackupMode(ZBPI_LAPTOP_BACKUP_CLOUD);
  // The typed setter stores the mode as a plain number, which the generic getter reads back.
  EXPECT_EQ(2u, [&] {
    uint32_t n = 0;
    store.getNumber("DuderOzido", "LaptopBackupMode", &n);
    return n;
  }());
  // Another process changes the stored mode: seen only after a refresh.
  ASSERT_EQ(1, store.setNumber("DuderOzido", "LaptopBackupMode", 1));
  // The store already says 1 and nobody has asked before, so this answer can only come from
  // setLaptopBackupMode, which recorded it when it stored the cloud mode.
  EXPECT_EQ(1, store.IsCloudLaptopClient());
  // A new handle gives the same kept answer, since the flag belongs to the process and not to the
  // handle.
  EXPECT_EQ(1, ZBPlatformInfo(0, 0).IsCloudLaptopClient());
  EXPECT_EQ(0, store.RefreshIsCloudLaptopClient());
  ASSERT_EQ(1, store.setNumber("DuderOzido", "LaptopBackupMode", 2));
  // The refresh replaced the kept answer with 0, and the 2 stored since then goes unseen until the
  // next refresh.
  EXPECT_EQ(0, store.IsCloudLaptopClient());
}

TEST_F(InstallTest, ScheduleLoadedLineOncePerNonZeroMode) {
  zbtest::LineCatcher catcher;
  // Stored with setNumber, past the mode setter, so the first read below is what finds a non-zero
  // mode, writes the line and sets the flag.
  ASSERT_EQ(1, store.setNumber("DuderOzido", "LaptopBackupMode", 1));

  EXPECT_EQ(ZBPI_LAPTOP_BACKUP_CLASSIC, store.getLaptopBackupMode());
  EXPECT_EQ(ZBPI_LAPTOP_BACKUP_CLASSIC, store.getLaptopBackupMode());
  EXPECT_EQ(ZBPI_LAPTOP_BACKUP_CLASSIC, ZBPlatformInfo(0, 0).getLaptopBackupMode());
  EXPECT_EQ((std::vector<std::string>{"0 ZBPlatformInfo::getLaptopBackupMode: LaptopBackupMode "
                                      "MODE is 1. Set m_bScheduleLoaded to true"}),
            catcher.Take());
  EXPECT_TRUE(ZBPlatformInfo::m_bScheduleLoaded.load());

  store.setLaptopBackupMode(ZBPI_LAPTOP_BACKUP_NONE);
  EXPECT_EQ((std::vector<std::string>{
                "0 ZBPlatformInfo::setLaptopBackupMode: SET LaptopBackupMode MODE TO 0",
                "0 ZBPlatformInfo::setLaptopBackupMode: LaptopBackupMode MODE is 0. Set "
                "m_bScheduleLoaded to false"}),
            catcher.Take());
  EXPECT_FALSE(ZBPlatformInfo::m_bScheduleLoaded.load());
  // Reading mode 0 neither writes a line nor sets the flag.
  EXPECT_EQ(ZBPI_LAPTOP_BACKUP_NONE, store.getLaptopBackupMode());
  EXPECT_TRUE(catcher.Take().empty());

  // A non-zero mode makes the setter write only its SET line. The flag is left to the next read,
  // which adds the second line expected below.
  store.setLaptopBackupMode(ZBPI_LAPTOP_BACKUP_CLOUD);
  EXPECT_EQ(ZBPI_LAPTOP_BACKUP_CLOUD, store.getLaptopBackupMode());
  EXPECT_EQ((std::vector<std::string>{
                "0 ZBPlatformInfo::setLaptopBackupMode: SET LaptopBackupMode MODE TO 2",
                "0 ZBPlatformInfo::getLaptopBackupMode: LaptopBackupMode MODE is 2. Set "
                "m_bScheduleLoaded to true"}),
            catcher.Take());
  // Below level 0 nothing is written, but the flag is still set.
  store.setLaptopBackupMode(ZBPI_LAPTOP_BACKUP_NONE);
  catcher.SetLevel(-1);
  // Drops the lines the setter has just written, so that the empty check below covers the read
  // alone.
  catcher.Take();
  EXPECT_EQ(ZBPI_LAPTOP_BACKUP_CLOUD,
            (store.setNumber("DuderOzido", "LaptopBackupMode", 2), store.getLaptopBackupMode()));
  EXPECT_TRUE(catcher.Take().empty());
  EXPECT_TRUE(ZBPlatformInfo::m_bScheduleLoaded.load());
}

TEST_F(InstallTest, CacheDatabaseFolder) {
  ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", 4));
  // Starts filled to show that a failure empties the folder instead of leaving the old text.
  std::string folder = "old";
  // Neither the setting nor the client's results folder.
  EXPECT_EQ(-1, store.GetCLDBRootFolder("client1", folder));
  EXPECT_EQ("", folder);
  // The last error text is no sign of failure here: it holds the client's name after a failure and
  // the folder itself after a success.
  EXPECT_EQ("client1", store.getLastErrorMsg());

  ASSERT_EQ(1, store.setString("Machines\\client1", "dJOBRESULTSDIR", "/var/jr"));
  EXPECT_EQ(0, store.GetCLDBRootFolder("client1", folder));
  EXPECT_EQ("/var/jr/ZB_CLDB", folder);
  EXPECT_EQ("/var/jr/ZB_CLDB", store.getLastErrorMsg());

  // The client's results folder is still stored, so these rows also show that the setting wins
  // over it. A slash at its end is not doubled.
  const std::pair<const char*, const char*> cases[] = {{"/srv/cache", "/srv/cache/ZB_CLDB"},
                                                       {"/srv/cache/", "/srv/cache/ZB_CLDB"}};
  for (const auto& [stored, expected] : cases) {
    ASSERT_EQ(1, store.setString("VeloAgent", "CacheDBRootFolder", stored));
    EXPECT_EQ(0, store.GetCLDBRootFolder("client1", folder));
    EXPECT_EQ(expected, folder);
  }
}

TEST_F(InstallTest, PatchListText) {
  constexpr char kFs[] = "Updates/VeloAgent/FileSystemAgent";
  constexpr char kFsSp[] = "Updates/VeloAgent/FileSystemAgent/ServicePacks";
  // With service packs the text names the highest one, then installed updates it does not list,
  // then listed ones not found. In the first row 12 beats 8, though not as text; of its list
  // 101,102 only 101 is installed, so 102 is missing and 105 additional. 103 belongs to pack 8 and
  // is not mentioned. An empty state counts as installed, Prevented does not.
  const struct {
    const char* what;
    std::vector<Value> values;
    // Chooses the section: 1, 11, 33 and 42 read the FileSystemAgent key, 41 Active Directory and
    // 1000 RoraZuzor, while 0 and -5 fall back to Updates itself.
    int type;
    const char* text;
  } cases[] = {
      {"service packs compared as numbers, additional and missing updates",
       {{kFsSp, "X_SP8", "101,102,103"},
        {kFsSp, "X_SP12", "101,102"},
        {kFs, "U_101", "Installed"},
        {kFs, "U_105", "Installed"}},
       1,
       "ServicePack:12;AdditionalUpdates:105;MissingUpdates:102"},
      {"obsoleted updates are never additional and count as found",
       {{kFsSp, "X_SP1", "101 102"},
        {kFs, "U_101", "Installed"},
        {kFs, "U_102", "Obsoleted"},
        {kFs, "U_103", "Obsoleted"}},
       11,
       "ServicePack:1"},
      {"numbers with leading zeros are decimal",
       {{kFsSp, "X_SP2", "010;011"}, {kFs, "U_010", "Installed"}},
       33,
       "ServicePack:2;MissingUpdates:011"},
      {"service-pack names without a number are passed over",
       {{kFsSp, "Readme", "1"}, {kFsSp, "X_SP3", "5"}, {kFs, "U_5", ""}},
       42,
       "ServicePack:3"},
      {"plain list without service packs",
       {{kFs, "A_7", "Installed"},
        {kFs, "B_9", "Prevented"},
        {kFs, "C_10", ""},
        {kFs, "NoNumber", ""}},
       1,
       "7,10"},
      {"agent names with a blank", {{"Updates/VeloAgent/Active Directory", "U_4", ""}}, 41, "4"},
      {"role updates", {{"Updates/RoraZuzor", "U_1", ""}, {"Updates", "U_2", ""}}, 1000, "1"},
      {"other types read the root",
       {{"Updates/RoraZuzor", "U_1", ""}, {"Updates", "U_2", ""}},
       -5,
       "2"},
      {"type 0 reads the root", {{"Updates", "U_2", ""}, {kFs, "U_3", ""}}, 0, "2"},
      {"no update key", {}, 1, ""},
  };
  for (const auto& c : cases) {
    // A store of its own for each row; service packs left from an earlier row would otherwise turn
    // a plain list into the ServicePack form.
    zbtest::TestEnv own;
    ZBPlatformInfo pi(0, 0);
    for (const Value& v : c.values)
      ASSERT_EQ(1, pi.setString(v.section.c_str(), v.name.c_str(), v.text.c_str())) << c.what;
    EXPECT_STREQ(c.text, pi.getPatchList(c.type)) << c.what;
    // Each call starts a new text.
    EXPECT_STREQ(c.text, pi.getPatchList(c.type)) << c.what;
  }
}

}  // namespace
