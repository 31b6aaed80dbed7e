// The agent classes that carry values of their own: SQL Server backup tuning,
// the Exchange mailbox single-instance time difference, whether SharePoint
// agents keep staged files, NAS client registration and the virtual-server
// agent's block-level mount folder.
//
// Everything else (construction, type, section, install status) is that of
// ZBPI_ApplicationAgentBase (zbpi_agent.h). Objects live on their caller's
// stack and belong to one thread at a time; nothing throws. Getters that say
// "read at every call" keep no cache; writers keep the store's failure in the
// object's last error.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zblib/zbpi_agent.h"

class EvDebug;

// Section "MSSQLAgent": backup tuning of the SQL Server agent. Getters read at
// every call and give 0 when the value cannot be read, recording nothing.
class ZBPI_MSSqlAgent : public ZbAgentOfType<4> {
 public:
  using ZbAgentOfType::ZbAgentOfType;

  uint32_t bStopBackupOnFirstDbError();  // "bStopBackupOnFirstDbError"
  uint32_t collectFilePersists();        // "nCOLLECTFILEPERSIST"
  uint32_t enableVSSDifferential();      // "bEnableVSSDiff"
  uint32_t getSQLSMOFlags();             // "nSQLSMOFLAGS"
  uint32_t isIgnoreNonExistantDB();      // "nIgnoreNonExistentDB"
  uint32_t logLevel();                   // "nLogLevel"
  uint32_t sqlTimer();                   // "nSQLTIMER"
  uint32_t stopAutoDiscovery();          // "bStopAutoDiscovery"
  uint32_t vdiBlockSize();               // "nVDIBLOCKSIZE"
  uint32_t vdiBufferCount();             // "nVDIBUFFERCOUNT"
  uint32_t vdiGetCmdTimeOut();           // "nVDIGETCMDTIMEOUT"
  uint32_t vdiMaxTransferSize();         // "nVDIMAXTRANSFERSIZE"

  // Write the value and return it; 0 with the store's failure kept on error.
  uint32_t setSQLTimer(uint32_t value);
  uint32_t setVDIBufferCount(uint32_t value);
  uint32_t setVDIGetCmdTimeOut(uint32_t value);
  // Delete the value: 1, or 0 with the store's failure kept.
  void deleteSQLTimer();
  int deleteVDIBufferCount();
  int deleteVDIGetCmdTimeOut();
};

// Section "MSExchangeMBAgent".
class ZBPI_MSExchangeMBAgent : public ZbAgentOfType<6> {
 public:
  using ZbAgentOfType::ZbAgentOfType;

  // "nSingleInstanceTimeDifference", kept while non-zero; 26 (kept) when it
  // cannot be read; a stored 0 is read again at the next call.
  uint32_t getSingleInstanceTimeDiff();
  // Writes the value (the kept one is not changed): the value, or 0 with the
  // store's failure kept.
  uint32_t setSingleInstanceTimeDiff(uint32_t difference);

 private:
  uint32_t timeDifference_ = 0;
};

// Sections "MSSharePoint" and "MSSharepointDocAgent": "bKEEPSTAGEDFILES",
// true when it can be read and is not 0 (read at every call).
class ZBPI_MSSharePointAgent : public ZbAgentOfType<31> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
  bool isKeepStagedFiles();
};
class ZBPI_MSSharePointDocAgent : public ZbAgentOfType<47> {
 public:
  using ZbAgentOfType::ZbAgentOfType;
  bool isKeepStagedFiles();
};

// NAS clients registered under "NAS\Client List\NAS_<client>" of the instance.
class ZBPI_NASAgent : public ZbAgentOfType<13> {
 public:
  using ZbAgentOfType::ZbAgentOfType;

  // Creates the client's key with "sCLIENTNAME" and "sHOSTNAME": 1, or 0 with
  // the failure in the last error and the NAS error text. A client name that
  // is not one safe key component, or an empty host name, is refused with
  // 0x14000003 and "One or more of the input arguments is INVALID." before
  // anything is written.
  int configNASClient(const char* clientName, const char* hostName);
  // Deletes the client's key and everything below it: 1, or 0 as above
  // ("Invalid client name passed as input." for a refused name).
  int deConfigNASClient(const char* clientName);
  // Always 0: failures are kept in the last error and the NAS error text.
  uint32_t GetNASErrorCode() const { return nasErrorCode_; }
  // Empty until an operation fails.
  const char* GetNASErrorTxt() const { return nasErrorText_.c_str(); }

 private:
  void fail(uint32_t number, const std::string& text);

  uint32_t nasErrorCode_ = 0;
  std::string nasErrorText_;
};

class ZBPI_VirtualServerAgent : public ZbAgentOfType<117> {
 public:
  using ZbAgentOfType::ZbAgentOfType;

  // The folder block-level backups are mounted under: "DuderOzido"/
  // "sPseudoMountPath" (blanks and tabs trimmed), else the process client's
  // job-results folder, with the component "PseudoMount" appended; empty
  // when neither can be read. Read at every call.
  std::string getBlockLevelMountPath();
};
