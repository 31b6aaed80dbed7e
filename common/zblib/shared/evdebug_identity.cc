// Host identity, processor affinity and the product version: recorded by the
// first log initialisation and offered to every component.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "common/zblib/shared/evdebug_internal.h"
#include "platform/hxutils/hx_string.h"
#include "platform/os/affinity.h"
#include "platform/os/fork.h"
#include "platform/os/host_lookup.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbpi_session.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbversion.h"

char EvDebug::c_hostName[260] = {};
char EvDebug::c_clientName[260] = {};
std::string EvDebug::c_hostIP;
std::string EvDebug::c_NicMac;
int32_t EvDebug::c_ServicePackVer = -1;

namespace {

using evdebug_internal::IdentityLock;

constexpr size_t kNameLimit = 259;  // the 260-character buffers, less the terminator
constexpr char kNoClient[] = "NO CLIENT";

// Set once the identity statics are filled; they never change afterwards.
std::atomic<bool> g_identityRecorded{false};
// Network switches the identity step found (the socket layer of the product
// reads them); kept for the process.
std::atomic<int32_t> g_fdsetSize{0};
std::atomic<bool> g_fastLoopBack{false};
std::atomic<bool> g_unixSocketsDisabled{false};
std::atomic<bool> g_affinityApplied{false};

bool IsSet(ZBPlatformInfo& store, const char* section, const char* name) {
  uint32_t value = 0;
  return store.getNumber(section, name, &value) == 1 && value != 0;
}

std::string Cut(const std::string& text) { return text.substr(0, kNameLimit); }

// The local host name, or "NO CLIENT".
std::string LocalName() {
  std::string name;
  return zb::os::LocalHostName(&name) ? Cut(name) : std::string(kNoClient);
}

// "sProductVersion" of three pieces: the middle one, scaled to two digits.
int32_t ServicePackOf(const std::string& version) {
  if (version.empty()) return -1;
  const std::vector<CHxString> pieces = CHxString(version).Tokenize('"', '"', '\\', '.', false);
  if (pieces.size() != 3) return -1;
  int32_t n = std::atoi(std::string(pieces[1]).c_str());
  if (n >= 1000) {
    n /= 100;
  } else if (n >= 101 && n <= 999) {
    n /= 10;
  }
  return n;
}

}  // namespace

bool evdebug_internal::HostIdentityRecorded() {
  return g_identityRecorded.load(std::memory_order_acquire);
}

bool evdebug_internal::RecordHostIdentity(const std::string& module, ZBPlatformInfo& store,
                                          IdentityStep* step) {
  ZBPI_Session session(0, 1);
  const auto family = static_cast<zb::os::AddressFamily>(session.GetPreferredIPFamily());
  if (IsSet(store, "Session", "nDisableUnixSock")) g_unixSocketsDisabled.store(true);
  // Windows Sockets need no start on Linux: the socket layer is always there.

  // Client name of this machine in the product.
  std::string client;
  if ((store.getZBPlatformType() & 1) != 0) {
    char buffer[kNameLimit + 1] = {};
    if (store.getRoraZuzorrClientName(buffer, static_cast<int>(kNameLimit)) != 1) return false;
    client = buffer;
  } else {
    const char* machine = store.getPhysicalMachine();
    if (machine == nullptr || *machine == '\0') return false;
    client = Cut(machine);
  }

  // Host name and address.
  std::string host;
  std::string address;
  const char* focus = ZBPI_Focus::getFocus();
  if (focus != nullptr && *focus != '\0' && store.getClientHostName(client.c_str(), host) == 1 &&
      !host.empty()) {
    host = Cut(host);
    if (!zb::os::ResolveAddressText(host.c_str(), family, &address)) {
      host = LocalName();
      zb::os::ResolveAddressText(host.c_str(), family, &address);
    }
  } else {
    host = LocalName();
    zb::os::ResolveAddressText(host.c_str(), family, &address);
  }
  if (address.empty()) address = host;

  const std::vector<std::string> macs = zb::os::MacAddressList();

  int32_t fdset = session.getFdsetSize(module.c_str());
  if (fdset == 0) fdset = session.getFdsetSize();
  if (fdset != 0) g_fdsetSize.store(fdset);
  step->fdsetSize = fdset;
  if (IsSet(store, "Session", "nEnableFastLoopBack")) {
    g_fastLoopBack.store(true);
    step->fastLoopBack = true;
  }

  std::string version;
  store.getString("", "sProductVersion", &version);
  const int32_t servicePack = ServicePackOf(version);

  ZbCriticalSectionLock guard(&IdentityLock());
  std::snprintf(EvDebug::c_clientName, sizeof EvDebug::c_clientName, "%s", client.c_str());
  std::snprintf(EvDebug::c_hostName, sizeof EvDebug::c_hostName, "%s", host.c_str());
  EvDebug::c_hostIP = address;
  if (!macs.empty()) EvDebug::c_NicMac = macs.front();
  if (servicePack != -1) EvDebug::c_ServicePackVer = servicePack;
  g_identityRecorded.store(true, std::memory_order_release);
  return true;
}

std::string evdebug_internal::AddressListText() {
  if (!HostIdentityRecorded()) return "Not found";
  std::string text;
  if (!zb::os::ResolveAddressText(EvDebug::c_hostName, zb::os::AddressFamily::kAny, &text)) {
    return "Not found";
  }
  return text.empty() ? "None" : text;
}

// --- Processor affinity -----------------------------------------------------------------

void evdebug_internal::ApplyProcessorAffinity(EvDebug& handle) {
  if (g_affinityApplied.load()) return;
  std::string process;
  {
    ZbCriticalSectionLock guard(&IdentityLock());
    process = EvDebug::c_processName;
  }
  const size_t dot = process.rfind('.');
  if (dot != std::string::npos) process.resize(dot);

  ZBPlatformInfo store(0, 0);
  char name[256];
  std::snprintf(name, sizeof name, "%s_AffinityMask", process.c_str());
  std::string list;
  store.getString("Session", name, &list);
  if (list.empty()) store.getString("Session", "All_AffinityMask", &list);
  if (list.empty()) return;

  uint32_t mask = 0;
  std::stringstream pieces(list);
  std::string piece;
  while (std::getline(pieces, piece, ',')) {
    std::istringstream number(piece);
    int16_t n = 0;
    number >> n;  // no number reads as 0
    if (number.fail()) n = 0;
    if (n >= 0) mask |= 1u << (n % 32);
  }
  if (mask == 0) return;

  uint32_t current = 0;
  uint32_t system = 0;
  if (const uint32_t error = zb::os::GetProcessAffinityMask(&current, &system)) {
    handle.Debug("EvDebug", "Failed to get Process and System Affinity mask, error %d",
                 static_cast<int>(error));
    return;
  }
  mask &= system;
  if (mask == current) return;
  if (const uint32_t error = zb::os::SetProcessAffinityMask(mask)) {
    handle.Debug("EvDebug", "Failed to set CPU Affinity mask to [%d], error %d",
                 static_cast<int>(mask), static_cast<int>(error));
  } else {
    handle.Debug("EvDebug", "CPU Affinity mask set to [%d]", static_cast<int>(mask));
  }
  g_affinityApplied.store(true);
}

// --- Product version ----------------------------------------------------------------------

namespace {

// Filled once; many threads may ask at the same moment. Held for a copy
// alone (the store is read without it): a fork takes it after the
// facilities' locks, so a child finds it free and the text whole.
constinit ZbCriticalSection g_versionLock;
ZbCriticalSection& VersionLock() {
  zb::os::HoldAcrossFork<&g_versionLock, zb::os::kForkOrderComponentLeaf>();
  return g_versionLock;
}
std::string g_productVersion ZB_GUARDED_BY(VersionLock());

// The version as the store gives it now; empty when it cannot be read.
std::string ReadProductVersion() {
  // Without an instance there is no version to read, and the store would
  // stop the process for want of one.
  const char* focus = ZBPI_Focus::getFocus();
  if (focus == nullptr || *focus == '\0') return std::string();
  ZBPlatformInfo store(0, 0);
  std::string version;
  if (store.getString("", "sProductVersion", &version) != 1) {
    EvDebug().Error("EvDebug::GetProductVersion", "Failed to get [%s] value!", "sProductVersion");
    return std::string();
  }
  std::string transaction;
  store.getString("UpdateBinTran", "UP_Transaction", &transaction);
  ZbStdVersion parsed;
  if (!GetAllInfoFromVersionStr(version, parsed)) return std::string();
  const size_t underscore = transaction.find('_');
  if (parsed.update == 0 && underscore != std::string::npos) {
    parsed.update = std::atoi(transaction.substr(0, underscore).c_str());
  }
  return FormatZbStdVersionString(parsed);
}

}  // namespace

std::string EvDebug::GetProductVersion() {
  {
    ZbCriticalSectionLock guard(&VersionLock());
    if (!g_productVersion.empty()) return g_productVersion;
  }
  // Threads that ask at once may each read it; the first text found stays.
  std::string version = ReadProductVersion();
  if (version.empty()) return version;
  ZbCriticalSectionLock guard(&VersionLock());
  if (g_productVersion.empty()) g_productVersion = std::move(version);
  return g_productVersion;
}

// --- Accessors ----------------------------------------------------------------------------

const char* EvDebug::getHostName() {
  return evdebug_internal::HostIdentityRecorded() ? c_hostName : "";
}

const char* EvDebug::getClientName() {
  return evdebug_internal::HostIdentityRecorded() ? c_clientName : "";
}

const char* EvDebug::getIPString() {
  return evdebug_internal::HostIdentityRecorded() ? c_hostIP.c_str() : "";
}

const char* EvDebug::getMACAddress() {
  return evdebug_internal::HostIdentityRecorded() ? c_NicMac.c_str() : "";
}

int EvDebug::getServicePackVersion() {
  return evdebug_internal::HostIdentityRecorded() ? c_ServicePackVer : -1;
}

std::string EvDebug::getProcessName() {
  ZbCriticalSectionLock guard(&IdentityLock());
  return c_processName;
}

int32_t EvDebug::getProcessId() {
  ZbCriticalSectionLock guard(&IdentityLock());
  return static_cast<int32_t>(c_processId);
}
