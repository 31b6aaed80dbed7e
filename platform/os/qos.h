// Marking a socket's outgoing traffic with a DSCP value, in the shape of the
// Windows QoS flow calls: a handle owns flows, a flow holds sockets and one
// DSCP value, set on each of its sockets as IP_TOS (IPv4) or IPV6_TCLASS
// (IPv6, and IPv4 traffic of a dual-stack socket). Sockets are borrowed: the
// caller keeps them open and closes them.
//
// Calls return a Windows error number (0 on success): ERROR_INVALID_HANDLE
// for a handle that is not open, ERROR_NOT_FOUND for a flow the handle does
// not have or a socket the flow does not hold, ERROR_INVALID_PARAMETER for a
// descriptor that is not a socket or a DSCP above 63. Every call is
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

struct sockaddr;

namespace zb::os {

[[nodiscard]] uint32_t QosCreateHandle(uint32_t* handle);
// Ends the handle and its flows; their sockets lose the mark.
void QosCloseHandle(uint32_t handle);

// Adds `socket` to flow `*flow_id`; 0 makes a new flow and returns its id.
// A flow whose DSCP is set marks the socket at once.
[[nodiscard]] uint32_t QosAddSocketToFlow(uint32_t handle, int socket, uint32_t* flow_id);
// Sets the flow's DSCP (0..63) and marks every socket of it.
[[nodiscard]] uint32_t QosSetOutgoingDscp(uint32_t handle, uint32_t flow_id, uint32_t dscp);
// Takes `socket` out of the flow and clears its mark.
[[nodiscard]] uint32_t QosRemoveSocketFromFlow(uint32_t handle, int socket, uint32_t flow_id);

// The DSCP value the socket's traffic carries now (from IP_TOS or
// IPV6_TCLASS); false when it cannot be read.
bool SocketDscp(int socket, uint32_t* dscp);

// Where a socket's traffic goes, as far as this machine can tell.
enum class SocketPeer : uint8_t {
  kInvalid,      // not a socket
  kUnknown,      // no peer (not connected)
  kLocalUnix,    // an AF_UNIX socket
  kLoopback,     // 127.0.0.1 or ::1
  kThisMachine,  // an address of this machine (a fresh socket can bind it)
  kRemote,
};
// `*address` gets the peer's address text where there is one.
SocketPeer ClassifySocketPeer(int socket, std::string* address);
// Whether `destination` (AF_INET or AF_INET6; any other family is not) is
// 127.0.0.1 or ::1.
bool IsLoopbackDestination(const sockaddr* destination);

}  // namespace zb::os
