// libzbos_pam: one PAM transaction per logon (platform/os/pam/pam_module.h).
#include "platform/os/pam/pam_module.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "platform/os/winerror.h"

namespace zb::os {

namespace {

// What Converse answers from, handed through PAM's data pointer. Both pointers are borrowed from
// the arguments of ZbOsPamLogon, which outlive the transaction.
struct Conversation {
  const char* user;
  const char* password;
};

// The copy comes from malloc because PAM's side releases each reply with free.
char* CopyOut(const char* text) {
  const size_t n = strlen(text);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy != nullptr) memcpy(copy, text, n + 1);
  return copy;
}

// Gives one reply per message, in the messages' order. The array and its strings pass to the
// caller only with PAM_SUCCESS; on an error `*out` is not touched.
int Converse(int count, const struct pam_message** messages, struct pam_response** out,
             void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* conv = static_cast<const Conversation*>(data);
  // Zeroed memory leaves `resp` null for the messages that get no answer, which the cleanup below
  // also relies on.
  auto* replies = static_cast<struct pam_response*>(
      calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = conv->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = conv->user;
        break;
      default:  // information and error texts need no answer
        break;
    }
    if (answer == nullptr) continue;
    replies[i].resp = CopyOut(answer);
    if (replies[i].resp == nullptr) {
      // Replies before `i` may already hold the password, so each is wiped before it is freed.
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp != nullptr) {
          explicit_bzero(replies[j].resp, strlen(replies[j].resp));
          free(replies[j].resp);
        }
      }
      free(replies);
      return PAM_BUF_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

// An unknown user and a wrong password both end in the default, so the caller cannot tell one from
// the other.
uint32_t Win32FromPam(int rc) {
  switch (rc) {
    case PAM_SUCCESS:
      return ERROR_SUCCESS;
    case PAM_PERM_DENIED:
      return ERROR_ACCOUNT_RESTRICTION;
    case PAM_ACCT_EXPIRED:
      return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_MAXTRIES:
      return ERROR_ACCOUNT_LOCKED_OUT;
    case PAM_AUTHINFO_UNAVAIL:
      return ERROR_NO_LOGON_SERVERS;
    default:
      return ERROR_LOGON_FAILURE;
  }
}

}  // namespace

}  // namespace zb::os

// Each step runs only while `rc` is PAM_SUCCESS, so the first failure decides the result. `data`
// and `conv` live in this frame, and the transaction ends before it does.
extern "C" __attribute__((visibility("default"))) uint32_t ZbOsPamLogon(const char* service,
                                                                        const std::string& user,
                                                                        const char* password,
                                                                        std::string* account) {
  using namespace zb::os;
  Conversation data{user.c_str(), password};
  const struct pam_conv conv = {Converse, &data};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service, user.c_str(), &conv, &handle);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // The name PAM holds belongs to the handle, so it is copied before pam_end; a module may have
  // changed it from `user`.
  if (rc == PAM_SUCCESS && account != nullptr) {
    const void* name = nullptr;
    *account = pam_get_item(handle, PAM_USER, &name) == PAM_SUCCESS && name != nullptr
                   ? static_cast<const char*>(name)
                   : user;
  }
  // The handle stays null when pam_start could not make one. pam_end takes the last result, which
  // modules' cleanup functions get to see.
  if (handle != nullptr) pam_end(handle, rc);
  return Win32FromPam(rc);
}
