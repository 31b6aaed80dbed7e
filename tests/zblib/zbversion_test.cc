// Version texts (parse, format, compare) and mangled host names.
#include <gtest/gtest.h>

#include <string>

#include "shared/zblib/zbversion.h"

namespace {

// Three dotted parts are release, service pack and update. With four parts the second is skipped
// and the third is divided by ten unless it is above 2000: 200 gives 20, 2000 gives 200, and 2011
// stays. Two or five parts fail. In the SP form a letter counts from a as 1 in either case, and a
// number without SP or dots is a service pack.
TEST(ZbVersionTest, ParsesEveryForm) {
  struct Row {
    const char* text;
    bool ok;
    int release, sp, letter, update;
    const char* formatted;
  };
  // Formatting needs a release above 0 and a service pack and update that are not negative;
  // otherwise the text is empty. The row 11.20.5. has four parts because of its last dot: 5
  // divided by ten is 0 and the empty fourth part is 0, which gives 11.0.0.
  const Row rows[] = {
      {"11.20.5", true, 11, 20, -1, 5, "11.20.5"},
      {"11.0.200.5", true, 11, 20, -1, 5, "11.20.5"},
      {"11.0.2011.5", true, 11, 2011, -1, 5, "11.2011.5"},
      {"11.0.2001.5", true, 11, 2001, -1, 5, "11.2001.5"},
      {"11.0.2000.5", true, 11, 200, -1, 5, "11.200.5"},
      {"11 SP20 HPK5", true, 11, 20, -1, 5, "11.20.5"},
      {"11 SP20.5", true, 11, 20, -1, 5, "11.20.5"},
      {"11 SP20b", true, 11, 20, 2, -1, ""},
      {"11 SP20Z", true, 11, 20, 26, -1, ""},
      {"11 SP20+", true, 11, 20, -1, -1, ""},
      {"11 SP20-", true, 11, 20, -1, -1, ""},
      {"11 SP20.5a", true, 11, 20, 1, 5, "11.20.5"},
      {"11 SP", true, 11, 0, -1, -1, ""},
      {"SP20", true, -1, 20, -1, -1, ""},
      {"SP", true, -1, 0, -1, -1, ""},
      {"20", true, -1, 20, -1, -1, ""},
      {"abc", true, -1, 0, -1, -1, ""},
      {"11.20", false, -1, -1, -1, -1, ""},
      {"1.2.3.4.5", false, -1, -1, -1, -1, ""},
      {"", false, -1, -1, -1, -1, ""},
      // Leading zeros are decimal, not octal; 0x is hexadecimal.
      {"11.08.09", true, 11, 8, -1, 9, "11.8.9"},
      {"11 SP08 HPK010", true, 11, 8, -1, 10, "11.8.10"},
      {"0x10.0x1f.7", true, 16, 31, -1, 7, "16.31.7"},
      // Empty parts between dots read 0; a release of 0 does not format.
      {"11..5", true, 11, 0, -1, 5, "11.0.5"},
      {".1.2", true, 0, 1, -1, 2, ""},
      {"11.20.5.", true, 11, 0, -1, 0, "11.0.0"},
      // Beyond 32 bits saturates; signs are read.
      {"99999999999.1.2", true, 2147483647, 1, -1, 2, "2147483647.1.2"},
      {"11.-3.2", true, 11, -3, -1, 2, ""},
      {"\xff\xfe.\x80.1", true, 0, 0, -1, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // A fresh version holds -1 in its fields, so the failing rows also show that nothing was
    // written.
    ZbStdVersion version;
    EXPECT_EQ(GetAllInfoFromVersionStr(row.text, version), row.ok);
    EXPECT_EQ(version.release, row.release);
    EXPECT_EQ(version.servicePack, row.sp);
    EXPECT_EQ(version.servicePackLetter, row.letter);
    EXPECT_EQ(version.update, row.update);
    EXPECT_EQ(version.reserved1, -1);
    EXPECT_EQ(version.reserved7, -1);
    EXPECT_EQ(FormatZbStdVersionString(version), row.formatted);
    // The single-field form must agree with the full parse, including -1 for a text that fails.
    EXPECT_EQ(GetInfoFromVersionStr(row.text, VERSION_RELEASE), row.release);
    EXPECT_EQ(GetInfoFromVersionStr(row.text, VERSION_SERVICE_PACK), row.sp);
    EXPECT_EQ(GetInfoFromVersionStr(row.text, VERSION_SERVICE_PACK_LETTER), row.letter);
    EXPECT_EQ(GetInfoFromVersionStr(row.text, VERSION_UPDATE), row.update);
    // The number 1 is not one of the four fields asked for above, and the answer is -1 whatever
    // the text.
    EXPECT_EQ(GetInfoFromVersionStr(row.text, static_cast<VersionFields>(1)), -1);
  }
}

// A caller can reuse one version object. A text that fails changes nothing, and SP4 sets the
// service pack but leaves release 7 and update 3, which then format as 7.4.3.
TEST(ZbVersionTest, AFailedParseLeavesFieldsAndAPartialFormKeepsOthers) {
  ZbStdVersion version;
  version.release = 7;
  version.update = 3;
  EXPECT_FALSE(GetAllInfoFromVersionStr("1.2", version));
  EXPECT_FALSE(GetAllInfoFromVersionStr(nullptr, version));
  EXPECT_EQ(version.release, 7);
  EXPECT_TRUE(GetAllInfoFromVersionStr(std::string("SP4"), version));
  EXPECT_EQ(version.release, 7);
  EXPECT_EQ(version.servicePack, 4);
  EXPECT_EQ(FormatZbStdVersionString(version), "7.4.3");
  // Parts of 100000 digits must saturate at the largest int like shorter ones, with no limit on
  // the length of the text.
  const std::string big(100000, '9');
  EXPECT_TRUE(GetAllInfoFromVersionStr(big + "." + big + "." + big, version));
  EXPECT_EQ(version.servicePack, 2147483647);
}

// This is no plain comparison of integers: 2000 equals 20 and 1999 is older than 20, while 2011 is
// newer than 20. Two numbers on the same scale, such as 21 and 20, compare as usual.
TEST(ZbVersionTest, ComparesServicePacks) {
  struct Row {
    int a, b;
    SP_VERSION_COMPARE result;
  };
  const Row rows[] = {
      {2011, 20, SP_VERSION_NEWER}, {20, 2011, SP_VERSION_OLDER}, {2000, 20, SP_VERSION_EQUAL},
      {20, 20, SP_VERSION_EQUAL},   {21, 20, SP_VERSION_NEWER},   {2012, 2011, SP_VERSION_NEWER},
      {1999, 20, SP_VERSION_OLDER}, {0, 0, SP_VERSION_EQUAL},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CompareSPVersion(row.a, row.b), row.result) << row.a << " " << row.b;
  }
  EXPECT_EQ(CompareSPVersion("11 SP2011", "11.20.5"), SP_VERSION_NEWER);
  EXPECT_EQ(CompareSPVersion("11.20.5", 2011), SP_VERSION_OLDER);
  // A text that does not parse makes the whole comparison invalid, whichever side it is on.
  EXPECT_EQ(CompareSPVersion("11.20", "11.20.5"), SP_VERSION_INVALID);
  // This text parses, but a negative service pack cannot be ordered.
  EXPECT_EQ(CompareSPVersion("11.20.5", "11.-1.5"), SP_VERSION_INVALID);
  EXPECT_EQ(CompareSPVersion(nullptr, 3), SP_VERSION_INVALID);
}

// The parts are joined with stars in the order host, client, port, port, extra, and empty parts at
// the end are left off. An empty part before a used one keeps its place: no client gives
// host**8400*8402, and an extra text forces both ports to appear even as 0.
TEST(ZbVersionTest, MangledHostNamesRoundTrip) {
  struct Row {
    const char* host;
    const char* client;
    int port1, port2;
    const char* extra;
    const char* mangled;
  };
  const Row rows[] = {
      {"host", nullptr, 0, 0, nullptr, "host"},
      {"host", "", 0, 0, "", "host"},
      {"host", "cl", 0, 0, nullptr, "host*cl"},
      {"host", nullptr, 8400, 8402, nullptr, "host**8400*8402"},
      {"host", "cl", 8400, 0, nullptr, "host*cl*8400"},
      {"host", "cl", 0, -5, nullptr, "host*cl*0*-5"},
      {"host", "cl", 8400, 8402, "id7", "host*cl*8400*8402*id7"},
      {nullptr, nullptr, 0, 0, "x", "**0*0*x"},
      {nullptr, nullptr, 0, 0, nullptr, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mangled);
    EXPECT_EQ(MangleHostName(row.host, row.client, row.port1, row.port2, row.extra), row.mangled);
    // The form without the extra argument must give the same text as a null extra.
    if (row.extra == nullptr) {
      EXPECT_EQ(MangleHostName(row.host, row.client, row.port1, row.port2), row.mangled);
    }
    // The odd starting values show that demangling sets every output, also for parts that the text
    // lacks.
    std::string host = "?", client = "?", extra = "?";
    int port1 = 99, port2 = 99;
    DemangleHostName(row.mangled, host, client, port1, port2, extra);
    // A null name and an empty one mangle to the same text, so both come back empty.
    EXPECT_EQ(host, row.host ? row.host : "");
    EXPECT_EQ(client, row.client ? row.client : "");
    EXPECT_EQ(port1, row.port1);
    EXPECT_EQ(port2, row.port2);
    EXPECT_EQ(extra, row.extra ? row.extra : "");
  }
}

// A sixth field is dropped, so e*f yields e. Ports read their leading digits: x gives 0 and 9z
// gives 9, and numbers too large in either direction stop at the limits of int.
TEST(ZbVersionTest, DemangleCutsAtFiveFields) {
  struct Row {
    const char* mangled;
    const char* host;
    const char* client;
    int port1, port2;
    const char* extra;
  };
  const Row rows[] = {
      {"a*b*1*2*e*f", "a", "b", 1, 2, "e"},
      {"a*b*x*9z*", "a", "b", 0, 9, ""},
      {"a*b*99999999999*-99999999999", "a", "b", 2147483647, -2147483647 - 1, ""},
      {"a*", "a", "", 0, 0, ""},
      {"", "", "", 0, 0, ""},
      {nullptr, "", "", 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mangled ? row.mangled : "(null)");
    std::string host = "?", client = "?", extra = "?";
    int port1 = 99, port2 = 99;
    DemangleHostName(row.mangled, &host, &client, &port1, &port2, &extra);
    EXPECT_EQ(host, row.host);
    EXPECT_EQ(client, row.client);
    EXPECT_EQ(port1, row.port1);
    EXPECT_EQ(port2, row.port2);
    EXPECT_EQ(extra, row.extra);
    // The single-name helpers must agree with the full split, also for empty and null input.
    EXPECT_EQ(GetHostNameFromMangledHostName(row.mangled), row.host);
    EXPECT_EQ(GetClientNameFromMangledHostName(row.mangled), row.client);
  }
  // Null outputs are skipped.
  DemangleHostName("a*b", nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string host, client;
  int port1 = 1, port2 = 1;
  DemangleHostName("h*c*7", host, client, port1, port2);
  EXPECT_EQ(port1, 7);
  // A port that the text does not hold is set to 0; the caller's earlier 1 does not survive.
  EXPECT_EQ(port2, 0);
}

}  // namespace
