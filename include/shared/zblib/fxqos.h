// Marking the outgoing traffic of connected sockets with a DSCP value, so
// routers can prioritise or throttle backup traffic. Sockets that talk to
// this machine itself are left alone. Sockets are borrowed: the caller keeps
// them open. Every call may come from any thread; failures give false and a
// line in the default log.
#pragma once

#include <cstdint>

struct sockaddr;

namespace FXQos {

// With "Session"/"qosDscp" of the instance set (1..63): adds the socket to
// the process's default flow with that DSCP. Absent or 0: false, nothing
// touched.
bool addSocketToQos(unsigned int socket);
// Adds the socket to flow `flowId` (0: a new flow, whose id is stored back)
// and sets the flow's DSCP (at most 63). `destination` (may be null) is where
// the socket will send; a loopback destination, or without one a peer on
// this machine, is not marked.
bool addSocketToQos(unsigned int socket, sockaddr* destination, unsigned int dscp,
                    uint32_t& flowId);
// Takes the socket out of the default flow, or of `flowId`; false when it
// was not in that flow, is local or invalid, or no flow was ever made.
bool removeSocketFromQos(unsigned int socket);
bool removeSocketFromQos(unsigned int socket, uint32_t flowId);

// The process's QoS handle, made on first use; 0 when none can be made.
uint32_t createQosHandle();
bool isSocketLocal(unsigned int socket, const sockaddr* destination);

}  // namespace FXQos
