/*
 * Serves the settings of the Session section: ports, timeouts, retry limits, feature switches and
 * file transfer thresholds. Each setting is a constexpr row, and the methods hand a row to
 * reader(), often together with a member that caches the result. Getters with a refresh flag let
 * the caller ask for a new read, while the plain switches and thresholds pass no cache at all. The
 * timeout setters pass the same member as their getters, but the SendMsgRetry setters write only
 * to the store, so a refresh is needed afterwards to see the new number.
 */
#include "shared/zblib/zbpi_session.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kSection = "Session";

// Failures leave no record by default. A row whose failures should be recorded has to say so, as
// the port rows do, or be changed for one call with Recording().
constexpr ZbRoleSetting Value(const char* name, uint32_t fallback = 0,
                              ZbRoleRecord record = ZbRoleRecord::kNothing) {
  return ZbRoleSetting{.section = kSection,
                       .name = name,
                       .kind = ZbRoleKind::kNumber,
                       .fallback = fallback,
                       .record = record};
}
constexpr ZbRoleSetting Port(const char* name) { return Value(name, 0, ZbRoleRecord::kNumber); }
// Retry counts and intervals: 0 becomes 1, above 100 becomes 100.
constexpr ZbRoleSetting Retry(const char* name, uint32_t fallback) {
  // Starts from a plain row and adds the range. The SendMsgRetry setters use the same low and
  // high, so a change here moves the limits for reading and for writing together.
  ZbRoleSetting row = Value(name, fallback);
  row.limit = ZbRoleLimit::kClamp;
  row.low = 1;
  row.high = 100;
  return row;
}

constexpr ZbRoleSetting kZBDPort = Port("nZBDPORT");
constexpr ZbRoleSetting kEMCPort = Port("nEVMGRCPORT");
constexpr ZbRoleSetting kSMMLMPort = Port("nSMMLMPORT");
constexpr ZbRoleSetting kEMSPort = Port("nEMSPORT");
constexpr ZbRoleSetting kJMPort = Port("nJMPORT");
constexpr ZbRoleSetting kZBMLMPort = Port("nZBMLMPORT");
// An unconfigured daemon listens here.
constexpr uint32_t kDefaultZBDPort = 8400;

constexpr ZbRoleSetting kAttachTimeOut = Value("nATTACH_TIMEOUT", 120);
constexpr ZbRoleSetting kDisconnectTimeOut = Value("nDISCONNECT_TIMEOUT", 120);
constexpr ZbRoleSetting kTSAuthenticationExpiration = Value("nTSAuthenticationExpiration");
constexpr ZbRoleSetting kRetryCount = Retry("nRetryCount", 40);
constexpr ZbRoleSetting kRetryInterval = Retry("nRetryInterval", 30);
constexpr ZbRoleSetting kSendMessageRetry = Value("nEnableSendMessageRetry");

// The switches differ in their fallback: port caching carries 1 and so is on unless turned off,
// while the chatter flag and the blacklist carry 0.
constexpr ZbRoleSetting kAntiChatter = Value("nChatterFlag");
constexpr ZbRoleSetting kPortCaching = Value("nEnablePortCaching", 1);
constexpr ZbRoleSetting kBlacklist = Value("nEnableSessionBlacklist");
constexpr ZbRoleSetting kBlacklistLogging = Value("nEnableSessionBlacklistLogging");
constexpr ZbRoleSetting kInterfaceOverride = Value("nEnableSessionInterfaceOverride");
constexpr ZbRoleSetting kLoggingDisabled =
    Value("nSessionLoggingDisabled", 0, ZbRoleRecord::kNumber);
constexpr ZbRoleSetting kPoolDisabled = Value("nSessionPoolDisabled", 0, ZbRoleRecord::kNumber);
constexpr ZbRoleSetting kBlacklistExpiration = Value("nSessionBlacklistExpirationTimeout", 3600);
constexpr ZbRoleSetting kBlacklistGraceAttempts = Value("nSessionBlacklistGraceAttempts", 3);
constexpr ZbRoleSetting kInterfacePairMapExpiration =
    Value("nSessionInterfacePairMapExpirationTimeout", 3600);
constexpr ZbRoleSetting kRSyncThresh = Value("nFILEXFER_RSYNC_THRESH", 65536);
constexpr ZbRoleSetting kSHAThresh = Value("nFILEXFER_SHA_THRESH", 4194304);
constexpr ZbRoleSetting kFileXferDirectory{.section = kSection,
                                           .name = "dFILEXFERDIR",
                                           .kind = ZbRoleKind::kText,
                                           .record = ZbRoleRecord::kNumberAndText};
constexpr ZbRoleSetting kFdsetSize = Value(nullptr);  // named per call
constexpr ZbRoleSetting kPreferredIPFamily = Value("nPreferredIPFamily", 1);

// A default of 1 or 0 that a stored non-zero turns on.
int On(uint32_t value) { return value != 0 ? 1 : 0; }

}  // namespace

ZBPI_Session::ZBPI_Session(int printErrors, int logErrors) : store_(printErrors, logErrors) {}

ZBPI_Session::ZBPI_Session(EvDebug* debug) : store_(debug) {}

// A port of 0 means none was found, and only this getter replaces it: 0 becomes 8400, while a
// configured 8500 is returned as it is. The member keeps what the reader put there, not the
// default.
uint32_t ZBPI_Session::getZBDPort() {
  const uint32_t port = reader().Port(kZBDPort, zbdPort_);
  return port != 0 ? port : kDefaultZBDPort;
}
// Here and in the port getters below a 0 reaches the caller, who has to treat it as no port.
uint32_t ZBPI_Session::getEMCPort() { return reader().Port(kEMCPort, emcPort_); }
uint32_t ZBPI_Session::getSMMLMPort() { return reader().Port(kSMMLMPort, smmlmPort_); }
uint32_t ZBPI_Session::getEMSPort() { return reader().Port(kEMSPort, emsPort_); }
uint32_t ZBPI_Session::getJMPort() { return reader().Port(kJMPort, jmPort_); }
uint32_t ZBPI_Session::getZBMLMPort() { return reader().Port(kZBMLMPort, zbmlmPort_); }

uint32_t ZBPI_Session::getAttachTimeOut(bool refresh) {
  return reader().Cached(kAttachTimeOut, attachTimeOut_, refresh);
}
uint32_t ZBPI_Session::getDisconnectTimeOut(bool refresh) {
  return reader().Cached(kDisconnectTimeOut, disconnectTimeOut_, refresh);
}
// The row records nothing for reads, so the setter passes a copy that records the number. Giving
// the reader attachTimeOut_ keeps the write and the cached getter on one member.
uint32_t ZBPI_Session::setAttachTimeOut(uint32_t timeout) {
  return reader().SetCached(kAttachTimeOut.Recording(ZbRoleRecord::kNumber), timeout,
                            attachTimeOut_);
}
uint32_t ZBPI_Session::setDisconnectTimeOut(uint32_t timeout) {
  return reader().SetCached(kDisconnectTimeOut.Recording(ZbRoleRecord::kNumber), timeout,
                            disconnectTimeOut_);
}
// The cache is unsigned and only the result is cast, so a stored 4294967295 is returned as -1.
int32_t ZBPI_Session::getTSAuthenticationExpiration(bool refresh) {
  return static_cast<int32_t>(
      reader().Cached(kTSAuthenticationExpiration, tsAuthenticationExpiration_, refresh));
}

uint32_t ZBPI_Session::getRetryCount(bool refresh) {
  return reader().Cached(kRetryCount, retryCount_, refresh);
}
uint32_t ZBPI_Session::getRetryInterval(bool refresh) {
  return reader().Cached(kRetryInterval, retryInterval_, refresh);
}

int ZBPI_Session::IsSendMesssageRetryEnabled(bool refresh) {
  // A negative member means not read yet. A failed read is kept as 0, so the answer stays off,
  // without another attempt, until a caller passes refresh.
  if (sendMessageRetry_ < 0 || refresh) {
    uint32_t value = 0;
    sendMessageRetry_ = reader().Read(kSendMessageRetry, &value) ? static_cast<int32_t>(value) : 0;
  }
  return sendMessageRetry_ > 0 ? 1 : 0;
}

// Leaves sendMessageRetry_ alone: if it already holds 0, IsSendMesssageRetryEnabled(false) goes on
// answering 0 after enabling, and a call with refresh picks up the new flag.
int ZBPI_Session::SendMsgRetry_SetEnabledFlag(bool enabled) {
  return reader().SetNumber(kSendMessageRetry, enabled ? 1 : 0) ? 1 : 0;
}
int ZBPI_Session::SendMsgRetry_SetRetryCount(uint32_t count) {
  // Clamped before the write so that the store holds a number the row would accept: 0 is stored as
  // 1, 40 as 40 and 250 as 100. The same bounds apply to the interval below.
  return reader().SetNumber(kRetryCount, std::clamp(count, kRetryCount.low, kRetryCount.high)) ? 1
                                                                                               : 0;
}
int ZBPI_Session::SendMsgRetry_SetRetryInterval(uint32_t interval) {
  return reader().SetNumber(kRetryInterval,
                            std::clamp(interval, kRetryInterval.low, kRetryInterval.high))
             ? 1
             : 0;
}

int ZBPI_Session::IsAntiChatterFlagOn() { return On(reader().Number(kAntiChatter)); }
int ZBPI_Session::IsPortCachingEnabled() { return On(reader().Number(kPortCaching)); }
int ZBPI_Session::IsSessionBlacklistEnabled() { return On(reader().Number(kBlacklist)); }
int ZBPI_Session::IsSessionBlacklistLoggingEnabled() {
  return On(reader().Number(kBlacklistLogging));
}
int ZBPI_Session::IsSessionInterfaceOverrideEnabled() {
  return On(reader().Number(kInterfaceOverride));
}
// The sense is inverted for this switch and the next: 1 means the feature is off, and the fallback
// of 0 leaves it on.
int ZBPI_Session::getIsSessionLoggingDisabled() { return On(reader().Number(kLoggingDisabled)); }
int ZBPI_Session::getIsSessionPoolDisabled() { return On(reader().Number(kPoolDisabled)); }

uint32_t ZBPI_Session::getSessionBlacklistExpirationTimeout() {
  return reader().Number(kBlacklistExpiration);
}
uint32_t ZBPI_Session::getSessionBlacklistGraceAttempts() {
  return reader().Number(kBlacklistGraceAttempts);
}
uint32_t ZBPI_Session::getSessionInterfacePairMapExpirationTimeout() {
  return reader().Number(kInterfacePairMapExpiration);
}
int ZBPI_Session::getFileXferRSyncThresh() {
  return static_cast<int>(reader().Number(kRSyncThresh));
}
int ZBPI_Session::getFileXferSHAThresh() { return static_cast<int>(reader().Number(kSHAThresh)); }

const char* ZBPI_Session::getFileXferDirectory() {
  return reader().Cached(kFileXferDirectory, fileXferDirectory_);
}

// Builds the value name from the caller's name, so a null name reads default_FDSETSZ and a name of
// abc reads abc_FDSETSZ. snprintf cuts a longer name to 1023 characters and still terminates it.
int ZBPI_Session::getFdsetSize(const char* name) {
  char valueName[1024];
  std::snprintf(valueName, sizeof(valueName), "%s_FDSETSZ", name != nullptr ? name : "default");
  return static_cast<int>(reader().Number(kFdsetSize.Named(valueName)));
}

// The row's fallback is 1, so an unset value selects IPv4. Leaving the family unspecified takes a
// stored number other than 1 and 2, such as 0.
ZBPI_Session::IPFamily ZBPI_Session::GetPreferredIPFamily() {
  switch (reader().Number(kPreferredIPFamily)) {
    case 1:
      return kIPFamilyIPv4;
    case 2:
      return kIPFamilyIPv6;
    default:
      return kIPFamilyUnspecified;
  }
}

int ZBPI_Session::getClientHostName(const char* client, char* buffer, int length) {
  // The client names a key of the store: one safe component only.
  if (!reader().SafeName(client)) return 0;
  // The length is signed, so zero and negative sizes are turned away here before the store sees
  // the buffer. The caller gets the same 0 as for a bad client name.
  if (buffer == nullptr || length <= 0) return 0;
  return store_.getClientHostName(client, buffer, length);
}
