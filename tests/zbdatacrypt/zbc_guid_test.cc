// GUIDs: path normalisation and the exports as tables of known answers (the
// same identifier for the same name, in every process); the factory's stable
// and salted identifiers, the exact message a salted identifier hashes (the
// library's entries wrapped by recording doubles), and hasher ownership
// across copies.
#include "shared/zbdatacrypt/zbc_guid.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_guid_factory.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

constexpr char kMd5OfNothing[] = "d41d8cd98f00b204e9800998ecf8427e";

// --- Path normalisation -------------------------------------------------------

struct PathCase {
  const char* path;
  char separator;
  const char* normalized;
};

TEST(GuidPaths, NormaliseToOneLeadingSeparatorAndNoDoubledOrTrailingOnes) {
  const PathCase cases[] = {
      {"", '/', ""},
      {"/", '/', "/"},
      {"//", '/', "/"},
      {"///", '/', "/"},
      {"a", '/', "/a"},
      {"a/b", '/', "/a/b"},
      {"/a/b", '/', "/a/b"},
      {"//a//b/", '/', "/a/b"},
      {"x/dir/", '/', "/x/dir"},
      {"x//dir", '/', "/x/dir"},
      // Only the given separator counts.
      {"C:\\Data\\\\file\\", '\\', "\\C:\\Data\\file"},
      {"C:\\Data/x", '/', "/C:\\Data/x"},
      {"\\", '\\', "\\"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(c.normalized, normalizeObjectPath(c.path, c.separator))
        << "\"" << c.path << "\" at '" << c.separator << "'";
  }
}

// --- The exports ----------------------------------------------------------------

struct ExportCase {
  const char* what;
  std::function<void(std::string&)> call;
  const char* guid;  // MD5 of the text in the comment, computed elsewhere
};

class GuidExports : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

TEST_F(GuidExports, GiveTheMd5OfTheNormalisedText) {
  const std::string empty;
  const std::string dotV2 = ".v2";
  const ExportCase cases[] = {
      {"GetGUID of nothing", [](std::string& o) { GetGUID("", 0, o); }, kMd5OfNothing},
      {"GetGUID of null and 0", [](std::string& o) { GetGUID(nullptr, 0, o); }, kMd5OfNothing},
      {"GetGUID of 1_-2", [](std::string& o) { GetGUID("1_-2", 4, o); },
       "068b158de688f92f9afa6af0310dd166"},
      // "/x/dir"
      {"object x/dir/", [](std::string& o) { GetObjectGuid("x/dir/", false, '/', o); },
       "c427fc2a97977ea78a7e878aef6afdb4"},
      {"object x//dir", [](std::string& o) { GetObjectGuid("x//dir", false, '/', o); },
       "c427fc2a97977ea78a7e878aef6afdb4"},
      // "/X/DIR"
      {"object x/dir/ upper", [](std::string& o) { GetObjectGuid("x/dir/", true, '/', o); },
       "a23b2088988483395c9228d6d7459b32"},
      {"object empty path", [](std::string& o) { GetObjectGuid("", true, '/', o); }, kMd5OfNothing},
      // "/"
      {"object //", [](std::string& o) { GetObjectGuid("//", false, '/', o); },
       "6666cd76f96956469e7be39d750cc7d9"},
      {"fix locale, upper",
       [](std::string& o) { GetObjectGuidFixLocale("x//dir", true, '/', o, true); },
       "a23b2088988483395c9228d6d7459b32"},
      {"fix locale off, upper",
       [](std::string& o) { GetObjectGuidFixLocale("x//dir", true, '/', o, false); },
       "a23b2088988483395c9228d6d7459b32"},
      {"fix locale, as is",
       [](std::string& o) { GetObjectGuidFixLocale("x/dir", false, '/', o, true); },
       "c427fc2a97977ea78a7e878aef6afdb4"},
      // "/dir/sub_name_1_-2_3_18446744073709551615"
      {"version, null suffix",
       [](std::string& o) {
         GetVersionGuid("dir//sub/", "name", 1, -2, 3, UINT64_MAX, false, '/', o, nullptr);
       },
       "420bc80cdbea3f1d5d63f07e66a39762"},
      {"version, empty suffix",
       [&](std::string& o) {
         GetVersionGuid("dir//sub/", "name", 1, -2, 3, UINT64_MAX, false, '/', o, &empty);
       },
       "420bc80cdbea3f1d5d63f07e66a39762"},
      // "/DIR/SUB_name_1_-2_3_18446744073709551615": the name keeps its case.
      {"version, upper",
       [](std::string& o) {
         GetVersionGuid("dir/sub", "name", 1, -2, 3, UINT64_MAX, true, '/', o, nullptr);
       },
       "1c4428a8d3fc4fdacb299d7ca514ed28"},
      // "/dir/sub_name_1_-2_3_18446744073709551615.v2"
      {"version, suffix",
       [&](std::string& o) {
         GetVersionGuid("dir/sub", "name", 1, -2, 3, UINT64_MAX, false, '/', o, &dotV2);
       },
       "6230e99583f6d2217f8a682dba3142f9"},
      // "1_-2"
      {"version2 1, -2", [](std::string& o) { GetVersionGuid2(1, -2, o); },
       "068b158de688f92f9afa6af0310dd166"},
      // "-9223372036854775808_9223372036854775807"
      {"version2 extremes", [](std::string& o) { GetVersionGuid2(INT64_MIN, INT64_MAX, o); },
       "25b60dda6bd2c1b4ce8805599b299669"},
  };
  for (const ExportCase& c : cases) {
    std::string out = "left from before";
    c.call(out);
    EXPECT_EQ(c.guid, out) << c.what;
  }
}

// A path that is not plain ASCII: only a to z are upper-cased, so the bytes of
// "é" pass unchanged and both forms agree.
TEST_F(GuidExports, UpperCasingChangesOnlyAsciiLetters) {
  std::string plain, fixed, expected;
  GetObjectGuid("caf\xC3\xA9/x", true, '/', plain);
  GetObjectGuidFixLocale("caf\xC3\xA9/x", true, '/', fixed, true);
  const std::string text = "/CAF\xC3\xA9/X";
  GetGUID(text.data(), static_cast<int>(text.size()), expected);
  EXPECT_EQ(expected, plain);
  EXPECT_EQ(expected, fixed);
}

TEST_F(GuidExports, AFailingHasherThrowsAndLeavesTheOutputEmpty) {
  std::string out = "left from before";
  EXPECT_THROW(GetGUID("abc", -1, out), ZbException);
  EXPECT_EQ("", out);
  EXPECT_THROW(GetGUID(nullptr, 3, out), ZbException);
}

// --- The factory -----------------------------------------------------------------

bool IsGuidText(const std::string& text) {
  if (text.size() != static_cast<size_t>(CGuidFactory::kGuidLength)) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

// SHA-256 written the factory's way: upper case, low nibble first.
std::string FactoryHex(const ZbcBucket& digest) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < digest.getSize(); ++i) {
    const auto b = static_cast<const unsigned char*>(digest.getData())[i];
    text += kDigits[b & 15];
    text += kDigits[b >> 4];
  }
  return text;
}

class GuidFactory : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

TEST_F(GuidFactory, NoSaltIdentifiersAreStableKnownAnswers) {
  struct Case {
    const char* text;
    const char* guid;  // SHA-256 of the text, each byte's digits swapped
  };
  const Case cases[] = {
      {"abc", "AB8761FBF810FCAE141404EDD5EA22320B30163A6971A7C94B01FF162F0051DA"},
      {"", "3E0B4C2489CFC141A9BF4F8C99F69B4272EA144E46B939C44A5999B187258B55"},
      {"/x/dir", "A62F582D3C53ED9E194F26FA706D3F4077899503B3F5A4D8EBF930761E0B0FF9"},
  };
  CGuidFactory first;
  CGuidFactory second;
  for (const Case& c : cases) {
    EXPECT_EQ(c.guid, first.get_guid_nosalt(c.text)) << c.text;
    // Again on the same factory (after a finished digest), and on another one.
    EXPECT_EQ(c.guid, first.get_guid_nosalt(c.text)) << c.text;
    EXPECT_EQ(c.guid, second.get_guid_nosalt(c.text)) << c.text;
  }
  // A salted identifier in between leaves the stable one as it was.
  first.get_guid("abc", 1, 2, "");
  EXPECT_EQ(cases[0].guid, first.get_guid_nosalt("abc"));
}

TEST_F(GuidFactory, SaltedIdentifiersDifferForTheSameArguments) {
  CGuidFactory factory;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string byName = factory.get_guid("name", 7, 9, "sfx");
    const std::string byNumber = factory.get_guid(-2, 7, 9, "sfx");
    EXPECT_TRUE(IsGuidText(byName)) << byName;
    EXPECT_TRUE(IsGuidText(byNumber)) << byNumber;
    seen.insert(byName);
    seen.insert(byNumber);
  }
  EXPECT_EQ(100u, seen.size());
}

// Wraps the SHA-256 and generator entries: records every byte the factory
// feeds, counts contexts made and destroyed, and can fix or refuse the salt.
class GuidFactoryEntries : public GuidFactory {
 protected:
  void SetUp() override {
    Zbcl::init();
    real_init_ = Zbcl::sha256_init;
    real_destroy_ = Zbcl::sha256_destroy;
    real_update_ = Zbcl::sha256_update;
    real_fill_ = Zbcl::frand_get;
    Zbcl::sha256_init = &Init;
    Zbcl::sha256_destroy = &Destroy;
    Zbcl::sha256_update = &Update;
    fed_.clear();
    made_.clear();
    destroyed_.clear();
  }
  void TearDown() override {
    Zbcl::sha256_init = real_init_;
    Zbcl::sha256_destroy = real_destroy_;
    Zbcl::sha256_update = real_update_;
    Zbcl::frand_get = real_fill_;
  }

  static void* Init(void* reserved, char* error, int size) {
    void* handle = real_init_(reserved, error, size);
    made_.push_back(handle);
    return handle;
  }
  static void Destroy(void* handle) {
    destroyed_.push_back(handle);
    real_destroy_(handle);
  }
  static int Update(void* handle, const void* data, int length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (length > 0) fed_.insert(fed_.end(), bytes, bytes + length);
    return real_update_(handle, data, length);
  }
  static int FixedSalt(void*, void* out, int length) {
    std::memset(out, 0xA5, static_cast<size_t>(length));
    return 0;
  }
  static int RefuseSalt(void*, void*, int) { return 3; }

  static inline ZbclCtxInitFn real_init_;
  static inline ZbclCtxDestroyFn real_destroy_;
  static inline ZbclBytesFn real_update_;
  static inline ZbclFillFn real_fill_;
  static inline std::vector<unsigned char> fed_;
  static inline std::vector<void*> made_;
  static inline std::vector<void*> destroyed_;
};

std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

void Append(std::vector<unsigned char>& to, const std::vector<unsigned char>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// The message is head, id and value little-endian, the random draw (0 to
// 32767, 4 bytes), the salt and the suffix; the identifier is that message's
// SHA-256 in the factory's writing. Without a salt from the generator there
// is no identifier: the call fails with the generator's error.
TEST_F(GuidFactoryEntries, SaltedMessageIsLaidOutByteForByte) {
  struct Case {
    const char* what;
    bool byNumber;
    bool saltRefused;
    std::vector<unsigned char> head;
  };
  const Case cases[] = {
      {"name, salt", false, false, Bytes("file.txt")},
      {"name, no salt", false, true, Bytes("file.txt")},
      {"number, salt", true, false, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"number, no salt", true, true, {0xFE, 0xFF, 0xFF, 0xFF}},
  };
  const std::vector<unsigned char> idAndValue = {0x04, 0x03, 0x02, 0x01, 0x08, 0x07,
                                                 0x06, 0x05, 0x04, 0x03, 0x02, 0xF1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zbcl::frand_get = c.saltRefused ? &RefuseSalt : &FixedSalt;
    CGuidFactory factory;
    fed_.clear();
    const auto make = [&] {
      return c.byNumber ? factory.get_guid(-2, 0x01020304u, 0xF102030405060708u, "-v1")
                        : factory.get_guid("file.txt", 0x01020304u, 0xF102030405060708u, "-v1");
    };
    if (c.saltRefused) {
      try {
        make();
        ADD_FAILURE() << "an identifier without a salt";
      } catch (const ZbException& e) {
        EXPECT_NE(std::string(e.getMessage()).find("FIPS PRNG failed"), std::string::npos)
            << e.getMessage();
      }
      continue;
    }
    const std::string guid = make();
    std::vector<unsigned char> expected = c.head;
    Append(expected, idAndValue);
    ASSERT_GE(fed_.size(), expected.size() + 4);
    // The draw is the one part not fixed here: read it back and bound it.
    const std::vector<unsigned char> draw(fed_.begin() + static_cast<long>(expected.size()),
                                          fed_.begin() + static_cast<long>(expected.size()) + 4);
    EXPECT_EQ(0, draw[2]);
    EXPECT_EQ(0, draw[3]);
    EXPECT_LT(draw[1], 0x80);
    Append(expected, draw);
    Append(expected, std::vector<unsigned char>(15, 0xA5));
    Append(expected, Bytes("-v1"));
    EXPECT_EQ(expected, fed_);
    EXPECT_EQ(FactoryHex(Zbc::sha256(expected.data(), static_cast<int>(expected.size()))), guid);
  }
}

// Each factory owns its hasher: a copy makes one, an assignment keeps both,
// and every context is destroyed exactly once.
TEST_F(GuidFactoryEntries, CopiesAndAssignmentsKeepOneHasherEach) {
  {
    CGuidFactory a;
    CGuidFactory b;
    b = a;
    CGuidFactory c(a);
    c = c;
    EXPECT_EQ(a.get_guid_nosalt("abc"), b.get_guid_nosalt("abc"));
    EXPECT_EQ(a.get_guid_nosalt("abc"), c.get_guid_nosalt("abc"));
    EXPECT_EQ(3u, made_.size());
  }
  EXPECT_EQ(3u, std::set<void*>(made_.begin(), made_.end()).size());
  ASSERT_EQ(3u, destroyed_.size());
  EXPECT_EQ(std::set<void*>(made_.begin(), made_.end()),
            std::set<void*>(destroyed_.begin(), destroyed_.end()));
}

void* RefuseInit(void*, char* error, int size) {
  snprintf(error, static_cast<size_t>(size), "no context today");
  return nullptr;
}

TEST_F(GuidFactoryEntries, NoFactoryWithoutAHasher) {
  Zbcl::sha256_init = &RefuseInit;
  EXPECT_THROW(CGuidFactory(), ZbException);
  EXPECT_TRUE(destroyed_.empty());
}

}  // namespace
