// ZBPI_Session: the session values of the current instance (section
// "Session"): ports, time-outs, retries, session-pool and black-list switches,
// file-transfer thresholds and socket settings.
//
// A section-role object: built on the caller's stack over a store of its own,
// asked a few values and dropped. Getters never throw; a failed read gives the
// value's default, and members marked "records" keep the store's failure
// number (never 0) as the object's last error, which no later success clears.
// Ports and time-outs are kept after the first read (0 counts as not read);
// the forms with `refresh` read again. One thread at a time per object; a
// copy reads its own store.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zblib/zbpi_base.h"

class EvDebug;

class ZBPI_Session {
 public:
  // Address families as the network layer numbers them.
  enum IPFamily : int32_t {
    kIPFamilyUnspecified = 0,
    kIPFamilyIPv4 = 2,
    kIPFamilyIPv6 = 23,
  };

  // The store's report flags: print a failure on standard output, log it.
  explicit ZBPI_Session(int printErrors = 0, int logErrors = 1);
  // The store keeps `debug` (not owned).
  explicit ZBPI_Session(EvDebug* debug);

  const char* getFocus() const { return store_.getFocus(); }
  // 1, or 0 (nothing changed) for a null or empty text. Caches stay.
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

  // Ports, kept once read non-zero; 0 when unreadable (records).
  // getZBDPort answers 8400 in place of 0.
  uint32_t getZBDPort();    // "nZBDPORT"
  uint32_t getEMCPort();    // "nEVMGRCPORT"
  uint32_t getSMMLMPort();  // "nSMMLMPORT"
  uint32_t getEMSPort();    // "nEMSPORT"
  uint32_t getJMPort();     // "nJMPORT"
  uint32_t getZBMLMPort();  // "nZBMLMPORT"

  // Time-outs, kept while non-zero unless `refresh`; 120 when unreadable.
  uint32_t getAttachTimeOut(bool refresh = false);      // "nATTACH_TIMEOUT"
  uint32_t getDisconnectTimeOut(bool refresh = false);  // "nDISCONNECT_TIMEOUT"
  // Write the time-out and keep it: the value, or 0 (records) on failure.
  uint32_t setAttachTimeOut(uint32_t timeout);
  uint32_t setDisconnectTimeOut(uint32_t timeout);
  // "nTSAuthenticationExpiration" as signed, kept like the time-outs; 0 when
  // unreadable.
  int32_t getTSAuthenticationExpiration(bool refresh = false);

  // "nRetryCount" (40) and "nRetryInterval" (30), kept like the time-outs and
  // held to 1..100.
  uint32_t getRetryCount(bool refresh = false);
  uint32_t getRetryInterval(bool refresh = false);
  // "nEnableSendMessageRetry": 1 when stored above 0 read as signed, else 0;
  // kept unless `refresh`, and a value with the top bit set is read again.
  int IsSendMesssageRetryEnabled(bool refresh = false);
  // Writes of the send-message retry values (held to 1..100 where a count or
  // interval): 1 written, 0 not. They keep nothing and record nothing.
  int SendMsgRetry_SetEnabledFlag(bool enabled);
  int SendMsgRetry_SetRetryCount(uint32_t count);
  int SendMsgRetry_SetRetryInterval(uint32_t interval);

  // Switches, read at every call: 1 when stored non-zero, else the default.
  int IsAntiChatterFlagOn();                // "nChatterFlag", 0
  int IsPortCachingEnabled();               // "nEnablePortCaching", 1
  int IsSessionBlacklistEnabled();          // "nEnableSessionBlacklist", 0
  int IsSessionBlacklistLoggingEnabled();   // "nEnableSessionBlacklistLogging", 0
  int IsSessionInterfaceOverrideEnabled();  // "nEnableSessionInterfaceOverride", 0
  int getIsSessionLoggingDisabled();        // "nSessionLoggingDisabled", 0, records
  int getIsSessionPoolDisabled();           // "nSessionPoolDisabled", 0, records
  // Numbers read at every call, with their defaults.
  uint32_t getSessionBlacklistExpirationTimeout();         // 3600
  uint32_t getSessionBlacklistGraceAttempts();             // 3
  uint32_t getSessionInterfacePairMapExpirationTimeout();  // 3600
  int getFileXferRSyncThresh();                            // "nFILEXFER_RSYNC_THRESH", 65536
  int getFileXferSHAThresh();                              // "nFILEXFER_SHA_THRESH", 4194304

  // "dFILEXFERDIR", kept once read non-empty; null when unreadable (the
  // store's failure number and text copied).
  const char* getFileXferDirectory();

  // "<name>_FDSETSZ" (the formed name cut to 1023 characters), 0 when
  // missing; without a name, "default_FDSETSZ".
  int getFdsetSize(const char* name);
  int getFdsetSize() { return getFdsetSize("default"); }
  // "nPreferredIPFamily" (1 when missing): 1 IPv4, 2 IPv6, else unspecified.
  IPFamily GetPreferredIPFamily();

  // The store's host name of `client` into `buffer` of `length` bytes; 1 or 0.
  int getClientHostName(const char* client, char* buffer, int length);

 private:
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }

  ZBPlatformInfo store_;
  ZbRoleError lastError_;
  uint32_t zbdPort_ = 0;
  uint32_t emcPort_ = 0;
  uint32_t smmlmPort_ = 0;
  uint32_t attachTimeOut_ = 0;
  uint32_t disconnectTimeOut_ = 0;
  uint32_t tsAuthenticationExpiration_ = 0;  // read as signed
  uint32_t emsPort_ = 0;
  uint32_t jmPort_ = 0;
  uint32_t zbmlmPort_ = 0;
  uint32_t retryCount_ = 0;
  uint32_t retryInterval_ = 0;
  int32_t sendMessageRetry_ = -1;  // -1: not read
  std::string fileXferDirectory_;
};
