// ZBPI_Srm and ZBPI_Alert: the SRM component's values (section "SRM": the
// Exchange remoting port, retry count and domain name, the SharePoint
// remoting port, the NAS command line's retries and time-out, the
// data-classification retries) and the alert values (section "Alert": the
// options word and the low and high water marks).
//
// Section-role objects: built on the caller's stack over a store of their own,
// asked a few values and dropped; one thread at a time per object, and a copy
// reads its own store. Both keep a value after its first successful non-zero
// (non-empty) read.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zblib/zbpi_base.h"

class EvDebug;

// Getters hand the value out through a reference and return 0, or -1 with the
// output untouched; the last error is then the store's register error (-2 key
// missing, -3 value missing, ...), never 0. A kept value is never read again
// by this object, and a setter does not change what the object keeps: a new
// object sees the new value.
class ZBPI_Srm {
 public:
  ZBPI_Srm() = default;
  // The store keeps `debug` (not owned).
  explicit ZBPI_Srm(EvDebug* debug) : store_(debug) {}

  int getLastError() const { return lastError_; }

  int getExchangeDomainName(std::string& name);  // "wExchangeDomainName"
  int setExchangeDomainName(std::string name);
  int getExchangeRemotingPort(uint32_t& port);  // "nExchangeRemotingPort"
  int setExchangeRemotingPort(uint32_t port);
  int getExchangeRemotingRetryCount(uint32_t& count);  // "nExchangeRemotingRetryCount"
  int setExchangeRemotingRetryCount(uint32_t count);
  int getNASCliRetryCount(uint32_t& count);  // "nNASCLIRetryCount"
  int setNASCliRetryCount(uint32_t count);
  int getNASCliTimeoutSeconds(uint32_t& seconds);  // "nNASCLITimeoutSeconds"
  int setNASCliTimeoutSeconds(uint32_t seconds);
  int getSPRemotingPort(uint32_t& port);  // "nSPRemotingPort"
  int setSPRemotingPort(uint32_t port);
  int getWinFSSMDCRetryCount(uint32_t& count);  // "nWinFSSMDCRetryCount"
  int setWinFSSMDCRetryCount(uint32_t count);
  int getWinFSSMDCRetryWaitTime(uint32_t& time);  // "nWinFSSMDCRetryWaitTime"
  int setWinFSSMDCRetryWaitTime(uint32_t time);

 private:
  int get(const ZbRoleSetting& row, uint32_t& cache, uint32_t& out);
  int set(const ZbRoleSetting& row, uint32_t value);
  int fail(const ZbRoleReader& reader);

  std::string exchangeDomainName_;
  uint32_t exchangeRemotingPort_ = 0;
  uint32_t exchangeRemotingRetryCount_ = 0;
  uint32_t nasCliRetryCount_ = 0;
  uint32_t nasCliTimeoutSeconds_ = 0;
  uint32_t spRemotingPort_ = 0;
  uint32_t winFSSMDCRetryCount_ = 0;
  uint32_t winFSSMDCRetryWaitTime_ = 0;
  ZBPlatformInfo store_;
  int32_t lastError_ = 0;
};

// Getters answer the kept value while it is non-zero and `refresh` is false;
// otherwise they read it, and a failed read keeps 0, records the store's
// failure number and gives 0. A setter writes and keeps the value, or keeps
// and gives 0 (recorded) when the write fails.
class ZBPI_Alert {
 public:
  ZBPI_Alert() = default;
  // The store keeps `debug` (not owned).
  explicit ZBPI_Alert(EvDebug* debug) : store_(debug) {}

  const char* getFocus() const { return store_.getFocus(); }
  // 1, or 0 (nothing changed) for a null or empty text. Caches stay.
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

  uint32_t getAlertOptions(bool refresh = false);  // "Options"
  uint32_t setAlertOptions(uint32_t options);
  uint32_t getLowWaterMark(bool refresh = false);  // "LowWaterMark"
  uint32_t setLowWaterMark(uint32_t mark);
  uint32_t getHighWaterMark(bool refresh = false);  // "HighWaterMark"
  uint32_t setHighWaterMark(uint32_t mark);

 private:
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }

  ZBPlatformInfo store_;
  ZbRoleError lastError_;
  uint32_t options_ = 0;
  uint32_t lowWaterMark_ = 0;
  uint32_t highWaterMark_ = 0;
};
