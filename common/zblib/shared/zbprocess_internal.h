// What the start and the command runners of ZbProcess share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/accounts.h"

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

}  // namespace zbprocess
