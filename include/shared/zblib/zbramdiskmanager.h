// ZBRamDiskManager: the one RAM drive that the processes of a machine share.
//
// The first process that asks creates the drive on the first free letter from
// D: to Z: through the driver's library; later ones reuse it; each process is
// counted in a client list; the drop that leaves no count destroys the drive.
// The shared state lives in the driver's service key, HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\services\zbimdisk":
//
//   "DisplayName"         present when the driver is installed (only read)
//   "zb_DriveLetter"      "R:", or "NULL" when no drive exists
//   "zb_DriveClientList"  "412:1;778:2;" (process id:use count;), "-1" cleared
//
// The driver's library "zbimdiskum.dll" (libzbimdiskum.so, found through the
// system's search path) is loaded at the first create or destroy and kept for
// the life of the process; a failed load is tried again at the next call.
//
//   std::string drive;
//   if (ZBRamDiskManager::getRamDiskManager()->acquireRamDrive(64, drive) == 0)
//     ... use drive ... then DropRamDrive(nullptr) once per acquire.
//
// Each operation takes the machine-wide mutex "Global\ZBRamDiskManagerLock"
// around its read-change-write of the key, so processes starting and stopping
// at once never make two drives or lose a count; a holder that dies leaves
// the mutex abandoned and the next taker goes on (every state write is whole).
// The manager is made once per process and never destroyed; its trace (what
// the last operation did, for the caller's error text) is shared by the
// process's threads, so each operation can also hand back its own copy.
//
// Whether a drive exists is the machine's answer: the mount table of process
// 1's mount namespace (machine_drives.h), the same for every process. A
// process with a mount namespace of its own (a service with private mounts)
// shares a stored drive it cannot see rather than replace it, never keeps a
// drive only its own namespace would see (it is removed again, 5), and a
// destroy that leaves the machine's drive mounted fails (5, state kept).
//
// A process that ends without dropping keeps its count until
// dropRamDriveIfStale learns, from the caller's list of live processes, that
// no listed process lives any more.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/os/thread_annotations.h"

class ZBRamDiskManager {
 public:
  enum ErrorCode : int {
    RD_SUCCESS = 0,
    RD_DRIVER_NOT_INSTALLED = 1,  // "DisplayName" cannot be read
    RD_LOCK_FAILED = 2,           // the machine-wide mutex could not be taken
    RD_LIBRARY_LOAD_FAILED = 3,
    RD_ENTRY_MISSING = 4,
    RD_DRIVER_CALL_FAILED =
        5,                   // create or destroy failed (also for the machine), or no free letter
    RD_NO_RAM_DRIVE = 6,     // nothing to drop (stale state cleared where found)
    RD_NOT_A_CLIENT = 7,     // ZBPI_ToviClient::GetRamDrive only
    RD_SIZE_UNREADABLE = 8,  // ZBPI_ToviClient::GetRamDrive only
  };

  struct ClientEntry {
    uint32_t processId;
    int32_t count;
  };
  using ClientList = std::vector<ClientEntry>;

  // The process's manager, made at the first call.
  static ZBRamDiskManager* getRamDiskManager();

  // Hands out the drive ("R:") and counts this process as one more user,
  // creating the drive of `sizeMB` megabytes when none exists or the stored
  // one has vanished from the machine. On failure `drive` is "NULL" or the
  // letter tried.
  // `trace`, when given, receives this call's trace.
  ErrorCode acquireRamDrive(int sizeMB, std::string& drive, std::string* trace = nullptr);
  // One use less for this process; the last one destroys the drive and sets
  // *dropped (when given) to true.
  ErrorCode DropRamDrive(bool* dropped, std::string* trace = nullptr);
  // Destroys the drive when no listed process is in `livePids`; clears the
  // state when the drive has vanished from the machine. Writes nothing while a listed process
  // lives.
  ErrorCode dropRamDriveIfStale(std::list<unsigned long> livePids, std::string* trace = nullptr);

  // What the last operation of any thread did.
  std::string getTrace() const;

  // The client list text: entries with a count above 0, "pid:count;" each.
  static std::string formatDriveClientList(const ClientList& list);
  // Reads a client list text: pieces up to each ";" (text after the last is
  // ignored), a piece without ":" skipped, numbers read as atoi does, an
  // entry whose process id reads as -1 dropped ("-1" is the empty list).
  static ClientList parseDriveClientList(const std::string& text);
  // The first letter from D: to Z: whose bit is clear in `presentDrives`
  // (bit 0 = A:), as "G:"; "NULL" when all are present.
  static std::string firstFreeDriveLetter(uint32_t presentDrives);

  ZBRamDiskManager(const ZBRamDiskManager&) = delete;
  ZBRamDiskManager& operator=(const ZBRamDiskManager&) = delete;

 private:
  ZBRamDiskManager() = default;
  ~ZBRamDiskManager() = default;
  // In a forked child: the lock made anew (see getRamDiskManager).
  void renewInChild();

  // One operation: both locks held around its read-change-write, the trace
  // reset at its start and copied out at its end.
  struct Request {
    enum Kind { kAcquire, kDrop, kDropStale } kind;
    int sizeMB;
    std::string* drive;
    bool* dropped;
    const std::list<unsigned long>* livePids;
  };
  ErrorCode run(const Request& request, std::string* trace) ZB_EXCLUDES(mutex_);
  ErrorCode acquireLocked(int sizeMB, std::string& drive) ZB_REQUIRES(mutex_);
  ErrorCode dropLocked(bool* dropped) ZB_REQUIRES(mutex_);
  ErrorCode dropStaleLocked(const std::list<unsigned long>& livePids) ZB_REQUIRES(mutex_);
  // The stored drive for a drop: RD_SUCCESS, or the result to return (no
  // driver; no drive, a left-over list or a vanished drive cleared).
  ErrorCode loadDriveToDrop(ClientList& list, std::string& drive, bool mustBePresent)
      ZB_REQUIRES(mutex_);
  ErrorCode destroyAndClear(const std::string& drive, bool* dropped) ZB_REQUIRES(mutex_);

  // 0 with the stored list and drive (and the list's text when asked), or 1
  // when the driver is not installed.
  int isRamDiskDriverInstalled(ClientList& list, std::string& drive,
                               std::string* listText = nullptr) ZB_REQUIRES(mutex_);
  uint32_t readRegString(const char* value, std::string& out) ZB_REQUIRES(mutex_);
  void writeRegString(const char* value, const std::string& text) ZB_REQUIRES(mutex_);
  void saveDriveState(const std::string& listText, const std::string& drive) ZB_REQUIRES(mutex_);
  void clearDriveState() ZB_REQUIRES(mutex_);
  ErrorCode createRamDisk(int sizeMB, const std::string& drive) ZB_REQUIRES(mutex_);
  ErrorCode destroyRamDisk(const std::string& drive) ZB_REQUIRES(mutex_);
  ErrorCode bindEntry(const char* name, void** entry) ZB_REQUIRES(mutex_);

  // Whether the drive is mounted in the machine's mount table (process 1's
  // namespace, the same for every process); kUnknown when that cannot be
  // read, and then the drive is never taken for vanished.
  enum class Presence { kPresent, kMissing, kUnknown };
  Presence machinePresence(const std::string& drive) ZB_REQUIRES(mutex_);
  bool isDriveMissing(const std::string& drive) ZB_REQUIRES(mutex_);
  // Whether this process's own mount table has the drive.
  static bool isSeenHere(const std::string& drive);
  static bool isClientStale(uint32_t processId, const std::list<unsigned long>& livePids);

  mutable zb::os::Mutex mutex_;
  std::string trace_ ZB_GUARDED_BY(mutex_);
  void* library_ ZB_GUARDED_BY(mutex_) = nullptr;
  void* createEntry_ ZB_GUARDED_BY(mutex_) = nullptr;
  void* destroyEntry_ ZB_GUARDED_BY(mutex_) = nullptr;
};
