/*
 * Reads and writes the settings of the SRM and Alert sections, each described by a constant row
 * that names its section, value and kind. The SRM numbers all pass through get() and set(): get()
 * serves a member once it is non-zero and otherwise asks the store, while set() writes to the
 * store. SRM methods return 0 or -1 and leave the reason in lastError_. The Alert methods return
 * the number itself and hand both the row and the caching member to the reader.
 */
#include "shared/zblib/zbpi_srm.h"

#include <utility>

namespace {

// Builds a row for a number with fallback 0 that records as kNumber; the SRM rows below override
// that last part through Recording().
constexpr ZbRoleSetting Value(const char* section, const char* name) {
  return ZbRoleSetting{.section = section,
                       .name = name,
                       .kind = ZbRoleKind::kNumber,
                       .fallback = 0,
                       .record = ZbRoleRecord::kNumber};
}

// SRM rows record nothing in the reader's error: the object keeps the
// store's register error itself.
constexpr const char* kSrm = "SRM";
constexpr ZbRoleSetting kExchangeDomainName{
    .section = kSrm, .name = "wExchangeDomainName", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kExchangeRemotingPort =
    Value(kSrm, "nExchangeRemotingPort").Recording(ZbRoleRecord::kNothing);
constexpr ZbRoleSetting kExchangeRemotingRetryCount =
    Value(kSrm, "nExchangeRemotingRetryCount").Recording(ZbRoleRecord::kNothing);
constexpr ZbRoleSetting kNASCliRetryCount =
    Value(kSrm, "nNASCLIRetryCount").Recording(ZbRoleRecord::kNothing);
constexpr ZbRoleSetting kNASCliTimeoutSeconds =
    Value(kSrm, "nNASCLITimeoutSeconds").Recording(ZbRoleRecord::kNothing);
constexpr ZbRoleSetting kSPRemotingPort =
    Value(kSrm, "nSPRemotingPort").Recording(ZbRoleRecord::kNothing);
constexpr ZbRoleSetting kWinFSSMDCRetryCount =
    Value(kSrm, "nWinFSSMDCRetryCount").Recording(ZbRoleRecord::kNothing);
constexpr ZbRoleSetting kWinFSSMDCRetryWaitTime =
    Value(kSrm, "nWinFSSMDCRetryWaitTime").Recording(ZbRoleRecord::kNothing);

constexpr const char* kAlert = "Alert";
// The Alert rows keep the kNumber record that Value() sets, since ZBPI_Alert has no status of its
// own to return.
constexpr ZbRoleSetting kOptions = Value(kAlert, "Options");
constexpr ZbRoleSetting kLowWaterMark = Value(kAlert, "LowWaterMark");
constexpr ZbRoleSetting kHighWaterMark = Value(kAlert, "HighWaterMark");

}  // namespace

// --- ZBPI_Srm ----------------------------------------------------------------------

int ZBPI_Srm::fail(const ZbRoleReader& reader) {
  // The status is asked of the very reader that made the failing call, so callers must pass that
  // one and not a new reader.
  lastError_ = reader.FailureStatus();
  return -1;
}

// Cached read of a number. Zero in the cache stands for "not read yet", so a stored 0 is returned
// correctly but read from the store again on the next call.
int ZBPI_Srm::get(const ZbRoleSetting& row, uint32_t& cache, uint32_t& out) {
  if (cache == 0) {
    ZbRoleError unused;
    const ZbRoleReader reader(store_, unused);
    // The value lands in a local first: a failed read returns -1 with both the cache and the
    // caller's out unchanged.
    uint32_t value = 0;
    if (!reader.Read(row, &value)) return fail(reader);
    cache = value;
  }
  out = cache;
  return 0;
}

// Writes straight to the store and maps the outcome to 0 or -1; fail() copies the reader's status
// before the reader goes out of scope.
int ZBPI_Srm::set(const ZbRoleSetting& row, uint32_t value) {
  ZbRoleError unused;
  const ZbRoleReader reader(store_, unused);
  return reader.SetNumber(row, value) ? 0 : fail(reader);
}

int ZBPI_Srm::getExchangeDomainName(std::string& name) {
  // An empty string plays the part that zero plays in get(): not read yet, so an empty stored name
  // is fetched each time.
  if (exchangeDomainName_.empty()) {
    ZbRoleError unused;
    const ZbRoleReader reader(store_, unused);
    std::string read;
    // A null result is the failure sign. Reading into a local keeps the member empty then, and the
    // next call tries again.
    if (reader.Fresh(kExchangeDomainName, read) == nullptr) return fail(reader);
    exchangeDomainName_ = std::move(read);
  }
  name = exchangeDomainName_;
  return 0;
}
int ZBPI_Srm::setExchangeDomainName(std::string name) {
  ZbRoleError unused;
  const ZbRoleReader reader(store_, unused);
  return reader.SetText(kExchangeDomainName, name.c_str()) ? 0 : fail(reader);
}

int ZBPI_Srm::getExchangeRemotingPort(uint32_t& port) {
  return get(kExchangeRemotingPort, exchangeRemotingPort_, port);
}
int ZBPI_Srm::setExchangeRemotingPort(uint32_t port) { return set(kExchangeRemotingPort, port); }
int ZBPI_Srm::getExchangeRemotingRetryCount(uint32_t& count) {
  return get(kExchangeRemotingRetryCount, exchangeRemotingRetryCount_, count);
}
int ZBPI_Srm::setExchangeRemotingRetryCount(uint32_t count) {
  return set(kExchangeRemotingRetryCount, count);
}
int ZBPI_Srm::getNASCliRetryCount(uint32_t& count) {
  return get(kNASCliRetryCount, nasCliRetryCount_, count);
}
int ZBPI_Srm::setNASCliRetryCount(uint32_t count) { return set(kNASCliRetryCount, count); }
int ZBPI_Srm::getNASCliTimeoutSeconds(uint32_t& seconds) {
  return get(kNASCliTimeoutSeconds, nasCliTimeoutSeconds_, seconds);
}
int ZBPI_Srm::setNASCliTimeoutSeconds(uint32_t seconds) {
  return set(kNASCliTimeoutSeconds, seconds);
}
int ZBPI_Srm::getSPRemotingPort(uint32_t& port) {
  return get(kSPRemotingPort, spRemotingPort_, port);
}
int ZBPI_Srm::setSPRemotingPort(uint32_t port) { return set(kSPRemotingPort, port); }
int ZBPI_Srm::getWinFSSMDCRetryCount(uint32_t& count) {
  return get(kWinFSSMDCRetryCount, winFSSMDCRetryCount_, count);
}
int ZBPI_Srm::setWinFSSMDCRetryCount(uint32_t count) { return set(kWinFSSMDCRetryCount, count); }
int ZBPI_Srm::getWinFSSMDCRetryWaitTime(uint32_t& time) {
  return get(kWinFSSMDCRetryWaitTime, winFSSMDCRetryWaitTime_, time);
}
int ZBPI_Srm::setWinFSSMDCRetryWaitTime(uint32_t time) {
  return set(kWinFSSMDCRetryWaitTime, time);
}

// --- ZBPI_Alert --------------------------------------------------------------------

uint32_t ZBPI_Alert::getAlertOptions(bool refresh) {
  // The row and the member form a pair: getter and setter must name the same two, or one setting
  // would be cached in another's place.
  return reader().CachedOrFail(kOptions, options_, refresh);
}
uint32_t ZBPI_Alert::setAlertOptions(uint32_t options) {
  return reader().SetCached(kOptions, options, options_);
}
uint32_t ZBPI_Alert::getLowWaterMark(bool refresh) {
  return reader().CachedOrFail(kLowWaterMark, lowWaterMark_, refresh);
}
uint32_t ZBPI_Alert::setLowWaterMark(uint32_t mark) {
  return reader().SetCached(kLowWaterMark, mark, lowWaterMark_);
}
uint32_t ZBPI_Alert::getHighWaterMark(bool refresh) {
  return reader().CachedOrFail(kHighWaterMark, highWaterMark_, refresh);
}
uint32_t ZBPI_Alert::setHighWaterMark(uint32_t mark) {
  return reader().SetCached(kHighWaterMark, mark, highWaterMark_);
}
