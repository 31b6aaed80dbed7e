// The machine's account database (passwd): names to user ids. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

// The user id of the account `name`; false when there is no such account (or
// the name is empty).
bool AccountUserId(const std::string& name, uint32_t* uid);

}  // namespace zb::os
