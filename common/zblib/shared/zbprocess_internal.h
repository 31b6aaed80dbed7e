// What the start and the command runners of ZbProcess share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/accounts.h"
#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zblib/zbtoken.h"

namespace zbprocess {

// The one-time read of the creation path switch of the store.
void ReadApiSwitch();
// Puts `text` into the caller's buffer of `length` characters, cut to fit.
void PutText(char* buffer, int length, const std::string& text);
// The system's text of a Windows error number, with the few the start
// reports that the platform's table lacks.
std::string ErrorText(uint32_t code);
// The caller's environment with the user's HOME, USER and LOGNAME.
std::vector<std::string> UserEnvironment(const zb::os::AccountCredentials& user);

// The credentials of the identity `token` stands for: the thread
// impersonates it (which may swap in an administrator's full half) and is
// put back as it was before this returns. 0 or a Windows error number.
uint32_t TokenCredentials(ZbTokenHandle token, zb::os::AccountCredentials* out);
// Logs `user` of `domain` on with `password` through the library's logon,
// then TokenCredentials. 0 or a Windows error number (1326: a wrong password).
uint32_t LogonCredentials(const std::wstring& user, const std::wstring& domain,
                          const secure_wstring& password, zb::os::AccountCredentials* out);

}  // namespace zbprocess
