// Identity answers of the settings store from fixture keys: the platform-type
// rule, the management server's names, clients and their host names, cluster
// groups, and the instance that serves a host.
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

// One fixture value: section (empty for the instance root) and text.
struct Fixture {
  const char* section;
  const char* name;
  const char* text;
};

// Members are built in declaration order and destroyed in reverse, so env exists before store is
// constructed and outlives it. Keep env first when adding members.
class IdentityTest : public testing::Test {
 protected:
  // Writes the platform type and the values into the focused instance.
  void Put(uint32_t platformType, std::initializer_list<Fixture> values,
           const char* instance = "Instance001") {
    // The values go in through a handle local to Put, so the fixture's store later reads what
    // another handle wrote.
    ZBPlatformInfo writer(0, 0);
    ASSERT_EQ(1, writer.setFocus(instance));
    // Type 0 means "leave the stored type alone", not "store 0". Later calls such as Put(0, ...)
    // use this to add or change values in an instance that already has its type.
    if (platformType != 0) {
      ASSERT_EQ(1, writer.setNumber("Base", "nPLATTYPE", platformType));
    }
    for (const Fixture& value : values) {
      // A failed ASSERT returns from Put only; the calling test carries on with whatever was
      // written up to then.
      ASSERT_EQ(1, writer.setString(value.section, value.name, value.text)) << value.name;
    }
  }

  zbtest::TestEnv env;
  ZBPlatformInfo store{0, 0};
};

// --- Platform type ------------------------------------------------------------------

TEST_F(IdentityTest, PlatformTypeKeepsTheValidBitsAndAddsTheChildBitToTheServer) {
  // A value that is absent and a stored 0 are separate rows because both must give 0 without a
  // report, unlike a value with an unknown bit.
  struct Row {
    bool stored;
    uint32_t value;
    unsigned long expected;
    bool reported;  // "Invalid platform type."
  };
  // The accepted bits add up to 0x1bf, which leaves out 64 and everything from 512 up. One unknown
  // bit spoils the whole value: 1 | 64 gives 0, not 9. Bit 1 brings in bit 8, so 1 becomes 9 and 7
  // becomes 15, while 0x1bf already holds bit 8 and comes back unchanged.
  const Row rows[] = {
      {false, 0, 0, false},         {true, 0, 0, false},
      {true, 1, 9, false},          {true, 2, 2, false},
      {true, 4, 4, false},          {true, 8, 8, false},
      {true, 16, 16, false},        {true, 32, 32, false},
      {true, 128, 128, false},      {true, 256, 256, false},
      {true, 7, 15, false},         {true, 0x1bf, 0x1bf, false},
      {true, 64, 0, true},          {true, 512, 0, true},
      {true, 1 | 64, 0, true},      {true, 0x1bf | 0x200, 0, true},
      {true, 0x80000000u, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    ZBPlatformInfo writer(0, 0);
    if (row.stored) {
      ASSERT_EQ(1, writer.setNumber("Base", "nPLATTYPE", row.value));
    } else {
      // The result is not asserted because this row runs first, when no type has been written yet.
      writer.deleteField("Base", "nPLATTYPE");
    }
    // A new reader for each row means that the last error checked below can only come from this
    // row's call.
    ZBPlatformInfo reader(0, 0);
    EXPECT_EQ(row.expected, reader.getZBPlatformType());
    EXPECT_EQ(row.reported, reader.getLastErrorMsg() == "Invalid platform type.");
  }
}

// Every report of an identity member is tagged with the member's bare name.
TEST_F(IdentityTest, ReportsCarryTheMembersOwnName) {
  // Type 64 has no accepted bit, which gives the getZBPlatformType row something to report. The
  // host name lets the four-byte getClientHostName row get past the look-up and fail on the buffer
  // size.
  Put(64, {{"Machines\\alpha", "sHOSTNAME", "alpha.example"}});
  // This handle is built with 1 as its first argument, unlike the others here, and its reports are
  // read back from stdout.
  ZBPlatformInfo printer(1, 0);
  char buffer[300];
  std::string text;
  struct Row {
    const char* tag;
    std::function<void()> call;
  };
  // Each call is chosen to fail: a buffer of 255 where 256 is the minimum, a null or zero-sized
  // buffer, or a client name that is empty or holds a separator or two dots. Both
  // getClientHostName overloads must report under the same tag.
  const Row rows[] = {
      {"getZBPlatformType", [&] { printer.getZBPlatformType(); }},
      {"getRoraZuzorrClientName", [&] { printer.getRoraZuzorrClientName(buffer, 255); }},
      {"getRoraZuzorrDisplayName", [&] { printer.getRoraZuzorrDisplayName(buffer, 255); }},
      {"getRoraZuzorrHostName", [&] { printer.getRoraZuzorrHostName(buffer, 255); }},
      {"getToviClientTSClientName", [&] { printer.getToviClientTSClientName(buffer, 255); }},
      {"getToviClientTSHostName", [&] { printer.getToviClientTSHostName(buffer, 255, "Far"); }},
      {"getDuderOzidoTSClientName", [&] { printer.getDuderOzidoTSClientName(nullptr, 256); }},
      {"getDuderOzidoTSHostName", [&] { printer.getDuderOzidoTSHostName(buffer, 1); }},
      {"findRoraZuzorrClientName", [&] { printer.findRoraZuzorrClientName(buffer, 0); }},
      {"findRoraZuzorrHostName", [&] { printer.findRoraZuzorrHostName(nullptr, 64); }},
      {"findRoraZuzorrHostNameMangled", [&] { printer.findRoraZuzorrHostNameMangled(buffer, 0); }},
      {"getClientHostName", [&] { printer.getClientHostName("", text); }},
      {"getClientHostName", [&] { printer.getClientHostName("alpha", buffer, 4); }},
      {"getClientHostNameMangled", [&] { printer.getClientHostNameMangled("a/b", text); }},
      {"getClientGUID", [&] { printer.getClientGUID(nullptr, text); }},
      {"getClientNameFromHostName", [&] { printer.getClientNameFromHostName("", text); }},
      {"isClusterGroupClient", [&] { printer.isClusterGroupClient(".."); }},
      {"isClusterGroupClientActive", [&] { printer.isClusterGroupClientActive(""); }},
      {"renameClientName", [&] { printer.renameClientName("alpha", "x\\y"); }},
      {"setClientHostName", [&] { printer.setClientHostName("", "host"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    testing::internal::CaptureStdout();
    row.call();
    const std::string printed = testing::internal::GetCapturedStdout();
    // The whole output is compared, so a second line fails the row too, for instance one printed
    // under the name of a member called on the way. An empty client name must print exactly
    // "getClientHostName(): Invalid client name passed as input." and a newline.
    EXPECT_EQ(std::string(row.tag) + "(): " + printer.getLastErrorMsg() + "\n", printed);
  }
}

// --- Management-server names ----------------------------------------------------------

using NameGetter = int (ZBPlatformInfo::*)(char*, int, const std::string&);

// Each getter first checks the role bit (1 server, 2 media agent, 4 client), then reads its own
// section, and the client and media agent getters try the server's section last. A remote name
// moves both steps below RemoteRoraZuzors and its own subkey, so a local value cannot answer for a
// remote domain.
TEST_F(IdentityTest, NameGettersFollowTheirRoleAndFallBackOnlyWithinTheirDomain) {
  struct Row {
    const char* what;
    uint32_t type;
    NameGetter getter;
    const char* remote;
    std::vector<Fixture> values;
    int result;
    const char* text;   // on success
    const char* error;  // last error message on failure ("" for a quiet one)
  };
  // Combined types matter here: 3 still counts as a server and 6 still counts as a media agent. A
  // wrong role gives "Invalid platform type.", but type 0 and a value that is simply missing fail
  // with no message. In the remote rows the local values are decoys that would show up as "va" or
  // "rz" if the domains mixed.
  const Row rows[] = {
      {"server client name",
       1,
       &ZBPlatformInfo::getRoraZuzorrClientName,
       "",
       {{"RoraZuzor", "sTSCLIENTNAME", "cs1"}},
       1,
       "cs1",
       ""},
      {"server display name",
       1,
       &ZBPlatformInfo::getRoraZuzorrDisplayName,
       "",
       {{"RoraZuzor", "sTSDISPLAYNAME", "Main Server"}},
       1,
       "Main Server",
       ""},
      {"server host name",
       3,
       &ZBPlatformInfo::getRoraZuzorrHostName,
       "",
       {{"RoraZuzor", "sTSHOSTNAME", "cs1.example"}},
       1,
       "cs1.example",
       ""},
      {"server name missing", 1, &ZBPlatformInfo::getRoraZuzorrHostName, "", {}, 0, "", ""},
      {"client's own section first",
       4,
       &ZBPlatformInfo::getToviClientTSHostName,
       "",
       {{"VeloAgent", "sTSHOSTNAME", "va"}, {"RoraZuzor", "sTSHOSTNAME", "rz"}},
       1,
       "va",
       ""},
      {"client falls back to the server section",
       4,
       &ZBPlatformInfo::getToviClientTSClientName,
       "",
       {{"RoraZuzor", "sTSCLIENTNAME", "rz"}},
       1,
       "rz",
       ""},
      {"media agent falls back",
       2,
       &ZBPlatformInfo::getDuderOzidoTSHostName,
       "",
       {{"RoraZuzor", "sTSHOSTNAME", "rz"}},
       1,
       "rz",
       ""},
      {"media agent's own",
       6,
       &ZBPlatformInfo::getDuderOzidoTSClientName,
       "",
       {{"DuderOzido", "sTSCLIENTNAME", "ma"}},
       1,
       "ma",
       ""},
      {"client asks the media agent's",
       4,
       &ZBPlatformInfo::getDuderOzidoTSHostName,
       "",
       {{"DuderOzido", "sTSHOSTNAME", "ma"}},
       0,
       "",
       "Invalid platform type."},
      {"media agent asks the server's",
       2,
       &ZBPlatformInfo::getRoraZuzorrClientName,
       "",
       {{"RoraZuzor", "sTSCLIENTNAME", "rz"}},
       0,
       "",
       "Invalid platform type."},
      {"no platform type",
       0,
       &ZBPlatformInfo::getRoraZuzorrClientName,
       "",
       {{"RoraZuzor", "sTSCLIENTNAME", "rz"}},
       0,
       "",
       ""},
      {"remote domain",
       4,
       &ZBPlatformInfo::getToviClientTSHostName,
       "Far",
       {{"RemoteRoraZuzors\\Far\\VeloAgent", "sTSHOSTNAME", "far-va"},
        {"VeloAgent", "sTSHOSTNAME", "va"}},
       1,
       "far-va",
       ""},
      {"remote falls back to the remote server",
       4,
       &ZBPlatformInfo::getToviClientTSHostName,
       "Far",
       {{"RemoteRoraZuzors\\Far\\RoraZuzor", "sTSHOSTNAME", "far-rz"}},
       1,
       "far-rz",
       ""},
      {"remote never falls back to local",
       4,
       &ZBPlatformInfo::getToviClientTSHostName,
       "Far",
       {{"VeloAgent", "sTSHOSTNAME", "va"}, {"RoraZuzor", "sTSHOSTNAME", "rz"}},
       0,
       "",
       ""},
      {"remote name with a separator",
       4,
       &ZBPlatformInfo::getToviClientTSHostName,
       "..\\x",
       {{"VeloAgent", "sTSHOSTNAME", "va"}},
       0,
       "",
       "Invalid arguments."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // This second environment is created before the row's writer and reader and goes away after
    // them. The fixture's store belongs to the outer environment and is not used in this loop.
    zbtest::TestEnv own;  // every row on a store of its own
    ZBPlatformInfo writer(0, 0);
    if (row.type != 0) {
      ASSERT_EQ(1, writer.setNumber("Base", "nPLATTYPE", row.type));
    }
    for (const Fixture& value : row.values) {
      ASSERT_EQ(1, writer.setString(value.section, value.name, value.text));
    }
    ZBPlatformInfo reader(0, 0);
    char buffer[300];
    // The marker text shows whether a failed getter wrote to the buffer; it must leave the buffer
    // as it was.
    std::strcpy(buffer, "untouched");
    // Default arguments are not part of a member pointer's type, so the remote name has to be
    // passed in each row, with "" standing for the local domain.
    EXPECT_EQ(row.result, (reader.*row.getter)(buffer, sizeof(buffer), row.remote));
    if (row.result == 1) {
      EXPECT_STREQ(row.text, buffer);
    } else {
      EXPECT_STREQ("untouched", buffer);
      EXPECT_EQ(row.error, reader.getLastErrorMsg());
    }
  }
}

TEST_F(IdentityTest, NameGettersRefuseABufferBelow256BytesBeforeAnyRead) {
  // No platform type is stored: the buffer is checked first all the same.
  char buffer[256];
  // A size of 255 is refused although the real array is larger: the check looks at the size passed
  // in, not at the length of the stored name.
  EXPECT_EQ(0, store.getRoraZuzorrHostName(buffer, 255));
  EXPECT_EQ("Invalid buffer passed as input.", store.getLastErrorMsg());
  EXPECT_EQ(0, store.getToviClientTSClientName(nullptr, 256));
  EXPECT_EQ("Invalid buffer passed as input.", store.getLastErrorMsg());

  // The temporary string behind c_str() lives until the end of this full expression, so the
  // pointer is valid for the whole of Put. Storing such a Fixture for later use would leave it
  // dangling.
  Put(1, {{"RoraZuzor", "sTSHOSTNAME", std::string(255, 'h').c_str()}});
  // 255 characters and the terminator fill the 256 bytes exactly.
  ASSERT_EQ(1, store.getRoraZuzorrHostName(buffer, 256));
  EXPECT_EQ(std::string(255, 'h'), buffer);
}

// Unlike the getters, the find members take no role from the caller: they choose the section from
// the platform type. The server role reads only its own section, the media agent role wins over
// the client role, and a client without a section of its own falls back to the server's.
TEST_F(IdentityTest, FindUsesTheSectionOfTheMachinesOwnRole) {
  struct Row {
    uint32_t type;
    std::vector<Fixture> values;
    int result;
    const char* client;
    const char* host;
    const char* error;
  };
  // In the type 6 row the client section also holds a name, "vc", so the expected "dc" proves the
  // precedence. In the type 16 row the server's name is stored, yet that type has no section to
  // read and the call is refused.
  const Row rows[] = {
      // A server reads its own section and never another.
      {1,
       {{"RoraZuzor", "sTSCLIENTNAME", "rc"}, {"RoraZuzor", "sTSHOSTNAME", "rh"}},
       1,
       "rc",
       "rh",
       ""},
      {1,
       {{"VeloAgent", "sTSCLIENTNAME", "vc"}, {"VeloAgent", "sTSHOSTNAME", "vh"}},
       0,
       "",
       "",
       ""},
      // A media agent that is also a client reads the media agent's section.
      {6,
       {{"DuderOzido", "sTSCLIENTNAME", "dc"},
        {"DuderOzido", "sTSHOSTNAME", "dh"},
        {"VeloAgent", "sTSCLIENTNAME", "vc"}},
       1,
       "dc",
       "dh",
       ""},
      {4,
       {{"RoraZuzor", "sTSCLIENTNAME", "rc"}, {"RoraZuzor", "sTSHOSTNAME", "rh"}},
       1,
       "rc",
       "rh",
       ""},
      {16, {{"RoraZuzor", "sTSCLIENTNAME", "rc"}}, 0, "", "", "Invalid platform type."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    zbtest::TestEnv own;
    // Put stores just the type here. Its values parameter is an initializer_list, which cannot be
    // made from the row's vector, so the loop below writes them.
    Put(row.type, {});
    ZBPlatformInfo writer(0, 0);
    for (const Fixture& value : row.values) {
      ASSERT_EQ(1, writer.setString(value.section, value.name, value.text));
    }
    ZBPlatformInfo reader(0, 0);
    // 64 bytes are enough for the find members; the 256-byte minimum applies to the getters only.
    // Both buffers start empty so that a failing row can be compared with "".
    char client[64] = "";
    char host[64] = "";
    EXPECT_EQ(row.result, reader.findRoraZuzorrClientName(client, sizeof(client)));
    // The message is checked before the host name call, so it belongs to the client name look-up.
    EXPECT_EQ(row.error, reader.getLastErrorMsg());
    EXPECT_EQ(row.result, reader.findRoraZuzorrHostName(host, sizeof(host)));
    EXPECT_STREQ(row.client, client);
    EXPECT_STREQ(row.host, host);
  }
}

// The two forms treat a short buffer differently, and callers depend on the result: a cut client
// name still returns 1, while a host name is either copied whole or refused with 0.
TEST_F(IdentityTest, FindCutsTheClientNameButRefusesAHostNameThatDoesNotFit) {
  Put(1, {{"RoraZuzor", "sTSCLIENTNAME", "server1"},
          {"RoraZuzor", "sTSHOSTNAME", "server1.example"},
          {"RoraZuzor", "sTSGUID", "{G}"},
          {"RemoteRoraZuzors\\Far\\RoraZuzor", "sTSCLIENTNAME", "farserver"}});
  // Five bytes hold four characters and the terminator, so "server1" comes back as "serv".
  char small[5];
  ASSERT_EQ(1, store.findRoraZuzorrClientName(small, sizeof(small)));
  EXPECT_STREQ("serv", small);
  EXPECT_EQ(0, store.findRoraZuzorrHostName(small, sizeof(small)));
  EXPECT_EQ("Invalid buffer passed as input.", store.getLastErrorMsg());
  // "server1.example" has 15 characters, so 16 bytes is the smallest size that works.
  char host[16];  // exactly the name and its terminator
  EXPECT_EQ(1, store.findRoraZuzorrHostName(host, sizeof(host)));
  EXPECT_STREQ("server1.example", host);

  char remote[64];
  ASSERT_EQ(1, store.findRoraZuzorrClientName(remote, sizeof(remote), "Far"));
  EXPECT_STREQ("farserver", remote);

  std::string mangled;
  // The mangled form is host name, client name and two numbers joined by asterisks. 8400 appears
  // here although no nZBDPORT is stored, whereas the client form needs that value to be present.
  ASSERT_EQ(1, store.findRoraZuzorrHostNameMangled(mangled));
  EXPECT_EQ("server1.example*server1*8400*8402", mangled);
  // The buffer form cuts and still succeeds: ten bytes leave nine characters, "server1.e". A cut
  // result may therefore lack the later parts.
  char cut[10];
  ASSERT_EQ(1, store.findRoraZuzorrHostNameMangled(cut, sizeof(cut)));
  EXPECT_STREQ("server1.e", cut);

  std::string guid;
  ASSERT_EQ(1, store.findRoraZuzorrGUID(guid));
  EXPECT_EQ("{G}", guid);
}

// --- Clients ---------------------------------------------------------------------

TEST_F(IdentityTest, ClientHostNamesAndTheirMangledForms) {
  // gamma has a GUID but no host name. It must still be listed as a client, and it later makes the
  // mangled name fail at the host name step.
  Put(4, {{"Machines\\alpha", "sHOSTNAME", "alpha.example"},
          {"Machines\\alpha", "sGUID", "{A}"},
          {"Machines\\beta", "sHOSTNAME", "Beta.Example"},
          {"Machines\\gamma", "sGUID", "{C}"}});

  std::list<std::string> clients;
  store.getClientList(clients);
  EXPECT_EQ((std::list<std::string>{"alpha", "beta", "gamma"}), clients);

  std::string text;
  ASSERT_EQ(1, store.getClientHostName("alpha", text));
  EXPECT_EQ("alpha.example", text);
  // "alpha.example" has 13 characters, so 14 bytes fit exactly and the 13 bytes tried next are one
  // short. The refusal must leave the caller's buffer alone.
  char exact[14];
  EXPECT_EQ(1, store.getClientHostName("alpha", exact, sizeof(exact)));
  EXPECT_STREQ("alpha.example", exact);
  char shortBuffer[13] = "untouched";
  EXPECT_EQ(0, store.getClientHostName("alpha", shortBuffer, sizeof(shortBuffer)));
  EXPECT_EQ("Too small buffer passed as input.", store.getLastErrorMsg());
  EXPECT_STREQ("untouched", shortBuffer);

  ASSERT_EQ(1, store.getClientGUID("alpha", text));
  EXPECT_EQ("{A}", text);
  // The stored host is "Beta.Example", so this match only works if case is ignored.
  ASSERT_EQ(1, store.getClientNameFromHostName("beta.example", text));
  EXPECT_EQ("beta", text);
  EXPECT_EQ(0, store.getClientNameFromHostName("nowhere", text));

  // Without the service daemon's port there is no mangled name.
  EXPECT_EQ(0, store.getClientHostNameMangled("alpha", text));
  // The stored number becomes the third part of the mangled name, while 8402 stays the same as in
  // the server's form.
  ASSERT_EQ(1, store.setNumber("Session", "nZBDPORT", 8600));
  ASSERT_EQ(1, store.getClientHostNameMangled("alpha", text));
  EXPECT_EQ("alpha.example*alpha*8600*8402", text);
  // The port is present by now, so this failure can only come from gamma's missing host name.
  EXPECT_EQ(0, store.getClientHostNameMangled("gamma", text));
  EXPECT_EQ("Error while retrieving hostname for client : [gamma]", store.getLastErrorMsg());

  // A compute node adds its id.
  Put(0, {{"", "sComputeID", "node-7"}});
  ASSERT_EQ(1, store.getClientHostNameMangled("alpha", text));
  EXPECT_EQ("alpha.example*alpha*8600*8402*node-7", text);
  char mangled[64];
  ASSERT_EQ(1, store.getClientHostNameMangled("alpha", mangled, sizeof(mangled)));
  EXPECT_EQ(text, mangled);
  // Here the client form differs from findRoraZuzorrHostNameMangled: a short buffer is refused
  // instead of receiving a cut name.
  EXPECT_EQ(0, store.getClientHostNameMangled("alpha", mangled, 10));
  EXPECT_EQ("Too small buffer passed as input.", store.getLastErrorMsg());
}

TEST_F(IdentityTest, UnderTheReportingProductEveryClientHasTheNetworksHostName) {
  Put(16, {{"Machines\\first", "sHOSTNAME", "one"},
           {"Machines\\second", "sHOSTNAME", "two"},
           {"ToviNet", "sHVARHOSTNAME", "hvar.example"}});
  // The product type is set through a static call, not on store, yet store answers by it from here
  // on.
  ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_REPORTING);
  std::string text;
  // The stored host "two" is passed over; the answer comes from ToviNet instead.
  ASSERT_EQ(1, store.getClientHostName("second", text));
  EXPECT_EQ("hvar.example", text);
  // Since the clients all share one host name, the reverse look-up cannot tell them apart and
  // returns the first client in the list, ignoring case.
  ASSERT_EQ(1, store.getClientNameFromHostName("HVAR.example", text));
  EXPECT_EQ("first", text);
  // "two" is stored under a client but is no longer any client's effective host name, so it
  // matches nothing.
  EXPECT_EQ(0, store.getClientNameFromHostName("two", text));
}

TEST_F(IdentityTest, BadClientNamesAreRefusedAndChangeNothing) {
  Put(4, {{"Machines\\alpha", "sHOSTNAME", "alpha.example"}, {"", "sPhysicalNodeName", "alpha"}});
  // Either kind of slash is refused, and so are two dots in a row anywhere in the name, as "x..y"
  // shows.
  const char* names[] = {nullptr, "", "a\\b", "a/b", "..", "x..y"};
  for (const char* name : names) {
    SCOPED_TRACE(name == nullptr ? "(null)" : name);
    // Both outputs start with a marker, because a refused name must not clear or overwrite them.
    std::string text = "kept";
    char buffer[64] = "kept";
    EXPECT_EQ(0, store.getClientHostName(name, text));
    EXPECT_EQ("Invalid client name passed as input.", store.getLastErrorMsg());
    EXPECT_EQ(-1, store.getRegError());
    EXPECT_EQ(0, store.getClientHostName(name, buffer, sizeof(buffer)));
    EXPECT_EQ(0, store.getClientHostNameMangled(name, text));
    EXPECT_EQ(0, store.getClientGUID(name, text));
    EXPECT_EQ(0, store.isClusterGroupClientActive(name));
    EXPECT_EQ(0, store.setClientHostName(name, "evil"));
    // Both sides of a rename are checked: first a bad new name for an existing client, then a bad
    // old name with a valid new one.
    EXPECT_EQ(0, store.renameClientName("alpha", name));
    EXPECT_EQ(0, store.renameClientName(name, "alpha2"));
    EXPECT_EQ("kept", text);
    EXPECT_STREQ("kept", buffer);
  }
  // The set and rename calls above must have added, renamed or removed nothing, and alpha's host
  // name must still be the one stored at the start.
  std::list<std::string> clients;
  store.getClientList(clients);
  EXPECT_EQ((std::list<std::string>{"alpha"}), clients);
  std::string host;
  ASSERT_EQ(1, store.getClientHostName("alpha", host));
  EXPECT_EQ("alpha.example", host);
}

TEST_F(IdentityTest, SetClientHostNameNeedsAKnownClient) {
  Put(4, {{"Machines\\alpha", "sHOSTNAME", "old"}});
  EXPECT_EQ(1, store.setClientHostName("alpha", "new.example"));
  std::string host;
  ASSERT_EQ(1, store.getClientHostName("alpha", host));
  EXPECT_EQ("new.example", host);

  // An unknown client is refused instead of being created, which the unchanged list below
  // confirms.
  EXPECT_EQ(0, store.setClientHostName("ghost", "ghost.example"));
  std::list<std::string> clients;
  store.getClientList(clients);
  EXPECT_EQ((std::list<std::string>{"alpha"}), clients);
}

TEST_F(IdentityTest, RenamingThePhysicalNodeRenamesItAtTheRootToo) {
  // The root value is in capitals while the client key is lower case, so renaming node1 must
  // recognise the physical node without regard to case.
  Put(4, {{"Machines\\node1", "sHOSTNAME", "n1"},
          {"Machines\\group1", "sHOSTNAME", "g1"},
          {"", "sPhysicalNodeName", "NODE1"}});
  // group1 is not the physical node, so its rename must leave the root value untouched, capitals
  // included.
  ASSERT_EQ(1, store.renameClientName("group1", "group2"));
  std::string text;
  ASSERT_EQ(1, store.getString("", "sPhysicalNodeName", &text));
  EXPECT_EQ("NODE1", text);

  ASSERT_EQ(1, store.renameClientName("node1", "node2"));
  ASSERT_EQ(1, store.getString("", "sPhysicalNodeName", &text));
  EXPECT_EQ("node2", text);
  std::list<std::string> clients;
  store.getClientList(clients);
  EXPECT_EQ((std::list<std::string>{"group2", "node2"}), clients);
  // The values move with the client: node2 answers with the host name that was stored for node1.
  ASSERT_EQ(1, store.getClientHostName("node2", text));
  EXPECT_EQ("n1", text);

  EXPECT_EQ(0, store.renameClientName("missing", "other"));
}

TEST_F(IdentityTest, ClusterGroupsAreTheClientsThatAreNotThePhysicalNode) {
  Put(4, {{"", "sPhysicalNodeName", "node1"},
          {"Machines\\node1", "sHOSTNAME", "192.0.2.10"},
          {"Machines\\here", "sHOSTNAME", "127.0.0.1"},
          {"Machines\\away", "sHOSTNAME", "192.0.2.1"},  // documentation net: never ours
          {"Machines\\blank", "sHOSTNAME", ""},
          {"Machines\\nohost", "sGUID", "{N}"}});
  EXPECT_EQ(0, store.isClusterGroupClient("NODE1"));
  EXPECT_EQ(1, store.isClusterGroupClient("here"));

  struct Row {
    const char* client;
    int active;
  };
  // The physical node counts as active, whatever case it is asked in, although its host is a
  // documentation address like that of "away". Other clients need a host name that belongs to this
  // machine; "here" has the loopback address, while an empty or missing host name means inactive.
  const Row rows[] = {{"node1", 1}, {"Node1", 1}, {"here", 1},
                      {"away", 0},  {"blank", 0}, {"nohost", 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.active, store.isClusterGroupClientActive(row.client)) << row.client;
  }
  std::list<std::string> active;
  store.getActiveClientList(active);
  // "here" comes before "node1" although node1 was written first, so the result does not follow
  // the order of writing.
  EXPECT_EQ((std::list<std::string>{"here", "node1"}), active);

  // Without a physical node name every client is a cluster group.
  store.deleteField("", "sPhysicalNodeName");
  EXPECT_EQ(1, store.isClusterGroupClient("node1"));
}

TEST_F(IdentityTest, PhysicalMachineFollowsTheRoleAndIsKeptOnceRead) {
  struct Row {
    uint32_t type;
    const char* expected;
  };
  // Type 1 reads the server's client name, type 16 reads sHVARNAME from ToviNet, and type 4 reads
  // the node name at the root.
  const Row rows[] = {{1, "server-client"}, {16, "hvar-name"}, {4, "node-name"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    zbtest::TestEnv own;
    // All three names are stored in each row, so the answer depends on the type alone.
    Put(row.type, {{"RoraZuzor", "sTSCLIENTNAME", "server-client"},
                   {"ToviNet", "sHVARNAME", "hvar-name"},
                   {"", "sPhysicalNodeName", "node-name"}});
    ZBPlatformInfo reader(0, 0);
    EXPECT_STREQ(row.expected, reader.getPhysicalMachine());
    // Kept for the handle's life.
    Put(0, {{"", "sPhysicalNodeName", "changed"},
            {"RoraZuzor", "sTSCLIENTNAME", "changed"},
            {"ToviNet", "sHVARNAME", "changed"}});
    EXPECT_STREQ(row.expected, reader.getPhysicalMachine());
  }

  // Unreadable: empty, and read again next time.
  zbtest::TestEnv own;
  Put(4, {});
  ZBPlatformInfo reader(0, 0);
  // An empty result is not kept. Otherwise the same reader could not find "late" after the next
  // write.
  EXPECT_STREQ("", reader.getPhysicalMachine());
  Put(0, {{"", "sPhysicalNodeName", "late"}});
  EXPECT_STREQ("late", reader.getPhysicalMachine());
}

TEST_F(IdentityTest, SmallGetters) {
  // With nothing stored, the getters fall back to an empty text, false or -1, and
  // getProductVersion leaves its argument alone. The same handle must see the values written
  // further down, so these fallbacks may not be kept.
  EXPECT_EQ("", store.getComputeID());
  EXPECT_FALSE(store.isScaleCompute());
  // This is the free function, not the member; the two are expected to agree before and after the
  // id is stored.
  EXPECT_EQ(0, isScaleCompute());
  EXPECT_EQ(-1, store.GetLanguageID());
  EXPECT_EQ(-1, store.getAppDebugLevel("my app"));
  std::string version = "kept";
  store.getProductVersion(version);
  EXPECT_EQ("kept", version);

  Put(0, {{"", "sComputeID", "cn-1"}, {"", "sProductVersion", "11.32.4"}});
  ASSERT_EQ(1, store.setNumber("Base", "nLanguageID", 1033));
  // This name contains a real tab. It would be picked up, giving 9, if only spaces were replaced
  // in the application's name.
  ASSERT_EQ(1, store.setNumber("EventManager", "my_app\t_DEBUGLEVEL", 9));  // not this one
  ASSERT_EQ(1, store.setNumber("EventManager", "my_app__DEBUGLEVEL", 5));
  ASSERT_EQ(1, store.setNumber("EventManager", "quiet_DEBUGLEVEL", 0));
  EXPECT_EQ("cn-1", store.getComputeID());
  EXPECT_TRUE(store.isScaleCompute());
  EXPECT_EQ(1, isScaleCompute());
  EXPECT_EQ(1033, store.GetLanguageID());
  // The space and the tab each become an underscore, so "my app\t" looks up "my_app__DEBUGLEVEL"
  // and finds 5.
  EXPECT_EQ(5, store.getAppDebugLevel("my app\t"));
  // A stored level of 0 is answered with -1, the same as no level at all.
  EXPECT_EQ(-1, store.getAppDebugLevel("quiet"));
  store.getProductVersion(version);
  EXPECT_EQ("11.32.4", version);
  EXPECT_STREQ("Solmira", store.getProductName());
  EXPECT_STREQ("", store.getVMName("vm1"));
  EXPECT_EQ(1, store.getBinarySetId());
}

// --- Instance look-ups -------------------------------------------------------------

struct InstanceRow {
  const char* what;
  const char* host;
  // The size told to the look-up, which may be less than the 64 bytes that Check really provides.
  int size;
  int result;
  const char* instance;  // in the buffer afterwards
  // A null pointer means that the message is not compared.
  const char* error;
};

// Instance001: alpha (a.example); Instance002: beta (b.example), dup
// (shared.example); Instance003: dup2 (shared.example); Instance004: no clients.
class InstanceTest : public IdentityTest {
 protected:
  void SetUp() override {
    Put(4, {{"Machines\\alpha", "sHOSTNAME", "a.example"}}, "Instance001");
    Put(4,
        {{"Machines\\beta", "sHOSTNAME", "b.example"},
         {"Machines\\dup", "sHOSTNAME", "shared.example"}},
        "Instance002");
    Put(4, {{"Machines\\dup2", "sHOSTNAME", "Shared.Example"}}, "Instance003");
    Put(4, {{"Base", "sOTHER", "x"}}, "Instance004");
  }

  // The size needed depends on the outcome: "Instance002" takes 12 bytes with its terminator,
  // while "not found" writes an empty text and needs one. A buffer that is too small stays
  // unchanged. When two instances match, the call fails but the buffer holds the first one's name,
  // so callers must go by the result, not the text.
  static constexpr InstanceRow kRows[] = {
      {"unique", "B.EXAMPLE", 64, 1, "Instance002", nullptr},
      {"first instance", "a.example", 64, 1, "Instance001", nullptr},
      {"two instances", "shared.example", 64, 0, "Instance002",
       "More than one instance contain the same host name."},
      {"nowhere", "c.example", 64, 0, "", "Instance match not found."},
      {"buffer holds the name exactly", "b.example", 12, 1, "Instance002", nullptr},
      {"buffer one short", "b.example", 11, 0, "unchanged", "Instance buffer size insufficient."},
      {"empty name needs one byte", "c.example", 1, 0, "", "Instance match not found."},
  };

  // Both host name look-ups run through the same rows, which keeps their results, messages and
  // buffer contents alike. A change to one of them has to be made to the other.
  void Check(int (ZBPlatformInfo::*lookUp)(const char*, char*, int)) {
    for (const InstanceRow& row : kRows) {
      SCOPED_TRACE(row.what);
      ZBPlatformInfo reader(0, 0);
      char buffer[64] = "unchanged";
      EXPECT_EQ(row.result, (reader.*lookUp)(row.host, buffer, row.size));
      EXPECT_STREQ(row.instance, buffer);
      if (row.error != nullptr) {
        EXPECT_EQ(row.error, reader.getLastErrorMsg());
      }
    }
    ZBPlatformInfo reader(0, 0);
    char buffer[64] = "unchanged";
    // Bad arguments are refused before the buffer is cleared, unlike a search that finds nothing,
    // so the marker survives all four calls.
    EXPECT_EQ(0, (reader.*lookUp)(nullptr, buffer, 64));
    EXPECT_EQ("Invalid argument.", reader.getLastErrorMsg());
    EXPECT_EQ(0, (reader.*lookUp)("", buffer, 64));
    EXPECT_EQ(0, (reader.*lookUp)("a.example", nullptr, 64));
    EXPECT_EQ(0, (reader.*lookUp)("a.example", buffer, 0));
    EXPECT_STREQ("unchanged", buffer);
  }
};

TEST_F(InstanceTest, InstanceByHostNameThroughTheInstancesClients) {
  Check(&ZBPlatformInfo::GetInstanceNameFromHostName);
}

TEST_F(InstanceTest, InstanceByHostNameThroughTheProductKeyIgnoresTheProductType) {
  // The reporting product would read every client's host from "ToviNet".
  ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_REPORTING);
  // No ToviNet host is stored in these instances, so the matching rows would fail if the look-up
  // went by the product type.
  Check(&ZBPlatformInfo::GetInstanceNameFromHostNameForSolmira);
}

TEST(InstanceListTest, NoInstancesIsItsOwnFailure) {
  zbtest::TestEnv env;
  ZBPlatformInfo store(0, 0);
  char buffer[32] = "unchanged";
  EXPECT_EQ(0, store.GetInstanceNameFromHostName("a", buffer, sizeof(buffer)));
  EXPECT_EQ("Failed to retrieve instance list.", store.getLastErrorMsg());
  // The buffer is emptied even when there is no instance list to search.
  EXPECT_STREQ("", buffer);
  // Now the product key exists and has a subkey, but not one that counts as an instance. That must
  // be reported as an empty list, not as a failure to read it.
  ASSERT_TRUE(store.createRegKey("SOFTWARE\\Zembrik Systems\\Solmira\\NotAnInstance"));
  EXPECT_EQ(0, store.GetInstanceNameFromHostNameForSolmira("a", buffer, sizeof(buffer)));
  EXPECT_EQ("Instance list empty.", store.getLastErrorMsg());
}

TEST_F(IdentityTest, InstanceByClientAndServerHostName) {
  Put(4, {{"VeloAgent", "sTSHOSTNAME", "ts1"}, {"Machines\\alpha", "sGUID", "{A}"}}, "Instance001");
  Put(4,
      {{"VeloAgent", "sTSHOSTNAME", "TS2"},
       {"Machines\\alpha", "sGUID", "{A}"},
       {"Machines\\beta", "sGUID", "{B}"}},
      "Instance002");
  Put(4, {{"VeloAgent", "sTSHOSTNAME", "ts2"}, {"Machines\\beta", "sGUID", "{B}"}}, "Instance003");
  struct Row {
    const char* client;
    const char* tsHost;
    int result;
    const char* instance;
    const char* error;
  };
  // Client and server host must match in the same instance, both without regard to case. ALPHA
  // with ts2 passes over Instance001, which has the client but another server. beta with ts2 fits
  // two instances, and the first is returned as a success, whereas the look-up by host name alone
  // fails on two.
  const Row rows[] = {
      {"alpha", "ts1", 1, "Instance001", nullptr},
      {"ALPHA", "ts2", 1, "Instance002", nullptr},
      {"beta", "ts2", 1, "Instance002", nullptr},  // the first of two
      {"gamma", "ts2", 0, "", "Instance match not found."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.client);
    ZBPlatformInfo reader(0, 0);
    char buffer[32] = "unchanged";
    EXPECT_EQ(row.result, reader.GetInstanceNameFromClinetAndTSHostNameForSolmira(
                              row.client, row.tsHost, buffer, sizeof(buffer)));
    EXPECT_STREQ(row.instance, buffer);
    if (row.error != nullptr) {
      EXPECT_EQ(row.error, reader.getLastErrorMsg());
    }
  }

  // An instance whose server name is empty or cannot be read stops the walk,
  // even before a match.
  ZBPlatformInfo writer(0, 0);
  ASSERT_EQ(1, writer.setFocus("Instance001"));
  // The empty text comes first because the second pass asserts that the field is there to be
  // deleted.
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "missing" : "empty");
    if (remove) {
      ASSERT_EQ(1, writer.deleteField("VeloAgent", "sTSHOSTNAME"));
    } else {
      ASSERT_EQ(1, writer.setString("VeloAgent", "sTSHOSTNAME", ""));
    }
    char buffer[32];
    // beta with ts2 would match in Instance002, but the walk reaches Instance001 first and ends
    // there with an error that names it.
    EXPECT_EQ(0, store.GetInstanceNameFromClinetAndTSHostNameForSolmira("beta", "ts2", buffer,
                                                                        sizeof(buffer)));
    EXPECT_EQ("TSHostName is empty for instance: Instance001", store.getLastErrorMsg());
    EXPECT_STREQ("", buffer);
  }
  char buffer[32];
  EXPECT_EQ(
      0, store.GetInstanceNameFromClinetAndTSHostNameForSolmira("", "ts2", buffer, sizeof(buffer)));
  EXPECT_EQ("Invalid argument.", store.getLastErrorMsg());
}

}  // namespace
