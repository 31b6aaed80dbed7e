// The machine's account database (passwd): names to user ids and back.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

// The user id of the account `name`; false when there is no such account (or
// the name is empty).
bool AccountUserId(const std::string& name, uint32_t* uid);

// The account name of `uid`; false when no account has that id.
bool AccountNameOf(uint32_t uid, std::string* name);

}  // namespace zb::os
