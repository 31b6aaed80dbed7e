// The machine's account database (passwd): names to user ids and back.
// Thread-safe. Each call runs whole: a terminate (thread.h) already pending
// acts as it starts, one asked for meanwhile after it returns, so the C
// library's look-up sockets and locks are never left behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zb::os {

// The user id of the account `name`; false when there is no such account (or
// the name is empty).
bool AccountUserId(const std::string& name, uint32_t* uid);

// The account name of `uid`; false when no account has that id.
bool AccountNameOf(uint32_t uid, std::string* name);

// What a process running as an account needs: its ids, its groups (primary
// group first) and its home folder.
struct AccountCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string name;
  std::string home;
  std::string shell;
};

// The credentials of account `name` or of `uid`; false when there is none.
bool AccountCredentialsOf(const std::string& name, AccountCredentials* out);
bool AccountCredentialsOf(uint32_t uid, AccountCredentials* out);

}  // namespace zb::os
