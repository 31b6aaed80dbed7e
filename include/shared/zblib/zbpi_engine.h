// Engine and service registrations: which SIDB engine groups, SILODB engines
// and on-demand service instances exist on a client, which process serves
// each one (process id and start time), when a connect request last came, the
// session type and the steps of DDB upgrades. The product's other programs
// read and write them; this library only stores and returns the numbers.
//
// Keys, relative to the instance (numbers in decimal):
//   Machines\<client>\SIDBEngines\<engine>\<group>   ZBPI_SIDBEngine
//   Machines\<client>\SILODBEngines\<engine>         ZBPI_SILODBEngine
//   Machines\<client>\SILODBDebugKeys                ZBPI_SILODBClientKey
//   OnDemandServices\<service>_<suffix>              ZBPI_OnDemandService
//
// The client name, and the service name joined to its suffix, must each be
// one safe key component (ZbRoleReader::IsSafeName): otherwise every member
// fails with its failure value and last error 0x14000003 before it reads,
// writes or deletes anything, so deleteKey never removes a tree above the
// object's own key. Statuses are 0 on success and -1 on failure, with the
// store's failure number (never 0) as the last error. Nothing is locked: each
// value is its own registry write, so a reader can see a new process id with
// the old start time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/zblib/zbpi_base.h"

// Members shared by the four classes: the key, and its create and delete.
class ZbEngineKeyBase : public ZBPI_PlatformBase {
 public:
  // Creates the key with every missing parent key.
  int32_t createKey();
  // Deletes the key with all its sub-keys.
  int32_t deleteKey();

 protected:
  using ZBPI_PlatformBase::ZBPI_PlatformBase;

  // The key the members work on, without the leading "~".
  virtual std::string workKey() const = 0;
  // Whether the names that go into the key path are safe components; when not,
  // records 0x14000003.
  virtual bool namesAreSafe() = 0;

  // A number of the work key (or of `key`); the failure is recorded.
  bool readNumber(const std::string& key, const char* name, uint32_t& value);
  bool writeNumber(const std::string& key, const char* name, uint32_t value);
  // The three process values in order, stopping at the first failure.
  int32_t readProcess(const char* const names[3], uint32_t& pid, uint32_t& startHigh,
                      uint32_t& startLow);
  int32_t writeProcess(const char* const names[3], uint32_t pid, uint32_t startHigh,
                       uint32_t startLow);
  // The sub-key names of `key` parsed as "%d" does, in the store's order.
  int32_t listIds(const std::string& key, std::vector<int32_t>& ids);
};

// One SIDB engine group (a media-agent role object).
class ZBPI_SIDBEngine : public ZbEngineKeyBase {
 public:
  ZBPI_SIDBEngine(std::string client, int32_t engineId, int32_t groupId);

  // The ids of the engines under the root key; -1 (empty) when it cannot be
  // listed. A name without leading digits gives 0.
  int32_t getActiveEngineIds(std::vector<uint32_t>& ids);
  // The group ids under the engine key, the same way.
  int32_t getActiveGroups(std::vector<int32_t>& groups);

  // "SessionType"; on failure `type` becomes -1.
  int32_t GetSessionType(int32_t& type);
  int32_t SetSessionType(int32_t type);
  // "tLastConnectRequestTime" as signed; -1 on failure.
  int32_t getLastConnectRequestTime();
  int32_t setLastConnectRequestTime(int32_t time);
  // "nPid", "nStartTimeHigh", "nStartTimeLow", in this order.
  int32_t getSidbProcessInfo(uint32_t& pid, uint32_t& startHigh, uint32_t& startLow);
  int32_t setSidbProcessInfo(uint32_t pid, uint32_t startHigh, uint32_t startLow);
  // The step of an upgrade: value `name`, or `name` + "_" + index when the
  // index is 0 or more. A missing value is step 0 and success (the store's
  // number still recorded).
  int32_t getDDBUpgradeStep(const std::string& name, uint32_t& step, int32_t index);
  int32_t setDDBUpgradeStep(const std::string& name, uint32_t step, int32_t index);

 protected:
  std::string getRootKey() const;
  std::string getEngineKey() const;
  std::string getGroupKey() const;
  std::string workKey() const override { return getGroupKey(); }
  bool namesAreSafe() override;

 private:
  std::string client_;
  int32_t engineId_;
  int32_t groupId_;
};

// One SILODB engine (a media-agent role object).
class ZBPI_SILODBEngine : public ZbEngineKeyBase {
 public:
  ZBPI_SILODBEngine(std::string client, int32_t engineId);

  int32_t getActiveEngineIds(std::vector<uint32_t>& ids);
  int32_t GetSessionType(int32_t& type);
  int32_t SetSessionType(int32_t type);
  int32_t getLastConnectRequestTime();
  int32_t setLastConnectRequestTime(int32_t time);
  // "nPid", "nStartTimeHigh", "nStartTimeLow" of the engine key.
  int32_t getSilodbProcessInfo(uint32_t& pid, uint32_t& startHigh, uint32_t& startLow);
  int32_t setSilodbProcessInfo(uint32_t pid, uint32_t startHigh, uint32_t startLow);

 protected:
  std::string getRootKey() const;
  std::string getEngineKey() const;
  std::string workKey() const override { return getEngineKey(); }
  bool namesAreSafe() override;

 private:
  std::string client_;
  int32_t engineId_;
};

// A client's SILODB debug key and its server-interface switch.
class ZBPI_SILODBClientKey : public ZbEngineKeyBase {
 public:
  explicit ZBPI_SILODBClientKey(std::string client);

  // "EnableSilodbServerAPI" = 1 or 0.
  int32_t enableServerAPI();
  int32_t disableServerAPI();
  // The stored value as signed; -1 when it cannot be read.
  int32_t isServerAPIEnabled();

 protected:
  std::string workKey() const override;
  bool namesAreSafe() override;

 private:
  std::string client_;
};

// One on-demand service instance.
class ZBPI_OnDemandService : public ZbEngineKeyBase {
 public:
  // A null text makes every member fail as an unsafe name does.
  ZBPI_OnDemandService(const char* name, const char* suffix);

  // "LastConnectRequestTime" as signed; -1 on failure.
  int32_t getLastConnectRequestTime();
  int32_t setLastConnectRequestTime(int32_t time);
  // "PID", "hStartTime", "lStartTime", in this order.
  int32_t getProcessInfo(uint32_t& pid, uint32_t& startHigh, uint32_t& startLow);
  int32_t setProcessInfo(uint32_t pid, uint32_t startHigh, uint32_t startLow);

 protected:
  std::string workKey() const override;
  bool namesAreSafe() override;

 private:
  bool given_;
  std::string name_;
  std::string key_;  // the suffix
};
