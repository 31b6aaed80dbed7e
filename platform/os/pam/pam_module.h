// The entry point of libzbos_pam, the module that talks to PAM.
//
// zbos does not link libpam (and the audit and capability libraries it
// pulls in): every process of the product would load them at start, and only
// a logon needs them. pam_logon.cc loads this module from zbos's own folder
// on the first logon and resolves the function by name.
//
// Both sides are built from one tree with one compiler, so the function
// passes C++ types. Thread-safe: each call is one PAM transaction.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os::pam_module {

inline constexpr char kModuleFile[] = "libzbos_pam.so";

// Authenticates `user` in `service`, then asks the account management; the
// password goes only through the conversation. 0, or the Windows number of
// PamLogon (platform/os/pam_logon.h). `*account` gets the name PAM settled on.
inline constexpr char kLogonSymbol[] = "ZbOsPamLogon";
using LogonFn = uint32_t (*)(const char* service, const std::string& user, const char* password,
                             std::string* account);

}  // namespace zb::os::pam_module
