// The file-system agent's lists and switches over a real store: the switch
// rows, mount paths written and read back, the lookups by path and by ids,
// the moved-path swap delete, SIDB access paths and the 3dfs list, and lists
// that stay whole when a write is refused in the middle of a change.
#include "shared/zblib/zbpi_filesystemagent.h"

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

// The error number the agent reports after a null buffer, checked once in
// MountPathWrittenAndReadBack. The other failure checks only ask for a nonzero error, so they
// don't depend on a particular number.
constexpr uint32_t kBadArgument = 0x14000003;

// Fixture for the tests below. They set up values with the inherited SetNumber, SetText and
// Delete, which bypass the agent, and then look at what the agent makes of them. The two helpers
// here cover a write that is refused and an entry with predictable fields.
class FileSystemAgentTest : public zbtest::StoreTest {
 protected:
  // Makes the store refuse to add or change the value `fold` (lower case):
  // a write that fails half way through a list change.
  void RefuseWritesOf(const std::string& fold) {
    // This is a second connection to the same database file. The triggers are part of the database
    // schema, not of this connection, so they go on refusing the agent's writes after the
    // connection is closed.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(env_.registry().c_str(), &db));
    std::string sql;
    // An SQLite trigger of this kind covers one event, so adding and changing need one each. The
    // event and `fold` are both in the trigger's name, which lets a test call this again for
    // another value; the same `fold` twice would clash.
    for (const char* when : {"INSERT", "UPDATE"}) {
      // `fold` is pasted in both as part of a name and as a quoted text, so it must be plain
      // letters and digits. It must also be lower case, because it is compared with
      // lower(NEW.fold). ABORT undoes only the statement that fired the trigger; writes made
      // before it stay.
      sql += std::string("CREATE TRIGGER refuse_") + when + "_" + fold + " BEFORE " + when +
             " ON vals WHEN lower(NEW.fold) = '" + fold +
             "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    }
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error))
        << (error != nullptr ? error : "");
    // SQLite allocates the message, so SQLite has to free it. After success the pointer is still
    // null, and freeing null does nothing.
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Writes mount path `index` with ids and types derived from `id`.
  static void AddMountPath(ZBPI_FileSystemAgent& agent, int index, int id, const char* path,
                           int origTC = 0, int origMP = 0) {
    // The four numbers after the origin ids all differ: id 11 gives mount-path type 12, device
    // type 13, device access type 14 and attributes 15, so two swapped fields show up in a test.
    // The count is not touched; callers set it themselves. A failed ASSERT here leaves only this
    // helper, and the calling test runs on.
    ASSERT_EQ(1, agent.setMagneticMountPath(index, id, path, "user", "", origTC, origMP, id + 1,
                                            id + 2, id + 3, id + 4, "props"));
  }
};

// --- Switches --------------------------------------------------------------------------

struct SwitchRow {
  const char* name;
  // Set for getters that answer a missing value with the agent's last error number. `missing` is
  // then ignored.
  bool missingIsFailureNumber;  // else `missing`
  uint32_t missing;
  std::function<uint32_t(ZBPI_FileSystemAgent&)> get;
};

TEST_F(FileSystemAgentTest, SwitchRowsReadTheirValueOrTheirDefault) {
  const SwitchRow rows[] = {
      {"nDoNotFilterSolmiraMagneticMountPaths", false, 0,
       [](auto& a) { return a.getDisableSolmiraMtPathFiltering(); }},
      {"nFilterSolmiraDirectories", false, 0,
       [](auto& a) { return a.getEnableSolmiraDirFiltering(); }},
      {"nDisableSolmiraMerge", false, 0, [](auto& a) { return a.getSolmiraMergeOption(); }},
      {"nFailForSeekFailure", false, 0, [](auto& a) { return a.getFailForSeekFailure(); }},
      {"nUseOnDiskCaching", false, 0, [](auto& a) { return a.getOnDiskCaching(); }},
      {"nSkipDirErrors", false, 0, [](auto& a) { return a.getSkipDirErrors(); }},
      {"sMaxFileSizeToContentIdx", false, 50,
       [](auto& a) { return a.getMaxFileSizeToContentIdx(); }},
      {"nFailForProxy", true, 0, [](auto& a) { return a.getFailForProxy(); }},
      {"nPreserveFileTimes", true, 0, [](auto& a) { return a.getPreserveFileTimes(); }},
  };
  for (const SwitchRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh agent for each row keeps an error left by an earlier row out of the getLastError
    // comparison.
    ZBPI_FileSystemAgent agent;
    const uint32_t missing = row.get(agent);
    if (row.missingIsFailureNumber) {
      EXPECT_NE(0u, missing) << "a failure never reads as 0";
      EXPECT_EQ(agent.getLastError(), missing);
    } else {
      EXPECT_EQ(row.missing, missing);
    }
    // 7 is none of the defaults in the table, so a getter that ignores the store fails here. The
    // same agent is asked again, which also shows that the first answer was not kept.
    SetNumber("FileSystemAgent", row.name, 7);
    EXPECT_EQ(7u, row.get(agent));
  }
}

// These setters answer 0 for success, while the mount-path setters answer 1. The three values
// differ, so a setter writing under another switch's name would be caught.
TEST_F(FileSystemAgentTest, SettersWriteAndAnswerZero) {
  ZBPI_FileSystemAgent agent;
  EXPECT_EQ(0, agent.setFailForProxy(3));
  EXPECT_EQ(0, agent.setPreserveFileTimes(4));
  EXPECT_EQ(0, agent.setSkipDirErrors(5));
  EXPECT_EQ(3u, agent.getFailForProxy());
  EXPECT_EQ(4u, agent.getPreserveFileTimes());
  EXPECT_EQ(5u, agent.getSkipDirErrors());
}

TEST_F(FileSystemAgentTest, JobManagerIntervalHasARoleDefault) {
  // With this platform type the stored 60 is passed over and 300 comes back. With type 4 the same
  // stored 60 is returned.
  SetNumber("Base", "nPLATTYPE", 2);  // a media agent only
  SetNumber("FileSystemAgent", "UpdateJobManagerIntervalInSeconds", 60);
  EXPECT_EQ(300u, ZBPI_FileSystemAgent().getJobMgrUpdataTimeInterval());
  SetNumber("Base", "nPLATTYPE", 4);
  EXPECT_EQ(60u, ZBPI_FileSystemAgent().getJobMgrUpdataTimeInterval());
  // The type is still 4 here, so no role default steps in. The missing value reads as 0, and only
  // getLastError tells that apart from a stored 0.
  Delete("FileSystemAgent", "UpdateJobManagerIntervalInSeconds");
  ZBPI_FileSystemAgent agent;
  EXPECT_EQ(0u, agent.getJobMgrUpdataTimeInterval());
  EXPECT_NE(0u, agent.getLastError());
}

// The text is compared as it stands: another case or a trailing space turns the switch off, and so
// does a missing value.
TEST_F(FileSystemAgentTest, RemoveBeforeOpenOnlyForExactYes) {
  EXPECT_EQ(0, ZBPI_FileSystemAgent().getRemoveBeforeOpen());
  for (const auto& [text, expected] : {std::pair{"yes", 1}, {"Yes", 0}, {"yes ", 0}, {"no", 0}}) {
    SetText("FileSystemAgent", "sUNLINKTOREPLACE", text);
    EXPECT_EQ(expected, ZBPI_FileSystemAgent().getRemoveBeforeOpen()) << text;
  }
}

TEST_F(FileSystemAgentTest, UddiDatabasePath) {
  ZBPI_FileSystemAgent agent;
  // The call is given no length, so the caller must bring a buffer large enough for the stored
  // path.
  char buffer[1024];
  EXPECT_EQ(-1, agent.getUDDIDatabasePath(nullptr));
  EXPECT_EQ(-1, agent.getUDDIDatabasePath(buffer));
  EXPECT_NE(0u, agent.getLastError());
  // An empty stored path counts as a failure, just like a missing one.
  SetText("FileSystemAgent", "sUDDIDatabasePath", "");
  EXPECT_EQ(-1, agent.getUDDIDatabasePath(buffer));
  SetText("FileSystemAgent", "sUDDIDatabasePath", "/srv/uddi");
  EXPECT_EQ(0, agent.getUDDIDatabasePath(buffer));
  EXPECT_STREQ("/srv/uddi", buffer);
}

// The prefix includes the bar and must start the text in upper case. So "SAN|lun7" matches, while
// "SAN" without the bar, "san|lun7" and a leading space do not. Null gives 0 as well.
TEST_F(FileSystemAgentTest, SkipProcessingByExactPrefix) {
  const std::pair<const char*, int> cases[] = {
      {"SAN|lun7", 1},  {"IP|10.0.0.1", 1}, {"FC|x", 1},   {"ISCSI|t", 1}, {"san|lun7", 0},
      {" SAN|lun7", 0}, {"SAN", 0},         {"/mnt/a", 0}, {"", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(expected, ZBPI_FileSystemAgent::SkipProcessingMagMountPath(text)) << text;
  }
  EXPECT_EQ(0, ZBPI_FileSystemAgent::SkipProcessingMagMountPath(nullptr));
}

// --- Magnetic mount paths -----------------------------------------------------------------

TEST_F(FileSystemAgentTest, MountPathWrittenAndReadBack) {
  ZBPI_FileSystemAgent agent;
  AddMountPath(agent, 0, 11, "/mnt/a/F/ZB_MAGNETIC/V_1", 5, 21);
  AddMountPath(agent, 1, 12, "/mnt/b/F/ZB_MAGNETIC/V_2");
  // The count is a value of its own, written after the entries so that it never names one that
  // isn't there yet.
  ASSERT_EQ(1, agent.setMagneticMountPathCount(2));
  EXPECT_EQ(2u, agent.getMagneticMountPathCount());

  char buffer[64];
  int length = sizeof buffer;
  int id = 0;
  ASSERT_EQ(1, agent.getMagneticMountPath(buffer, &length, 1, &id));
  EXPECT_STREQ("/mnt/b/F/ZB_MAGNETIC/V_2", buffer);
  // `length` goes in as the buffer's size and comes back as the bytes used, the closing null
  // included: 24 characters plus 1.
  EXPECT_EQ(25, length);
  EXPECT_EQ(12, id);
  // 8 bytes cannot hold the 25 needed, and the call fails instead of handing back a cut path.
  // `length` is set again before the next call because it is also an output.
  length = 8;
  EXPECT_EQ(0, agent.getMagneticMountPath(buffer, &length, 1, nullptr)) << "does not fit";
  length = sizeof buffer;
  // Index 5 lies past the two entries. The null last argument is allowed: the id is optional, the
  // buffer is not.
  EXPECT_EQ(0, agent.getMagneticMountPath(buffer, &length, 5, nullptr));
  EXPECT_EQ(0, agent.getMagneticMountPath(nullptr, &length, 0, nullptr));
  EXPECT_EQ(kBadArgument, agent.getLastError());

  std::list<ZBPI_FileSystemAgent::SMountPath> all;
  ASSERT_EQ(1, agent.getAllMagneticMountPaths(&all));
  ASSERT_EQ(2u, all.size());
  const auto& first = all.front();
  EXPECT_EQ(11, first.mountPathId);
  EXPECT_EQ(21, first.origMountPathId);
  EXPECT_EQ(5, first.origToviCellId);
  EXPECT_EQ("/mnt/a/F/ZB_MAGNETIC/V_1", first.path);
  EXPECT_EQ("user", first.user);
  EXPECT_EQ(12, first.mpType);
  EXPECT_EQ(13, first.deviceType);
  EXPECT_EQ(14, first.deviceAccessType);
  EXPECT_EQ(15, first.attributes);
  EXPECT_EQ("props", first.extendedProperties);
  EXPECT_EQ(12, all.back().mountPathId);
  // Two entries from the first call plus two from this one. A caller that reuses a list must clear
  // it first.
  ASSERT_EQ(1, agent.getAllMagneticMountPaths(&all));
  EXPECT_EQ(4u, all.size()) << "the list is appended to";
}

TEST_F(FileSystemAgentTest, KeysMissingValuesAreSkippedOrReadEmpty) {
  ZBPI_FileSystemAgent agent;
  AddMountPath(agent, 0, 1, "/mnt/a/F/ZB_MAGNETIC");
  AddMountPath(agent, 1, 2, "/mnt/b/F/ZB_MAGNETIC");
  ASSERT_EQ(1, agent.setMagneticMountPathCount(2));
  // Attributes is a required value, so entry 0 is left out while the call still answers 1.
  // MPExProps is optional, so entry 1 stays and reads it as empty. A caller cannot take the list's
  // size for the stored count.
  Delete("DuderOzido\\0", "Attributes");
  Delete("DuderOzido\\1", "MPExProps");
  std::list<ZBPI_FileSystemAgent::SMountPath> all;
  ASSERT_EQ(1, agent.getAllMagneticMountPaths(&all));
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(2, all.front().mountPathId);
  EXPECT_EQ("", all.front().extendedProperties);

  // A write without extended properties leaves the stored ones alone.
  ASSERT_EQ(1, agent.setMagneticMountPath(0, 1, "/mnt/a/F/ZB_MAGNETIC", "u", "", 0, 0, 1, 1));
  SetText("DuderOzido\\0", "MPExProps", "kept");
  ASSERT_EQ(1, agent.setMagneticMountPath(0, 1, "/mnt/a/F/ZB_MAGNETIC", "u", "", 0, 0, 1, 1));
  std::string props;
  // Read straight from the store, so the check does not lean on the agent's own reading.
  ZBPlatformInfo store;
  ASSERT_EQ(1, store.getString("DuderOzido\\0", "MPExProps", &props));
  EXPECT_EQ("kept", props);
}

// A stored path is found by its root or by a folder below that root, and the root lies above the
// folder that holds ZB_MAGNETIC. "D:\MP1\Folder1\ZB_MAGNETIC\V_1" is found by "D:\MP1" and
// "D:\MP1\Other". A match must end at a whole folder name, so neither "D:\MP10" nor "D:\MP" finds
// it. "/plain/path" has no such folder and is found by "/plain". An empty question finds nothing.
TEST_F(FileSystemAgentTest, LookupByPathMatchesTheRootOrAFolderBelowIt) {
  ZBPI_FileSystemAgent agent;
  AddMountPath(agent, 0, 1, "D:\\MP1\\Folder1\\ZB_MAGNETIC\\V_1");
  AddMountPath(agent, 1, 2, "/srv/mp2/Folder2/ZB_MAGNETIC/V_9");
  AddMountPath(agent, 2, 3, "ZB_MAGNETIC\\V_3");  // the folder at the very start
  AddMountPath(agent, 3, 4, "/plain/path");
  ASSERT_EQ(1, agent.setMagneticMountPathCount(4));
  const std::pair<const char*, int> cases[] = {
      {"D:\\MP1", 1},  {"D:\\MP1\\Other", 1}, {"D:\\MP10", 0}, {"D:\\MP", 0},
      {"/srv/mp2", 2}, {"/srv/mp2/x", 2},     {"/srv/mp", 0},  {"ZB_MAGNETIC\\V_3", 3},
      {"/plain", 4},   {"/plain/more", 4},    {"", 0},
  };
  for (const auto& [asked, id] : cases) {
    std::string user, password, props;
    int found = -1, type, device, access, attributes;
    const int r = agent.getMagneticMountPathInfo(asked, user, password, found, type, device, access,
                                                 attributes, props);
    EXPECT_EQ(id != 0 ? 1 : 0, r) << asked;
    if (id != 0) {
      EXPECT_EQ(id, found) << asked;
    }
  }
}

TEST_F(FileSystemAgentTest, LookupByIds) {
  ZBPI_FileSystemAgent agent;
  // Entry 0 has id 7 and origin 30 in cell 5; entry 1 has id 8 and origin 9 in cell 2. The cases
  // below rest on these pairs.
  AddMountPath(agent, 0, 7, "/mnt/a/F/ZB_MAGNETIC", 5, 30);
  AddMountPath(agent, 1, 8, "/mnt/b/F/ZB_MAGNETIC", 2, 9);
  ASSERT_EQ(1, agent.setMagneticMountPathCount(2));
  struct Case {
    int mountPathId, toviCell;
    bool origin;  // "nEnableMPIDLookupWithOrigMPID"
    int index;    // -1: none
  };
  // Asked in cell 2, an entry's own id counts, so 7 finds entry 0 although its origin cell is 5.
  // Asked in cell 5, the origin pair counts: 30 finds entry 0 and 7 finds nothing. The switch lets
  // cell 2 try the origin pair too, so 9 finds entry 1, but 30 still fails because its origin cell
  // is 5.
  const Case cases[] = {
      {7, 2, false, 0},  {8, 2, false, 1}, {30, 5, false, 0}, {7, 5, false, -1},
      {9, 2, false, -1}, {9, 2, true, 1},  {30, 2, true, -1}, {9, 5, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mountPathId << " in " << c.toviCell);
    // Written for every case, so no case inherits the switch from the one before. The agent is the
    // same throughout, so it has to take up the change between lookups.
    SetNumber("DuderOzido", "nEnableMPIDLookupWithOrigMPID", c.origin ? 1 : 0);
    std::string path, user, password, props;
    int type = 0, device = 0, access = 0, attributes = 0;
    unsigned int index = 99;
    const int r = agent.getMagneticMountPathInfo(c.mountPathId, c.toviCell, path, user, password,
                                                 type, device, access, attributes, props, index);
    EXPECT_EQ(c.index >= 0 ? 1 : 0, r);
    if (c.index >= 0) {
      EXPECT_EQ(static_cast<unsigned>(c.index), index);
      EXPECT_EQ(c.index == 0 ? "/mnt/a/F/ZB_MAGNETIC" : "/mnt/b/F/ZB_MAGNETIC", path);
    }
  }
  // Every form by ids finds the same key and fills what it names, down to
  // the shortest one, which ends at the mount-path type.
  struct Out {
    std::string path, user, password, props;
    // Start values that no stored field has, so an output that a shorter form does not fill can be
    // told from one that was written.
    int type = -5, device = -5, access = -5, attributes = -5;
    unsigned int index = 99;
  };
  using Form = std::function<int(ZBPI_FileSystemAgent&, Out&)>;
  // The number is how many arguments the form takes, and the checks below use it to decide which
  // outputs must be filled. All forms ask for id 8 in cell 2, which is entry 1.
  const std::pair<int, Form> forms[] = {
      {11,
       [](ZBPI_FileSystemAgent& a, Out& o) {
         return a.getMagneticMountPathInfo(8, 2, o.path, o.user, o.password, o.type, o.device,
                                           o.access, o.attributes, o.props, o.index);
       }},
      {10,
       [](ZBPI_FileSystemAgent& a, Out& o) {
         return a.getMagneticMountPathInfo(8, 2, o.path, o.user, o.password, o.type, o.device,
                                           o.access, o.attributes, o.props);
       }},
      {9,
       [](ZBPI_FileSystemAgent& a, Out& o) {
         return a.getMagneticMountPathInfo(8, 2, o.path, o.user, o.password, o.type, o.device,
                                           o.access, o.attributes);
       }},
      {8,
       [](ZBPI_FileSystemAgent& a, Out& o) {
         return a.getMagneticMountPathInfo(8, 2, o.path, o.user, o.password, o.type, o.device,
                                           o.access);
       }},
      {7,
       [](ZBPI_FileSystemAgent& a, Out& o) {
         return a.getMagneticMountPathInfo(8, 2, o.path, o.user, o.password, o.type, o.device);
       }},
      {6,
       [](ZBPI_FileSystemAgent& a, Out& o) {
         return a.getMagneticMountPathInfo(8, 2, o.path, o.user, o.password, o.type);
       }},
  };
  for (const auto& [arguments, form] : forms) {
    SCOPED_TRACE(testing::Message() << "form of " << arguments << " arguments");
    Out o;
    ASSERT_EQ(1, form(agent, o));
    EXPECT_EQ("/mnt/b/F/ZB_MAGNETIC", o.path);
    EXPECT_EQ("user", o.user);
    EXPECT_EQ(9, o.type);
    // The seventh argument is the device type, 8 + 2 = 10. With six arguments it keeps its -5. The
    // lines below follow the same pattern, one argument further each time.
    EXPECT_EQ(arguments >= 7 ? 10 : -5, o.device);
    EXPECT_EQ(arguments >= 8 ? 11 : -5, o.access);
    EXPECT_EQ(arguments >= 9 ? 12 : -5, o.attributes);
    EXPECT_EQ(arguments >= 10 ? "props" : "", o.props);
    EXPECT_EQ(arguments >= 11 ? 1u : 99u, o.index);
  }

  ZBPI_FileSystemAgent::SMountPath record;
  ASSERT_EQ(1, agent.getMagneticMountPath(8, 2, &record));
  EXPECT_EQ(8, record.mountPathId);
  EXPECT_EQ(2, record.toviCellId);
  EXPECT_EQ("/mnt/b/F/ZB_MAGNETIC", record.path);
  EXPECT_EQ(12, record.attributes);
  EXPECT_EQ(0, agent.getMagneticMountPath(99, 2, &record));
}

TEST_F(FileSystemAgentTest, PasswordThatCannotBeMadeFormEightIsNotStored) {
  ZBPI_FileSystemAgent agent;
  // The whole call fails when the password cannot be converted, so the caller learns that the
  // entry was not stored as asked.
  EXPECT_EQ(0, agent.setMagneticMountPath(0, 1, "/mnt/a/F/ZB_MAGNETIC", "u", "3not-a-stored-form",
                                          0, 0, 1, 1));
  EXPECT_NE(0u, agent.getLastError());
  // The search leaves out the leading 3, so the text would be found even if it had been stored
  // behind a different first character.
  EXPECT_EQ(std::string::npos, zbtest::DumpStoreKey().find("not-a-stored-form"));
}

TEST_F(FileSystemAgentTest, ClearingRemovesEntriesAndKeys) {
  ZBPI_FileSystemAgent agent;
  AddMountPath(agent, 0, 1, "/mnt/a/F/ZB_MAGNETIC");
  AddMountPath(agent, 1, 2, "/mnt/b/F/ZB_MAGNETIC");
  ASSERT_EQ(1, agent.setMagneticMountPathCount(2));
  ASSERT_EQ(1, agent.setPnPDrivePath(0, 4, "/media/usb0"));
  ASSERT_EQ(1, agent.setPnPDrivePathCount(1));
  char buffer[64];
  int length = sizeof buffer;
  int id = 0;
  ASSERT_EQ(1, agent.getPnPDrivePath(buffer, &length, 0, &id));
  EXPECT_STREQ("/media/usb0", buffer);
  EXPECT_EQ(4, id);

  const std::string empty = zbtest::DumpStoreKey();
  EXPECT_EQ(1, agent.clearMagneticMountPaths());
  EXPECT_EQ(1, agent.clearPnPDrivePaths());
  EXPECT_EQ(0u, agent.getMagneticMountPathCount());
  EXPECT_EQ(0u, agent.getPnPDrivePathCount());
  const std::string after = zbtest::DumpStoreKey();
  // The value names are searched without their index, so one leftover entry at any position is
  // enough to fail. The two numbered keys are looked for separately, because clearing must remove
  // them along with the entries.
  for (const char* gone :
       {"sMagneticMountPath", "DuderOzido\\0", "DuderOzido\\1", "sPnPDrivePath"}) {
    EXPECT_EQ(std::string::npos, after.find(gone)) << gone << "\n" << after;
  }
}

// --- Moved mount paths -----------------------------------------------------------------------

std::vector<std::string> MovedPaths(ZBPI_FileSystemAgent& agent) {
  std::vector<std::string> paths;
  // The count comes from the agent but the entries come from the store, as strings of any length,
  // so the 5000-character path can be compared in full.
  const uint32_t n = agent.getMovedMagneticMountPathCount();
  for (uint32_t i = 0; i < n; ++i) {
    ZBPlatformInfo store;
    // Stays in the result when an entry cannot be read, so a gap shows at its own position instead
    // of shortening the list.
    std::string path = "<unreadable>";
    store.getString("FileSystemAgent", ("sMovedMagneticMountPath" + std::to_string(i)).c_str(),
                    &path);
    paths.push_back(path);
  }
  return paths;
}

TEST_F(FileSystemAgentTest, MovedPathsDeleteMovesTheLastIntoThePlace) {
  ZBPI_FileSystemAgent agent;
  const std::string longPath = "/mnt/" + std::string(5000, 'x');  // beyond any fixed buffer
  for (const std::string& p : {std::string("P1"), std::string("P2"), std::string("P3"), longPath}) {
    ASSERT_EQ(1, agent.addMovedMagneticMountPath(p));
  }
  // From P1, P2, P3, long, the last entry takes place 0, giving long, P2, P3. Deleting therefore
  // changes the order, and an index held from before may name another path afterwards.
  EXPECT_EQ(1, agent.deleteMovedMagneticMountPath("P1"));
  EXPECT_EQ((std::vector<std::string>{longPath, "P2", "P3"}), MovedPaths(agent));
  EXPECT_EQ(1, agent.deleteMovedMagneticMountPath(longPath));
  EXPECT_EQ((std::vector<std::string>{"P3", "P2"}), MovedPaths(agent));
  // P2 is the last entry now, so nothing has to move and the list just gets shorter.
  EXPECT_EQ(1, agent.deleteMovedMagneticMountPath("P2"));
  EXPECT_EQ((std::vector<std::string>{"P3"}), MovedPaths(agent));
  EXPECT_EQ(0, agent.deleteMovedMagneticMountPath("p3")) << "names compare exactly";
  EXPECT_EQ(1, agent.deleteMovedMagneticMountPath("P3"));
  EXPECT_EQ(0u, agent.getMovedMagneticMountPathCount());
  // Deleting from an empty list answers 0, the same as for a path that is not in it.
  EXPECT_EQ(0, agent.deleteMovedMagneticMountPath("P3"));

  char buffer[8];
  int length = sizeof buffer;
  // The list was emptied above, so the new path starts again at index 0.
  ASSERT_EQ(1, agent.addMovedMagneticMountPath("Q"));
  EXPECT_EQ(1, agent.getMovedMagneticMountPath(buffer, &length, 0));
  EXPECT_STREQ("Q", buffer);
  EXPECT_EQ(0, agent.getMovedMagneticMountPath(nullptr, &length, 0));
}

TEST_F(FileSystemAgentTest, RefusedEntryWriteLeavesTheCountAlone) {
  ZBPI_FileSystemAgent agent;
  ASSERT_TRUE(agent.addSIDBAccessPath("/a", false));
  ASSERT_EQ(1, agent.addMovedMagneticMountPath("M0"));
  // One access path is stored, so the next goes to index 1, and it is the entry itself that is
  // refused.
  RefuseWritesOf("ssidbaccesspath1");
  EXPECT_FALSE(agent.addSIDBAccessPath("/b", true));
  EXPECT_NE(0u, agent.getLastError());
  std::vector<std::string> paths;
  // This read fails on a gap, as SidbAccessPaths shows. Had the count gone up to 2 without its
  // entry, it would answer false.
  EXPECT_TRUE(agent.getAllSIDBAccessPath(paths, true)) << "the list still reads whole";
  EXPECT_EQ(std::vector<std::string>{"/a"}, paths);

  RefuseWritesOf("smovedmagneticmountpath1");
  EXPECT_EQ(0, agent.addMovedMagneticMountPath("M1"));
  EXPECT_EQ(std::vector<std::string>{"M0"}, MovedPaths(agent));
}

TEST_F(FileSystemAgentTest, RefusedCountWriteLosesNoMovedPath) {
  ZBPI_FileSystemAgent agent;
  for (const char* p : {"P1", "P2", "P3"}) ASSERT_EQ(1, agent.addMovedMagneticMountPath(p));
  // Only the count is refused from here on; the entries themselves can still be written.
  RefuseWritesOf("nnumberofmovedmagmountpaths");
  // The count stays at 3, so readers never get to P4, wherever its entry went.
  EXPECT_EQ(0, agent.addMovedMagneticMountPath("P4")) << "a count not written is a failure";
  // P3 is copied over P1 before the count is lowered, and the last entry must not be removed until
  // that has worked. With the count refused, index 2 is still in use: removing it early would
  // leave a counted entry that cannot be read.
  EXPECT_EQ(0, agent.deleteMovedMagneticMountPath("P1"));
  // Every entry the count names still reads; P3 is there twice, nothing lost.
  EXPECT_EQ((std::vector<std::string>{"P3", "P2", "P3"}), MovedPaths(agent));
}

// --- SIDB access paths and the 3dfs list ---------------------------------------------------

TEST_F(FileSystemAgentTest, SidbAccessPaths) {
  ZBPI_FileSystemAgent agent;
  for (const char* p : {"/s/0", "/s/1", "/s/2"}) ASSERT_TRUE(agent.addSIDBAccessPath(p, true));
  // An element already in the vector stays in front, so results are added and callers clear the
  // vector themselves.
  std::vector<std::string> paths{"before"};
  ASSERT_TRUE(agent.getAllSIDBAccessPath(paths, false));
  EXPECT_EQ((std::vector<std::string>{"before", "/s/0", "/s/1", "/s/2"}), paths);

  Delete("FileSystemAgent", "sSIDBAccessPath1");
  paths.clear();
  // Reading stops at the gap: "/s/0" is handed back, "/s/2" is not, and the answer is false. The
  // mount-path list differs here, as it skips an incomplete entry and still succeeds.
  EXPECT_FALSE(agent.getAllSIDBAccessPath(paths, true));
  EXPECT_EQ(std::vector<std::string>{"/s/0"}, paths);

  // Clearing works in spite of the gap, and it also removes the entry at index 2 behind it, as the
  // store dump below confirms.
  EXPECT_TRUE(agent.clearAllSIDBAccesspaths(true));
  paths.clear();
  // An empty list is a success, not a failure.
  EXPECT_TRUE(agent.getAllSIDBAccessPath(paths, true));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(std::string::npos, zbtest::DumpStoreKey().find("sSIDBAccessPath"));
}

TEST_F(FileSystemAgentTest, StorageAccessListFor3dfs) {
  ZBPI_FileSystemAgent agent;
  std::string list = "unchanged";
  EXPECT_EQ(0, agent.getStorageAndAccessClientListFor3dfs(list));
  // A list that was never written is a failure with this error number, so it can be told from a
  // list that was read.
  EXPECT_EQ(UINT32_MAX, agent.getLastError());
  std::string written = "clientA,clientB";
  EXPECT_EQ(1, agent.setStorageAndAccessClientListFor3dfs(written));
  EXPECT_EQ(1, agent.getStorageAndAccessClientListFor3dfs(list));
  EXPECT_EQ(written, list);
}

}  // namespace
