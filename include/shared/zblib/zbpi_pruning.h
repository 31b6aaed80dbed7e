// Pruning control: whether a media agent may prune its disk storage now, on
// one mount path, and the retry and status numbers kept for pruning.
//
// Administrators disable pruning two ways, both under the machine's own key
// of the instance (machine = the store's physical machine name):
//   Machines\<machine>\PruningControl\DuderOzidoPruningOperationWindow\<any>
//     "NoOfPruningSchdule" = N, "OpWindow_1" .. "OpWindow_<N>": recurring
//     windows during which the whole media agent does not prune;
//   Machines\<machine>\PruningControl\MountPathPruning\<mount path id>
//     "bDisablePruning" = 1: that mount path does not prune.
// The product's other programs write them; the readers here take the
// machine-wide named mutex "ZBPIPruningControlRegLock" (within 10 s, else
// result 1 and last error -1) for one call, and a holder that died leaves it
// to the next taker.
//
// A window is five comma-separated fields, each a name, one separator and a
// signed decimal number:
//   daysOfWeek=62,startDate=1577836800,endDate=0,startTime=28800,endTime=64800
// Days are bits (bit 0 Sunday) of the local week day; dates are seconds since
// 1970 UTC (0: no bound; the whole day starting at endDate is included);
// times are seconds after local midnight compared at minute resolution, both
// inclusive, with no wrap past midnight. Dates and now are kept in 64 bits, so
// windows work past 2038. A window text longer than 1023 characters is refused
// as unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/zblib/zbpi_base.h"

// The current moment as a window is checked against it.
struct ZbPruningNow {
  int64_t seconds = 0;    // since 1970 UTC
  int32_t weekDay = 0;    // local, 0 = Sunday
  int32_t timeOfDay = 0;  // local hour * 3600 + minute * 60
  // The clock's now (hx::NowUnixSecondsCoarse) in local time.
  static ZbPruningNow Current();
  static ZbPruningNow At(int64_t seconds);
};

enum class ZbWindowMatch : uint8_t {
  kOutside,  // now is not in the window (also: a number that does not parse)
  kInside,
  kMalformed,  // a field examined lacks its name
};

// Checks one window text field by field, leaving at the first condition that
// fails: a malformed piece after a failing one goes unnoticed.
ZbWindowMatch MatchOperationWindow(const std::string& text, const ZbPruningNow& now);

// The readers over one store and one last error; results 0 (answered) or 1
// (failed, output untouched).
class ZbPruningControl {
 public:
  ZbPruningControl(ZBPlatformInfo& store, ZbRoleError& error) : store_(store), error_(error) {}

  // False while now lies inside any window; true without windows.
  int isPruningEnabledInDuderOzido(bool& enabled);
  // False when the mount path's "bDisablePruning" is 1; true without its key.
  int isPruningEnabledInMountPath(int32_t mountPathId, bool& enabled);
  // The windows first; only when they allow, the mount path's switch; both
  // read under one hold of the lock.
  // `disabledBy` becomes 2 (windows) or 1 (switch) when the answer is false.
  int isPruningAllowed(int32_t mountPathId, bool& allowed);
  int isPruningAllowed(int32_t mountPathId, bool& allowed, int32_t& disabledBy);
  // Appends the id of every mount path with a key (its switch not consulted).
  int getPruningDisabledMountPaths(std::vector<uint32_t>& ids);

 private:
  // "Machines\<machine>\PruningControl"; false (0x14000003) when the machine
  // name is not one safe key component.
  bool controlKey(std::string& key);
  int enabledInWindows(bool& enabled, const ZbPruningNow& now);
  int enabledInMountPath(int32_t mountPathId, bool& enabled);
  // The store's register error as the last error (-1 when it has none).
  int32_t recordRegisterError();

  ZBPlatformInfo& store_;
  ZbRoleError& error_;
};

// The media manager's pruning retry and status numbers, passed through as
// stored: <section>\MagPrune\Hosts\<id> and <section>\MagPrune\MountPaths\<id>,
// values "nLastRetry" and "nStatus". Getters give 0 when unreadable, setters
// -1 when not written; both record the store's failure number. Setters create
// the key.
class ZbMagPrune {
 public:
  ZbMagPrune(ZBPlatformInfo& store, ZbRoleError& error, const char* section = "MediaManager")
      : reader_(store, error), section_(section) {}

  uint32_t getMagPruneHostLastRetry(uint32_t hostId);
  uint32_t getMagPruneHostStatus(uint32_t hostId);
  uint32_t getMagPruneMountPathLastRetry(uint32_t mountPathId);
  uint32_t getMagPruneMountPathStatus(uint32_t mountPathId);
  int setMagPruneHostLastRetry(uint32_t hostId, uint32_t value);
  int setMagPruneHostStatus(uint32_t hostId, uint32_t value);
  int setMagPruneMountPathLastRetry(uint32_t mountPathId, uint32_t value);
  int setMagPruneMountPathStatus(uint32_t mountPathId, uint32_t value);

 private:
  std::string key(const char* kind, uint32_t id) const;
  uint32_t get(const char* kind, uint32_t id, const char* name);
  int set(const char* kind, uint32_t id, const char* name, uint32_t value);

  ZbRoleReader reader_;
  const char* section_;
};
