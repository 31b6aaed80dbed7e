// ZBPI_ToviClient: the client role (platform type 4) of the current instance:
// where a client keeps its job results, the account that reaches them, and
// the client-agent text "sSQLVANAMECHECK". The base of the application-agent
// classes. ZBPI_Runtime: named port numbers of section "Runtime".
//
// Role objects (see zbpi_base.h): built on the stack, asked and dropped;
// nothing throws; a failure leaves null, false or 0 and the store's failure
// number (never 0) in getLastError(). A client name goes into a key path and
// must be one safe component (ZbRoleReader::IsSafeName): any other is refused
// with 0x14000003 before anything is read. One thread at a time per object.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbramdiskmanager.h"

class EvDebug;

class ZBPI_ToviClient : public ZBPI_PlatformBase {
 public:
  ZBPI_ToviClient() : ZBPI_PlatformBase(ZBPI_PLATFORM_TOVICLIENT) {}
  explicit ZBPI_ToviClient(EvDebug* debug) : ZBPI_PlatformBase(ZBPI_PLATFORM_TOVICLIENT, debug) {}

  // "Machines\<client>"/"dJOBRESULTSDIR" (at most 1024 characters), read at
  // every call; null when the machine is not a client (0x1400000b) or the
  // value cannot be read (the store's failure number and text copied).
  const char* getJobResultsDirectory(const char* clientName);
  // The same into `buffer` of `size` bytes; an empty text when it is unknown
  // or does not fit. Nothing is written when `size` is 0.
  void getJobResultsDirectory(const char* clientName, char* buffer, unsigned int size);
  // The folder, "dJOBRESULTSDIR_Username" and the stored password
  // "dJOBRESULTSDIR_Password" in form '3' (never plain), each into its own
  // buffer of `size` bytes; a missing user or password is empty. False when
  // the folder cannot be read, or (-1, "Jobresults directory, username or
  // password does not fit into the amount of memory allocated", no buffer
  // written) when a text does not fit.
  bool getJobResultsDirectory(const char* clientName, char* folder, char* userName, char* password,
                              unsigned long size);

  // "VeloAgent"/"sSQLVANAMECHECK" (at most 255 characters), kept once read;
  // null when unreadable. No platform check.
  const char* getSQLVANameCheck();
  // "VeloAgent"/"dCONFIGDIR".
  const char* getConfigDirectory() { return getConfigDirectoryBase(); }

  // The machine's shared RAM drive (ZBRamDiskManager, zbramdiskmanager.h);
  // each leaves the manager's trace of the call as the last error text.
  //
  // Counts this process as a user of the RAM drive and puts it ("R:") into
  // `drive`, making it when needed with the size "Machines\<client>"/
  // "enableramdisksizeinMB" (megabytes). 7 when the machine is not a client
  // (nothing else done); 8 when the size cannot be read or the client name
  // is refused (the last error text then ends with "\n Key no found").
  ZBRamDiskManager::ErrorCode GetRamDrive(const char* clientName, std::string& drive);
  // One use less; the last one destroys the drive (*dropped true).
  ZBRamDiskManager::ErrorCode DropRamDrive(bool* dropped);
  // Destroys the drive when none of its listed users is in `livePids`.
  ZBRamDiskManager::ErrorCode dropRamDriveIfStale(std::list<unsigned long> livePids);

 private:
  std::string jobResultsDirectory_;
  std::string sqlVANameCheck_;
};

class ZBPI_Runtime {
 public:
  ZBPI_Runtime() = default;

  // The number value `name` of "Runtime"; 0 when unreadable.
  int getPortNumber(const char* name);
  // Writes `port` as `name`; true when written.
  bool setPortNumber(const char* name, int port);
  // Deletes `name`: true when deleted or not there; false when its key is
  // missing or the delete fails.
  bool delPortNumber(const char* name);

 private:
  ZBPlatformInfo store_;
};
