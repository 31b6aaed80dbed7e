/*
 * Reads a file's owner, group, mode and ACL, renders them and access masks as text, and finds what
 * an account may do with a path. GetNamedSecurityInfo fills the descriptor, and
 * GetAuthzClientContextForUser turns a user name into a context holding that account's token.
 * GetEffectiveRights then acts as that account on the calling thread and probes the descriptor's
 * path, so its answer comes from the file as it is at that moment, not from the security read
 * earlier.
 */
#include "platform/hxutils/hx_security.h"

#include <cstdio>

#include "platform/os/winerror.h"

namespace {

struct MaskName {
  uint32_t bit;
  const char* name;
};
// Names appear in AccessMaskAsString's text in this order; a bit without an entry shows only in
// the number.
constexpr MaskName kMaskNames[] = {
    {kFileListDirectory, "FILE_LIST_DIRECTORY"},
    {kFileAddFile, "FILE_ADD_FILE"},
    {kFileAddSubdirectory, "FILE_ADD_SUBDIRECTORY"},
    {kFileReadEa, "FILE_READ_EA"},
    {kFileWriteEa, "FILE_WRITE_EA"},
    {kFileTraverse, "FILE_TRAVERSE"},
    {kFileDeleteChild, "FILE_DELETE_CHILD"},
    {kFileReadAttributes, "FILE_READ_ATTRIBUTES"},
    {kFileWriteAttributes, "FILE_WRITE_ATTRIBUTES"},
    {0x00010000, "DELETE"},
    {kReadControl, "READ_CONTROL"},
    {0x00040000, "WRITE_DAC"},
    {0x00080000, "WRITE_OWNER"},
    {kSynchronize, "SYNCHRONIZE"},
    {0x10000000, "GENERIC_ALL"},
    {0x20000000, "GENERIC_EXECUTE"},
    {kGenericWrite, "GENERIC_WRITE"},
    {kGenericRead, "GENERIC_READ"},
};

// Splits "DOMAIN\user": a domain other than this machine's names no local
// account.
bool LocalAccountName(const std::string& user, std::string* name) {
  const size_t slash = user.find('\\');
  if (slash == std::string::npos) {
    *name = user;
    return true;
  }
  const std::string domain = user.substr(0, slash);
  const std::string machine = zb::os::MachineName();
  // The loop indexes both strings by the domain's length, so the lengths must be equal first. On a
  // machine named HOST1, "host1\anna" gives "anna", while "LAB\anna" stays whole and is not taken
  // for the local "anna".
  bool same = domain == "." || domain.size() == machine.size();
  for (size_t i = 0; same && domain != "." && i < domain.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    same = lower(domain[i]) == lower(machine[i]);
  }
  *name = same ? user.substr(slash + 1) : user;
  return true;
}

}  // namespace

namespace FXSecurity {

uint32_t GetNamedSecurityInfo(const std::string& path, FXSecurityDescriptor* descriptor) {
  descriptor->path = path;
  return zb::os::ReadFileSecurity(path.c_str(), &descriptor->security);
}

CHxError ConvertSecurityDescriptorDACLToString(const FXSecurityDescriptor& descriptor,
                                               std::string& text) {
  const zb::os::FileSecurity& s = descriptor.security;
  char mode[16];
  // The octal mode stands where a Windows descriptor string lists access entries: octal 750 gives
  // "D:0750", and a non-empty ACL follows after a semicolon.
  snprintf(mode, sizeof mode, "%04o", s.mode);
  text = "O:" + zb::os::UserSid(s.owner) + "G:" + zb::os::GroupSid(s.group) + "D:" + mode;
  if (!s.acl.empty()) text += ";" + s.acl;
  return CHxError::Success();
}

std::string AccessMaskAsString(uint32_t mask) {
  std::string text;
  for (const MaskName& m : kMaskNames) {
    if ((mask & m.bit) == 0) continue;
    if (!text.empty()) text += '|';
    text += m.name;
  }
  char number[24];
  snprintf(number, sizeof number, "0x%X", mask);
  // DELETE and WRITE_DAC together give "DELETE|WRITE_DAC (0x50000)"; a mask of 0 gives "0x0
  // (0x0)".
  return (text.empty() ? std::string("0x0") : text) + " (" + number + ")";
}

}  // namespace FXSecurity

CHxError CAuthzClientContext::GetEffectiveRights(const FXSecurityDescriptor& descriptor,
                                                 uint32_t& mask) const {
  mask = 0;
  // The kernel answers for the thread's own identity: act as the account for
  // the checks, then as before.
  const std::shared_ptr<const zb::os::AccessToken> before = zb::os::ThreadToken();
  if (const uint32_t rc = zb::os::ImpersonateToken(token_); rc != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CAuthzClientContext::GetEffectiveRights"), rc,
                                   "cannot act as [%s]", token_.user.c_str());
  }
  uint32_t granted = 0;
  // Nothing in this loop may return early, or the thread would go on acting as the account. An
  // entry's bits are added together, and only when its check returns 0.
  for (const FXFolderRight& right : kFolderRights) {
    if (zb::os::CheckEffectiveAccess(descriptor.path.c_str(), right.read, right.write,
                                     right.execute) == 0) {
      granted |= right.bits;
    }
  }
  // The caller may itself have been impersonating; going back to the process identity would then
  // lose the one it had.
  const uint32_t back =
      before != nullptr ? zb::os::ImpersonateToken(*before) : zb::os::RevertToProcess();
  // `mask` is still 0 here, so the rights found are not handed out along with the error.
  if (back != 0) {
    (void)zb::os::RevertToProcess();
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CAuthzClientContext::GetEffectiveRights"),
                                   back, "cannot restore the thread's identity");
  }
  mask = granted;
  return CHxError::Success();
}

CHxError CAuthzResourceManager::GetAuthzClientContextForUser(
    const std::string& user, boost::shared_ptr<CAuthzClientContext>& context) {
  std::string name;
  LocalAccountName(user, &name);
  zb::os::AccessToken token;
  if (const uint32_t rc = zb::os::TokenForAccount(name, false, &token); rc != 0) {
    return FXErrorUtil::ErrorWin32(
        FX_CODE_LOCATION("CAuthzResourceManager::GetAuthzClientContextForUser"), rc,
        "no account [%s]", user.c_str());
  }
  // Reached only on success; after an error the caller's `context` keeps what it held.
  context.reset(new CAuthzClientContext(std::move(token)));
  return CHxError::Success();
}
