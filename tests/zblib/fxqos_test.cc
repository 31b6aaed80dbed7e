/*
 * Checks that sockets are marked with a DSCP value when they join a flow and cleared when they
 * leave it, for flows held by the caller and for the default flow that a setting drives. Results
 * are observed from two sides: the value read back from the socket, and the lines written to the
 * log. The fixture therefore points the log at a folder of the test before logging is initialised.
 * Traffic that stays on the machine must be refused and left unmarked.
 */
#include "shared/zblib/fxqos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/os/qos.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

// An address outside this machine (TEST-NET-2): connecting a datagram socket
// to it sends nothing.
constexpr char kRemote[] = "198.51.100.7";

// The text must be a valid dotted address: the result of inet_pton is not checked, and on bad text
// the address stays 0.0.0.0.
sockaddr_in V4(const char* text) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// A datagram socket, connected to `peer` when one is given; -1 when the
// connect fails (no route).
int Socket(const char* peer) {
  // The caller owns the descriptor and closes it. Without a peer the socket stays unconnected, so
  // a test must pass the destination separately.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || peer == nullptr) return fd;
  const sockaddr_in address = V4(peer);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// 99 lies above 63, the largest value of the six-bit field, so a failed read can't pass for a real
// marking.
uint32_t Dscp(int fd) {
  uint32_t dscp = 99;
  EXPECT_TRUE(zb::os::SocketDscp(fd, &dscp));
  return dscp;
}

class QosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    logs_ = env_.Path("logs");
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  }
  // Runs before env_ is destroyed, since gtest calls TearDown ahead of the fixture's destructor.
  void TearDown() override { EvDebug::CleanupFileHandleList(); }
  std::string Log() const { return zbtest::ReadFile(logs_ + "/zbd.log"); }

  zbtest::TestEnv env_;
  std::string logs_;
};

TEST_F(QosTest, MarksTheSocketWithTheFlowsDscp) {
  const int fd = Socket(nullptr);
  ASSERT_GE(fd, 0);
  sockaddr_in remote = V4(kRemote);
  uint32_t flow = 0;
  // 64 is one past the permitted maximum; the refusal must also leave the caller's flow at 0.
  EXPECT_FALSE(FXQos::addSocketToQos(fd, reinterpret_cast<sockaddr*>(&remote), 64, flow));
  EXPECT_TRUE(zbtest::Contains(Log(),
                               "Specified DSCP value(64) is greater than the maximum "
                               "permitted value(63)"));
  EXPECT_EQ(flow, 0u);

  // Passing a flow of 0 asks for a new one, whose id comes back in the same variable and is needed
  // for the removal.
  ASSERT_TRUE(FXQos::addSocketToQos(fd, reinterpret_cast<sockaddr*>(&remote), 63, flow));
  EXPECT_NE(flow, 0u);
  EXPECT_EQ(Dscp(fd), 63u);
  EXPECT_TRUE(FXQos::removeSocketFromQos(fd, flow));
  EXPECT_EQ(Dscp(fd), 0u);
  // Not in the flow any more: the removal fails and says so.
  EXPECT_FALSE(FXQos::removeSocketFromQos(fd, flow));
  EXPECT_TRUE(
      zbtest::Contains(Log(), "Failed to remove socket (" + std::to_string(fd) + ") from flow."));
  close(fd);
}

TEST_F(QosTest, ASocketNumberIsTakenOutOfTheDefaultFlowUnchecked) {
  ASSERT_NE(FXQos::createQosHandle(), 0u);
  // The level is raised first because the check below expects a line to be absent.
  EvDebug().setDebugLevel(4);
  // No such descriptor: the removal itself fails and says so.
  constexpr unsigned int kNoSocket = 1000000;
  EXPECT_FALSE(FXQos::removeSocketFromQos(kNoSocket));
  EXPECT_FALSE(zbtest::Contains(Log(), "Can not remove invalid socket from QOS.")) << Log();
  EXPECT_TRUE(zbtest::Contains(Log(), "Failed to remove socket (1000000) from flow.")) << Log();
}

TEST_F(QosTest, TrafficThatStaysOnThisMachineIsLeftAlone) {
  struct Case {
    const char* peer;
    const char* destination;
  };
  // A loopback peer, another address of this machine, loopback destinations.
  const Case cases[] = {{"127.0.0.1", nullptr}, {"127.0.0.2", nullptr}, {nullptr, "127.0.0.1"}};
  for (const Case& c : cases) {
    const int fd = Socket(c.peer);
    ASSERT_GE(fd, 0);
    sockaddr_in destination = V4(c.destination != nullptr ? c.destination : "0.0.0.0");
    uint32_t flow = 0;
    EXPECT_FALSE(FXQos::addSocketToQos(
        fd, c.destination != nullptr ? reinterpret_cast<sockaddr*>(&destination) : nullptr, 10,
        flow))
        << (c.peer != nullptr ? c.peer : c.destination);
    EXPECT_EQ(Dscp(fd), 0u);
    close(fd);
  }
  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  // The address alone settles the answer here, as descriptor 0 is no socket of this test.
  EXPECT_TRUE(FXQos::isSocketLocal(0, reinterpret_cast<sockaddr*>(&v6)));

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A Unix-domain pair has no IP peer at all and counts as local.
  EXPECT_TRUE(FXQos::isSocketLocal(pair[0], nullptr));
  close(pair[0]);
  close(pair[1]);
}

TEST_F(QosTest, TheSettingDrivesTheDefaultFlow) {
  const int first = Socket(kRemote);
  if (first < 0) GTEST_SKIP() << "no route to " << kRemote << " on this machine";
  const int second = Socket(kRemote);
  ASSERT_GE(second, 0);
  EXPECT_FALSE(FXQos::addSocketToQos(first));  // "qosDscp" absent
  EXPECT_EQ(Dscp(first), 0u);
  // The socket never joined the default flow, so there is nothing to take out.
  EXPECT_FALSE(FXQos::removeSocketFromQos(first));

  // The setting is read at the time of the add: the same call on the same socket failed a moment
  // ago and now succeeds.
  ASSERT_EQ(1, ZBPlatformInfo().setNumber("Session", "qosDscp", 46));
  ASSERT_TRUE(FXQos::addSocketToQos(first));
  ASSERT_TRUE(FXQos::addSocketToQos(second));
  EXPECT_EQ(Dscp(first), 46u);
  EXPECT_EQ(Dscp(second), 46u);
  // Both joined one flow: taking one out leaves the other marked.
  EXPECT_TRUE(FXQos::removeSocketFromQos(first));
  EXPECT_EQ(Dscp(first), 0u);
  EXPECT_EQ(Dscp(second), 46u);
  EXPECT_TRUE(FXQos::removeSocketFromQos(second));
  close(first);
  close(second);
}

}  // namespace
