// The settings store over a real hive file of the test's own.
#include "platform/os/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

using zb::os::RegKey;
using zb::os::RegKeyInfo;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { zb::os::RegCloseThreadConnections(); }

  // Creates `path` with full access, failing the test otherwise.
  RegKey MustCreate(std::string_view path, uint32_t options = REG_OPTION_NON_VOLATILE) {
    RegKey key;
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, options, nullptr), ERROR_SUCCESS)
        << path;
    return key;
  }

  // Writes 50 values of `big` into "Some\\Key", so that the hive spans many
  // pages; the key is closed on return, its connection is not.
  void FillSomeKey(const std::string& big) {
    RegKey key = MustCreate("Some\\Key");
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(key.SetValue("v" + std::to_string(i), REG_BINARY, big.data(),
                             static_cast<uint32_t>(big.size())),
                ERROR_SUCCESS);
    }
  }

  // Reads of a hive without keys: the root does not open, and a value read
  // finds its key missing.
  void ExpectNothingToRead() {
    RegKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "", KEY_READ), ERROR_FILE_NOT_FOUND);
    uint32_t size = 0;
    bool key_missing = false;
    EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "A", KEY_READ, "v", nullptr, nullptr,
                                        &size, &key_missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(key_missing);
  }

  std::vector<std::string> SubKeys(const RegKey& key) {
    std::vector<std::string> names;
    std::string name;
    uint32_t index = 0;
    uint32_t rc;
    while ((rc = key.EnumKey(index++, &name)) == ERROR_SUCCESS) names.push_back(name);
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
    return names;
  }

  std::vector<std::string> ValueNames(const RegKey& key) {
    std::vector<std::string> names;
    std::string name;
    uint32_t index = 0;
    uint32_t rc;
    while ((rc = key.EnumValue(index++, &name, nullptr, nullptr)) == ERROR_SUCCESS)
      names.push_back(name);
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
    return names;
  }

  zbtest::TestEnv env_;
};

TEST_F(RegistryTest, CreateReportsExistedAndOpenFindsTheKey) {
  RegKey key;
  bool existed = true;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrik Systems\\Solmira", KEY_ALL_ACCESS,
                       REG_OPTION_NON_VOLATILE, &existed),
            ERROR_SUCCESS);
  EXPECT_FALSE(existed);
  EXPECT_EQ(key.path(), "SOFTWARE\\Zembrik Systems\\Solmira");

  RegKey again;
  ASSERT_EQ(again.Create(HKEY_LOCAL_MACHINE, "software/zembrik systems/SOLMIRA", KEY_ALL_ACCESS,
                         REG_OPTION_NON_VOLATILE, &existed),
            ERROR_SUCCESS);
  EXPECT_TRUE(existed);
  EXPECT_EQ(again.path(), "SOFTWARE\\Zembrik Systems\\Solmira") << "case is kept as created";

  // Every missing key of the path was made.
  RegKey parent;
  EXPECT_EQ(parent.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrik Systems", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(parent), std::vector<std::string>{"Solmira"});

  RegKey missing;
  EXPECT_EQ(missing.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.valid());

  RegKey root;
  ASSERT_EQ(root.Open(HKEY_LOCAL_MACHINE, "", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(root.path(), "");
  EXPECT_EQ(SubKeys(root), std::vector<std::string>{"SOFTWARE"});
}

TEST_F(RegistryTest, BatchRefusesAKeyThatMustBeNew) {
  RegKey made;
  ASSERT_EQ(
      made.Create(HKEY_LOCAL_MACHINE, "A\\Taken", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr),
      ERROR_SUCCESS);
  std::vector<zb::os::RegWrite> writes(2);
  writes[0].path = "a\\taken";
  writes[0].must_be_new = true;
  writes[1].path = "A\\Taken\\Child";
  size_t failed = 99;
  EXPECT_EQ(zb::os::RegApplyWrites(writes, &failed), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(SubKeys(made), std::vector<std::string>{});

  writes[0].path = "A\\Fresh";
  writes[1].path = "A\\Fresh\\Child";
  EXPECT_EQ(zb::os::RegApplyWrites(writes, &failed), ERROR_SUCCESS);
  RegKey fresh;
  ASSERT_EQ(fresh.Open(HKEY_LOCAL_MACHINE, "A\\Fresh", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(fresh), std::vector<std::string>{"Child"});
}

// A key written with `replace` holds only what the batch wrote, in one step:
// a batch that fails leaves the old key whole.
TEST_F(RegistryTest, BatchReplacesAKeyWhole) {
  RegKey rec;
  ASSERT_EQ(
      rec.Create(HKEY_LOCAL_MACHINE, "A\\Rec", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr),
      ERROR_SUCCESS);
  const uint8_t one = 1;
  ASSERT_EQ(rec.SetValue("old", REG_BINARY, &one, 1), ERROR_SUCCESS);
  ASSERT_EQ(rec.SetValue("kept", REG_BINARY, &one, 1), ERROR_SUCCESS);
  RegKey sub;
  ASSERT_EQ(sub.Create(rec, "Sub", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr),
            ERROR_SUCCESS);
  const auto values = [&] {
    std::vector<std::string> names;
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; rec.EnumValue(i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
      names.push_back(name);
    }
    return names;
  };
  std::vector<zb::os::RegWrite> writes(3);
  for (zb::os::RegWrite& w : writes) {
    w.path = "A\\Rec";
    w.set_value = true;
    w.type = REG_BINARY;
    w.data = {2};
  }
  writes[0].replace = true;
  writes[0].name = "kept";
  writes[1].name = "new";
  writes[2].name = "bad";
  writes[2].type = 12;  // no such type: the batch fails at its last write
  size_t failed = 99;
  EXPECT_NE(zb::os::RegApplyWrites(writes, &failed), ERROR_SUCCESS);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(values(), (std::vector<std::string>{"old", "kept"}));
  EXPECT_EQ(SubKeys(rec), std::vector<std::string>{"Sub"});

  writes.pop_back();
  ASSERT_EQ(zb::os::RegApplyWrites(writes, &failed), ERROR_SUCCESS);
  EXPECT_EQ(values(), (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(SubKeys(rec), std::vector<std::string>{});
  uint8_t got = 0;
  uint32_t type = 0, size = 1;
  ASSERT_EQ(rec.QueryValue("kept", &type, &got, &size), ERROR_SUCCESS);
  EXPECT_EQ(got, 2);
}

// Path spellings: each row is opened after "A\B\C" exists.
struct PathCase {
  const char* path;
  uint32_t expected;
};

TEST_F(RegistryTest, PathSpellings) {
  MustCreate("A\\B\\C");
  const PathCase cases[] = {
      {"A\\B\\C", ERROR_SUCCESS},        {"a/b/c", ERROR_SUCCESS},
      {"A\\B\\C\\", ERROR_SUCCESS},       // trailing separator
      {"A\\\\B//C//", ERROR_SUCCESS},     // runs of separators
      {"A/B\\c", ERROR_SUCCESS},          // mixed separators
      {"\\A\\B\\C", ERROR_BAD_PATHNAME},  // leading separator
      {"/A", ERROR_BAD_PATHNAME},        {"A\\B\\C\\D", ERROR_FILE_NOT_FOUND},
      {"A\\B C", ERROR_FILE_NOT_FOUND},
  };
  for (const PathCase& c : cases) {
    RegKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, c.path, KEY_READ), c.expected) << c.path;
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(key.path(), "A\\B\\C") << c.path;
    }
    // A write by path under each spelling in turn lands in that one key.
    if (c.expected == ERROR_FILE_NOT_FOUND) continue;
    const auto n = static_cast<uint32_t>(&c - cases);
    EXPECT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, c.path, KEY_ALL_ACCESS, "v", REG_DWORD,
                                      &n, 4, nullptr),
              c.expected)
        << c.path;
    if (c.expected != ERROR_SUCCESS) continue;
    uint32_t got = 0, size = 4;
    EXPECT_EQ(key.QueryValue("v", nullptr, &got, &size), ERROR_SUCCESS) << c.path;
    EXPECT_EQ(got, n) << c.path;
  }
  RegKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, "\\Lead", KEY_ALL_ACCESS, 0, nullptr),
            ERROR_BAD_PATHNAME);
}

TEST_F(RegistryTest, OddNamesAreOrdinary) {
  const std::string long_name(255, 'k');
  const std::string too_long(256, 'k');
  const std::string wide_ok = std::string(127, 'x') + "\xF0\x9F\x98\x80";  // 129 UTF-16 units
  const char* names[] = {"\"quoted\"", "100%", "..", ".", "%SystemRoot%", "a]b[c", "Ärger"};
  for (const char* name : names) {
    RegKey key = MustCreate(std::string("Odd\\") + name);
    ASSERT_EQ(key.SetValue(name, REG_SZ, name, static_cast<uint32_t>(strlen(name) + 1)),
              ERROR_SUCCESS);
    RegKey again;
    ASSERT_EQ(again.Open(HKEY_LOCAL_MACHINE, std::string("Odd\\") + name, KEY_READ), ERROR_SUCCESS)
        << name;
    char buf[64] = {};
    uint32_t size = sizeof(buf);
    EXPECT_EQ(again.QueryValue(name, nullptr, buf, &size), ERROR_SUCCESS) << name;
    EXPECT_STREQ(buf, name);
  }
  // "." and ".." are names, not steps: "Odd\.." did not climb.
  RegKey odd;
  ASSERT_EQ(odd.Open(HKEY_LOCAL_MACHINE, "Odd", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(odd).size(), std::size(names));

  // Non-ASCII names compare without regard to case too.
  RegKey umlaut;
  EXPECT_EQ(umlaut.Open(HKEY_LOCAL_MACHINE, "odd\\äRGER", KEY_READ), ERROR_SUCCESS);

  RegKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, "Long\\" + long_name, KEY_ALL_ACCESS, 0, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, "Long\\" + too_long, KEY_ALL_ACCESS, 0, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, "Long\\" + wide_ok, KEY_ALL_ACCESS, 0, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Long\\" + std::string(10000, 'z'), KEY_READ),
            ERROR_INVALID_PARAMETER);

  // Value names may be long, "\" included, up to 16383 characters.
  RegKey values = MustCreate("Values");
  const std::string name10k = std::string(9998, 'v') + "\\/";
  const uint32_t dword = 7;
  EXPECT_EQ(values.SetValue(name10k, REG_DWORD, &dword, 4), ERROR_SUCCESS);
  uint32_t type = 0;
  uint32_t size = 0;
  EXPECT_EQ(values.QueryValue(name10k, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(values.SetValue(std::string(16383, 'n'), REG_DWORD, &dword, 4), ERROR_SUCCESS);
  EXPECT_EQ(values.SetValue(std::string(16384, 'n'), REG_DWORD, &dword, 4),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, QueryValueSizeRules) {
  RegKey key = MustCreate("Sizes");
  ASSERT_EQ(key.SetValue("Text", REG_SZ, "hello", 6), ERROR_SUCCESS);

  uint32_t type = 0;
  uint32_t size = 0;
  // No buffer: the size only.
  EXPECT_EQ(key.QueryValue("Text", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);

  // Too small: 234, the size needed, the buffer untouched.
  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof(small);
  EXPECT_EQ(key.QueryValue("Text", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(small, 4), "xxxx");

  // Exactly big enough.
  char exact[6];
  size = sizeof(exact);
  EXPECT_EQ(key.QueryValue("TEXT", nullptr, exact, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(exact, "hello");

  // A buffer without a size is refused; a missing value leaves outputs alone.
  EXPECT_EQ(key.QueryValue("Text", nullptr, exact, nullptr), ERROR_INVALID_PARAMETER);
  type = 99;
  size = 99;
  EXPECT_EQ(key.QueryValue("Nothing", &type, exact, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(size, 99u);

  // The same rules on the one-statement road.
  bool key_missing = true;
  size = 2;
  EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "sizes", KEY_READ, "text", &type, small,
                                      &size, &key_missing),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  size = sizeof(exact);
  EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "sizes", KEY_READ, "text", &type, exact,
                                      &size, &key_missing),
            ERROR_SUCCESS);
  EXPECT_STREQ(exact, "hello");
  EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "sizes", KEY_READ, "none", &type, exact,
                                      &size, &key_missing),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key_missing);
  EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "nokey", KEY_READ, "text", &type, exact,
                                      &size, &key_missing),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(key_missing);
}

TEST_F(RegistryTest, EveryTypeKeepsExactBytes) {
  RegKey key = MustCreate("Types");
  const std::string with_zeros("a\0b\0\0\xff", 6);
  struct Row {
    uint32_t type;
    std::string bytes;
  };
  const Row rows[] = {
      {REG_NONE, ""},
      {REG_SZ, std::string("text\0", 5)},
      {REG_SZ, "no terminator"},
      {REG_EXPAND_SZ, std::string("%PATH%\0", 7)},
      {REG_BINARY, with_zeros},
      {REG_BINARY, ""},
      {REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
      {REG_DWORD, "12"},  // a DWORD of the wrong size is kept as given
      {REG_DWORD_BIG_ENDIAN, std::string("\x12\x34\x56\x78", 4)},
      {REG_LINK, "link"},
      {REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {REG_RESOURCE_LIST, with_zeros},
      {REG_FULL_RESOURCE_DESCRIPTOR, with_zeros},
      {REG_RESOURCE_REQUIREMENTS_LIST, with_zeros},
      {REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string name = "v" + std::to_string(i);
    ASSERT_EQ(
        key.SetValue(name, rows[i].type, rows[i].bytes.empty() ? nullptr : rows[i].bytes.data(),
                     static_cast<uint32_t>(rows[i].bytes.size())),
        ERROR_SUCCESS)
        << i;
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::string name;
    uint32_t type = 99;
    std::vector<uint8_t> data;
    ASSERT_EQ(key.EnumValue(static_cast<uint32_t>(i), &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, "v" + std::to_string(i));
    EXPECT_EQ(type, rows[i].type) << i;
    EXPECT_EQ(data, Bytes(rows[i].bytes)) << i;

    std::vector<char> buf(rows[i].bytes.size() + 1, '#');
    uint32_t size = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(key.QueryValue(name, &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buf.data(), size), rows[i].bytes) << i;
  }
  const uint32_t dword = 1;
  EXPECT_EQ(key.SetValue("bad", 12, &dword, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.SetValue("bad", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  uint32_t size = 0;
  EXPECT_EQ(key.QueryValue("bad", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, OverwriteKeepsPlaceAndNameCase) {
  RegKey key = MustCreate("Order");
  const uint32_t one = 1;
  for (const char* name : {"Zulu", "alpha", "Mike", ""}) {
    ASSERT_EQ(key.SetValue(name, REG_DWORD, &one, 4), ERROR_SUCCESS);
  }
  ASSERT_EQ(key.SetValue("ALPHA", REG_SZ, "new", 4), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Zulu", "alpha", "Mike", ""}));
  uint32_t type = 0;
  char buf[8];
  uint32_t size = sizeof(buf);
  ASSERT_EQ(key.QueryValue("Alpha", &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(buf, "new");

  // A deleted value's place is gone; a new one goes to the end.
  ASSERT_EQ(key.DeleteValue("zulu"), ERROR_SUCCESS);
  EXPECT_EQ(key.DeleteValue("zulu"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(key.SetValue("Zulu", REG_DWORD, &one, 4), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"alpha", "Mike", "", "Zulu"}));
  // The empty name is the default value.
  size = 0;
  EXPECT_EQ(key.QueryValue("", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
}

TEST_F(RegistryTest, SubKeysEnumerateSortedWithoutCase) {
  RegKey parent = MustCreate("Sorted");
  for (const char* name : {"beta", "Alpha", "gamma", "Delta", "_under", "alpha2"}) {
    bool existed = true;
    RegKey child;
    ASSERT_EQ(child.Create(parent, name, KEY_ALL_ACCESS, 0, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
  }
  EXPECT_EQ(SubKeys(parent),
            (std::vector<std::string>{"Alpha", "alpha2", "beta", "Delta", "gamma", "_under"}));
  std::string name = "untouched";
  EXPECT_EQ(parent.EnumKey(6, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(name, "untouched");
  EXPECT_EQ(parent.EnumValue(0, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeleteKeyAndDeleteTree) {
  RegKey top = MustCreate("Top");
  MustCreate("Top\\Branch\\Leaf1");
  MustCreate("Top\\Branch\\Leaf2\\Deeper");
  RegKey leaf = MustCreate("Top\\Single");
  const uint32_t one = 1;
  ASSERT_EQ(leaf.SetValue("v", REG_DWORD, &one, 4), ERROR_SUCCESS);
  ASSERT_EQ(top.SetValue("own", REG_DWORD, &one, 4), ERROR_SUCCESS);

  EXPECT_EQ(top.DeleteKey("Branch"), ERROR_ACCESS_DENIED) << "a key with sub-keys stays";
  EXPECT_EQ(top.DeleteKey(""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(top.DeleteKey("Nothing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(top.DeleteKey("branch\\leaf1"), ERROR_SUCCESS);
  EXPECT_EQ(top.DeleteKey("SINGLE"), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(top), std::vector<std::string>{"Branch"});

  EXPECT_EQ(top.DeleteTree("Branch"), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(top).empty());
  EXPECT_EQ(top.DeleteTree("Branch"), ERROR_FILE_NOT_FOUND);

  // An empty sub-key empties the key itself but keeps it.
  MustCreate("Top\\Again\\More");
  EXPECT_EQ(top.DeleteTree(""), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(top).empty());
  EXPECT_TRUE(ValueNames(top).empty());
  RegKey still;
  EXPECT_EQ(still.Open(HKEY_LOCAL_MACHINE, "Top", KEY_READ), ERROR_SUCCESS);

  // The re-created key is a new one, with no values of the old.
  RegKey fresh = MustCreate("Top\\Single");
  EXPECT_TRUE(ValueNames(fresh).empty());
}

// Writes by path: replacing a value keeps its place and stored name, moves
// the key's write time and leaves other keys' times alone; a value of a new
// name goes to the end; a key spelled in another case is the same key. Also
// on a hive made before values carried their own write time (the column
// dropped again): a reader still answers, and the next writer adds it.
TEST_F(RegistryTest, PathWritesStampTheKeyAndKeepPlaces) {
  const auto set = [](const char* path, const char* name, const char* text) {
    return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, name, REG_SZ, text,
                                   static_cast<uint32_t>(strlen(text) + 1), nullptr);
  };
  const auto written = [](const RegKey& k) {
    RegKeyInfo info;
    EXPECT_EQ(k.QueryInfo(&info), ERROR_SUCCESS);
    return info.last_write_unix_ms;
  };
  const auto has_column = [this] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(env_.registry().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    const bool has = sqlite3_prepare_v2(db, "SELECT mtime FROM vals", -1, &s, nullptr) == SQLITE_OK;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return has;
  };
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "older hive" : "fresh hive");
    const std::string top = older ? "Older" : "Fresh";
    const std::string key_path = top + "\\Key";
    for (const char* name : {"First", "Second"})
      ASSERT_EQ(set(key_path.c_str(), name, "a"), ERROR_SUCCESS);
    ASSERT_EQ(set((top + "\\Other").c_str(), "v", "a"), ERROR_SUCCESS);
    if (older) {
      zb::os::RegCloseThreadConnections();
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(env_.registry().c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE vals DROP COLUMN mtime", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
      ASSERT_FALSE(has_column());
      RegKey reader;
      ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, key_path, KEY_READ), ERROR_SUCCESS);
      EXPECT_GT(written(reader), 1600000000000);
    }
    RegKey key = MustCreate(key_path);
    RegKey other = MustCreate(top + "\\Other");
    const int64_t key_before = written(key);
    const int64_t other_before = written(other);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    ASSERT_EQ(set((top + "\\key").c_str(), "FIRST", "replaced"), ERROR_SUCCESS);
    EXPECT_TRUE(has_column());
    EXPECT_GT(written(key), key_before);
    EXPECT_EQ(written(other), other_before);
    ASSERT_EQ(set(key_path.c_str(), "Third", "new"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"First", "Second", "Third"}));
    char buf[16];
    uint32_t size = sizeof(buf);
    ASSERT_EQ(key.QueryValue("first", nullptr, buf, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "replaced");
  }
}

TEST_F(RegistryTest, QueryInfoCountsAndSizes) {
  RegKey key = MustCreate("Info");
  MustCreate("Info\\Short");
  MustCreate("Info\\AMuchLongerName");
  ASSERT_EQ(key.SetValue("n", REG_BINARY, "12345678", 8), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue("LongerValueName", REG_SZ, "x", 2), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(key.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 2u);
  EXPECT_EQ(info.max_subkey_len, 15u);
  EXPECT_EQ(info.values, 2u);
  EXPECT_EQ(info.max_value_name_len, 15u);
  EXPECT_EQ(info.max_value_len, 8u);
  EXPECT_GT(info.last_write_unix_ms, 1600000000000);
}

TEST_F(RegistryTest, KeyDeletedMeanwhile) {
  RegKey parent = MustCreate("Gone");
  RegKey key = MustCreate("Gone\\Child");
  ASSERT_EQ(key.SetValue("v", REG_SZ, "x", 2), ERROR_SUCCESS);
  RegKey other;
  ASSERT_EQ(other.Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(other.DeleteTree("Gone"), ERROR_SUCCESS);
  // Even a key of the same name made afterwards is another key.
  MustCreate("Gone\\Child");

  char buf[4];
  uint32_t size = sizeof(buf);
  std::string name;
  RegKeyInfo info;
  RegKey child;
  const uint32_t one = 1;
  EXPECT_EQ(key.QueryValue("v", nullptr, buf, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(key.SetValue("v", REG_DWORD, &one, 4), ERROR_KEY_DELETED);
  EXPECT_EQ(key.DeleteValue("v"), ERROR_KEY_DELETED);
  EXPECT_EQ(key.EnumKey(0, &name), ERROR_KEY_DELETED);
  EXPECT_EQ(key.EnumValue(0, &name, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(key.QueryInfo(&info), ERROR_KEY_DELETED);
  EXPECT_EQ(key.Create(key, "Sub", KEY_ALL_ACCESS, 0, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(key.DeleteTree(""), ERROR_KEY_DELETED);
  EXPECT_EQ(parent.Open(parent, "Missing", KEY_READ), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, VolatileKeysVanishAtTheNextBoot) {
  zb::os::RegSetBootIdForTesting("boot-one");
  MustCreate("Boot");
  RegKey vol = MustCreate("Boot\\Volatile", REG_OPTION_VOLATILE);
  RegKey child;
  EXPECT_EQ(child.Create(vol, "Stable", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(child.Create(vol, "AlsoVolatile", KEY_ALL_ACCESS, REG_OPTION_VOLATILE, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(child.Create(HKEY_LOCAL_MACHINE, "Boot\\Volatile\\Deep\\Path", KEY_ALL_ACCESS,
                         REG_OPTION_NON_VOLATILE, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(vol.SetValue("v", REG_SZ, "x", 2), ERROR_SUCCESS);
  MustCreate("Boot\\Stays");
  // An existing key is opened whatever the options.
  bool existed = false;
  EXPECT_EQ(child.Create(HKEY_LOCAL_MACHINE, "Boot\\Volatile", KEY_ALL_ACCESS,
                         REG_OPTION_NON_VOLATILE, &existed),
            ERROR_SUCCESS);
  EXPECT_TRUE(existed);

  // Same boot, reopened: still there.
  zb::os::RegCloseThreadConnections();
  RegKey check;
  EXPECT_EQ(check.Open(HKEY_LOCAL_MACHINE, "Boot\\Volatile\\AlsoVolatile", KEY_READ),
            ERROR_SUCCESS);

  // A reader who may not write the file hides them at once (forked child).
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);
  const int hidden = zbtest::RunInChild([] {
    zb::os::RegSetBootIdForTesting("boot-two");
    if (setresuid(65534, 65534, 65534) != 0) return 11;
    RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, "Boot\\Stays", KEY_READ) != ERROR_SUCCESS) return 12;
    uint32_t size = 0;
    bool key_missing = false;
    if (zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Boot\\Volatile", KEY_READ, "v", nullptr,
                                  nullptr, &size, &key_missing) != ERROR_FILE_NOT_FOUND ||
        !key_missing)
      return 13;
    const uint32_t rc = k.Open(HKEY_LOCAL_MACHINE, "Boot\\Volatile", KEY_READ);
    return rc == ERROR_FILE_NOT_FOUND ? 0 : 14;
  });
  EXPECT_EQ(hidden, 0);

  zb::os::RegSetBootIdForTesting("boot-two");
  EXPECT_EQ(check.Open(HKEY_LOCAL_MACHINE, "Boot\\Volatile", KEY_READ), ERROR_FILE_NOT_FOUND);
  RegKey boot;
  ASSERT_EQ(boot.Open(HKEY_LOCAL_MACHINE, "Boot", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(boot), std::vector<std::string>{"Stays"});
  // The old handle is of a key that is gone.
  uint32_t size = 0;
  EXPECT_EQ(vol.QueryValue("v", nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // The name is free for a new key.
  EXPECT_EQ(check.Create(HKEY_LOCAL_MACHINE, "Boot\\Volatile", KEY_ALL_ACCESS,
                         REG_OPTION_NON_VOLATILE, &existed),
            ERROR_SUCCESS);
  EXPECT_FALSE(existed);
  zb::os::RegSetBootIdForTesting("");
}

TEST_F(RegistryTest, AccessMaskIsEnforced) {
  MustCreate("Mask");
  const uint32_t one = 1;
  RegKey reader;
  ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, "Mask", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(reader.SetValue("v", REG_DWORD, &one, 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(reader.DeleteValue("v"), ERROR_ACCESS_DENIED);
  RegKey child;
  EXPECT_EQ(child.Create(reader, "Sub", KEY_ALL_ACCESS, 0, nullptr), ERROR_ACCESS_DENIED);

  RegKey writer;
  ASSERT_EQ(writer.Open(HKEY_LOCAL_MACHINE, "Mask", KEY_SET_VALUE), ERROR_SUCCESS);
  EXPECT_EQ(writer.SetValue("v", REG_DWORD, &one, 4), ERROR_SUCCESS);
  uint32_t size = 0;
  EXPECT_EQ(writer.QueryValue("v", nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  std::string name;
  EXPECT_EQ(writer.EnumKey(0, &name), ERROR_ACCESS_DENIED);
  EXPECT_EQ(reader.QueryValue("v", nullptr, nullptr, &size), ERROR_SUCCESS);

  bool at_create = true;
  EXPECT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Mask\\New", KEY_READ, "v", REG_DWORD, &one,
                                    4, &at_create),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(at_create);
  EXPECT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "\\Mask", KEY_ALL_ACCESS, "v", REG_DWORD,
                                    &one, 4, &at_create),
            ERROR_BAD_PATHNAME);
  EXPECT_TRUE(at_create);
  EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Mask", KEY_SET_VALUE, "v", nullptr,
                                      nullptr, &size, nullptr),
            ERROR_ACCESS_DENIED);
}

// A write after the store's folder was replaced by a copy (a restore) or
// moved away between two calls goes to the file the name leads to now, by
// every write road, never to the file the thread's connection still holds.
TEST_F(RegistryTest, WriteAfterTheFileWentAwayGoesWhereTheNameLeads) {
  struct Road {
    const char* what;
    bool through_handle;  // a handle's key id names no key in a new store
    std::function<uint32_t(const char* name)> write;
  };
  const uint32_t two = 2;
  const Road roads[] = {
      {"path write", false,
       [&](const char* name) {
         return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Kept\\Key", KEY_ALL_ACCESS, name,
                                        REG_DWORD, &two, sizeof(two), nullptr);
       }},
      {"batch", false,
       [&](const char* name) {
         std::vector<zb::os::RegWrite> batch(1);
         batch[0].path = "Kept\\Key";
         batch[0].name = name;
         batch[0].set_value = true;
         batch[0].type = REG_DWORD;
         batch[0].data = {2, 0, 0, 0};
         return zb::os::RegApplyWrites(batch, nullptr);
       }},
      {"handle", true, [&](const char* name) {
         RegKey key;
         const uint32_t rc = key.Open(HKEY_LOCAL_MACHINE, "Kept\\Key", KEY_ALL_ACCESS);
         return rc != ERROR_SUCCESS ? rc : key.SetValue(name, REG_DWORD, &two, sizeof(two));
       }}};
  const std::string store = env_.Path("store");
  const std::string copy = env_.Path("copy");
  const std::string gone = env_.Path("gone");
  env_.SetEnv("SOLMIRA_REGISTRY", store + "/registry.db");
  for (const bool moved_away : {false, true}) {
    for (const Road& road : roads) {
      if (moved_away && road.through_handle) continue;
      SCOPED_TRACE(std::string(road.what) + (moved_away ? ", moved away" : ", restored"));
      for (const std::string& folder : {store, copy, gone}) std::filesystem::remove_all(folder);
      std::filesystem::create_directories(store);
      MustCreate("Kept\\Key");
      zb::os::RegCloseThreadConnections();  // the last closer empties the log
      std::filesystem::copy(store, copy);
      // The thread's connection, open on the file about to go.
      ASSERT_EQ(road.write("before"), ERROR_SUCCESS);
      std::filesystem::rename(store, gone);
      if (moved_away) {
        std::filesystem::create_directories(store);
      } else {
        std::filesystem::rename(copy, store);
      }
      ASSERT_EQ(road.write("after"), ERROR_SUCCESS);
      zb::os::RegCloseThreadConnections();
      uint32_t size = 0;
      EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Kept\\Key", KEY_READ, "after",
                                          nullptr, nullptr, &size, nullptr),
                ERROR_SUCCESS);
      EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Kept\\Key", KEY_READ, "before",
                                          nullptr, nullptr, &size, nullptr),
                ERROR_FILE_NOT_FOUND);
    }
  }
}

// A restore that leaves the old file aside, read-only, and the writer's
// connection on it: the next write goes to the file at the name, never
// refused for the one aside.
TEST_F(RegistryTest, WriteAfterARestoreIsNotRefusedForTheFileLeftAside) {
  ASSERT_EQ(chmod(env_.dir().c_str(), 0777), 0);
  const std::string store = env_.Path("store");
  const std::string aside = env_.Path("aside");
  const int rc = zbtest::RunInChild([&] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 1;
    if (setenv("SOLMIRA_REGISTRY", (store + "/registry.db").c_str(), 1) != 0) return 2;
    std::filesystem::create_directories(store);
    const uint32_t one = 1;
    const auto set = [&](const char* name) {
      return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Kept", KEY_ALL_ACCESS, name, REG_DWORD,
                                     &one, sizeof(one), nullptr);
    };
    if (set("before") != ERROR_SUCCESS) return 3;
    std::filesystem::rename(store, aside);
    if (chmod((aside + "/registry.db").c_str(), 0444) != 0) return 4;
    std::filesystem::create_directories(store);
    if (const uint32_t err = set("after"); err != ERROR_SUCCESS) return 10 + static_cast<int>(err);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A writer whose connection is open and who then becomes another user is
// asked again at its next write, by every write road: refused when that user
// may not write the file, let through when the file is writable by all.
TEST_F(RegistryTest, WriterWhoBecomesAnotherUserIsAskedAgain) {
  RegKey key = MustCreate("Shared\\Settings");
  ASSERT_EQ(key.SetValue("Level", REG_SZ, "high", 5), ERROR_SUCCESS);
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);
  for (const mode_t mode : {mode_t{0644}, mode_t{0666}}) {
    ASSERT_EQ(chmod(env_.registry().c_str(), mode), 0);
    const uint32_t want = mode == 0644 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    const int rc = zbtest::RunInChild([want] {
      const auto set = [](const char* name) {
        return zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Shared\\Settings", KEY_ALL_ACCESS, name,
                                       REG_SZ, "1", 2, nullptr);
      };
      // This process's own connection, opened while it may write.
      if (set("a") != ERROR_SUCCESS) return 10;
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 11;
      if (set("b") != want) return 12;
      std::vector<zb::os::RegWrite> batch(1);
      batch[0].path = "Shared\\Settings";
      batch[0].name = "c";
      batch[0].set_value = true;
      batch[0].type = REG_SZ;
      batch[0].data = {'1', 0};
      if (zb::os::RegApplyWrites(batch, nullptr) != want) return 13;
      return 0;
    });
    EXPECT_EQ(rc, 0) << std::oct << mode;
  }
}

// A user who may not write the hive reads it, and every write right is refused.
TEST_F(RegistryTest, UnprivilegedReaderOfARootHive) {
  RegKey key = MustCreate("Shared\\Settings");
  ASSERT_EQ(key.SetValue("Level", REG_SZ, "high", 5), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(env_.registry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);

  const int rc = zbtest::RunInChild([] {
    if (setresuid(65534, 65534, 65534) != 0) return 100;
    int step = 0;
    auto check = [&step](bool ok) {
      ++step;
      return ok;
    };
    RegKey k;
    if (!check(k.Open(HKEY_LOCAL_MACHINE, "shared\\settings", KEY_READ) == ERROR_SUCCESS))
      return step;
    char buf[8] = {};
    uint32_t size = sizeof(buf);
    if (!check(k.QueryValue("level", nullptr, buf, &size) == ERROR_SUCCESS &&
               std::string(buf) == "high"))
      return step;
    if (!check(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Shared\\Settings", KEY_READ, "Level",
                                         nullptr, buf, &size, nullptr) == ERROR_SUCCESS))
      return step;
    RegKey w;
    if (!check(w.Open(HKEY_LOCAL_MACHINE, "Shared\\Settings", KEY_WRITE) == ERROR_ACCESS_DENIED))
      return step;
    if (!check(w.Open(HKEY_LOCAL_MACHINE, "Shared\\Settings", KEY_ALL_ACCESS) ==
               ERROR_ACCESS_DENIED))
      return step;
    if (!check(w.Create(HKEY_LOCAL_MACHINE, "Shared\\New", KEY_ALL_ACCESS, 0, nullptr) ==
               ERROR_ACCESS_DENIED))
      return step;
    bool existed = false;
    if (!check(w.Create(HKEY_LOCAL_MACHINE, "Shared\\Settings", KEY_READ, 0, &existed) ==
                   ERROR_SUCCESS &&
               existed))
      return step;
    bool at_create = false;
    if (!check(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Shared\\Settings", KEY_ALL_ACCESS,
                                       "Level", REG_SZ, "low", 4,
                                       &at_create) == ERROR_ACCESS_DENIED &&
               at_create))
      return step;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "failed at step " << rc;
  // Nothing changed.
  char buf[8] = {};
  uint32_t size = sizeof(buf);
  ASSERT_EQ(key.QueryValue("Level", nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "high");
}

TEST_F(RegistryTest, MissingHiveFile) {
  env_.SetEnv("SOLMIRA_REGISTRY", env_.Path("sub/dir/registry.db"));
  ExpectNothingToRead();
  struct stat st;
  EXPECT_NE(stat(env_.Path("sub").c_str(), &st), 0) << "a read makes nothing";

  // A write makes the folders and the file, readable by all whatever the umask.
  const mode_t old_mask = umask(077);
  RegKey key;
  const uint32_t rc = key.Create(HKEY_LOCAL_MACHINE, "A", KEY_ALL_ACCESS, 0, nullptr);
  umask(old_mask);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  ASSERT_EQ(stat(env_.Path("sub/dir/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(env_.Path("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Root makes a missing hive only where no other account can change a name:
// a link that account planted on the way, or a folder it may write, would
// let it move the new file (and SQLite's writes) to a place of its choice.
TEST_F(RegistryTest, RootMakesAMissingHiveOnlyInAFolderNoOtherAccountChanges) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  struct Case {
    const char* what;
    const char* hive;  // under the test's folder
  };
  const Case cases[] = {
      {"link planted on the way", "theirs/linked/registry.db"},
      {"folder others write", "open/registry.db"},
  };
  const std::string theirs = env_.Path("theirs");
  const std::string target = env_.Path("target");
  const std::string open = env_.Path("open");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), (theirs + "/linked").c_str()), 0);
  ASSERT_EQ(lchown((theirs + "/linked").c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const auto entries = [](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_.SetEnv("SOLMIRA_REGISTRY", env_.Path(c.hive));
    RegKey key;
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, "A", KEY_ALL_ACCESS, 0, nullptr), ERROR_ACCESS_DENIED);
    zb::os::RegCloseThreadConnections();
    EXPECT_EQ(entries(target), std::vector<std::string>{}) << "made through their link";
    EXPECT_EQ(entries(open), std::vector<std::string>{}) << "made in their folder";
  }
}

TEST_F(RegistryTest, UsersHiveIsItsOwnFile) {
  env_.SetEnv("SOLMIRA_REGISTRY_USERS", env_.Path("users.db"));
  EXPECT_EQ(zb::os::RegHiveFile(HKEY_USERS), env_.Path("users.db"));
  EXPECT_EQ(zb::os::RegHiveFile(HKEY_LOCAL_MACHINE), env_.registry());
  RegKey user;
  ASSERT_EQ(user.Create(HKEY_USERS, "S-1-5-21-1\\Software", KEY_ALL_ACCESS, 0, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(user.hive(), HKEY_USERS);
  RegKey child;
  ASSERT_EQ(child.Create(user, "Sub", KEY_ALL_ACCESS, 0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(child.hive(), HKEY_USERS);
  EXPECT_EQ(child.path(), "S-1-5-21-1\\Software\\Sub");
  RegKey machine;
  EXPECT_EQ(machine.Open(HKEY_LOCAL_MACHINE, "S-1-5-21-1", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HiveFileRemovedUnderAnOpenConnection) {
  RegKey key = MustCreate("Before");
  ASSERT_EQ(unlink(env_.registry().c_str()), 0);
  unlink((env_.registry() + "-wal").c_str());
  unlink((env_.registry() + "-shm").c_str());
  RegKey again;
  EXPECT_EQ(again.Open(HKEY_LOCAL_MACHINE, "Before", KEY_READ), ERROR_FILE_NOT_FOUND);
  MustCreate("After");
  EXPECT_EQ(again.Open(HKEY_LOCAL_MACHINE, "Before", KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(again.Open(HKEY_LOCAL_MACHINE, "After", KEY_READ), ERROR_SUCCESS);
}

// Files that are not sound hives: a clear error, never a crash, never a rewrite.
TEST_F(RegistryTest, BadHiveFiles) {
  // A sound hive, to cut short below.
  ASSERT_NO_FATAL_FAILURE(FillSomeKey(std::string(4000, 'x')));
  zb::os::RegCloseThreadConnections();
  const std::string sound = ReadFile(env_.registry());
  ASSERT_GT(sound.size(), 8192u);

  struct BadCase {
    const char* what;
    std::string bytes;
  };
  // Another application's database: sound SQLite, not a hive of ours.
  std::string foreign = sound;
  foreign[68] = 'X';  // the application id
  const BadCase cases[] = {
      {"another application's database", foreign},
      {"text file", "this is not a database at all\n"},
      {"zeros", std::string(8192, '\0')},
      {"sqlite header only", sound.substr(0, 100)},
      {"truncated", sound.substr(0, sound.size() / 2)},
      {"torn header", "SQLite format 3" + std::string(200, '\x7f')},
  };
  int n = 0;
  for (const BadCase& c : cases) {
    const std::string file = env_.Path("bad" + std::to_string(n++) + ".db");
    WriteFile(file, c.bytes);
    env_.SetEnv("SOLMIRA_REGISTRY", file);
    RegKey key;
    uint32_t read_rc = key.Open(HKEY_LOCAL_MACHINE, "Some\\Key", KEY_READ);
    if (read_rc == ERROR_SUCCESS) {
      std::vector<uint8_t> data;
      read_rc = key.EnumValue(49, nullptr, nullptr, &data);
    }
    EXPECT_EQ(read_rc, ERROR_BADDB) << c.what;
    const uint32_t write_rc =
        key.Create(HKEY_LOCAL_MACHINE, "Some\\Other", KEY_ALL_ACCESS, 0, nullptr);
    EXPECT_EQ(write_rc, ERROR_BADDB) << c.what;
    bool at_create = false;
    EXPECT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Some\\Key", KEY_ALL_ACCESS, "v", REG_SZ,
                                      "x", 2, &at_create),
              ERROR_BADDB)
        << c.what;
    zb::os::RegCloseThreadConnections();
    EXPECT_EQ(ReadFile(file), c.bytes) << c.what << ": the file was changed";
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An empty file is a hive nobody has written yet: a read finds nothing and
// leaves the folder as it was; the first write makes it a hive.
TEST_F(RegistryTest, ReadingAnEmptyHiveChangesNoFile) {
  const std::string empty = env_.Path("empty.db");
  WriteFile(empty, "");
  env_.SetEnv("SOLMIRA_REGISTRY", empty);
  ExpectNothingToRead();
  zb::os::RegCloseThreadConnections();
  EXPECT_TRUE(ReadFile(empty).empty()) << "the empty file was written";
  EXPECT_FALSE(Exists(empty + "-wal"));
  EXPECT_FALSE(Exists(empty + "-shm"));

  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "A", KEY_ALL_ACCESS, 0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "a", KEY_READ), ERROR_SUCCESS);
}

// A hive whose tail was cut is refused when opened, and by a connection
// opened before the cut, and is never written; a file that is short only
// because its log holds the newer pages is sound.
TEST_F(RegistryTest, CutHiveIsRefusedAndNeverWritten) {
  const std::string big(4000, 'x');
  ASSERT_NO_FATAL_FAILURE(FillSomeKey(big));
  // The last closer copies the log into the file.
  zb::os::RegCloseThreadConnections();
  const std::string sound = ReadFile(env_.registry());
  ASSERT_GT(sound.size(), 16384u);

  // A connection opened before the cut.
  RegKey early = MustCreate("Some\\Key");
  ASSERT_EQ(truncate(env_.registry().c_str(), static_cast<off_t>(sound.size() - 8192)), 0);
  const std::string cut = ReadFile(env_.registry());
  EXPECT_EQ(early.SetValue("late", REG_SZ, "x", 2), ERROR_BADDB);
  zb::os::RegCloseThreadConnections();

  RegKey key;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Some\\Key", KEY_READ), ERROR_BADDB);
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, "Some\\Other", KEY_ALL_ACCESS, 0, nullptr), ERROR_BADDB);
  bool at_create = false;
  EXPECT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Some\\Key", KEY_ALL_ACCESS, "v", REG_SZ,
                                    "x", 2, &at_create),
            ERROR_BADDB);
  zb::os::RegCloseThreadConnections();
  EXPECT_TRUE(ReadFile(env_.registry()) == cut) << "the cut file was written";
  struct stat st;
  EXPECT_TRUE(stat((env_.registry() + "-wal").c_str(), &st) != 0 || st.st_size == 0);

  // Sound: the file's header already counts pages that only the log holds,
  // as after a crash in the middle of a checkpoint.
  env_.SetEnv("SOLMIRA_REGISTRY", env_.Path("grown.db"));
  {
    RegKey grown = MustCreate("Some\\Key");
    zb::os::RegCloseThreadConnections();
    // Held open, this process's connection keeps the log uncopied.
    ASSERT_EQ(grown.SetValue("seed", REG_SZ, "x", 2), ERROR_SUCCESS);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(grown.SetValue("v" + std::to_string(i), REG_BINARY, big.data(),
                               static_cast<uint32_t>(big.size())),
                ERROR_SUCCESS);
    }
    // Copies taken while the log is live, as a crash would leave them.
    WriteFile(env_.Path("crash.db-wal"), ReadFile(env_.Path("grown.db-wal")));
    std::string main = ReadFile(env_.Path("grown.db"));
    zb::os::RegCloseThreadConnections();
    ASSERT_LT(main.size(), 20u * 4096u);
    const uint32_t claimed = 40;  // more pages than the file has
    main[28] = 0, main[29] = 0, main[30] = 0, main[31] = static_cast<char>(claimed);
    WriteFile(env_.Path("crash.db"), main);
  }
  env_.SetEnv("SOLMIRA_REGISTRY", env_.Path("crash.db"));
  RegKey back;
  ASSERT_EQ(back.Open(HKEY_LOCAL_MACHINE, "Some\\Key", KEY_ALL_ACCESS), ERROR_SUCCESS);
  std::vector<uint8_t> data;
  EXPECT_EQ(back.EnumValue(20, nullptr, nullptr, &data), ERROR_SUCCESS);
  EXPECT_EQ(data.size(), big.size());
  EXPECT_EQ(back.SetValue("after", REG_SZ, "y", 2), ERROR_SUCCESS);
}

// The sqlite3 shell's last close removes the log and its index; a reader who
// may not write the folder keeps reading, creates nothing, and sees the next
// write made by someone who may.
TEST_F(RegistryTest, ReaderWithoutTheLogFilesKeepsReading) {
  RegKey key = MustCreate("Shared\\Settings");
  ASSERT_EQ(key.SetValue("Level", REG_SZ, "high", 5), ERROR_SUCCESS);
  zb::os::RegCloseThreadConnections();
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);
  const std::string wal = env_.registry() + "-wal";
  const std::string shm = env_.registry() + "-shm";
  {
    const std::string shell = "/usr/bin/sqlite3";
    if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << "no sqlite3 shell";
    const int rc = zbtest::RunInChild([&] {
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      execl(shell.c_str(), "sqlite3", env_.registry().c_str(), "SELECT count(*) FROM keys;",
            static_cast<char*>(nullptr));
      return 99;
    });
    ASSERT_EQ(rc, 0);
  }
  ASSERT_FALSE(Exists(wal));
  ASSERT_FALSE(Exists(shm));

  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto read_level = [](const char* want) {
      char buf[8] = {};
      uint32_t size = sizeof(buf);
      if (zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Shared\\Settings", KEY_READ, "Level",
                                    nullptr, buf, &size, nullptr) != ERROR_SUCCESS)
        return false;
      RegKey k;
      char buf2[8] = {};
      uint32_t size2 = sizeof(buf2);
      return std::string(buf) == want &&
             k.Open(HKEY_LOCAL_MACHINE, "shared\\settings", KEY_READ) == ERROR_SUCCESS &&
             k.QueryValue("level", nullptr, buf2, &size2) == ERROR_SUCCESS &&
             std::string(buf2) == want;
    };
    char go = 0;
    int code = 0;
    if (setresuid(65534, 65534, 65534) != 0) code = 10;
    if (code == 0 && !read_level("high")) code = 11;
    if (write(to_parent[1], "r", 1) != 1) code = 12;
    if (read(to_child[0], &go, 1) != 1) code = 13;
    if (code == 0 && !read_level("low")) code = 14;
    _exit(code);
  }
  char ready = 0;
  ASSERT_EQ(read(to_parent[0], &ready, 1), 1);
  EXPECT_FALSE(Exists(wal)) << "a read made the log";
  EXPECT_FALSE(Exists(shm)) << "a read made the log index";
  EXPECT_EQ(key.SetValue("Level", REG_SZ, "low", 4), ERROR_SUCCESS);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

// Closing a snapshot must not close the file's descriptor while another
// connection of the process holds SQLite's locks: that would drop them all,
// and another process could take the file as if nobody had it open.
TEST_F(RegistryTest, ClosingASnapshotKeepsTheWritersLocks) {
  RegKey key = MustCreate("Locks");
  ASSERT_EQ(key.SetValue("v", REG_SZ, "1", 2), ERROR_SUCCESS);
  zb::os::RegCloseThreadConnections();
  unlink((env_.registry() + "-wal").c_str());
  unlink((env_.registry() + "-shm").c_str());

  std::atomic<int> step{0};
  std::thread reader([&] {
    char buf[4];
    uint32_t size = sizeof(buf);
    EXPECT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, "Locks", KEY_READ, "v", nullptr, buf,
                                        &size, nullptr),
              ERROR_SUCCESS);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });  // the reader's snapshot closes as it ends
  while (step.load() != 1) std::this_thread::yield();
  // This thread's writer holds SQLite's shared lock for its connection's life.
  ASSERT_EQ(key.SetValue("v", REG_SZ, "2", 2), ERROR_SUCCESS);
  step = 2;
  reader.join();

  const std::string file = env_.registry();
  const int held = zbtest::RunInChild([&file] {
    const int fd = open(file.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000002;  // SQLite's shared range: PENDING_BYTE + 2, 510 bytes
    fl.l_len = 510;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) return 2;
    return fl.l_type == F_UNLCK ? 1 : 0;
  });
  EXPECT_EQ(held, 0) << "the writer's lock was dropped";
}

// A batch across two hives is whole or not at all: a hive that cannot grow
// (a full disk; here a file-size limit) fails the batch before any hive
// keeps its part.
TEST_F(RegistryTest, BatchAcrossHivesIsWholeWhenAHiveCannotGrow) {
  MustCreate("Before");
  RegKey users;
  ASSERT_EQ(users.Create(HKEY_USERS, "S-1-5-21-1", KEY_ALL_ACCESS, 0, nullptr), ERROR_SUCCESS);
  zb::os::RegCloseThreadConnections();
  const int rc = zbtest::RunInChild([] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {256 << 10, 256 << 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    std::vector<zb::os::RegWrite> writes(2);
    writes[0].path = "Imported";
    writes[0].set_value = true;
    writes[0].name = "small";
    writes[0].data = Bytes("x");
    writes[1].hive = HKEY_USERS;
    writes[1].path = "S-1-5-21-1\\Imported";
    writes[1].set_value = true;
    writes[1].name = "big";
    writes[1].type = REG_BINARY;
    writes[1].data.assign(1 << 20, 7);
    size_t failed = 0;
    return zb::os::RegApplyWrites(writes, &failed) != ERROR_SUCCESS ? 0 : 1;
  });
  ASSERT_EQ(rc, 0) << "the batch did not fail";
  RegKey key;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Imported", KEY_READ), ERROR_FILE_NOT_FOUND)
      << "the machine hive kept its part";
  EXPECT_EQ(key.Open(HKEY_USERS, "S-1-5-21-1\\Imported", KEY_READ), ERROR_FILE_NOT_FOUND);
}

// Root writes only a hive file it may trust: its own (or a loaded hive's
// copy owned by its account), reached without a link others could have put
// there. A refused file is never made a hive.
TEST_F(RegistryTest, RootWritesOnlyHiveFilesItMayTrust) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  const std::string shared = env_.Path("shared");  // root:nogroup 0775, no sticky bit
  const std::string mine = env_.Path("mine");      // root's 0755
  const std::string secret = env_.Path("private");
  ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
  ASSERT_EQ(chown(shared.c_str(), 0, 65534), 0);
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  const std::string theirs = env_.Path("theirs");  // a stranger's, with his link to root's folder
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(symlink(secret.c_str(), (theirs + "/x").c_str()), 0);
  ASSERT_EQ(lchown((theirs + "/x").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  struct Case {
    const char* what;
    std::string hive;    // the name the setting gives
    std::string target;  // the file written through it
    uid_t owner;         // of the link, or of the file
    bool link;
    uint32_t rc;
  };
  const Case cases[] = {
      {"a stranger's link in a folder others may write", shared + "/reg.db", secret + "/a.db",
       65534, true, ERROR_ACCESS_DENIED},
      {"a stranger's empty file", mine + "/theirs.db", mine + "/theirs.db", 65534, false,
       ERROR_ACCESS_DENIED},
      {"root's link in root's folder", mine + "/link.db", secret + "/b.db", 0, true, ERROR_SUCCESS},
      {"root's link whose target passes a stranger's link", mine + "/via.db", theirs + "/x/c.db", 0,
       true, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    WriteFile(c.target, "");
    if (c.link) {
      ASSERT_EQ(symlink(c.target.c_str(), c.hive.c_str()), 0) << c.what;
      ASSERT_EQ(lchown(c.hive.c_str(), c.owner, c.owner), 0) << c.what;
    } else {
      ASSERT_EQ(chown(c.target.c_str(), c.owner, c.owner), 0) << c.what;
    }
    env_.SetEnv("SOLMIRA_REGISTRY", c.hive);
    RegKey key;
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, "A", KEY_ALL_ACCESS, 0, nullptr), c.rc) << c.what;
    bool at_create = false;
    EXPECT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "B", KEY_ALL_ACCESS, "v", REG_SZ, "x", 2,
                                      &at_create),
              c.rc)
        << c.what;
    zb::os::RegCloseThreadConnections();
    if (c.rc != ERROR_SUCCESS) {
      EXPECT_EQ(ReadFile(c.target).size(), 0u) << c.what << ": made a hive";
    }
  }
}

}  // namespace
