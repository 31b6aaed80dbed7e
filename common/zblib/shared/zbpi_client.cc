/*
 * Serves settings kept per client machine, plus one agent value, port numbers and the RAM drive.
 * The client methods check the client name and the platform before they build the client's section
 * and read from it through the role reader. Failures are left in lastError() for the caller. The
 * RAM drive calls are passed to the one shared ZBRamDiskManager, and the trace it fills in becomes
 * the error text. Port numbers go straight to the store under the name the caller gives.
 */
#include "shared/zblib/zbpi_client.h"

#include <algorithm>
#include <cstring>

#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zblib/zbramdiskmanager.h"

namespace {

// Section "Machines\<client>", built per call.
constexpr ZbRoleSetting kJobResultsDirectory{.section = nullptr,
                                             .name = "dJOBRESULTSDIR",
                                             .kind = ZbRoleKind::kFolder,
                                             .record = ZbRoleRecord::kNumberAndText};
constexpr const char* kJobResultsUser = "dJOBRESULTSDIR_Username";
constexpr const char* kJobResultsPassword = "dJOBRESULTSDIR_Password";
constexpr const char* kJobResultsTooLong =
    "Jobresults directory, username or password does not fit into the amount of memory allocated";

constexpr const char* kAgentSection = "VeloAgent";
constexpr const char* kSQLVANameCheck = "sSQLVANAMECHECK";
// The name check lives in a 257-byte buffer.
constexpr int kNameCheckBuffer = 257;

constexpr const char* kRuntime = "Runtime";

// Section "Machines\<client>": the RAM drive's size in megabytes.
constexpr ZbRoleSetting kRamDriveSize{
    .section = nullptr, .name = "enableramdisksizeinMB", .kind = ZbRoleKind::kNumber};

// The name becomes part of a section path, so each caller here has it accepted by SafeName first.
std::string ClientSection(const char* clientName) {
  return ZBPlatformInfo::getSectionName("Machines", clientName);
}

// There is no bound here: the buffer must hold text.size() + 1 bytes, so the caller compares the
// sizes first. A text of 5 characters writes 6 bytes.
void CopyWithNul(const std::string& text, char* buffer) {
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

}  // namespace

const char* ZBPI_ToviClient::getJobResultsDirectory(const char* clientName) {
  if (!reader().SafeName(clientName)) return nullptr;
  if (invalidZBPlatform() != 0) return nullptr;
  const std::string section = ClientSection(clientName);
  return reader().Fresh(kJobResultsDirectory.In(section.c_str()), jobResultsDirectory_);
}

void ZBPI_ToviClient::getJobResultsDirectory(const char* clientName, char* buffer,
                                             unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  // A null from the reading overload is passed on as it is, and this overload has no return value
  // to report the failure with.
  ZbRoleReader::CopyOut(getJobResultsDirectory(clientName), buffer, size);
}

// All three buffers share one size and are filled only after every text is known to fit, so a
// false answer leaves them untouched.
bool ZBPI_ToviClient::getJobResultsDirectory(const char* clientName, char* folder, char* userName,
                                             char* password, unsigned long size) {
  if (!reader().SafeName(clientName)) return false;
  if (folder == nullptr || userName == nullptr || password == nullptr || size == 0) {
    lastError().number = kZbpiErrNullArgument;
    return false;
  }
  if (invalidZBPlatform() != 0) return false;
  const std::string section = ClientSection(clientName);
  std::string directory;
  if (reader().Fresh(kJobResultsDirectory.In(section.c_str()), directory) == nullptr) return false;
  std::string user;
  // The user name is optional: a value that cannot be read becomes an empty text, while a missing
  // directory ends the call.
  if (store().getString(section.c_str(), kJobResultsUser, &user) == 0) user.clear();
  // Handed on still encrypted, in form '3'.
  secure_string stored;
  secure_string v3;
  {
    // The inner block keeps this ordinary string alive only until its text has been copied into
    // the secure_string.
    std::string text;
    if (store().getString(section.c_str(), kJobResultsPassword, &text) != 0) {
      stored.assign(text.c_str(), text.size());
      std::fill(text.begin(), text.end(), '\0');
    }
  }
  // A password that is absent or does not convert is handed out as an empty text, and the call
  // still succeeds.
  if (!stored.empty() && ZBPI_PlatformBase::password().ConvertToV3(stored, v3) == 0) v3.clear();
  // Using >= leaves room for the closing NUL: with size 10 a text of 9 characters fits and one of
  // 10 does not.
  if (directory.size() >= size || user.size() >= size || v3.size() >= size) {
    lastError().Set(UINT32_MAX, kJobResultsTooLong);
    return false;
  }
  CopyWithNul(directory, folder);
  CopyWithNul(user, userName);
  std::memcpy(password, v3.c_str(), v3.size() + 1);
  return true;
}

const char* ZBPI_ToviClient::getSQLVANameCheck() {
  // Only a non-empty value is kept, so an empty one is read from the store again on the next call.
  if (!sqlVANameCheck_.empty()) return sqlVANameCheck_.c_str();
  char buffer[kNameCheckBuffer] = {};
  // The store is offered 256 of the 257 bytes, so the last one stays zero from the initializer.
  int length = kNameCheckBuffer - 1;
  if (store().getString(kAgentSection, kSQLVANameCheck, buffer, &length) == 0) {
    lastError().number = ZbRoleReader::FailureNumber(store());
    return nullptr;
  }
  sqlVANameCheck_.assign(buffer);
  return sqlVANameCheck_.c_str();
}

// --- The RAM drive ---------------------------------------------------------------

ZBRamDiskManager::ErrorCode ZBPI_ToviClient::GetRamDrive(const char* clientName,
                                                         std::string& drive) {
  if (invalidZBPlatform() != 0) return ZBRamDiskManager::RD_NOT_A_CLIENT;
  const bool safe = reader().SafeName(clientName);
  // A refused name is left out of the trace as well: only the bare prefix is logged.
  const std::string section = safe ? ClientSection(clientName) : std::string("Machines\\");
  lastError().text += "\n Checking the regkey" + section;
  uint32_t size = 0;
  // The test of safe comes first, so nothing is read for a refused name.
  if (!safe || !reader().Read(kRamDriveSize.In(section.c_str()), &size)) {
    lastError().text += "\n Key no found";
    return ZBRamDiskManager::RD_SIZE_UNREADABLE;
  }
  std::string trace;
  const ZBRamDiskManager::ErrorCode result =
      ZBRamDiskManager::getRamDiskManager()->acquireRamDrive(static_cast<int>(size), drive, &trace);
  // This replaces the text instead of adding to it, so the lines about the key survive only when
  // the size could not be read.
  lastError().text = std::move(trace);
  return result;
}

ZBRamDiskManager::ErrorCode ZBPI_ToviClient::DropRamDrive(bool* dropped) {
  std::string trace;
  const ZBRamDiskManager::ErrorCode result =
      ZBRamDiskManager::getRamDiskManager()->DropRamDrive(dropped, &trace);
  // The trace is handed over whatever the result was.
  lastError().text = std::move(trace);
  return result;
}

ZBRamDiskManager::ErrorCode ZBPI_ToviClient::dropRamDriveIfStale(
    std::list<unsigned long> livePids) {
  std::string trace;
  const ZBRamDiskManager::ErrorCode result =
      ZBRamDiskManager::getRamDiskManager()->dropRamDriveIfStale(std::move(livePids), &trace);
  lastError().text = std::move(trace);
  return result;
}

int ZBPI_Runtime::getPortNumber(const char* name) {
  uint32_t port = 0;
  if (name == nullptr) return 0;
  // 0 stands for a null name, a failed read and a stored 0 alike.
  return store_.getNumber(kRuntime, name, &port) != 0 ? static_cast<int>(port) : 0;
}

bool ZBPI_Runtime::setPortNumber(const char* name, int port) {
  if (name == nullptr) return false;
  return store_.setNumber(kRuntime, name, static_cast<uint32_t>(port)) != 0;
}

bool ZBPI_Runtime::delPortNumber(const char* name) {
  if (name == nullptr) return false;
  // A value that is not there is as good as deleted.
  constexpr int kValueMissing = -3;
  // The error is looked at only when the delete fails, so deleting the same name twice answers
  // true both times.
  return store_.deleteField(kRuntime, name) != 0 || store_.getRegError() == kValueMissing;
}
