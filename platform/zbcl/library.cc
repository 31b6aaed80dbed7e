// Library-wide entries: errors, status, version, per-thread clean-up, the
// FIPS-approval queries and the scramble pair.
#include "platform/zbcl/library.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/zbcl/handle.h"
#include "platform/zbcl/zbcl.h"

namespace zbcl {
namespace {

std::atomic<int> g_status{ZBCL_STATE_POST};

struct ThreadRecord {
  int number = kOk;
  std::string text;
};
// One pointer in static TLS: the library is loaded late, and a dynamic TLS
// block would be allocated (and raced over by sanitizers) at each thread's
// first failure.
__attribute__((tls_model("initial-exec"))) thread_local ThreadRecord* t_error = nullptr;

ThreadRecord& Mine() {
  if (t_error == nullptr) t_error = new ThreadRecord;
  return *t_error;
}

}  // namespace

ZBCL_STATE Status() { return static_cast<ZBCL_STATE>(g_status.load()); }
void SetStatus(ZBCL_STATE state) { g_status.store(state); }
bool FipsMode() { return EVP_default_properties_is_fips_enabled(nullptr) != 0; }

int FailThread(int number, const char* text) {
  ThreadRecord& e = Mine();
  e.number = number;
  e.text = text;
  return number;
}
const char* ThreadError() { return t_error == nullptr ? "" : t_error->text.c_str(); }
int ThreadErrno() { return t_error == nullptr ? kOk : t_error->number; }
void ReleaseThreadError() {
  delete t_error;
  t_error = nullptr;
}

void WriteError(char* buffer, int size, const std::string& text) {
  if (buffer == nullptr || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace zbcl

using namespace zbcl;

ZBCL_API void zbcl_destroy() {
  ReleaseThreadError();
  SetStatus(ZBCL_STATE_POST);
}

ZBCL_API const char* zbcl_get_last_error(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  return h == nullptr ? ThreadError() : h->last_error();
}

ZBCL_API int zbcl_get_last_errno(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  return h == nullptr ? ThreadErrno() : h->last_errno();
}

ZBCL_API ZBCL_STATE zbcl_get_status() { return Status(); }

ZBCL_API const char* zbcl_get_version(int* major, int* minor) {
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 0;
  return "zbcl 1.0";
}

ZBCL_API void zbcl_free_mem(void* memory) { free(memory); }

ZBCL_API void zbcl_cleanup_thread_ctx() {
  ReleaseThreadError();
  OPENSSL_thread_stop();
}

// Approval follows the mode: nothing counts as FIPS-approved outside it.
#define ZBCL_FIPS_QUERY(symbol, approved) \
  ZBCL_API int symbol() { return (approved) && FipsMode() ? 1 : 0; }
ZBCL_FIPS_QUERY(zbcl_3des_is_fips_approved, true)
ZBCL_FIPS_QUERY(zbcl_aes_is_fips_approved, true)
ZBCL_FIPS_QUERY(zbcl_blowfish_is_fips_approved, false)
ZBCL_FIPS_QUERY(zbcl_des_is_fips_approved, false)
ZBCL_FIPS_QUERY(zbcl_gost_is_fips_approved, false)
ZBCL_FIPS_QUERY(zbcl_rsa_sign_is_fips_approved, true)
ZBCL_FIPS_QUERY(zbcl_rsa_encdec_is_fips_approved, true)
ZBCL_FIPS_QUERY(zbcl_serpent_is_fips_approved, false)
ZBCL_FIPS_QUERY(zbcl_twofish_is_fips_approved, false)
ZBCL_FIPS_QUERY(zbcl_sha1_is_fips_approved, true)
ZBCL_FIPS_QUERY(zbcl_sha256_is_fips_approved, true)
ZBCL_FIPS_QUERY(zbcl_sha512_is_fips_approved, true)
ZBCL_FIPS_QUERY(zbcl_md5_is_fips_approved, false)
#undef ZBCL_FIPS_QUERY

// The scramble pair has no user on this platform: it refuses every call.
ZBCL_API int zbcl_scramble(const void*, int, void*, int, int, void**) {
  return FailThread(kUnsupported, "scramble is not supported");
}
ZBCL_API int zbcl_descramble(const void*, int, void*, int, int, void**) {
  return FailThread(kUnsupported, "descramble is not supported");
}
