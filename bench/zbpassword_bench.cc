// ZBPassword: encryption and decryption latency of each stored form, and a
// form-'8' decryption with the machine key already cached beside one bare
// AES-256 block through OpenSSL's EVP.
//
// Forms '1' and '2' are the legacy scrambles, '3' the key wrap under the
// built-in key string, '5' under the instance key, '8' under the machine key.
// Each run has its own world: a store file, keys file and object namespace in
// a folder made with mkdtemp under /tmp, removed at exit. The plain text is
// 16 characters, so the wrapped forms carry three 8-byte blocks.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/os/settings.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_bucket.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr char kPlain[] = "correct-horse-42";

[[noreturn]] void Fail(const char* what, const ZBPassword& p) {
  std::fprintf(stderr, "zbpassword_bench: %s failed, error 0x%lx\n", what, p.getLastError());
  std::abort();
}

// The world of this run, made once before the first benchmark needs it.
void Prepare() {
  static const bool done = [] {
    std::string folder = std::filesystem::temp_directory_path().string() + "/zbpwdbench.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    static const std::string kept = folder;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(kept, ec);
    });
    setenv("SOLMIRA_REGISTRY", (folder + "/registry.db").c_str(), 1);
    setenv("SOLMIRA_KEYS", (folder + "/keys").c_str(), 1);
    setenv("SOLMIRA_OBJECTS", ("zbpwdbench" + std::to_string(getpid())).c_str(), 1);
    setenv("SOLMIRA_FOCUS", "Instance001", 1);
    setenv("SOLMIRA_ZBD_WATCH", "0", 1);
    zb::os::NoteEnvironmentChanged();  // the store resolves its file again
    ZBPI_Focus::resetFromEnvironment();

    // The instance key, kept in form '3' as an installer would.
    const ZbcBucket key("0123456789abcdef0123456789abcdef", 32);
    ZBPassword p;
    secure_string stored;
    if (p.encryptStrong(secure_string(Zbc::wrapKeyToHex(key, false).c_str()), stored, nullptr) != 1)
      Fail("instance key", p);
    ZBPlatformInfo store;
    if (store.setString("Zbd", "sZbPwdV5EncKey", stored.c_str()) != 1) std::abort();
    return true;
  }();
  (void)done;
}

int EncryptAs(ZBPassword& p, char form, char* out, unsigned* len) {
  switch (form) {
    case '5':
      return p.encryptV5(kPlain, out, len);
    case '8':
      return p.encryptV8(kPlain, out, len);
    default:
      return p.encryptWithVersion(kPlain, out, len, form);
  }
}

std::string Stored(char form) {
  Prepare();
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  if (EncryptAs(p, form, out, &len) != 1) Fail("encryption", p);
  if (p.getEncryptVersion() != static_cast<unsigned long>(form)) {
    std::fprintf(stderr, "zbpassword_bench: form %c was written as %c\n", form,
                 static_cast<char>(p.getEncryptVersion()));
    std::abort();
  }
  return std::string(out, len - 1);
}

void BM_Encrypt(benchmark::State& state, char form) {
  (void)Stored(form);  // also fills the key caches
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  for (auto _ : state) {
    unsigned len = sizeof(out);
    if (EncryptAs(p, form, out, &len) != 1) Fail("encryption", p);
    benchmark::DoNotOptimize(out);
  }
}

// decrypt(stored, ...) takes the text into the object, then reads it.
void BM_Decrypt(benchmark::State& state, char form) {
  const std::string stored = Stored(form);
  ZBPassword p;
  char out[ZBPassword::kMaxPlain + 1];
  for (auto _ : state) {
    unsigned len = sizeof(out);
    if (p.decrypt(stored.c_str(), out, &len) != 1) Fail("decryption", p);
    benchmark::DoNotOptimize(out);
  }
}

// putEncPwd proves the text decrypts before it keeps it; decrypt reads it
// again (forms '1', '2', '3' and '8').
void BM_PutAndDecrypt(benchmark::State& state, char form) {
  const std::string stored = Stored(form);
  ZBPassword p;
  char out[ZBPassword::kMaxPlain + 1];
  for (auto _ : state) {
    unsigned len = sizeof(out);
    if (p.putEncPwd(stored.c_str()) != 1) Fail("putEncPwd", p);
    if (p.decrypt(out, &len) != 1) Fail("decryption", p);
    benchmark::DoNotOptimize(out);
  }
}

// --- form '8' with the machine key cached against the primitive -------------------

void BM_DecryptV8_KeyCached(benchmark::State& state) { BM_Decrypt(state, '8'); }

void BM_Aes256Block_OpenSsl(benchmark::State& state) {
  static const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                         12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                         23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  unsigned char block[16] = {0x5a};
  unsigned char out[32];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_DecryptUpdate(ctx, out, &n, block, sizeof(block));
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encrypt, form1, '1');
BENCHMARK_CAPTURE(BM_Encrypt, form2, '2');
BENCHMARK_CAPTURE(BM_Encrypt, form3, '3');
BENCHMARK_CAPTURE(BM_Encrypt, form5, '5');
BENCHMARK_CAPTURE(BM_Encrypt, form8, '8');
BENCHMARK_CAPTURE(BM_Decrypt, form1, '1');
BENCHMARK_CAPTURE(BM_Decrypt, form2, '2');
BENCHMARK_CAPTURE(BM_Decrypt, form3, '3');
BENCHMARK_CAPTURE(BM_Decrypt, form5, '5');
BENCHMARK_CAPTURE(BM_Decrypt, form8, '8');
BENCHMARK_CAPTURE(BM_PutAndDecrypt, form1, '1');
BENCHMARK_CAPTURE(BM_PutAndDecrypt, form2, '2');
BENCHMARK_CAPTURE(BM_PutAndDecrypt, form3, '3');
BENCHMARK_CAPTURE(BM_PutAndDecrypt, form8, '8');
BENCHMARK(BM_DecryptV8_KeyCached);
BENCHMARK(BM_Aes256Block_OpenSsl);

BENCHMARK_MAIN();
