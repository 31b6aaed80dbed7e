#include "shared/zblib/zbramdiskmanager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/hxutils/hx_library.h"
#include "platform/os/drives.h"
#include "platform/os/fork.h"
#include "platform/os/machine_drives.h"
#include "platform/os/module.h"
#include "platform/os/process_identity.h"
#include "platform/os/registry.h"
#include "shared/zblib/mdsync.h"

namespace {

constexpr char kDriverKey[] = "SYSTEM\\CurrentControlSet\\services\\zbimdisk";
constexpr char kDisplayName[] = "DisplayName";
constexpr char kDriveLetter[] = "zb_DriveLetter";
constexpr char kClientList[] = "zb_DriveClientList";
constexpr char kLibraryName[] = "zbimdiskum.dll";
constexpr char kCreateEntry[] = "ZBCICreateRamDisk";
constexpr char kDestroyEntry[] = "ZBCIDestroyRamDisk";
constexpr char kClearedList[] = "-1";
constexpr char kNoDrive[] = "NULL";
constexpr char kLockName[] = "Global\\ZBRamDiskManagerLock";
// A stored text is read into a buffer of this many bytes; a longer one is refused.
constexpr uint32_t kValueBuffer = 1025;

using CreateFn = int (*)(const char* driveText, int sizeMB);
using DestroyFn = int (*)(const char* driveText, int force, int reserved);

// atoi's reading of a decimal number: optional sign, the digits that follow,
// 0 when there are none; saturates instead of overflowing.
int64_t ReadDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 40);
  }
  return negative ? -value : value;
}

// The drive's bit in a drive mask (its first character, either case); -1
// when that is no letter.
int DriveBit(const std::string& drive) {
  if (drive.empty()) return -1;
  const char letter = drive[0];
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  return -1;
}

}  // namespace

ZBRamDiskManager* ZBRamDiskManager::getRamDiskManager() {
  // Made once, never destroyed: threads still working at exit keep it.
  static ZBRamDiskManager* const manager = new ZBRamDiskManager();
  static const bool added =
      zb::os::AddForkHandlers(nullptr, nullptr, [] { manager->renewInChild(); });
  (void)added;
  return manager;
}

// An operation holds the lock over the machine's mutex, the driver's library
// and the mount table, so a fork does not wait for it: a child makes the lock
// anew. What it guards is whole wherever a holder stops (each pointer is
// written once, whole) except the trace, which the child starts afresh (the
// old text's memory is left, as it may be torn).
void ZBRamDiskManager::renewInChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  new (&mutex_) zb::os::Mutex();
  new (&trace_) std::string();
}

std::string ZBRamDiskManager::getTrace() const {
  zb::os::MutexHold hold(&mutex_);
  return trace_;
}

// --- The client list text -----------------------------------------------------

std::string ZBRamDiskManager::formatDriveClientList(const ClientList& list) {
  std::string text;
  for (const ClientEntry& entry : list) {
    if (entry.count <= 0) continue;
    text += std::to_string(entry.processId) + ":" + std::to_string(entry.count) + ";";
  }
  return text;
}

ZBRamDiskManager::ClientList ZBRamDiskManager::parseDriveClientList(const std::string& text) {
  ClientList list;
  size_t start = 0;
  for (size_t end = text.find(';'); end != std::string::npos; end = text.find(';', start)) {
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    const int64_t pid = ReadDecimal(piece.substr(0, colon));
    if (pid == -1) continue;
    const int64_t count = ReadDecimal(piece.substr(colon + 1));
    list.push_back({static_cast<uint32_t>(pid),
                    static_cast<int32_t>(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX))});
  }
  return list;
}

std::string ZBRamDiskManager::firstFreeDriveLetter(uint32_t presentDrives) {
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    if (((presentDrives >> (letter - 'A')) & 1u) == 0) return std::string(1, letter) + ":";
  }
  return kNoDrive;
}

ZBRamDiskManager::Presence ZBRamDiskManager::machinePresence(const std::string& drive) {
  const int bit = DriveBit(drive);
  if (bit < 0) return Presence::kMissing;
  uint32_t drives = 0;
  if (!zb::os::MachineLogicalDrives(&drives)) {
    trace_ += "The machine's mount table cannot be read: " + drive + " not checked\n";
    return Presence::kUnknown;
  }
  return ((drives >> bit) & 1u) != 0 ? Presence::kPresent : Presence::kMissing;
}

bool ZBRamDiskManager::isDriveMissing(const std::string& drive) {
  return machinePresence(drive) == Presence::kMissing;
}

bool ZBRamDiskManager::isSeenHere(const std::string& drive) {
  const int bit = DriveBit(drive);
  return bit >= 0 && ((zb::os::LogicalDrives() >> bit) & 1u) != 0;
}

bool ZBRamDiskManager::isClientStale(uint32_t processId, const std::list<unsigned long>& livePids) {
  return std::find(livePids.begin(), livePids.end(), processId) == livePids.end();
}

// --- The driver key ------------------------------------------------------------

uint32_t ZBRamDiskManager::readRegString(const char* value, std::string& out) {
  trace_ += std::string("GS: Querying for key: ") + kDriverKey + "::" + value + "\n";
  zb::os::RegKey key;
  uint32_t status = key.Open(zb::os::RegHive::kLocalMachine, kDriverKey, KEY_ALL_ACCESS);
  if (status != ERROR_SUCCESS) {
    trace_ += "GS: Open Failed with error " + std::to_string(status) + "\n";
    return status;
  }
  char buffer[kValueBuffer] = {};
  uint32_t size = sizeof buffer;
  status = key.QueryValue(value, nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) {
    trace_ += "GS: Query Failed with error " + std::to_string(status) + "\n";
    return status;
  }
  out.assign(buffer, strnlen(buffer, size));
  trace_ += "GS: Query returned value:" + out + "\n";
  return ERROR_SUCCESS;
}

void ZBRamDiskManager::writeRegString(const char* value, const std::string& text) {
  zb::os::RegKey key;
  if (key.Open(zb::os::RegHive::kLocalMachine, kDriverKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return;
  (void)key.SetValue(value, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// Both values in one transaction: a process killed here leaves the old state
// or the new one, never a letter without its list. The key is never created.
void ZBRamDiskManager::saveDriveState(const std::string& listText, const std::string& drive) {
  zb::os::RegKey key;
  if (key.Open(zb::os::RegHive::kLocalMachine, kDriverKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return;
  std::vector<zb::os::RegWrite> writes(2);
  const std::pair<const char*, const std::string*> values[] = {{kClientList, &listText},
                                                               {kDriveLetter, &drive}};
  for (size_t i = 0; i < writes.size(); ++i) {
    writes[i].path = kDriverKey;
    writes[i].set_value = true;
    writes[i].name = values[i].first;
    writes[i].type = REG_SZ;
    const std::string& text = *values[i].second;
    writes[i].data.assign(text.begin(), text.end());
    writes[i].data.push_back(0);
  }
  (void)zb::os::RegApplyWrites(writes, nullptr);
}

void ZBRamDiskManager::clearDriveState() { saveDriveState(kClearedList, kNoDrive); }

int ZBRamDiskManager::isRamDiskDriverInstalled(ClientList& list, std::string& drive,
                                               std::string* listText) {
  trace_ += "Inside isRamDiskDriverInstalled\n";
  std::string ignored;
  if (readRegString(kDisplayName, ignored) != ERROR_SUCCESS) return 1;
  std::string text = kClearedList;
  (void)readRegString(kClientList, text);
  list = parseDriveClientList(text);
  if (listText != nullptr) *listText = text;
  drive = kNoDrive;
  (void)readRegString(kDriveLetter, drive);
  return 0;
}

// --- The driver's library ------------------------------------------------------

ZBRamDiskManager::ErrorCode ZBRamDiskManager::bindEntry(const char* name, void** entry) {
  if (library_ == nullptr) {
    // By name through the system's search path; kept for the process.
    const std::string file = CHxLibrary::GetLibraryNameForName(kLibraryName);
    std::string why;
    library_ = zb::os::LoadTrustedLibrary(file.c_str(), &why);
    if (library_ == nullptr) {
      trace_ += "Failed to load " + file + ": " + why + "\n";
      return RD_LIBRARY_LOAD_FAILED;
    }
  }
  if (*entry == nullptr) {
    std::string why;
    void* address = nullptr;
    if (!zb::os::FindSymbol(library_, name, &address, &why) || address == nullptr) {
      trace_ += std::string("Entry ") + name + " not found\n";
      return RD_ENTRY_MISSING;
    }
    *entry = address;
  }
  return RD_SUCCESS;
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::createRamDisk(int sizeMB, const std::string& drive) {
  if (const ErrorCode bound = bindEntry(kCreateEntry, &createEntry_); bound != RD_SUCCESS) {
    return bound;
  }
  const int result = reinterpret_cast<CreateFn>(createEntry_)(drive.c_str(), sizeMB);
  if (result != 0) {
    trace_ += "Create of " + drive + " failed with error " + std::to_string(result) + "\n";
    return RD_DRIVER_CALL_FAILED;
  }
  return RD_SUCCESS;
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::destroyRamDisk(const std::string& drive) {
  if (const ErrorCode bound = bindEntry(kDestroyEntry, &destroyEntry_); bound != RD_SUCCESS) {
    return bound;
  }
  const int result = reinterpret_cast<DestroyFn>(destroyEntry_)(drive.c_str(), 1, 0);
  if (result != 0) {
    trace_ += "Destroy of " + drive + " failed with error " + std::to_string(result) + "\n";
    return RD_DRIVER_CALL_FAILED;
  }
  return RD_SUCCESS;
}

// --- The three operations ------------------------------------------------------

ZBRamDiskManager::ErrorCode ZBRamDiskManager::acquireRamDrive(int sizeMB, std::string& drive,
                                                              std::string* trace) {
  drive = kNoDrive;
  return run({Request::kAcquire, sizeMB, &drive, nullptr, nullptr}, trace);
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::DropRamDrive(bool* dropped, std::string* trace) {
  if (dropped != nullptr) *dropped = false;
  return run({Request::kDrop, 0, nullptr, dropped, nullptr}, trace);
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::dropRamDriveIfStale(std::list<unsigned long> livePids,
                                                                  std::string* trace) {
  return run({Request::kDropStale, 0, nullptr, nullptr, &livePids}, trace);
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::run(const Request& request, std::string* trace) {
  zb::os::MutexHold hold(&mutex_);
  trace_ = "\n";
  const MDMutexHold machine(kLockName, false);
  ErrorCode result = RD_LOCK_FAILED;
  if (!machine.held()) {
    trace_ += "Failed to take the lock\n";
  } else if (request.kind == Request::kAcquire) {
    result = acquireLocked(request.sizeMB, *request.drive);
  } else if (request.kind == Request::kDrop) {
    result = dropLocked(request.dropped);
  } else {
    result = dropStaleLocked(*request.livePids);
  }
  if (trace != nullptr) *trace = trace_;
  return result;
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::acquireLocked(int sizeMB, std::string& drive) {
  const uint32_t self = zb::os::GetCurrentProcessId();
  ClientList list;
  std::string stored;
  std::string storedList;
  if (isRamDiskDriverInstalled(list, stored, &storedList) != 0) return RD_DRIVER_NOT_INSTALLED;

  // Whether the stored drive still exists is the machine's answer, not this
  // process's: a service with mounts of its own must not replace (and so
  // orphan) the drive everyone else uses.
  if (stored != kNoDrive && !isDriveMissing(stored)) {
    if (!isSeenHere(stored)) {
      trace_ += "Drive " + stored + " is not mounted in this process's mount namespace\n";
    }
    auto mine = std::find_if(list.begin(), list.end(),
                             [self](const ClientEntry& e) { return e.processId == self; });
    if (mine != list.end()) {
      mine->count += 1;
    } else {
      list.push_back({self, 1});
    }
    writeRegString(kClientList, formatDriveClientList(list));
    drive = stored;
    return RD_SUCCESS;
  }
  // A stored drive that the machine no longer has (a reboot, an unmount
  // behind our back) is never handed out: a new one is made in its place.
  if (stored != kNoDrive) trace_ += "Stored drive " + stored + " is missing\n";

  uint32_t machineDrives = 0;
  (void)zb::os::MachineLogicalDrives(&machineDrives);
  std::string letter = firstFreeDriveLetter(zb::os::LogicalDrives() | machineDrives);
  if (letter == kNoDrive) {
    trace_ += "No free drive letter\n";
    return RD_DRIVER_CALL_FAILED;
  }
  drive = letter;
  // The state names the drive before it is made: a process killed between
  // the two leaves a drive that the next caller finds missing and makes
  // anew, never a drive that no state names.
  saveDriveState(formatDriveClientList({{self, 1}}), letter);
  ErrorCode made = createRamDisk(sizeMB, letter);
  if (made == RD_SUCCESS && machinePresence(letter) == Presence::kMissing) {
    // Mounted in a mount namespace of this process's own: nobody else could
    // use it, and the next caller would take it for vanished.
    trace_ += "Drive " + letter + " is not seen by the machine (private mount namespace)\n";
    (void)destroyRamDisk(letter);
    made = RD_DRIVER_CALL_FAILED;
  }
  if (made != RD_SUCCESS) saveDriveState(storedList, stored);
  return made;
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::loadDriveToDrop(ClientList& list, std::string& drive,
                                                              bool mustBePresent) {
  if (isRamDiskDriverInstalled(list, drive) != 0) return RD_DRIVER_NOT_INSTALLED;
  if (drive == kNoDrive) {
    if (!list.empty()) clearDriveState();
    return RD_NO_RAM_DRIVE;
  }
  if (drive.empty() || (mustBePresent && isDriveMissing(drive))) {
    clearDriveState();
    return RD_NO_RAM_DRIVE;
  }
  return RD_SUCCESS;
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::destroyAndClear(const std::string& drive,
                                                              bool* dropped) {
  ErrorCode destroyed = destroyRamDisk(drive);
  if (destroyed == RD_SUCCESS && machinePresence(drive) == Presence::kPresent) {
    // Only this process's copy went: the machine's drive and its state stay.
    trace_ += "Drive " + drive + " is still mounted for the machine\n";
    destroyed = RD_DRIVER_CALL_FAILED;
  }
  if (destroyed == RD_SUCCESS) {
    clearDriveState();
    if (dropped != nullptr) *dropped = true;
  }
  return destroyed;
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::dropLocked(bool* dropped) {
  ClientList list;
  std::string drive;
  if (const ErrorCode loaded = loadDriveToDrop(list, drive, false); loaded != RD_SUCCESS) {
    return loaded;
  }
  const uint32_t self = zb::os::GetCurrentProcessId();
  auto mine = std::find_if(list.begin(), list.end(),
                           [self](const ClientEntry& e) { return e.processId == self; });
  if (mine != list.end()) mine->count -= 1;
  const std::string text = formatDriveClientList(list);
  if (!text.empty()) {
    writeRegString(kClientList, text);
    return RD_SUCCESS;
  }
  return destroyAndClear(drive, dropped);
}

ZBRamDiskManager::ErrorCode ZBRamDiskManager::dropStaleLocked(
    const std::list<unsigned long>& livePids) {
  ClientList list;
  std::string drive;
  if (const ErrorCode loaded = loadDriveToDrop(list, drive, true); loaded != RD_SUCCESS) {
    return loaded;
  }
  for (ClientEntry& entry : list) {
    if (isClientStale(entry.processId, livePids)) entry.count = 0;
  }
  if (!formatDriveClientList(list).empty()) return RD_SUCCESS;  // a listed user lives
  return destroyAndClear(drive, nullptr);
}
