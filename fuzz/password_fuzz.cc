// ZBPassword's readers over fuzzed stored texts: putEncPwd, decrypt into
// narrow and wide buffers, and the network decryption under fixed keys of
// both legacy forms. No input may crash or read or write outside its
// buffers; a text putEncPwd keeps must decrypt again; a reader's success
// reports a size that fits the buffer. The input's first NUL-free piece
// (at most 511 bytes) must also travel through the network forms and form
// '3' and come back as itself (a wide network text: as itself once it is
// valid UTF-8).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "shared/zbdatacrypt/zbpassword.h"

namespace {

const unsigned long kKeys[] = {ZBPassword::kVersion1 | 5, ZBPassword::kVersion2 | 61};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "password_fuzz: %s\n", what);
    std::abort();
  }
}

// The network text of `plain` under `key`, decrypted again into `back`;
// false when the encryption refuses the text.
bool NetworkTrip(const std::string& plain, unsigned long key, std::string* back) {
  ZBPassword p;
  char body[ZBPassword::kMaxStored + 1];
  unsigned bodyLen = sizeof(body);
  if (p.networkEncrypt(plain.c_str(), body, &bodyLen, key) != 1) return false;
  char out[ZBPassword::kMaxPlain + 1];
  unsigned len = sizeof(out);
  Check(p.networkDecrypt(body, out, &len, key) == 1, "network text does not decrypt");
  back->assign(out, len - 1);
  return true;
}

}  // namespace

// Keys and settings of a private world in the work folder run.sh gives: the
// key file is made with random keys, and the machine key on the first
// form-'8' encryption, so texts of form '8' reach the real unwrap.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "password_keys.XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  char* absolute = realpath(folder, nullptr);
  if (absolute == nullptr) abort();
  const std::string base(absolute);
  free(absolute);
  setenv("SOLMIRA_KEYS", (base + "/keys").c_str(), 1);
  setenv("SOLMIRA_REGISTRY", (base + "/registry.db").c_str(), 1);
  setenv("SOLMIRA_OBJECTS", ("pwdfuzz" + std::to_string(getpid())).c_str(), 1);
  setenv("SOLMIRA_FOCUS", "Instance001", 1);
  setenv("SOLMIRA_ZBD_WATCH", "0", 1);
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  if (p.encryptV8("seed", out, &len) != 1) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* stored = text.c_str();  // up to the first NUL, as a caller hands it

  char narrow[ZBPassword::kMaxPlain + 1];
  wchar_t wide[ZBPassword::kMaxPlain + 1];
  unsigned len = 0;

  {
    ZBPassword p;
    if (p.putEncPwd(stored) == 1) {
      len = sizeof(narrow);
      const int done = p.decrypt(narrow, &len);
      Check(done == 1 || p.getLastError() == kZbPwdErrPlainTooLong, "kept text does not decrypt");
      if (done == 1) Check(len >= 1 && len <= sizeof(narrow), "narrow size out of bounds");
    }
  }
  {
    ZBPassword p;
    len = sizeof(narrow);
    if (p.decrypt(stored, narrow, &len) == 1)
      Check(len >= 1 && len <= sizeof(narrow) && narrow[len - 1] == '\0', "narrow result");
    else
      Check(p.getLastError() != 0, "narrow failure without a code");
  }
  {
    ZBPassword p;
    len = ZBPassword::kMaxPlain + 1;
    if (p.decrypt(stored, wide, &len) == 1)
      Check(len >= 1 && len <= ZBPassword::kMaxPlain + 1 && wide[len - 1] == L'\0', "wide result");
    else
      Check(p.getLastError() != 0, "wide failure without a code");
  }
  for (unsigned long key : kKeys) {
    ZBPassword p;
    len = sizeof(narrow);
    if (p.networkDecrypt(stored, narrow, &len, key) == 1)
      Check(len >= 1 && len <= sizeof(narrow), "network narrow size");
    len = ZBPassword::kMaxPlain + 1;
    if (p.networkDecrypt(stored, wide, &len, key) == 1)
      Check(len >= 1 && len <= ZBPassword::kMaxPlain + 1, "network wide size");
  }

  // Round trips of the input as a plain text.
  const std::string plain(stored);
  if (plain.size() > ZBPassword::kMaxPlain) return 0;
  for (unsigned long key : kKeys) {
    std::string back;
    if (!NetworkTrip(plain, key, &back)) continue;
    // A '2' key refuses a text that is not UTF-8; what it takes comes back.
    Check(back == plain, "network round trip changed the text");
  }
  {
    ZBPassword p;
    char sealed[ZBPassword::kMaxStored + 1];
    unsigned sealedLen = sizeof(sealed);
    Check(p.encryptWithVersion(plain.c_str(), sealed, &sealedLen, '3') == 1, "form 3 encryption");
    ZBPassword reader;
    Check(reader.putEncPwd(sealed) == 1, "form 3 text refused");
    len = sizeof(narrow);
    Check(reader.decrypt(narrow, &len) == 1, "form 3 text does not decrypt");
    Check(plain == std::string(narrow, len - 1), "form 3 round trip changed the text");
  }
  return 0;
}
