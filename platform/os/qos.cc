/*
 * Keeps a process-wide table of handles, their flows and the sockets in each, and writes a flow's
 * DSCP to its sockets with setsockopt; separate helpers read the mark back and tell where a
 * socket's peer is. A handle is made first, then a flow by adding a socket to it; the DSCP may be
 * set before or after further sockets join. The table, guarded by g_mu, holds bare descriptor
 * numbers, so a socket must stay open until it is removed or its handle is closed.
 */
#include "platform/os/qos.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/winerror.h"

namespace zb::os {
namespace {

struct Flow {
  bool dscp_set = false;
  uint32_t dscp = 0;
  std::set<int> sockets;
};

struct QosHandle {
  std::map<uint32_t, Flow> flows;
  // Starts at 1, since a `*flow_id` of 0 asks QosAddSocketToFlow for a new flow.
  uint32_t next_flow = 1;
};

std::mutex g_mu;
// Allocated once and never destroyed, so calls made while the process ends still find it. Callers
// hold g_mu.
std::map<uint32_t, QosHandle>& Handles() {
  static auto* handles = new std::map<uint32_t, QosHandle>;
  return *handles;
}
uint32_t g_next_handle = 1;

uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

bool IsSocket(int socket) {
  struct stat st;
  return socket >= 0 && fstat(socket, &st) == 0 && S_ISSOCK(st.st_mode);
}

int SocketFamily(int socket) {
  sockaddr_storage local = {};
  socklen_t length = sizeof(local);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return AF_UNSPEC;
  return local.ss_family;
}

// The traffic class byte carries the DSCP in its upper six bits.
bool Mark(int socket, uint32_t dscp) {
  // 46 becomes 184 (0xB8); the low two bits, used for congestion notification, are written as 0.
  const int tos = static_cast<int>(dscp << 2);
  switch (SocketFamily(socket)) {
    case AF_INET:
      return setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0;
    case AF_INET6: {
      const bool v6 = setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)) == 0;
      // IPv4 traffic of a dual-stack socket; refused on a v6-only one.
      (void)setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
      return v6;
    }
    default:
      return false;
  }
}

// The caller holds g_mu and uses the pointer only while it does: another thread may close the
// handle afterwards. `*error` is written only when the result is null.
Flow* FindFlow(uint32_t handle, uint32_t flow_id, uint32_t* error) {
  auto h = Handles().find(handle);
  if (h == Handles().end()) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  auto f = h->second.flows.find(flow_id);
  if (f == h->second.flows.end()) {
    *error = ERROR_NOT_FOUND;
    return nullptr;
  }
  return &f->second;
}

bool Loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return v4->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // 127.0.0.1 reached through a dual-stack socket.
    static const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return std::memcmp(&v6->sin6_addr, kMapped, sizeof(kMapped)) == 0;
  }
  return false;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw =
      address.ss_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
  return inet_ntop(address.ss_family, raw, text, sizeof(text)) != nullptr ? text : "";
}

}  // namespace

uint32_t QosCreateHandle(uint32_t* handle) {
  HoldAcrossFork<&g_mu>();
  std::lock_guard<std::mutex> lock(g_mu);
  const uint32_t id = g_next_handle++;
  Handles()[id];
  *handle = id;
  return ERROR_SUCCESS;
}

void QosCloseHandle(uint32_t handle) {
  HoldAcrossFork<&g_mu>();
  std::lock_guard<std::mutex> lock(g_mu);
  auto h = Handles().find(handle);
  if (h == Handles().end()) return;
  for (auto& [id, flow] : h->second.flows) {
    // A flow that never had a DSCP leaves its sockets' marks as they are.
    if (!flow.dscp_set) continue;
    for (int socket : flow.sockets) (void)Mark(socket, 0);
  }
  Handles().erase(h);
}

uint32_t QosAddSocketToFlow(uint32_t handle, int socket, uint32_t* flow_id) {
  HoldAcrossFork<&g_mu>();
  std::lock_guard<std::mutex> lock(g_mu);
  auto h = Handles().find(handle);
  if (h == Handles().end()) return Fail(ERROR_INVALID_HANDLE);
  // Checked before a flow is made, so a refused descriptor leaves no empty flow behind.
  if (!IsSocket(socket)) return Fail(ERROR_INVALID_PARAMETER);
  Flow* flow = nullptr;
  if (*flow_id == 0) {
    const uint32_t id = h->second.next_flow++;
    flow = &h->second.flows[id];
    *flow_id = id;
  } else {
    uint32_t error = 0;
    flow = FindFlow(handle, *flow_id, &error);
    if (flow == nullptr) return Fail(error);
  }
  // Adding a socket twice keeps one entry. It joins the flow even when marking it fails.
  flow->sockets.insert(socket);
  if (flow->dscp_set) (void)Mark(socket, flow->dscp);
  return ERROR_SUCCESS;
}

uint32_t QosSetOutgoingDscp(uint32_t handle, uint32_t flow_id, uint32_t dscp) {
  if (dscp > 63) return Fail(ERROR_INVALID_PARAMETER);
  HoldAcrossFork<&g_mu>();
  std::lock_guard<std::mutex> lock(g_mu);
  uint32_t error = 0;
  Flow* flow = FindFlow(handle, flow_id, &error);
  if (flow == nullptr) return Fail(error);
  for (int socket : flow->sockets) {
    if (!Mark(socket, dscp)) return SetLastErrorFromErrno(Errno(errno));
  }
  // Recorded once every socket took the mark; sockets added later get it from here. A DSCP of 0
  // counts as set too.
  flow->dscp_set = true;
  flow->dscp = dscp;
  return ERROR_SUCCESS;
}

uint32_t QosRemoveSocketFromFlow(uint32_t handle, int socket, uint32_t flow_id) {
  HoldAcrossFork<&g_mu>();
  std::lock_guard<std::mutex> lock(g_mu);
  uint32_t error = 0;
  Flow* flow = FindFlow(handle, flow_id, &error);
  if (flow == nullptr) return Fail(error);
  if (flow->sockets.erase(socket) == 0) return Fail(ERROR_NOT_FOUND);
  if (flow->dscp_set) (void)Mark(socket, 0);
  return ERROR_SUCCESS;
}

bool SocketDscp(int socket, uint32_t* dscp) {
  int value = 0;
  socklen_t length = sizeof(value);
  const int family = SocketFamily(socket);
  int rc = -1;
  if (family == AF_INET) {
    rc = getsockopt(socket, IPPROTO_IP, IP_TOS, &value, &length);
  } else if (family == AF_INET6) {
    rc = getsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &value, &length);
  }
  // Also the way out for other families, as rc is still -1. The shift below drops the two low
  // bits: 184 gives 46.
  if (rc != 0) return false;
  *dscp = static_cast<uint32_t>(value) >> 2;
  return true;
}

SocketPeer ClassifySocketPeer(int socket, std::string* address) {
  if (!IsSocket(socket)) return SocketPeer::kInvalid;
  sockaddr_storage peer = {};
  socklen_t length = sizeof(peer);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    // getpeername fails for a socket that is not connected; the local address still tells an
    // AF_UNIX one.
    return SocketFamily(socket) == AF_UNIX ? SocketPeer::kLocalUnix : SocketPeer::kUnknown;
  }
  if (peer.ss_family == AF_UNIX) return SocketPeer::kLocalUnix;
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return SocketPeer::kUnknown;
  if (address != nullptr) *address = AddressText(peer);
  if (Loopback(peer)) return SocketPeer::kLoopback;
  // An address a fresh socket can bind belongs to this machine.
  if (peer.ss_family == AF_INET) {
    // With the peer's port kept, bind could fail because that port is in use, and a local address
    // would look remote. Port 0 lets the system pick a free one.
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = 0;
  }
  // A datagram socket is enough: nothing is sent, and `probe` closes it on return. `length` is the
  // size getpeername gave. A probe that cannot be made or bound counts as remote.
  ScopedFd probe(::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.valid() && bind(probe.get(), reinterpret_cast<sockaddr*>(&peer), length) == 0) {
    return SocketPeer::kThisMachine;
  }
  return SocketPeer::kRemote;
}

bool IsLoopbackDestination(const sockaddr* destination) {
  if (destination == nullptr) return false;
  sockaddr_storage copy = {};
  if (destination->sa_family == AF_INET) {
    // Copies just the size of the family's own address, as the caller's may be shorter than
    // sockaddr_storage.
    std::memcpy(&copy, destination, sizeof(sockaddr_in));
  } else if (destination->sa_family == AF_INET6) {
    std::memcpy(&copy, destination, sizeof(sockaddr_in6));
  } else {
    return false;
  }
  return Loopback(copy);
}

}  // namespace zb::os
