// The machine's login sessions as systemd-logind lists them
// (/run/systemd/sessions/<id>: UID=, USER=, STATE=, ACTIVE=).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zb::os {

struct LoginSession {
  std::string id;
  uint32_t uid = 0;
  std::string user;
  bool active = false;  // in the foreground of its seat, or a remote session in use
};

// The sessions in order of their ids (numeric ids by value). False with the
// last error set when the folder cannot be read; no logind (no folder) is an
// empty list.
[[nodiscard]] bool ListLoginSessions(std::vector<LoginSession>* sessions);

// Reads the session files from `folder` instead (null: logind's own); for
// tests.
void SetLoginSessionsFolderForTesting(const char* folder);

}  // namespace zb::os
