// DSCP marking of sockets through the platform's QoS flows.

#include "shared/zblib/fxqos.h"

#include <atomic>
#include <string>

#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/qos.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"

namespace {

// DSCP is a six-bit field of the IP header, so 63 passes and 64 is refused.
constexpr unsigned int kMaxDscp = 63;

// Held over the QoS door and log lines: a fork takes it before the locks
// those take, so a child finds it free and the handle whole.
constinit ZbCriticalSection g_qosLock;
// Takers of the lock come through here, so the fork registration is in place before the section is
// first entered. The section must stay re-entrant: addSocketToQos calls createQosHandle while
// holding it, and the short forms hold it around the long ones.
ZbCriticalSection& QosLock() {
  zb::os::HoldAcrossFork<&g_qosLock, zb::os::kForkOrderQos>();
  return g_qosLock;
}

// 0: none yet. Read before the lock as a first check, changed under it.
std::atomic<uint32_t> g_handle{0};
// The flow the forms without a flow id use; 0 until the first of them.
uint32_t g_defaultFlow = 0;

// The number follows the text, so code 50 ends in "(WIN32.50)" and stays searchable whatever the
// wording.
std::string ErrorText(uint32_t code) {
  return zb::os::Win32ErrorText(code) + " (WIN32." + std::to_string(code) + ")";
}

// Callers carry sockets as unsigned, the platform layer as int; 4294967295 becomes -1.
int SocketNumber(unsigned int socket) { return static_cast<int>(socket); }

}  // namespace

namespace FXQos {

// Returns the one handle of the process, making it on first use. On failure it returns 0 and
// leaves g_handle at 0, so the next call tries again.
uint32_t createQosHandle() {
  ZbCriticalSectionLock guard(&QosLock());
  // Looked at again under the lock: another thread may have made the handle since the caller saw
  // 0, and a second one would replace it.
  uint32_t handle = g_handle.load(std::memory_order_acquire);
  if (handle != 0) return handle;
  const uint32_t error = zb::os::QosCreateHandle(&handle);
  if (error != 0) {
    if (error == ERROR_NOT_SUPPORTED) {
      EvDebug().DebugLvl("FXQos::createQosHandle", 4,
                         "Couldn't create QOS handle. Please check if QOS is enabled. Error:[%s]",
                         ErrorText(error).c_str());
    } else {
      EvDebug().DebugLvl("FXQos::createQosHandle", 4, "Failed to create QOS handle. Error:[%s]",
                         ErrorText(error).c_str());
    }
    return 0;
  }
  // Published only after success; the release order pairs with the acquire loads, including the
  // one made without the lock.
  g_handle.store(handle, std::memory_order_release);
  return handle;
}

// Tells whether the traffic stays on this machine. A given destination decides alone and the
// socket is not looked at; only without one is the connected peer classified.
bool isSocketLocal(unsigned int socket, const sockaddr* destination) {
  const char* kFunction = "FXQos::isSocketLocal";
  if (destination != nullptr) {
    if (!zb::os::IsLoopbackDestination(destination)) return false;
    EvDebug().DebugLvl(kFunction, 4,
                       "Destination address to which socket will send data is localhost.");
    return true;
  }
  std::string address;
  switch (zb::os::ClassifySocketPeer(SocketNumber(socket), &address)) {
    case zb::os::SocketPeer::kLocalUnix:
      EvDebug().DebugLvl(kFunction, 4, "Socket is locally connected AF_UNIX socket.");
      return true;
    case zb::os::SocketPeer::kLoopback:
      EvDebug().DebugLvl(kFunction, 4, "Socket is connected to localhost address.");
      return true;
    case zb::os::SocketPeer::kThisMachine:
      EvDebug().DebugLvl(kFunction, 4, "Socket is connected to local address [%s].",
                         address.c_str());
      return true;
    // An invalid socket also ends here as "not local", which is why addSocketToQos tests for it
    // separately.
    default:
      return false;
  }
}

bool addSocketToQos(unsigned int socket) {
  ZBPlatformInfo store;
  uint32_t dscp = 0;
  // A missing setting and a value of 0 both mean no marking. The store is read before the lock is
  // taken.
  if (store.getNumber("Session", "qosDscp", &dscp) != 1 || dscp == 0) return false;
  ZbCriticalSectionLock guard(&QosLock());
  // The default flow id is passed by reference and may be written by the call, so the lock has to
  // cover the whole of it.
  return addSocketToQos(socket, nullptr, dscp, g_defaultFlow);
}

// True only when the socket joined the flow and the flow took the DSCP value. The flow id goes in
// and out: the platform call gets its address.
bool addSocketToQos(unsigned int socket, sockaddr* destination, unsigned int dscp,
                    uint32_t& flowId) {
  const char* kFunction = "FXQos::addSocketToQos";
  if (dscp > kMaxDscp) {
    EvDebug().Error(kFunction,
                    "Failed to add socket to QOS flow. Specified DSCP value(%d) is greater than "
                    "the maximum permitted value(%d)",
                    static_cast<int>(dscp), static_cast<int>(kMaxDscp));
    return false;
  }
  // Tested before the handle is made, so a local connection does not cause one to be created.
  if (isSocketLocal(socket, destination)) return false;
  if (g_handle.load(std::memory_order_acquire) == 0 && createQosHandle() == 0) return false;
  EvDebug().DebugLvl(kFunction, 4, "Adding socket (%u) to QOS. DSCP (%u).", socket, dscp);
  if (zb::os::ClassifySocketPeer(SocketNumber(socket), nullptr) == zb::os::SocketPeer::kInvalid) {
    EvDebug().DebugLvl(kFunction, 4, "Can not add invalid socket to QOS.");
    return false;
  }

  ZbCriticalSectionLock guard(&QosLock());
  // Loaded again under the lock, since another thread may have replaced the handle after the check
  // above.
  uint32_t handle = g_handle.load(std::memory_order_acquire);
  uint32_t error = zb::os::QosAddSocketToFlow(handle, SocketNumber(socket), &flowId);
  if (error == ERROR_INVALID_HANDLE) {
    // The handle went bad under us: make a new one and try once more.
    zb::os::QosCloseHandle(handle);
    // Must be cleared first: createQosHandle returns a nonzero g_handle as it stands and would
    // hand back the closed one.
    g_handle.store(0, std::memory_order_release);
    handle = createQosHandle();
    if (handle == 0) return false;
    error = zb::os::QosAddSocketToFlow(handle, SocketNumber(socket), &flowId);
    if (error != 0) {
      EvDebug().DebugLvl(kFunction, 4, "Failed to add socket to the QOS flow . Error:[%s]",
                         ErrorText(error).c_str());
      return false;
    }
  } else if (error == ERROR_NOT_FOUND) {
    // Expected for some sockets, so it is logged at a debug level and not as an error.
    EvDebug().DebugLvl(kFunction, 4,
                       "Couldn't add socket to the QOS flow. Probably we are adding locally "
                       "connected socket. Error:[%s]",
                       ErrorText(error).c_str());
    return false;
  } else if (error != 0) {
    EvDebug().Error(kFunction, "Failed to add socket to the QOS flow . Error:[%s]",
                    ErrorText(error).c_str());
    return false;
  }
  // The value belongs to the flow, not to the socket, so sockets sharing a flow share its marking.
  // The local handle is used because it may have just been renewed.
  error = zb::os::QosSetOutgoingDscp(handle, flowId, dscp);
  if (error != 0) {
    EvDebug().Error(kFunction, "Failed to Setflow with DSCP [%d]. Error:[%s]",
                    static_cast<int>(dscp), ErrorText(error).c_str());
    return false;
  }
  return true;
}

bool removeSocketFromQos(unsigned int socket) {
  ZbCriticalSectionLock guard(&QosLock());
  return removeSocketFromQos(socket, g_defaultFlow);
}

bool removeSocketFromQos(unsigned int socket, uint32_t flowId) {
  ZbCriticalSectionLock guard(&QosLock());
  const uint32_t handle = g_handle.load(std::memory_order_acquire);
  // Removal does not create a handle: without one no flow can hold the socket. Local sockets are
  // turned away here as they are when adding.
  if (handle == 0 || isSocketLocal(socket, nullptr)) return false;
  const uint32_t error = zb::os::QosRemoveSocketFromFlow(handle, SocketNumber(socket), flowId);
  if (error != 0) {
    EvDebug().Error("FXQos::removeSocketFromQos",
                    "Failed to remove socket (%d) from flow. Error:[%s]", SocketNumber(socket),
                    ErrorText(error).c_str());
    return false;
  }
  return true;
}

}  // namespace FXQos
