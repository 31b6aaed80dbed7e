// The store handle's key trees over a real store file: listing, create,
// copy, rename and delete of whole keys, and the instance list.
#include <cstdint>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

using namespace std::string_literals;

// Builds key trees below this instance key, runs the handle's list, create, copy, rename and
// delete calls on them, and compares text dumps taken before and after. In those calls a leading ~
// stands for this key, while Sec spells the same place out in full for direct registry access. A
// refused call has to leave the dump unchanged and explain itself through getRegError and
// getLastErrorMsg, which the tests read right after the call.
constexpr char kInstance[] = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001";

// Any failure to open the key counts as absent, not just a missing key.
bool Exists(const std::string& path) {
  zb::os::RegKey key;
  return key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) == ERROR_SUCCESS;
}

// A key's values and sub-keys as text, paths relative to the key.
std::string Dump(const std::string& path) { return zbtest::DumpStoreKey(path); }

std::string Sec(const std::string& section) { return std::string(kInstance) + "\\" + section; }

// A tree under the section `root`: `levels` deep, with every value type, a
// long name, a value of `big` bytes and `spread` further small values.
void BuildTree(const std::string& root, int levels, size_t big, int spread) {
  // Collected first and applied in one call at the end, so even a tree of thousands of values
  // takes a single write.
  std::vector<zb::os::RegWrite> writes;
  std::string path = Sec(root);
  for (int level = 0; level < levels; ++level) {
    const auto add = [&](const std::string& name, uint32_t type, const std::string& data) {
      zb::os::RegWrite w;
      w.path = path;
      w.set_value = true;
      w.name = name;
      w.type = type;
      w.data.assign(data.begin(), data.end());
      writes.push_back(std::move(w));
    };
    // The zero is added by hand because the bytes of a std::string do not include its terminator,
    // which string data in the registry carries.
    add("sText", REG_SZ, "level " + std::to_string(level) + '\0');
    // The s suffix keeps the zero bytes; a plain literal would end at the first one when turned
    // into a std::string.
    add("nNum", REG_DWORD, "\x07\0\0\0"s);
    // The empty string in the middle puts two zeros before b, so a copy that took them for the end
    // of the list would lose b.
    add("mList", REG_MULTI_SZ, "a\0\0b\0\0"s);
    add("xBin", REG_BINARY, "\0\x01\xff"s);
    add(std::string(3000, 'n'), REG_SZ, "long name\0"s);
    // The empty name is the key's default value.
    add("", REG_SZ, "default\0"s);
    if (level == levels - 1) add("xBig", REG_BINARY, std::string(big, 'B'));
    // The division rounds down: a spread of 9928 over 12 levels gives 827 values on each. Their
    // data depends on the level, v2 being 0, 2 and 4 on the first three, so values copied to the
    // wrong level show up in the dump.
    for (int i = 0; i < spread / levels; ++i) {
      add("v" + std::to_string(i), REG_SZ, std::to_string(i * level) + '\0');
    }
    // With set_value left unset the write makes the key alone, without a value.
    zb::os::RegWrite side;  // a sibling key on each level
    side.path = path + "\\Side" + std::to_string(level);
    writes.push_back(std::move(side));
    path += "\\L" + std::to_string(level);
  }
  ASSERT_EQ(ERROR_SUCCESS, zb::os::RegApplyWrites(writes, nullptr));
}

class KeysTest : public testing::Test {
 protected:
  // Declared before the handle so that the environment outlives it.
  zbtest::TestEnv env;
  ZBPlatformInfo pi{0, 0};
};

// --- Listing --------------------------------------------------------------------------------

TEST_F(KeysTest, SubKeysListTheSectionsAndTheInstances) {
  ASSERT_EQ(1, pi.setString("Beta", "s", "1"));
  ASSERT_EQ(1, pi.setString("alpha\\Deep", "s", "1"));
  std::list<std::string> keys = {"old"};
  // A null section lists the instance key itself. The result replaces the old entry and is ordered
  // without regard to case, so alpha comes before Beta.
  ASSERT_TRUE(pi.getSubKeys(nullptr, &keys));
  EXPECT_EQ((std::list<std::string>{"alpha", "Beta"}), keys);
  ASSERT_TRUE(pi.getSubKeys("alpha", &keys));
  EXPECT_EQ(std::list<std::string>{"Deep"}, keys);

  keys = {"old"};
  EXPECT_FALSE(pi.getSubKeys("NoSuch", &keys));
  EXPECT_EQ(-2, pi.getRegError());
  // Unlike a successful call, a failed one leaves the caller's list as it was.
  EXPECT_EQ(std::list<std::string>{"old"}, keys);
  EXPECT_FALSE(pi.getRegSubKeysFromAbsPath("~alpha", &keys));
  EXPECT_EQ("Incorrect API being used, please use getSubKeys(...) when using ~",
            pi.getLastErrorMsg());

  std::vector<std::string> instances = {"old"};
  ASSERT_TRUE(pi.createRegKey("SOFTWARE/Zembrik Systems/Solmira/Instance002"));
  ASSERT_TRUE(pi.createRegKey("SOFTWARE/Zembrik Systems/Solmira/Other"));
  // Left out below, as Other is: the instance list wants the prefix in its exact case.
  ASSERT_TRUE(pi.createRegKey("SOFTWARE/Zembrik Systems/Solmira/instance003"));
  EXPECT_EQ(1, pi.GetAllInInstances(instances));
  EXPECT_EQ((std::vector<std::string>{"Instance001", "Instance002"}), instances);
}

TEST_F(KeysTest, NoInstancesGiveAnEmptyList) {
  std::vector<std::string> instances = {"old"};
  // The return value is 0 for an empty result too, and the list is cleared all the same.
  EXPECT_EQ(0, pi.GetAllInInstances(instances));
  EXPECT_TRUE(instances.empty());
}

// --- Create and delete ------------------------------------------------------------------------

TEST_F(KeysTest, CreateMakesMissingKeysAndKeepsExistingOnes) {
  // Forward slashes separate keys just as backslashes do, and the missing parents A and B are made
  // on the way.
  ASSERT_TRUE(pi.createRegKey("~A/B/C"));
  EXPECT_TRUE(Exists(Sec("A\\B\\C")));
  ASSERT_EQ(1, pi.setString("A", "s", "kept"));
  const std::string before = Dump(kInstance);
  EXPECT_TRUE(pi.createRegKey("~A"));
  EXPECT_EQ(before, Dump(kInstance));
}

TEST_F(KeysTest, DeleteRemovesTheWholeTree) {
  BuildTree("Tree", 3, 10, 0);
  ASSERT_EQ(1, pi.setString("Keep", "s", "1"));
  EXPECT_TRUE(pi.delRegKey("~Tree"));
  EXPECT_FALSE(Exists(Sec("Tree")));
  EXPECT_TRUE(Exists(Sec("Keep")));
  // Deleting a key that is gone fails with -2 and leaves no message, so a caller has to look at
  // the error number.
  EXPECT_FALSE(pi.delRegKey("~Tree"));
  EXPECT_EQ(-2, pi.getRegError());
  EXPECT_EQ("", pi.getLastErrorMsg());
  // Takes the bare section name, without the ~ that delRegKey needs for the same place.
  EXPECT_EQ(1, pi.deleteSection("Keep"));
  EXPECT_FALSE(Exists(Sec("Keep")));
}

TEST_F(KeysTest, ProductKeyIsTheVendorsProductKey) {
  ASSERT_EQ(1, pi.createPlatformInfo());
  EXPECT_TRUE(Exists("SOFTWARE\\Zembrik Systems\\Solmira"));
  EXPECT_FALSE(Exists("Solmira"));
  ASSERT_EQ(1, pi.setString("Sec", "s", "1"));
  // A key of the same name at the root is not the product's.
  ASSERT_TRUE(pi.createRegKey("Solmira"));
  EXPECT_EQ(1, pi.deletePlatformInfo());
  EXPECT_FALSE(Exists("SOFTWARE\\Zembrik Systems\\Solmira"));
  EXPECT_TRUE(Exists("SOFTWARE\\Zembrik Systems"));
  EXPECT_TRUE(Exists("Solmira"));
  // Here a missing key is a success with error 0, in contrast to delRegKey.
  EXPECT_EQ(1, pi.deletePlatformInfo());  // already gone
  EXPECT_EQ(0, pi.getRegError());
}

// --- Copy and rename -----------------------------------------------------------------------------

TEST_F(KeysTest, CopyTakesEveryValueAndKeyOfAnySize) {
  // 10,000 values over 12 levels, one of them 1 MB, names of 3000 characters.
  BuildTree("Src", 12, 1 << 20, 10000 - 12 * 6);
  const std::string source = Dump(Sec("Src"));
  ASSERT_TRUE(pi.copyRegKey("~Src", "~Dst"));
  EXPECT_EQ(source, Dump(Sec("Dst")));
  EXPECT_EQ(source, Dump(Sec("Src")));

  // This form puts a prefix before each path: "~" and "Src" for the source, the full instance path
  // and "Dst2" for the destination. Both ways of naming a place have to lead to the same tree.
  ASSERT_TRUE(pi.copyRegKey("Src", "Dst2", "~", std::string(kInstance).append("\\").c_str()));
  EXPECT_EQ(source, Dump(Sec("Dst2")));

  ASSERT_TRUE(pi.renameRegKey(std::string("~Dst"), std::string("~Moved")));
  EXPECT_FALSE(Exists(Sec("Dst")));
  EXPECT_EQ(source, Dump(Sec("Moved")));

  EXPECT_TRUE(pi.delRegKey("~Moved"));
  EXPECT_FALSE(Exists(Sec("Moved")));
  // The copy shared nothing with its source, so deleting it after the rename leaves the source
  // whole.
  EXPECT_EQ(source, Dump(Sec("Src")));
}

TEST_F(KeysTest, CopyOntoAnExistingKeyIsRefusedAndChangesNothing) {
  BuildTree("Src", 2, 10, 0);
  ASSERT_EQ(1, pi.setString("Dst", "sOwn", "mine"));
  const std::string before = Dump(kInstance);
  // The destination is taken in four ways: by an existing key, by the same key in other case, by
  // the source itself and by a key inside the source.
  for (const char* destination : {"~Dst", "~dst", "~Src", "~Src\\L0"}) {
    SCOPED_TRACE(destination);
    EXPECT_FALSE(pi.copyRegKey("~Src", destination));
    EXPECT_EQ(-1, pi.getRegError());
    EXPECT_NE(std::string::npos, pi.getLastErrorMsg().find("Key already exists!"));
    // A rename to itself does nothing and succeeds.
    EXPECT_EQ(destination == "~Src"s, pi.renameRegKey("~Src", destination));
    EXPECT_EQ(before, Dump(kInstance));
  }
  EXPECT_FALSE(pi.copyRegKey("~NoSuch", "~New"));
  // A missing source is told apart from a taken destination by its number, -2 instead of -1, and
  // no empty destination is left behind.
  EXPECT_EQ(-2, pi.getRegError());
  EXPECT_FALSE(Exists(Sec("New")));
}

TEST_F(KeysTest, AFailedCopyOrRenameChangesNothing) {
  BuildTree("Src", 3, 5000, 30);
  // A volatile key takes only volatile children: the copy's write fails.
  zb::os::RegKey vol;
  ASSERT_EQ(ERROR_SUCCESS, vol.Create(HKEY_LOCAL_MACHINE, Sec("Vol"), KEY_ALL_ACCESS,
                                      REG_OPTION_VOLATILE, nullptr));
  // Taken after the volatile key was made, so that the key belongs to the state that must survive
  // both failures.
  const std::string before = Dump(kInstance);
  EXPECT_FALSE(pi.copyRegKey("~Src", "~Vol\\New"));
  EXPECT_EQ(-1, pi.getRegError());
  EXPECT_FALSE(pi.getLastErrorMsg().empty());
  EXPECT_FALSE(pi.renameRegKey("~Src", "~Vol\\New"));
  // The rename reports its copying step as the one that failed, in place of the copy's own
  // message, and the source has to be still there.
  EXPECT_EQ("Failed to copy key ~Src", pi.getLastErrorMsg());
  EXPECT_EQ(before, Dump(kInstance));
}

TEST_F(KeysTest, CopyValuesTakesEveryValueOfAnOpenKey) {
  // With a single level the only sub-key is Side0, because the path to L0 is formed but nothing is
  // written there.
  BuildTree("Src", 1, 4000, 20);
  ASSERT_TRUE(pi.createRegKey("~Dst"));
  zb::os::RegKey from, to;
  ASSERT_EQ(ERROR_SUCCESS, from.Open(HKEY_LOCAL_MACHINE, Sec("Src"), KEY_READ));
  ASSERT_EQ(ERROR_SUCCESS, to.Open(HKEY_LOCAL_MACHINE, Sec("Dst"), KEY_ALL_ACCESS));
  ASSERT_TRUE(pi.copyRegKeyValues(from, to));
  // The values alone: the sibling key stays behind.
  std::string expected = Dump(Sec("Src"));
  // The dump lists a key's values before its sub-keys, so cutting it at Side0 leaves exactly the
  // values.
  expected = expected.substr(0, expected.find("\\Side0\n"));
  EXPECT_EQ(expected, Dump(Sec("Dst")));
}

TEST_F(KeysTest, CopyIntoItsOwnTreeTakesTheTreeAsItWas) {
  BuildTree("Src", 2, 10, 0);
  // Taken before the copy, since afterwards the source also contains Copy. The new key must match
  // this text and so must not contain itself.
  const std::string source = Dump(Sec("Src"));
  ASSERT_TRUE(pi.copyRegKey("~Src", "~Src\\Copy"));
  EXPECT_EQ(source, Dump(Sec("Src\\Copy")));
  // A rename below itself would lose the tree with its old place.
  const std::string before = Dump(kInstance);
  EXPECT_FALSE(pi.renameRegKey("~Src", "~Src\\L0\\Moved"));
  EXPECT_EQ(-1, pi.getRegError());
  EXPECT_EQ(before, Dump(kInstance));
}

TEST_F(KeysTest, RenameByCaseEndsWithTheNewSpelling) {
  BuildTree("Client", 2, 10, 0);
  const std::string source = Dump(Sec("Client"));
  EXPECT_TRUE(pi.renameRegKey("~Client", "~Client"));
  // The new name finds the old key, as lookups ignore case, yet this must not be refused as an
  // existing destination nor pass as a rename to itself that does nothing.
  EXPECT_TRUE(pi.renameRegKey("~Client", "~client"));
  std::list<std::string> keys;
  ASSERT_TRUE(pi.getSubKeys("", &keys));
  // One key only: the old spelling is gone and no second key stands beside the new one.
  EXPECT_EQ(std::list<std::string>{"client"}, keys);
  EXPECT_EQ(source, Dump(Sec("client")));
}

// --- Bad input ----------------------------------------------------------------------------------

TEST_F(KeysTest, BadInputIsAClearErrorAndChangesNothing) {
  ASSERT_EQ(1, pi.setString("Sec", "s", "1"));
  std::list<std::string> keys;
  struct Row {
    const char* label;
    // The lambdas hold the fixture by its pointer, so they use the handle that is put in place
    // anew for each row.
    std::function<bool()> op;
    // -1 goes with a message and -2, a key not found, goes without one. Deleting ~Sec\.. gives -2
    // because .. is looked up as an ordinary key name and not as the parent. Renaming a missing
    // key gives -1, although copying one gives -2.
    int reg_error;
  };
  const Row rows[] = {
      {"list, null path", [&] { return pi.getRegSubKeysFromAbsPath(nullptr, &keys); }, -1},
      {"list, empty path", [&] { return pi.getRegSubKeysFromAbsPath("", &keys); }, -1},
      {"list, null list", [&] { return pi.getSubKeys("Sec", nullptr); }, -1},
      {"create, null path", [&] { return pi.createRegKey(nullptr); }, -1},
      {"create, empty path", [&] { return pi.createRegKey(""); }, -1},
      {"create, leading separator", [&] { return pi.createRegKey("\\Top"); }, -1},
      {"create, name too long",
       [&] { return pi.createRegKey(("~" + std::string(300, 'k')).c_str()); }, -1},
      {"delete, null path", [&] { return pi.delRegKey(nullptr); }, -1},
      {"delete, empty path", [&] { return pi.delRegKey(""); }, -1},
      {"delete, \"..\" key", [&] { return pi.delRegKey("~Sec\\.."); }, -2},
      {"copy, null source", [&] { return pi.copyRegKey(nullptr, "~New"); }, -1},
      {"copy, empty destination", [&] { return pi.copyRegKey("~Sec", ""); }, -1},
      {"copy, null prefix", [&] { return pi.copyRegKey("Sec", "New", nullptr, "~"); }, -1},
      {"copy, destination name too long",
       [&] { return pi.copyRegKey("~Sec", ("~" + std::string(300, 'k')).c_str()); }, -1},
      {"rename, null old", [&] { return pi.renameRegKey(nullptr, "~New"); }, -1},
      {"rename, empty new", [&] { return pi.renameRegKey("~Sec", ""); }, -1},
      {"rename, missing key", [&] { return pi.renameRegKey("~NoSuch", "~New"); }, -1},
  };
  // The whole store and not just the instance key, so that a stray key made at the root would be
  // noticed.
  const std::string before = Dump("");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh handle for each row, so that an error left by the row before cannot pass for this
    // one's.
    pi = ZBPlatformInfo(0, 0);
    EXPECT_FALSE(row.op());
    EXPECT_EQ(row.reg_error, pi.getRegError());
    EXPECT_EQ(row.reg_error == -1, !pi.getLastErrorMsg().empty()) << pi.getLastErrorMsg();
    EXPECT_EQ(before, Dump(""));
  }
}

}  // namespace
