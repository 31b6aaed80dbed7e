// Database settings over a real store: the kinds and their value names, the
// database check, kept numbers and switches, writers and what they leave
// kept, the log file, data source names, and the logins over a stand-in
// password engine.
#include "shared/zblib/zbpi_database.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t kBadArgument = 0x14000003;
// Last error expected from a getter that is called while the store holds no database type.
constexpr uint32_t kNoDatabase = 0x1400000b;

// Gives two digits for a byte, high half first: "02" becomes "3032". The loop variable is unsigned
// because a negative char would index outside kDigits.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out.append({kDigits[c >> 4], kDigits[c & 15]});
  return out;
}

// Stand-in for the key-wrap engine: the form character, then the plain
// bytes in hex.
class HexStrong final : public zbpwd::FormFamily {
 public:
  uint32_t Encrypt(char form, std::string_view plain, std::string_view,
                   secure_string* stored) const override {
    stored->assign(1, form);
    stored->append(Hex(plain));
    return 0;
  }
  uint32_t Decrypt(std::string_view stored, std::string_view, secure_string* plain) const override {
    std::string bytes;
    // Starts at 1 to skip the form character. The test on i + 1 keeps substr at two digits:
    // "87077" has size 5, so i takes 1 and 3 and the loop ends at 5. A lone digit at the end would
    // be dropped.
    for (size_t i = 1; i + 1 < stored.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(std::string(stored.substr(i, 2)), nullptr, 16)));
    plain->assign(bytes);
    return 0;
  }
};

class DataBaseTest : public ::testing::Test {
 protected:
  // The slot gets a bare pointer to a member of this fixture, so TearDown must clear it before the
  // fixture is destroyed; otherwise the slot would be left pointing at a dead object.
  void SetUp() override { zbpwd::SetFamilyForTesting(zbpwd::FamilySlot::kStrong, &strong_); }
  void TearDown() override { zbpwd::SetFamilyForTesting(zbpwd::FamilySlot::kStrong, nullptr); }

  static void SetNumber(const char* name, uint32_t value, const char* section = "Database") {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setNumber(section, name, value));
  }
  static void SetText(const char* name, const std::string& text) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setString("Database", name, text));
  }
  // Answers "(missing)" so that a test can tell an absent value from one stored as empty text,
  // which setLogFile(nullptr) leaves behind.
  static std::string Text(const char* name) {
    ZBPlatformInfo store;
    std::string text;
    return store.getString("Database", name, &text) != 0 ? text : "(missing)";
  }
  static void Delete(const char* name) {
    ZBPlatformInfo store;
    store.deleteField("Database", name);
  }
  static void MakeDatabase() { SetText("sDBTYPE", "odbc"); }
  // A stored login whose plain text is `plain`.
  static void StoreLogin(const char* name, const std::string& plain) {
    // Builds by hand what HexStrong::Encrypt would store for form '8': "03abcxy" becomes "8" and
    // then "30336162637879". Going round the setter lets tests store texts that it would refuse.
    SetText(name, "8" + Hex(plain));
  }

  zbtest::TestEnv env_;
  HexStrong strong_;
};

TEST_F(DataBaseTest, KindNames) {
  // The index is the kind. Kinds 6 to 9 have no name, and getDBName reports them with null just as
  // it does for -1 and 11.
  const char* const expected[] = {"ToviServ", "SRM",   "DM2",   "Hvar",  "WFEngine",   "HistoryDB",
                                  nullptr,    nullptr, nullptr, nullptr, "AppStudioDB"};
  for (int kind = 0; kind <= 10; ++kind) {
    SCOPED_TRACE(kind);
    if (expected[kind] == nullptr)
      EXPECT_EQ(nullptr, ZBPI_DataBase::getDBName(kind));
    else
      EXPECT_STREQ(expected[kind], ZBPI_DataBase::getDBName(kind));
  }
  EXPECT_EQ(nullptr, ZBPI_DataBase::getDBName(-1));
  EXPECT_EQ(nullptr, ZBPI_DataBase::getDBName(11));
}

// Each kind's names: connection, debug level, lock and query time-outs,
// query scan; "-" is the general name.
struct KindNames {
  const char* connection;
  const char* debug;
  const char* lock;
  const char* query;
  const char* scan;
};
// The index is the kind, so the order of the rows matters. Kinds 1 to 4 have names of their own
// for the numbers and the scan switch; the others share the general ones and differ only in the
// connection name.
const KindNames kKindNames[] = {
    {"sCONNECTION", "-", "-", "-", "-"},
    {"sSRMConnection", "nDEBUGQSM", "nSRMLOCKTIMEOUT", "nSRMQUERYTIMEOUT",
     "nSRMPerformQueryScanAfterLockTimeout"},
    {"sDM2CONNECTION", "nDEBUGDM2", "nDM2LOCKTIMEOUT", "nDM2QUERYTIMEOUT",
     "nDM2PerformQueryScanAfterLockTimeout"},
    {"sTNSConnection", "nDEBUGTNS", "nTNSLOCKTIMEOUT", "nTNSQUERYTIMEOUT",
     "nTNSPerformQueryScanAfterLockTimeout"},
    {"sWFCONNECTION", "nDEBUGWF", "nWFLOCKTIMEOUT", "nWFQUERYTIMEOUT",
     "nWFPerformQueryScanAfterLockTimeout"},
    {"sHistoryConnection", "-", "-", "-", "-"},
    {"sAuditConnection", "-", "-", "-", "-"},
    {"sCacheConnection", "-", "-", "-", "-"},
    {"sResourceMgrConnection", "-", "-", "-", "-"},
    {"sTemplateConnection", "-", "-", "-", "-"},
    {"sAppStudioConnection", "-", "-", "-", "-"},
};

// Values of earlier kinds stay in the store while later kinds are read, so a getter that used
// another kind's name would answer a wrong number: kind 2 must give 102 while 101 is still stored
// for kind 1.
TEST_F(DataBaseTest, EveryKindReadsItsOwnNames) {
  MakeDatabase();
  // The general names hold 1; a kind's own names hold 100 + kind.
  for (const char* general :
       {"nDEBUG", "nLOCKTIMEOUT", "nQUERYTIMEOUT", "nPerformQueryScanAfterLockTimeout"})
    SetNumber(general, 1);
  for (int kind = 0; kind <= 10; ++kind) {
    SCOPED_TRACE(kind);
    const KindNames& names = kKindNames[kind];
    const uint32_t own = 100 + static_cast<uint32_t>(kind);
    for (const char* name : {names.debug, names.lock, names.query})
      if (std::string(name) != "-") SetNumber(name, own);
    // 0 is the opposite of the general switch, which holds 1, so the answer shows which of the two
    // names was read.
    if (std::string(names.scan) != "-") SetNumber(names.scan, 0);  // switch off
    SetText(names.connection, "conn" + std::to_string(kind));

    ZBPI_DataBase db(kind);
    const uint32_t expected = std::string(names.debug) == "-" ? 1 : own;
    EXPECT_EQ(expected, db.getDebugLevel(true));
    EXPECT_EQ(expected, db.getLockTimeOut(true));
    EXPECT_EQ(expected, db.getQueryTimeOut(true));
    EXPECT_EQ(std::string(names.scan) == "-" ? 1 : 0,
              db.getIsQueryScanAfterLockTimeOutEnabled(true));
    EXPECT_STREQ(("conn" + std::to_string(kind)).c_str(), db.getConnection());
  }
}

TEST_F(DataBaseTest, NothingIsReadUntilTheInstanceHasADatabase) {
  SetNumber("nSRMLOCKTIMEOUT", 30);
  ZBPI_DataBase db(1);
  EXPECT_EQ(0u, db.getLockTimeOut(false));
  EXPECT_EQ(kNoDatabase, db.getLastError());
  EXPECT_EQ(nullptr, db.getConnection());
  // Without a database this getter answers 1, not the 0 it gives when the database is there and
  // only the value is missing.
  EXPECT_EQ(1u, db.getCacheHigh(0, true));
  MakeDatabase();
  EXPECT_EQ(30u, db.getLockTimeOut(false)) << "checked again at the next call";
  EXPECT_STREQ("odbc", db.getType());
}

TEST_F(DataBaseTest, AKindWithoutNamesReadsNoUnnamedValue) {
  // The store refuses an empty value name; such a kind has no such value.
  SetNumber("nDEBUG", 5, nullptr);
  const std::string before = zbtest::DumpStoreKey();
  ZBPI_DataBase none(-1);
  // No type is stored yet. Since kind -1 skips that check, the calls below fail with kBadArgument
  // for the missing value name and not with kNoDatabase.
  EXPECT_EQ(0, none.invalidDataBase()) << "no database check for kind -1";
  EXPECT_EQ(0u, none.getDebugLevel(true));
  EXPECT_EQ(kBadArgument, none.getLastError());
  EXPECT_EQ(0, none.getIsQueryScanAfterLockTimeOutEnabled(true));
  EXPECT_EQ(nullptr, none.getConnection());
  EXPECT_EQ(before, zbtest::DumpStoreKey());

  MakeDatabase();
  ZBPI_DataBase eleven(11);
  EXPECT_EQ(0u, eleven.getLockTimeOut(true));
  EXPECT_EQ(kBadArgument, eleven.getLastError());
}

// Kept numbers whose keeping starts at a value: answered without reading
// until refreshed; a failed refresh answers (and keeps) the failure value.
struct KeptRow {
  const char* name;
  // A start of 0 marks a getter that reads on its first call even without refresh, as a held 0
  // counts as not read yet.
  int64_t start;
  int64_t failure;
  std::function<int64_t(ZBPI_DataBase&, bool)> get;
};
// getStatsThreshold and getStatsOptions read the same stored value but start at 1 and 0, so before
// a refresh a new object can answer differently through the two. The cache rows pass process 0,
// which reads the general names.
const KeptRow kKept[] = {
    {"nRECONNECTDELAY", 3, 3, [](auto& d, bool r) { return d.getReconnectDelay(r); }},
    {"nRECONNECTMAXTRY", 5, 5, [](auto& d, bool r) { return d.getMaxReTryCount(r); }},
    {"nSTATSOPTIONS", 1, 1, [](auto& d, bool r) { return d.getStatsThreshold(r); }},
    {"nSTATISTICS", 2, -1, [](auto& d, bool r) { return d.getStatsInterval(r); }},
    {"nSTATSOPTIONS", 0, 0, [](auto& d, bool r) { return d.getStatsOptions(r); }},
    {"nDEBUG", 0, 0, [](auto& d, bool r) { return d.getDebugLevel(r); }},
    {"nCACHEHIGH", 0, 0, [](auto& d, bool r) { return d.getCacheHigh(0, r); }},
    {"nCACHELOW", 0, 0, [](auto& d, bool r) { return d.getCacheLow(0, r); }},
};

TEST_F(DataBaseTest, KeptNumbers) {
  MakeDatabase();
  for (const KeptRow& row : kKept) {
    SCOPED_TRACE(row.name);
    // Traced for nRECONNECTDELAY: with 10 stored a new object answers 3, a refresh gives 10, the
    // later 20 stays unseen without refresh, and after the delete a refresh gives 3 again.
    SetNumber(row.name, 10);
    ZBPI_DataBase db;
    EXPECT_EQ(row.start == 0 ? 10 : row.start, row.get(db, false)) << "a new object";
    EXPECT_EQ(10, row.get(db, true));
    SetNumber(row.name, 20);
    EXPECT_EQ(10, row.get(db, false));
    Delete(row.name);
    EXPECT_EQ(row.failure, row.get(db, true));
    // A held 0 makes the next call read the store again, so only the other failure values can be
    // checked as kept.
    if (row.failure != 0) {
      EXPECT_EQ(row.failure, row.get(db, false));
    }
  }
}

TEST_F(DataBaseTest, RetryCountFallsBackOnTheOldSpelling) {
  MakeDatabase();
  // nRECONNECTMAXTRY is absent here; the getter tries this second name before it settles for its
  // failure value of 5.
  SetNumber("nRECONNEXTMAXTRY", 7);
  EXPECT_EQ(7u, ZBPI_DataBase().getMaxReTryCount(true));
}

// The process number picks the value name: 3 reads nZBD_CACHEHIGH and nZBD_CACHELOW. A number
// outside the list, such as 7, reads the general name.
TEST_F(DataBaseTest, CacheLimitsByProcessShareOneKeptValue) {
  MakeDatabase();
  const std::pair<uint32_t, const char*> processes[] = {
      {3, "ZBD"}, {15, "EVMGRS"}, {19, "JOBMGR"}, {26, "APPMGR"}, {32, "MEDMGR"}};
  for (const auto& [process, name] : processes) {
    SCOPED_TRACE(name);
    SetNumber(("n" + std::string(name) + "_CACHEHIGH").c_str(), process * 10);
    SetNumber(("n" + std::string(name) + "_CACHELOW").c_str(), process);
    ZBPI_DataBase db;
    EXPECT_EQ(process * 10, db.getCacheHigh(process, true));
    EXPECT_EQ(process, db.getCacheLow(process, true));
  }
  SetNumber("nCACHELOW", 99);
  ZBPI_DataBase db;
  EXPECT_EQ(3u, db.getCacheLow(3, true));
  // The store holds 26 for process 26, but the object still has the 3 read for process 3. A caller
  // that changes process must refresh.
  EXPECT_EQ(3u, db.getCacheLow(26, false)) << "one kept value whatever the process";
  EXPECT_EQ(99u, db.getCacheLow(7, true));
}

// One stored switch feeds both getters. The first answers its opposite, since the value enables
// what the getter reports as disabled: missing or 0 gives 1, and 1 gives 0. The cursor getter
// answers the value itself, and 0 when it is missing.
TEST_F(DataBaseTest, RpcSwitchAndCursorNames) {
  MakeDatabase();
  ZBPI_DataBase missing;
  EXPECT_EQ(1, missing.getDisableRPCForStoredProcedureCall(false));
  EXPECT_EQ(0, missing.getEnableSetCursorNames(false));
  SetNumber("nEnableRPCCallsForStoredProcedures", 0);
  ZBPI_DataBase off;
  EXPECT_EQ(1, off.getDisableRPCForStoredProcedureCall(false));
  EXPECT_EQ(0, off.getEnableSetCursorNames(false));
  SetNumber("nEnableRPCCallsForStoredProcedures", 1);
  EXPECT_EQ(1, off.getDisableRPCForStoredProcedureCall(false)) << "kept";
  EXPECT_EQ(0, off.getDisableRPCForStoredProcedureCall(true));
  EXPECT_EQ(1, off.getEnableSetCursorNames(true));
}

TEST_F(DataBaseTest, AuthenticationTypeByKindName) {
  MakeDatabase();
  EXPECT_EQ(0u, ZBPI_DataBase(1).getSQLAuthenticationType());
  SetNumber("nSQLAuthType", 2);
  EXPECT_EQ(2u, ZBPI_DataBase(1).getSQLAuthenticationType());
  // A kind's own name is the general one, an underscore and the text of getDBName, here SRM for
  // kind 1. Once stored, it wins over the general 2.
  SetNumber("nSQLAuthType_SRM", 3);
  SetNumber("nSQLAuthType_", 4);  // never read: kind 7 has no name
  EXPECT_EQ(3u, ZBPI_DataBase(1).getSQLAuthenticationType());
  EXPECT_EQ(2u, ZBPI_DataBase(7).getSQLAuthenticationType());
}

TEST_F(DataBaseTest, WritersUseTheGeneralNamesAndKeepOnlyWhatTheGetterReads) {
  MakeDatabase();
  SetNumber("nDEBUGQSM", 7);
  ZBPI_DataBase srm(1);
  EXPECT_EQ(7u, srm.getDebugLevel(true));
  // The setter answers the value it wrote. It writes nDEBUG while this kind reads nDEBUGQSM, so it
  // must leave the kept 7 alone: keeping 3 would make the object answer a number that a refresh
  // would not find.
  EXPECT_EQ(3u, srm.setDebugLevel(3));
  uint32_t written = 0;
  EXPECT_EQ(1, ZBPlatformInfo().getNumber("Database", "nDEBUG", &written));
  EXPECT_EQ(3u, written);
  EXPECT_EQ(7u, srm.getDebugLevel(false)) << "the kind's own value, not the one written";

  ZBPI_DataBase main;
  EXPECT_EQ(60u, main.setLockTimeOut(60));
  // Changes the store behind the object, so the 60 below can only come from what setLockTimeOut
  // kept.
  SetNumber("nLOCKTIMEOUT", 61);
  EXPECT_EQ(60u, main.getLockTimeOut(false)) << "the general name is what it reads";

  ZBPI_DataBase dm2(2);
  SetText("sDM2CONNECTION", "dm2");
  EXPECT_EQ(1, dm2.setConnection("main"));
  EXPECT_EQ("main", Text("sCONNECTION"));
  EXPECT_STREQ("dm2", dm2.getConnection());
  EXPECT_EQ(0, dm2.setConnection(nullptr));
  EXPECT_EQ(kBadArgument, dm2.getLastError());
}

TEST_F(DataBaseTest, InstanceSettlesTheSection) {
  ZBPI_DataBase db;
  // Null is refused with 0 but leaves no last error, unlike setConnection(nullptr), which leaves
  // kBadArgument.
  EXPECT_EQ(0, db.setInstance(nullptr));
  EXPECT_EQ(0u, db.getLastError());
  EXPECT_EQ(1, db.setInstance("SQL01"));
  EXPECT_STREQ("SQL01", db.getInstance());
  EXPECT_EQ(0, db.invalidDataBase()) << "no type needed once the instance was read";
}

TEST_F(DataBaseTest, LogFileIsMadeButNeverEmptied) {
  ZBPI_DataBase db;
  const std::string existing = env_.Path("db.log");
  std::ofstream(existing) << "kept lines\n";
  EXPECT_EQ(1, db.setLogFile(existing.c_str()));
  EXPECT_EQ(existing, Text("sLOGFILE"));
  std::ifstream in(existing);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ("kept lines", line);

  const std::string fresh = env_.Path("new.log");
  EXPECT_EQ(1, db.setLogFile(fresh.c_str()));
  EXPECT_TRUE(std::filesystem::exists(fresh));

  // Nothing creates this file, so the link below points at a missing target. Making the log
  // through the link would make the file appear here.
  const std::string target = env_.Path("elsewhere.log");
  const std::string link = env_.Path("link.log");
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(0, db.setLogFile(link.c_str())) << "a dangling link is not followed";
  EXPECT_EQ(kBadArgument, db.getLastError());
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(0, db.setLogFile(env_.Path("no/such/folder.log").c_str()));
  EXPECT_EQ(fresh, Text("sLOGFILE"));

  // Null clears the name by storing empty text; the value itself stays, or Text would answer
  // "(missing)".
  EXPECT_EQ(1, db.setLogFile(nullptr));
  EXPECT_EQ("", Text("sLOGFILE"));
}

TEST_F(DataBaseTest, StoredLoginRoundTripsAndIsBounded) {
  ZBPI_DataBase db;
  EXPECT_EQ(1, db.setSqlUserAndPassword("sa", "pw"));
  const std::string stored = Text("pACCESS");
  ASSERT_EQ('8', stored[0]);
  EXPECT_EQ(Hex("02sapw"), stored.substr(1)) << "two digits, user, password";
  EXPECT_STREQ("sa", db.GetSqlUserName());
  EXPECT_STREQ("pw", db.GetSqlPassword());

  // The plain text may have 511 bytes: 2 digits, 5 for the user and 504 for the password make 511.
  // One more makes 512 and is refused.
  EXPECT_EQ(1, db.setSqlUserAndPassword("users", std::string(504, 'p').c_str()));
  EXPECT_EQ(0, db.setSqlUserAndPassword("users", std::string(505, 'p').c_str()));
  EXPECT_EQ(kBadArgument, db.getLastError());
  EXPECT_EQ(0, db.setSqlUserAndPassword(std::string(100, 'u').c_str(), "p"))
      << "the two digits cannot carry 100";
  // A null password is stored as an empty one. 99 is the longest user that two digits can count.
  EXPECT_EQ(1, db.setSqlUserAndPassword(std::string(99, 'u').c_str(), nullptr));
  EXPECT_EQ(0, db.setSqlUserAndPassword("", "p"));
  EXPECT_EQ(0, db.setSqlUserAndPassword(nullptr, "p"));
  ZBPI_DataBase fresh;
  EXPECT_EQ(std::string(99, 'u'), fresh.GetSqlUserName());
  EXPECT_STREQ("", fresh.GetSqlPassword());
}

TEST_F(DataBaseTest, EachLoginKeepsItsOwnParts) {
  // The first two digits count the user: 3 letters give "abc", and the rest, "xy", is the
  // password.
  StoreLogin("pACCESS", "03abcxy");
  StoreLogin("pEXECACCESS", "04execzz");
  ZBPI_DataBase db;
  EXPECT_STREQ("abc", db.GetSqlUserName());
  EXPECT_STREQ("xy", db.GetSqlPassword());
  EXPECT_STREQ("exec", db.GetSqlExecUserName());
  EXPECT_STREQ("zz", db.GetSqlExecPassword());
  ZBPI_DataBase execFirst;
  EXPECT_STREQ("zz", execFirst.GetSqlExecPassword());
  EXPECT_STREQ("xy", execFirst.GetSqlPassword());

  // Copies and assignments carry each login whole, over a longer one too.
  StoreLogin("pACCESS", "10longeruserlongerpassword");
  // On the heap so that it can be destroyed below while the copy is still in use. Reading its user
  // first gives the assignment longer texts to replace.
  auto longer = std::make_unique<ZBPI_DataBase>();
  EXPECT_STREQ("longeruser", longer->GetSqlUserName());
  ZBPI_DataBase copy(db);
  *longer = db;
  // The store now holds the longer login, so the "xy" and "abc" below can come only from parts
  // carried over by the copy and the assignment, not from a new read.
  db = ZBPI_DataBase();
  EXPECT_STREQ("xy", longer->GetSqlPassword());
  EXPECT_STREQ("abc", longer->GetSqlUserName());
  longer.reset();
  EXPECT_STREQ("exec", copy.GetSqlExecUserName());
  EXPECT_STREQ("xy", copy.GetSqlPassword());
}

TEST_F(DataBaseTest, LoginTextsThatCannotBeSplitGiveNull) {
  // In "09abc" the digits promise nine letters and only three follow. The last row has a password
  // of 512, one above the limit.
  const std::pair<const char*, std::string> cases[] = {
      {"zero length", "00abc"},
      {"no digits", "xxabc"},
      {"shorter than its length", "09abc"},
      {"one digit", "3"},
      {"password over 511", "03abc" + std::string(512, 'p')},
  };
  for (const auto& [what, plain] : cases) {
    SCOPED_TRACE(what);
    StoreLogin("pACCESS", plain);
    ZBPI_DataBase db;
    EXPECT_EQ(nullptr, db.GetSqlUserName());
    EXPECT_EQ(nullptr, db.GetSqlPassword());
  }
  // Reading allows a password of 511 by itself, here 516 bytes of plain text, which is more than
  // the 511 in total that setSqlUserAndPassword accepts.
  StoreLogin("pACCESS", "03abc" + std::string(511, 'p'));
  EXPECT_EQ(std::string(511, 'p'), ZBPI_DataBase().GetSqlPassword());
}

TEST_F(DataBaseTest, LoginThatDoesNotDecryptGivesThePasswordsError) {
  zbpwd::SetFamilyForTesting(zbpwd::FamilySlot::kStrong, nullptr);  // the built engine
  SetText("pACCESS", "8" + Hex("03abcxy"));
  ZBPI_DataBase db;
  EXPECT_EQ(nullptr, db.GetSqlUserName());
  EXPECT_NE(0u, db.getLastError());
  // A new login replaces the damaged one.
  EXPECT_EQ(1, db.setSqlUserAndPassword("sa", "pw"));
  ZBPI_DataBase again;
  ASSERT_NE(nullptr, again.GetSqlUserName());
  EXPECT_STREQ("sa", again.GetSqlUserName());
}

TEST_F(DataBaseTest, DataSourceNames) {
  MakeDatabase();
  ZBPI_DataBase db;
  // The literal adds its own terminator, so sizeof is 5: two names, each with its zero, and the
  // empty name that ends the list.
  const char list[] = "a\0b\0";
  EXPECT_EQ(1, db.setDSNList(list, sizeof list));
  char buffer[16] = {};
  int length = sizeof buffer;
  EXPECT_EQ(1, db.getDSNList(buffer, &length));
  EXPECT_EQ(0, std::memcmp(list, buffer, sizeof list));
  length = 0;
  EXPECT_EQ(0, db.getDSNList(buffer, &length));

  EXPECT_EQ(1, db.setSqlServerODBCDSN("dsn1", "Driver=x"));
  length = sizeof buffer;
  EXPECT_EQ(1, db.getSqlServerODBCDSN("dsn1", buffer, &length));
  EXPECT_STREQ("Driver=x", buffer);
  EXPECT_EQ(1, db.deleteSqlServerODBCDSN("dsn1"));
  EXPECT_EQ(0, db.getSqlServerODBCDSN("dsn1", buffer, &length));

  SetText("dsn1", "Driver=x");
  const std::string before = zbtest::DumpStoreKey();
  // The cast gives the braces one element type; a plain nullptr beside the literals would not
  // compile.
  for (const char* name : {static_cast<const char*>(nullptr), "", "a\\b", "a/b", ".."}) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    ZBPI_DataBase fresh;
    length = sizeof buffer;
    EXPECT_EQ(0, fresh.getSqlServerODBCDSN(name, buffer, &length));
    EXPECT_EQ(0, fresh.setSqlServerODBCDSN(name, "x"));
    EXPECT_EQ(0, fresh.deleteSqlServerODBCDSN(name));
    EXPECT_EQ(kBadArgument, fresh.getLastError());
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

// create is for the product's database set-up tools, which derive.
class DataBaseSetUp : public ZBPI_DataBase {
 public:
  using ZBPI_DataBase::create;
};

TEST_F(DataBaseTest, CreateSetsUpANewDatabaseOnce) {
  DataBaseSetUp db;
  EXPECT_EQ(0, db.create("sa", "pw", ""));
  EXPECT_EQ(kBadArgument, db.getLastError());
  EXPECT_EQ(1, db.create("sa", "pw", "SQL01"));
  EXPECT_EQ("SQL01", Text("sINSTANCE"));
  EXPECT_EQ("odbc", Text("sDBTYPE"));
  EXPECT_EQ("", Text("sLOGFILE"));
  ZBPI_DataBase check;
  EXPECT_EQ(60u, check.getLockTimeOut(true));
  EXPECT_EQ(75u, check.getQueryTimeOut(true));
  EXPECT_STREQ("sa", check.GetSqlUserName());

  // Changed by hand so that a second create that wrote the instance would show as SQL03.
  SetText("sINSTANCE", "SQL02");
  EXPECT_EQ(1, DataBaseSetUp().create("x", "y", "SQL03")) << "already set up: nothing written";
  EXPECT_EQ("SQL02", Text("sINSTANCE"));
}

}  // namespace
