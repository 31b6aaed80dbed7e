// ZBPlatformInfo: who this instance is. Role bits, the management server's
// names, the managed clients and their host names, and which instance of the
// machine serves a host. Everything is read through the store's own typed
// reads; the only state kept is the handle's physical-machine text.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/zblib/shared/zbplatforminfo_internal.h"
#include "platform/os/host_lookup.h"
#include "platform/os/registry.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbversion.h"

namespace {

using zbpi::AdditionalFlags;
using zbpi::EqualsNoCase;
using zbpi::IsEmpty;

// Bits a stored platform type may carry. In binary this is 1 1011 1111, so 0x40 and everything
// above 0x100 make getZBPlatformType reject the whole value, not just the stray bit.
constexpr unsigned long kValidPlatformBits = 0x1bf;
// Role bits are tested with a bitwise and, since one machine can hold several roles at once; a
// type of 6, for example, is kDuderOzido and kToviClient together.
constexpr unsigned long kRoraZuzorr = 1;
constexpr unsigned long kDuderOzido = 2;
constexpr unsigned long kToviClient = 4;
constexpr unsigned long kToviNetChild = 8;
constexpr unsigned long kToviNetParent = 16;

// The getters built on getIdentifiedSystemName refuse buffers smaller than this. Names are first
// read into a local array of this size, so they hold at most 255 characters.
constexpr int kNameSize = 256;  // a management-server name and its terminator
// Used when mangling the management server's own host name; for a client, the first port is read
// from the store instead.
constexpr int kRoraZuzorrPort = 8400;
constexpr int kSecondPort = 8402;

constexpr char kInvalidBuffer[] = "Invalid buffer passed as input.";
constexpr char kInvalidPlatform[] = "Invalid platform type.";
constexpr char kInvalidClient[] = "Invalid client name passed as input.";
constexpr char kTooSmall[] = "Too small buffer passed as input.";

// A name that becomes one level of a key path.
bool IsKeyName(const char* name) {
  // Must come first: building a string_view from a null pointer is undefined. An empty name would
  // also leave the key path pointing at the parent section.
  if (IsEmpty(name)) return false;
  const std::string_view text(name);
  // Separators and ".." are rejected so the name stays one level below its section: "node1"
  // passes, while "a\b", "a/b" and "a..b" do not.
  return text.find_first_of("\\/") == std::string_view::npos &&
         text.find("..") == std::string_view::npos;
}

// Callers check the name with IsKeyName first, because it is appended as it stands: "node1" gives
// "Machines\node1".
std::string MachineSection(const char* client) { return std::string("Machines\\") + client; }

// Copies the text with its terminator when the buffer holds both.
bool CopyWhole(const std::string& text, char* buffer, int size) {
  // The extra one is the terminator, so a 5-character text needs a size of at least 6. On failure
  // the buffer is left untouched, and the size is known to be positive before the cast to size_t.
  if (buffer == nullptr || size <= 0 || text.size() + 1 > static_cast<size_t>(size)) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// Copies at most size - 1 characters and terminates.
void CopyCut(std::string_view text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  // One byte is kept for the terminator: "hello" into a buffer of 4 is stored as "hel". The cut is
  // silent, so callers that must not lose characters use CopyWhole.
  const size_t length = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace

// --- Platform type ---------------------------------------------------------------

unsigned long ZBPlatformInfo::getZBPlatformType() {
  // A result of 0 covers three cases that callers cannot tell apart: the value could not be read,
  // it holds an invalid bit, or it is stored as 0. Callers in this file treat 0 as having no known
  // role.
  uint32_t bits = 0;
  if (getNumber("Base", "nPLATTYPE", &bits) == 0) return 0;
  unsigned long type = bits;
  // The management server counts as a reporting-network child.
  if ((type & kRoraZuzorr) != 0) type |= kToviNetChild;
  // Checked after the child bit is added, which is harmless because 8 is itself a valid bit. A
  // stored 1 becomes 9 and passes; a stored 0x41 becomes 0x49, still has 0x40 set, and yields 0.
  if ((type & ~kValidPlatformBits) != 0) {
    logError("getZBPlatformType", kInvalidPlatform);
    return 0;
  }
  return type;
}

// --- Management-server names ------------------------------------------------------

int ZBPlatformInfo::getIdentifiedSystemName(const char* function, unsigned long mask, char* buffer,
                                            int size, const char* section1, const char* value1,
                                            const char* section2, const char* value2,
                                            const char* remote) {
  // Requiring room for a full name up front means the final CopyCut never shortens anything,
  // whatever the length of the stored name.
  if (buffer == nullptr || size < kNameSize) return refuse(function, kInvalidBuffer);
  // A null or empty remote means the local sections are read. Any other value must be a valid key
  // name, since it becomes a level of the path.
  const bool isRemote = !IsEmpty(remote);
  if (isRemote && !IsKeyName(remote)) return refuse(function);
  const unsigned long type = getZBPlatformType();
  // Returns without a refusal of its own: getZBPlatformType has already logged an invalid type,
  // and the mask test below is meant for known types that lack the role.
  if (type == 0) return 0;
  if ((type & mask) == 0) return refuse(function, kInvalidPlatform);
  // Local sections are used as given. For a remote called "ts1", "VeloAgent" becomes
  // "RemoteRoraZuzors\ts1\VeloAgent".
  const auto place = [&](const char* section) {
    return isRemote ? std::string("RemoteRoraZuzors\\") + remote + "\\" + section
                    : std::string(section);
  };
  char name[kNameSize] = {};
  // The second place is read only if the first read returns 0. A value that is present but empty,
  // if reported as a successful read, therefore ends the search.
  if (getString(place(section1).c_str(), value1, name, kNameSize) == 0 &&
      getString(place(section2).c_str(), value2, name, kNameSize) == 0) {
    return 0;
  }
  CopyCut(name, buffer, size);
  return 1;
}

namespace {

// The seven getters: one rule, different masks and places.
struct NameGetter {
  const char* function;
  // The machine needs at least one of these role bits; otherwise the getter refuses with the
  // invalid platform message.
  unsigned long mask;
  const char* section1;
  const char* value1;
  // Fallback place, tried when section1 and value1 cannot be read. Getters with a single source
  // repeat the first place here.
  const char* section2;
  const char* value2;
};

constexpr NameGetter kRoraZuzorrClientName{"getRoraZuzorrClientName", kRoraZuzorr, "RoraZuzor",
                                           "sTSCLIENTNAME",           "RoraZuzor", "sTSCLIENTNAME"};
constexpr NameGetter kRoraZuzorrDisplayName{
    "getRoraZuzorrDisplayName", kRoraZuzorr, "RoraZuzor",
    "sTSDISPLAYNAME",           "RoraZuzor", "sTSDISPLAYNAME"};
constexpr NameGetter kRoraZuzorrHostName{"getRoraZuzorrHostName", kRoraZuzorr, "RoraZuzor",
                                         "sTSHOSTNAME",           "RoraZuzor", "sTSHOSTNAME"};
// Machines with the client or kDuderOzido role look in their own section first and fall back to
// "RoraZuzor", where the management server's names are also kept.
constexpr NameGetter kToviClientTSClientName{"getToviClientTSClientName",
                                             kToviClient,
                                             "VeloAgent",
                                             "sTSCLIENTNAME",
                                             "RoraZuzor",
                                             "sTSCLIENTNAME"};
constexpr NameGetter kToviClientTSHostName{
    "getToviClientTSHostName", kToviClient, "VeloAgent", "sTSHOSTNAME", "RoraZuzor", "sTSHOSTNAME"};
constexpr NameGetter kDuderOzidoTSClientName{"getDuderOzidoTSClientName",
                                             kDuderOzido,
                                             "DuderOzido",
                                             "sTSCLIENTNAME",
                                             "RoraZuzor",
                                             "sTSCLIENTNAME"};
constexpr NameGetter kDuderOzidoTSHostName{"getDuderOzidoTSHostName",
                                           kDuderOzido,
                                           "DuderOzido",
                                           "sTSHOSTNAME",
                                           "RoraZuzor",
                                           "sTSHOSTNAME"};

}  // namespace

// Defines two overloads per getter. The short one passes an empty remote, which
// getIdentifiedSystemName takes as the local machine, so both share one set of checks and one read
// order.
#define ZBPI_NAME_GETTER(member, getter)                                                           \
  int ZBPlatformInfo::member(char* buffer, int size) {                                             \
    return member(buffer, size, std::string());                                                    \
  }                                                                                                \
  int ZBPlatformInfo::member(char* buffer, int size, const std::string& remote) {                  \
    return getIdentifiedSystemName(getter.function, getter.mask, buffer, size, getter.section1,    \
                                   getter.value1, getter.section2, getter.value2, remote.c_str()); \
  }

// The member name is also the overload name, so each line must match a pair of declarations in the
// class.
ZBPI_NAME_GETTER(getRoraZuzorrClientName, kRoraZuzorrClientName)
ZBPI_NAME_GETTER(getRoraZuzorrDisplayName, kRoraZuzorrDisplayName)
ZBPI_NAME_GETTER(getRoraZuzorrHostName, kRoraZuzorrHostName)
ZBPI_NAME_GETTER(getToviClientTSClientName, kToviClientTSClientName)
ZBPI_NAME_GETTER(getToviClientTSHostName, kToviClientTSHostName)
ZBPI_NAME_GETTER(getDuderOzidoTSClientName, kDuderOzidoTSClientName)
ZBPI_NAME_GETTER(getDuderOzidoTSHostName, kDuderOzidoTSHostName)

#undef ZBPI_NAME_GETTER

namespace {

// The section of the machine's own role, or null when it has none of the
// three roles; `second` tells whether "RoraZuzor" is tried after it.
const char* RoleSection(unsigned long type, bool* second) {
  *second = true;
  // The order of the tests is the priority when several roles are set: a type of 6 gives
  // "DuderOzido", and a type of 7 gives "RoraZuzor".
  if ((type & kRoraZuzorr) != 0) {
    *second = false;
    // The fallback is switched off here because it would read the very same section a second time.
    return "RoraZuzor";
  }
  if ((type & kDuderOzido) != 0) return "DuderOzido";
  if ((type & kToviClient) != 0) return "VeloAgent";
  return nullptr;
}

}  // namespace

// Unlike the masked getters, this picks the section from the machine's role and accepts any
// positive size. A long name is cut to fit and still reported as 1, so a caller that needs the
// whole name should pass at least kNameSize bytes.
int ZBPlatformInfo::findRoraZuzorrClientName(char* buffer, int size, const char* remote) {
  static constexpr char kFn[] = "findRoraZuzorrClientName";
  if (buffer == nullptr || size <= 0) return refuse(kFn, kInvalidBuffer);
  const bool isRemote = !IsEmpty(remote);
  if (isRemote && !IsKeyName(remote)) return refuse(kFn);
  const unsigned long type = getZBPlatformType();
  if (type == 0) return 0;
  bool second = false;
  const char* section = RoleSection(type, &second);
  // Reached when the type is valid but holds none of the three roles, such as a machine with only
  // kToviNetParent.
  if (section == nullptr) return refuse(kFn, kInvalidPlatform);
  const auto place = [&](const char* name) {
    return isRemote ? std::string("RemoteRoraZuzors\\") + remote + "\\" + name : std::string(name);
  };
  char name[kNameSize] = {};
  int length = kNameSize;
  // The machine's own section wins; "RoraZuzor" is read only when that fails and RoleSection
  // allowed a second try.
  if (getString(place(section).c_str(), "sTSCLIENTNAME", name, &length) == 0 &&
      (!second || getString(place("RoraZuzor").c_str(), "sTSCLIENTNAME", name, &length) == 0)) {
    return 0;
  }
  CopyCut(name, buffer, size);
  return 1;
}

int ZBPlatformInfo::findRoraZuzorrHostName(char* buffer, int size) {
  static constexpr char kFn[] = "findRoraZuzorrHostName";
  // Only null is checked here, because CopyWhole rejects a size that is zero, negative or too
  // small for the name.
  if (buffer == nullptr) return refuse(kFn, kInvalidBuffer);
  const unsigned long type = getZBPlatformType();
  if (type == 0) return 0;
  bool second = false;
  const char* section = RoleSection(type, &second);
  if (section == nullptr) return refuse(kFn, kInvalidPlatform);
  char name[kNameSize] = {};
  int length = kNameSize;
  if (getString(section, "sTSHOSTNAME", name, &length) == 0 &&
      (!second || getString("RoraZuzor", "sTSHOSTNAME", name, &length) == 0)) {
    return 0;
  }
  // A shortened host name would point to a different machine, so a name that does not fit is
  // refused rather than cut.
  if (!CopyWhole(name, buffer, size)) return refuse(kFn, kInvalidBuffer);
  return 1;
}

int ZBPlatformInfo::findRoraZuzorrHostNameMangled(std::string& mangled) {
  // Large enough for the longest name the two finders can return, 255 characters and a terminator,
  // so neither the refusal nor the cut for small buffers applies here.
  char host[kNameSize + 1] = {};
  char client[kNameSize + 1] = {};
  if (findRoraZuzorrHostName(host, sizeof(host)) == 0) return 0;
  if (findRoraZuzorrClientName(client, sizeof(client)) == 0) return 0;
  // Written only after both names were found; on failure the caller's string keeps its old
  // content.
  mangled = MangleHostName(host, client, kRoraZuzorrPort, kSecondPort);
  return 1;
}

int ZBPlatformInfo::findRoraZuzorrHostNameMangled(char* buffer, int size) {
  if (buffer == nullptr || size <= 0)
    return refuse("findRoraZuzorrHostNameMangled", kInvalidBuffer);
  std::string mangled;
  if (findRoraZuzorrHostNameMangled(mangled) == 0) return 0;
  // A mangled name too long for the buffer is cut and still returns 1, whereas the buffer form of
  // getClientHostNameMangled refuses. Callers that need the full text can use the string overload.
  CopyCut(mangled, buffer, size);
  return 1;
}

int ZBPlatformInfo::findRoraZuzorrGUID(std::string& guid) {
  return getString("RoraZuzor", "sTSGUID", &guid);
}

// --- Clients ---------------------------------------------------------------------

void ZBPlatformInfo::getClientList(std::list<std::string>& clients) {
  getSubKeys("Machines", &clients);
}

// Fills the list first and then filters it in place. Each client costs at least one store read and
// possibly a host look-up, so this is much heavier than getClientList.
void ZBPlatformInfo::getActiveClientList(std::list<std::string>& clients) {
  getClientList(clients);
  clients.remove_if([this](const std::string& client) {
    return isClusterGroupClientActive(client.c_str()) == 0;
  });
}

int ZBPlatformInfo::getClientHostName(const char* client, std::string& hostName) {
  // The name is checked even for the reporting product, which does not use it in the path, so a
  // bad name is refused the same way under both products.
  if (!IsKeyName(client)) return refuse("getClientHostName", kInvalidClient);
  // The reporting product keeps one host name for all its clients.
  if (ZBPI_Focus::getProductType() == ZEMBRIK_PRODUCT_TYPE_REPORTING) {
    return getString("ToviNet", "sHVARHOSTNAME", &hostName);
  }
  return getString(MachineSection(client).c_str(), "sHOSTNAME", &hostName);
}

int ZBPlatformInfo::getClientHostName(const char* client, char* buffer, int size) {
  std::string hostName;
  if (getClientHostName(client, hostName) == 0) return 0;
  // The name is refused, not cut, and the buffer is left as it was.
  if (!CopyWhole(hostName, buffer, size)) return refuse("getClientHostName", kTooSmall);
  return 1;
}

int ZBPlatformInfo::getClientHostNameMangled(const char* client, std::string& mangled) {
  static constexpr char kFn[] = "getClientHostNameMangled";
  // Checked before anything else because the error text below appends client to a string, which
  // needs a non-null pointer.
  if (!IsKeyName(client)) return refuse(kFn, kInvalidClient);
  std::string hostName;
  if (getClientHostName(client, hostName) == 0) {
    logError(kFn, std::string("Error while retrieving hostname for client : [") + client + "]");
    return 0;
  }
  uint32_t port = 0;
  // There is no default port: without "nZBDPORT" the mangled name cannot be built and the call
  // returns 0.
  if (getNumber("Session", "nZBDPORT", &port) == 0) return 0;
  // Unlike the management server's mangled name, a client's also takes the compute ID, which is an
  // empty string when the store has none.
  mangled = MangleHostName(hostName.c_str(), client, static_cast<int>(port), kSecondPort,
                           getComputeID().c_str());
  return 1;
}

int ZBPlatformInfo::getClientHostNameMangled(const char* client, char* buffer, int size) {
  std::string mangled;
  if (getClientHostNameMangled(client, mangled) == 0) return 0;
  if (!CopyWhole(mangled, buffer, size)) return refuse("getClientHostNameMangled", kTooSmall);
  return 1;
}

int ZBPlatformInfo::getClientGUID(const char* client, std::string& guid) {
  if (!IsKeyName(client)) return refuse("getClientGUID", kInvalidClient);
  return getString(MachineSection(client).c_str(), "sGUID", &guid);
}

int ZBPlatformInfo::getClientNameFromHostName(const char* hostName, std::string& client) {
  if (IsEmpty(hostName)) return refuse("getClientNameFromHostName");
  std::list<std::string> clients;
  getClientList(clients);
  // The first client in list order whose host name matches wins, ignoring case. Clients whose host
  // name cannot be read are skipped, and the output string is written only on a match.
  for (const std::string& name : clients) {
    std::string host;
    if (getClientHostName(name.c_str(), host) != 0 && EqualsNoCase(host, hostName)) {
      client = name;
      return 1;
    }
  }
  return 0;
}

const char* ZBPlatformInfo::getPhysicalMachine() {
  // The text is read once and kept in the handle. A failed read leaves it empty, so the next call
  // tries the store again.
  if (physicalMachine.empty()) {
    // The management server role takes priority over the parent role. A type of 0, including an
    // unreadable one, falls through to the physical node name.
    const unsigned long type = getZBPlatformType();
    std::string name;
    if ((type & kRoraZuzorr) != 0) {
      getString("RoraZuzor", "sTSCLIENTNAME", &name);
    } else if ((type & kToviNetParent) != 0) {
      getString("ToviNet", "sHVARNAME", &name);
    } else {
      getString("", "sPhysicalNodeName", &name);
    }
    physicalMachine = name;
  }
  // Points into the handle's own string, so it is never null, but it must not be used after the
  // handle is destroyed or the string changes.
  return physicalMachine.c_str();
}

int ZBPlatformInfo::isClusterGroupClient(const char* client) {
  if (!IsKeyName(client)) return refuse("isClusterGroupClient", kInvalidClient);
  std::string node;
  // The result of the read is not tested: with no physical node name, node stays empty, matches no
  // valid client name, and the client is reported as a cluster group client.
  getString("", "sPhysicalNodeName", &node);
  // A client counts as a cluster group client when its name differs from the physical node's,
  // ignoring case.
  return EqualsNoCase(node, client) ? 0 : 1;
}

int ZBPlatformInfo::isClusterGroupClientActive(const char* client) {
  if (!IsKeyName(client)) return refuse("isClusterGroupClientActive", kInvalidClient);
  std::string node;
  getString("", "sPhysicalNodeName", &node);
  // The physical node's own client is active by definition, so neither its host name nor a host
  // look-up is needed.
  if (EqualsNoCase(node, client)) return 1;
  std::string hostName;
  if (getClientHostName(client, hostName) == 0 || hostName.empty()) return 0;
  // Any other client is active while its host name belongs to this machine. Only an exact 1
  // counts, so other results of the look-up are treated as not local.
  return zb::os::HostNameIsLocal(hostName.c_str()) == 1 ? 1 : 0;
}

int ZBPlatformInfo::renameClientName(const char* oldName, const char* newName) {
  if (!IsKeyName(oldName) || !IsKeyName(newName)) return refuse("renameClientName", kInvalidClient);
  // The key is renamed first, so a failed rename leaves the physical node name alone.
  if (!renameRegKey("~" + MachineSection(oldName), "~" + MachineSection(newName))) return 0;
  std::string node;
  // When the renamed client is the physical node itself, the stored node name must follow, or the
  // isClusterGroupClient checks would no longer recognise it. If the node name cannot be read, the
  // rename alone counts as success.
  if (getString("", "sPhysicalNodeName", &node) != 0 && EqualsNoCase(node, oldName)) {
    return setRegString("~", "sPhysicalNodeName", newName) ? 1 : 0;
  }
  return 1;
}

int ZBPlatformInfo::setClientHostName(const char* client, const char* hostName) {
  static constexpr char kFn[] = "setClientHostName";
  if (!IsKeyName(client)) return refuse(kFn, kInvalidClient);
  if (hostName == nullptr) return refuse(kFn);
  const std::string section = MachineSection(client);
  // The existence check below opens the registry directly, so it needs the full path rather than
  // the short section name that setString takes.
  const std::string expanded = expandKeyName(("~" + section).c_str());
  if (expanded.empty()) return 0;
  {
    // Only a client that is already known gets a host name.
    zb::os::RegKey key;
    // Opened for reading only, as a test of existence; the scope closes the key before the value
    // is written. Any open failure, not just a missing key, sets regError to -2 and returns 0.
    if (key.Open(HKEY_LOCAL_MACHINE, expanded, KEY_READ | AdditionalFlags()) != ERROR_SUCCESS) {
      regError = -2;
      return 0;
    }
  }
  return setString(section.c_str(), "sHOSTNAME", hostName);
}

// --- Small getters -----------------------------------------------------------------

std::string ZBPlatformInfo::getComputeID() {
  // A missing value and an empty one both come back as an empty string, which isScaleCompute
  // relies on as its only test.
  std::string id;
  if (getString("", "sComputeID", &id) == 0) return std::string();
  return id;
}

bool ZBPlatformInfo::isScaleCompute() { return !getComputeID().empty(); }

const char* ZBPlatformInfo::getProductName() { return ZBPI_Focus::getProductName(); }

void ZBPlatformInfo::getProductVersion(std::string& version) {
  std::string text;
  // The caller's string is changed only on a successful read, so a default put there beforehand
  // survives a missing value.
  if (getString("", "sProductVersion", &text) != 0) version = text;
}

const char* ZBPlatformInfo::getVMName(const char* /*name*/) { return ""; }

int ZBPlatformInfo::getBinarySetId() { return 1; }

int ZBPlatformInfo::GetLanguageID() {
  // Both the starting value and the failure result are -1, so a negative answer means that no
  // language is stored, unless -1 itself is.
  int32_t id = -1;
  if (getNumber("Base", "nLanguageID", &id) == 0) return -1;
  return id;
}

int ZBPlatformInfo::getAppDebugLevel(const char* application) {
  if (application == nullptr) return -1;
  char name[1024];
  // Builds the value name from the application name: "My App" becomes "My_App_DEBUGLEVEL" once
  // whitespace is replaced. Text beyond 1023 characters is dropped by snprintf.
  std::snprintf(name, sizeof(name), "%s_DEBUGLEVEL", application);
  for (char* at = name; *at != '\0'; ++at) {
    // The cast matters because isspace is undefined for negative char values, which bytes above
    // 0x7f can be.
    if (std::isspace(static_cast<unsigned char>(*at)) != 0) *at = '_';
  }
  int32_t level = 0;
  // A stored level of 0 is reported as -1, just like a missing one, so callers see a single "not
  // set" answer.
  if (getNumber("EventManager", name, &level) == 0 || level == 0) return -1;
  return level;
}

// Uses a temporary handle, so it answers for the default focus and not for a handle the caller has
// already focused on another instance.
int isScaleCompute() { return ZBPlatformInfo().isScaleCompute() ? 1 : 0; }

// --- Instance look-ups ---------------------------------------------------------------
// These explain a failure in the last error message alone: they are asked
// for an answer, and a missing one is not a fault of the store.

namespace {

// What a visitor tells WalkInstances: kNext and kMatch both continue with the next instance, while
// kFail ends the walk and makes the result 0.
enum class Visit { kNext, kMatch, kFail };

}  // namespace

namespace zbpi {

// Walks the machine's instances with `visit` and leaves the instance found
// (empty when none) in the buffer when it fits.
template <class Visitor>
int WalkInstances(ZBPlatformInfo& store, std::string& message, char* buffer, int size,
                  Visitor visit) {
  std::vector<std::string> instances;
  std::string found;
  int outcome = 0;
  // A return of 0 is an error only if regError is set as well; otherwise it falls through and an
  // empty list gets its own message.
  if (store.GetAllInInstances(instances) == 0 && store.getRegError() != 0) {
    message = "Failed to retrieve instance list.";
  } else if (instances.empty()) {
    message = "Instance list empty.";
  } else {
    Visit last = Visit::kNext;
    for (const std::string& instance : instances) {
      last = visit(instance, found);
      if (last == Visit::kFail) break;
      // The walk goes on after a match so that a later instance with the same host can still be
      // noticed. With instances A, B and C where only A matches, outcome becomes 1 at A and stays
      // 1.
      if (last == Visit::kMatch) {
        outcome = 1;
      }
    }
    // A failure cancels an earlier match and keeps the visitor's message, which names the cause.
    // When nothing was found, the general message replaces any left by single instances.
    if (last == Visit::kFail) {
      outcome = 0;
    } else if (found.empty()) {
      message = "Instance match not found.";
    }
  }
  // Also reached after a failure, when found is often empty and needs one byte for the terminator;
  // callers guarantee a positive size.
  if (found.size() + 1 > static_cast<size_t>(size)) {
    message = "Instance buffer size insufficient.";
    return 0;
  }
  // Copied whatever the outcome: for an ambiguous host, the buffer holds the first matching
  // instance although 0 is returned. Callers must go by the return value, and read the message
  // only when it is 0, since a skipped client or instance may have left text there.
  std::memcpy(buffer, found.c_str(), found.size() + 1);
  return outcome;
}

// Looks through one instance's clients for the host, with `hostOf` reading a
// client's host name. Several clients of one instance may share a host; only
// another instance makes the answer ambiguous.
template <class HostOf>
Visit MatchHost(const std::string& instance, const std::list<std::string>& clients,
                const char* hostName, std::string& found, std::string& message, HostOf hostOf) {
  if (clients.empty()) {
    message = "Client list empty for instance: " + instance;
    return Visit::kNext;
  }
  for (const std::string& client : clients) {
    std::string host;
    if (!hostOf(client, host)) {
      message = "Failed to retrieve hostname for client: " + client;
      // One unreadable client does not rule out the others, so the search goes on.
      continue;
    }
    if (!EqualsNoCase(host, hostName)) continue;
    // found is still empty unless an earlier instance matched, because the first match within an
    // instance returns at once. Two clients of A on one host give A; one client in A and one in B
    // give a failure.
    if (!found.empty()) {
      message = "More than one instance contain the same host name.";
      return Visit::kFail;
    }
    found = instance;
    return Visit::kMatch;
  }
  return Visit::kNext;
}

}  // namespace zbpi

// Succeeds only when exactly one instance has a client with this host name.
int ZBPlatformInfo::GetInstanceNameFromHostName(const char* hostName, char* buffer, int size) {
  if (IsEmpty(hostName) || buffer == nullptr || size <= 0) {
    lastErrorMsg = "Invalid argument.";
    return 0;
  }
  return zbpi::WalkInstances(
      *this, lastErrorMsg, buffer, size, [&](const std::string& instance, std::string& found) {
        // Each instance gets its own handle, so the focus of the calling handle is not changed;
        // messages still go to the caller's lastErrorMsg.
        ZBPlatformInfo store;
        store.setFocus(instance.c_str());
        std::list<std::string> clients;
        store.getClientList(clients);
        return zbpi::MatchHost(instance, clients, hostName, found, lastErrorMsg,
                               [&](const std::string& client, std::string& host) {
                                 return store.getClientHostName(client.c_str(), host) != 0;
                               });
      });
}

int ZBPlatformInfo::GetInstanceNameFromHostNameForSolmira(const char* hostName, char* buffer,
                                                          int size) {
  if (IsEmpty(hostName) || buffer == nullptr || size <= 0) {
    lastErrorMsg = "Invalid argument.";
    return 0;
  }
  return zbpi::WalkInstances(
      *this, lastErrorMsg, buffer, size, [&](const std::string& instance, std::string& found) {
        const std::string machines = "SOFTWARE/Zembrik Systems/Solmira/" + instance + "/Machines";
        // No focus is set because the reads below use absolute paths that already contain the
        // instance name.
        ZBPlatformInfo store;
        std::list<std::string> clients;
        // The result is not tested: if no keys come back, the list stays empty and MatchHost
        // reports that and moves on.
        store.getRegSubKeysFromAbsPath(machines.c_str(), &clients);
        return zbpi::MatchHost(instance, clients, hostName, found, lastErrorMsg,
                               [&](const std::string& client, std::string& host) {
                                 return store.getRegStringFromAbsPath(
                                     (machines + "/" + client).c_str(), "sHOSTNAME", &host);
                               });
      });
}

int ZBPlatformInfo::GetInstanceNameFromClinetAndTSHostNameForSolmira(const char* clientName,
                                                                     const char* tsHostName,
                                                                     char* buffer, int size) {
  if (IsEmpty(clientName) || IsEmpty(tsHostName) || buffer == nullptr || size <= 0) {
    lastErrorMsg = "Invalid argument.";
    return 0;
  }
  // Makes the first match final. The walk cannot be stopped with success, so later instances are
  // passed over; otherwise one of them could replace the match or turn it into a failure.
  bool done = false;
  return zbpi::WalkInstances(
      *this, lastErrorMsg, buffer, size, [&](const std::string& instance, std::string& found) {
        if (done) return Visit::kNext;
        ZBPlatformInfo store;
        store.setFocus(instance.c_str());
        // The management server as the instance's client role knows it; the
        // role has none for a missing or empty value.
        ZBPI_PlatformBase client(ZBPI_PlatformBase::ZBPI_PLATFORM_TOVICLIENT);
        client.setFocus(instance.c_str());
        const char* tsHost = client.getRoraZuzorrHostName();
        if (tsHost == nullptr) {
          lastErrorMsg = "TSHostName is empty for instance: " + instance;
          // A missing management server name ends the whole search with 0, while an empty client
          // list below only skips to the next instance.
          return Visit::kFail;
        }
        // The server's host name is compared before the clients are listed, so instances under
        // another server cost no client read.
        if (!EqualsNoCase(tsHost, tsHostName)) return Visit::kNext;
        std::list<std::string> clients;
        store.getClientList(clients);
        if (clients.empty()) {
          lastErrorMsg = "Client list empty for instance: " + instance;
          return Visit::kNext;
        }
        for (const std::string& name : clients) {
          if (EqualsNoCase(name, clientName)) {
            found = instance;
            done = true;
            return Visit::kMatch;
          }
        }
        return Visit::kNext;
      });
}
