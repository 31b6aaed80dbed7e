// ZBPI_ToviClient and ZBPI_Runtime over a real store: job-results folders and
// their account, the name check, run-time ports, and names refused before
// the store is touched.
#include "shared/zblib/zbpi_client.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

// Fixture for the client and run-time tests, which store values first and then read them through
// the role object.
class ClientTest : public zbtest::StoreTest {
 protected:
  // Bit 4 marks the machine as a client. Without it ZBPI_ToviClient refuses its folder calls with
  // a platform type error.
  void SetUp() override { SetNumber("Base", "nPLATTYPE", 4); }
};

TEST_F(ClientTest, JobResultsFolderOfAClient) {
  // Replaces the fixture's client bit with 2, so the object below is built on a machine that is
  // not a client.
  SetNumber("Base", "nPLATTYPE", 2);
  {
    // Kept in its own block, and a second object is built after the bits change, because the
    // platform bits are kept once read.
    ZBPI_ToviClient notClient;
    EXPECT_EQ(nullptr, notClient.getJobResultsDirectory("alpha"));
    EXPECT_EQ(kZbpiErrPlatformType, notClient.getLastError());
  }

  SetNumber("Base", "nPLATTYPE", 4);
  SetText("Machines\\alpha", "dJOBRESULTSDIR", "/jr/alpha");
  SetText("Machines\\beta", "dJOBRESULTSDIR", "/jr/beta");
  // These two folders lie on either side of the limit: 1024 characters are returned whole, and
  // 1025 give null rather than a shortened path.
  SetText("Machines\\widest", "dJOBRESULTSDIR", std::string(1024, 'w'));
  SetText("Machines\\long", "dJOBRESULTSDIR", std::string(1025, 'l'));
  ZBPI_ToviClient client;
  // One object is asked for several clients in a row. If the first folder were cached, the call
  // for beta would return alpha's.
  EXPECT_STREQ("/jr/alpha", client.getJobResultsDirectory("alpha"));
  EXPECT_STREQ("/jr/beta", client.getJobResultsDirectory("beta"));  // read at every call
  EXPECT_EQ(std::string(1024, 'w'), client.getJobResultsDirectory("widest"));
  EXPECT_EQ(nullptr, client.getJobResultsDirectory("long"));  // over 1024 characters
  EXPECT_EQ(nullptr, client.getJobResultsDirectory("gamma"));
  EXPECT_NE(0u, client.getLastError()) << "a failure never records success";

  // The buffer form: a folder of exactly the buffer's size does not fit.
  char buffer[10];
  client.getJobResultsDirectory("alpha", buffer, 9);  // "/jr/alpha" is 9 characters
  EXPECT_STREQ("", buffer);
  client.getJobResultsDirectory("alpha", buffer, 10);
  EXPECT_STREQ("/jr/alpha", buffer);
  // Marks the buffer to show that a size of 0 writes nothing, not even a terminator. A size that
  // is merely too small leaves an empty text instead.
  buffer[0] = 'x';
  client.getJobResultsDirectory("alpha", buffer, 0);  // refused, nothing written
  EXPECT_EQ('x', buffer[0]);
}

TEST_F(ClientTest, JobResultsFolderWithItsAccount) {
  SetText("Machines\\alpha", "dJOBRESULTSDIR", "/jr/alpha");
  ZBPI_ToviClient client;
  char folder[16], user[16], password[16];
  // One size covers the three buffers. A folder without a stored account is still a success, with
  // an empty user and password.
  ASSERT_TRUE(client.getJobResultsDirectory("alpha", folder, user, password, 16));
  EXPECT_STREQ("/jr/alpha", folder);
  EXPECT_STREQ("", user);
  EXPECT_STREQ("", password);

  SetText("Machines\\alpha", "dJOBRESULTSDIR_Username", "backupuser");
  // "backupuser" has 10 characters, so 11 is the smallest size that holds it with its terminator;
  // the folder needs 10.
  ASSERT_TRUE(client.getJobResultsDirectory("alpha", folder, user, password, 11));
  EXPECT_STREQ("/jr/alpha", folder);
  // A folder or user of `size` characters does not fit; nothing is written.
  std::memset(folder, 'z', sizeof folder);
  // At 9 neither the 9-character folder nor the user fits. The call checks before it copies, so
  // the 'z' stays, unlike the folder-only form, which empties its buffer.
  EXPECT_FALSE(client.getJobResultsDirectory("alpha", folder, user, password, 9));
  EXPECT_EQ(UINT32_MAX, client.getLastError());
  EXPECT_EQ(
      "Jobresults directory, username or password does not fit into the amount of memory "
      "allocated",
      client.getLastErrorMsg());
  EXPECT_EQ('z', folder[0]);
  EXPECT_FALSE(client.getJobResultsDirectory("beta", folder, user, password, 16));
  EXPECT_FALSE(client.getJobResultsDirectory("alpha", folder, user, password, 0));
}

TEST_F(ClientTest, NameCheckAndConfigFolder) {
  ZBPI_ToviClient client;
  EXPECT_EQ(nullptr, client.getSQLVANameCheck());
  EXPECT_NE(0u, client.getLastError());
  // Read with a length of 256: at most 255 characters and the terminator.
  SetText("VeloAgent", "sSQLVANAMECHECK", std::string(256, 'n'));
  // A name that is too long gives null and is not kept, so the same object can read the
  // 255-character one next.
  EXPECT_EQ(nullptr, client.getSQLVANameCheck());
  SetText("VeloAgent", "sSQLVANAMECHECK", std::string(255, 'n'));
  EXPECT_STREQ(std::string(255, 'n').c_str(), client.getSQLVANameCheck());
  SetText("VeloAgent", "sSQLVANAMECHECK", "changed");
  EXPECT_STREQ(std::string(255, 'n').c_str(), client.getSQLVANameCheck()) << "kept";
  SetText("VeloAgent", "dCONFIGDIR", "/etc/solmira");
  EXPECT_STREQ("/etc/solmira", client.getConfigDirectory());
}

TEST_F(ClientTest, UnsafeClientNamesTouchNothing) {
  SetText("Machines\\a", "dJOBRESULTSDIR", "/jr/a");
  SetText(nullptr, "dJOBRESULTSDIR", "/jr/top");  // where "Machines\\.." would lead
  // A dump of the store before the calls. Comparing it at the end shows that no refused name
  // created or changed a key.
  const std::string before = zbtest::DumpStoreKey();
  // The cast gives the list's null entry the same type as the literals, without which the loop
  // could not deduce one element type.
  for (const char* name : {static_cast<const char*>(nullptr), "", "a\\b", "a/b", "..", "."}) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    ZBPI_ToviClient client;
    char folder[64] = "untouched", user[64], password[64];
    EXPECT_EQ(nullptr, client.getJobResultsDirectory(name));
    EXPECT_EQ(kZbpiErrNullArgument, client.getLastError());
    // This form returns nothing to check, so the emptied buffer is how a caller learns of the
    // refusal.
    client.getJobResultsDirectory(name, folder, sizeof folder);
    EXPECT_STREQ("", folder);
    EXPECT_FALSE(client.getJobResultsDirectory(name, folder, user, password, 64));
    EXPECT_EQ(kZbpiErrNullArgument, client.getLastError());
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

// Walks one port through its life: missing, set, deleted, deleted again. A missing port reads as
// 0, the same answer as for a null name.
TEST_F(ClientTest, RuntimePorts) {
  ZBPI_Runtime runtime;
  EXPECT_FALSE(runtime.delPortNumber("nJMPORT")) << "no Runtime key yet";
  EXPECT_EQ(0, runtime.getPortNumber("nJMPORT"));
  EXPECT_TRUE(runtime.setPortNumber("nJMPORT", 8405));
  EXPECT_EQ(8405, runtime.getPortNumber("nJMPORT"));
  EXPECT_TRUE(runtime.delPortNumber("nJMPORT"));
  // Deleting a missing value succeeds once the Runtime key exists. The first delete failed because
  // the key itself was missing, and setting the port created it.
  EXPECT_TRUE(runtime.delPortNumber("nJMPORT")) << "already gone";
  EXPECT_EQ(0, runtime.getPortNumber("nJMPORT"));
  EXPECT_EQ(0, runtime.getPortNumber(nullptr));
  EXPECT_FALSE(runtime.setPortNumber(nullptr, 1));
  EXPECT_FALSE(runtime.delPortNumber(nullptr));
}

}  // namespace
