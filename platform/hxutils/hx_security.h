// Folder security and effective rights, as the Windows authorization (AuthZ)
// functions give them, over the account database and the kernel's own access
// check.
//
// A security descriptor is a folder's owner, group, mode bits and POSIX
// access list. A client context is an account's token, made without a logon.
// Effective rights are asked of the kernel: the calling thread impersonates
// the context's account for the moment of the checks (faccessat with the
// effective ids, access lists included) and is then put back as it was. The
// kernel's answers become Windows folder rights by the table kFolderRights.
// Making a context and asking rights for another account need a root process.
//
// Thread-safe: a context is an immutable value.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/hxutils/hx_error.h"
#include "platform/os/credentials.h"

// Windows access-mask bits of files and folders.
inline constexpr uint32_t kFileListDirectory = 0x0001;
inline constexpr uint32_t kFileAddFile = 0x0002;
inline constexpr uint32_t kFileAddSubdirectory = 0x0004;
inline constexpr uint32_t kFileReadEa = 0x0008;
inline constexpr uint32_t kFileWriteEa = 0x0010;
inline constexpr uint32_t kFileTraverse = 0x0020;
inline constexpr uint32_t kFileDeleteChild = 0x0040;
inline constexpr uint32_t kFileReadAttributes = 0x0080;
inline constexpr uint32_t kFileWriteAttributes = 0x0100;
inline constexpr uint32_t kReadControl = 0x00020000;
inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kFileGenericRead = 0x00120089;
inline constexpr uint32_t kFileGenericWrite = 0x00120116;

// The rights a folder check grants: the bits of a row when the kernel allows
// every access the row asks for (none asked: the folder can be reached).
struct FXFolderRight {
  bool read;
  bool write;
  bool execute;
  uint32_t bits;
};
inline constexpr FXFolderRight kFolderRights[] = {
    {false, false, false, kReadControl | kSynchronize},
    {true, false, false, kFileListDirectory | kFileReadEa},
    {false, false, true, kFileTraverse | kFileReadAttributes},
    // Making or removing entries takes write and search.
    {false, true, true,
     kFileAddFile | kFileAddSubdirectory | kFileWriteEa | kFileDeleteChild | kFileWriteAttributes},
};

struct FXSecurityDescriptor {
  std::string path;
  zb::os::FileSecurity security;
};

namespace FXSecurity {

// GetNamedSecurityInfo of a file or folder: 0 or a Windows error number.
uint32_t GetNamedSecurityInfo(const std::string& path, FXSecurityDescriptor* descriptor);
// "O:<owner SID>G:<group SID>D:<mode in octal>[;<access list>]".
CHxError ConvertSecurityDescriptorDACLToString(const FXSecurityDescriptor& descriptor,
                                               std::string& text);
// The names of the bits set, joined by "|" ("0x0" for none), then the
// number: "READ_CONTROL|SYNCHRONIZE (0x120000)".
std::string AccessMaskAsString(uint32_t mask);

}  // namespace FXSecurity

class CAuthzClientContext {
 public:
  explicit CAuthzClientContext(zb::os::AccessToken token) : token_(std::move(token)) {}
  // The account's rights on the descriptor's file as a Windows access mask.
  CHxError GetEffectiveRights(const FXSecurityDescriptor& descriptor, uint32_t& mask) const;
  const zb::os::AccessToken& Token() const { return token_; }

 private:
  zb::os::AccessToken token_;
};

class CAuthzResourceManager {
 public:
  // The client context of the account `user` ("user" or "DOMAIN\user" of
  // this machine); ERROR_NONE_MAPPED for an unknown account.
  CHxError GetAuthzClientContextForUser(const std::string& user,
                                        boost::shared_ptr<CAuthzClientContext>& context);
};
