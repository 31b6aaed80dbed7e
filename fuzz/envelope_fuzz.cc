// The envelope readers over bytes from a store or a wire: the CRC-32
// envelope under a fixed Blowfish key and tag data under AES and Blowfish.
// No input may crash, read outside what it is given, or write more than the
// reader promises; what a reader accepts must be the data that seals to it
// again under the same IV (the CRC really checked what came out); and any
// data must seal and open again.
//
// The fuzz build has no run-time binding and no logging: libzbcl's entries
// are linked in and bound directly, ZbException is silent, and the bucket's
// file forms have no byte stream behind them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/zbcl/zbcl.h"
#include "shared/zbdatacrypt/zbc_bcipher.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_envelope.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbbytestream.h"
#include "shared/zblib/zbsp.h"

// --- the binding, linked ------------------------------------------------------
#define ZBCL_DEFINE_ENTRY(member, symbol, Shape) Shape Zbcl::member = &::symbol;
ZBCL_ENTRY_LIST(ZBCL_DEFINE_ENTRY)
#undef ZBCL_DEFINE_ENTRY

void Zbcl::init() {
  static const bool ready = [] {
    char error[1024] = {};
    if (zbcl_init(nullptr, error, sizeof(error)) != 0) abort();
    return true;
  }();
  (void)ready;
}

// --- ZbException, silent --------------------------------------------------------
ZbException::ZbException(const char* funcName, const char* message, const char* fileName,
                         int lineNum, int errNo)
    : funcName_(funcName),
      message_(message),
      fileName_(fileName),
      lineNum_(lineNum),
      errNo_(errNo) {}
// The last built message lives on for the thread: enough to print one.
ZbException::ZbException(const char* funcName, const std::string& message, const char* fileName,
                         int lineNum, int errNo)
    : ZbException(funcName, "", fileName, lineNum, errNo) {
  static thread_local std::string last;
  last = message;
  message_ = last.c_str();
}
ZbException::ZbException(const ZbException& other) = default;
ZbException::~ZbException() = default;

// --- the bucket's file forms: never called here, their byte stream stays out
// (the platform layer itself is linked whole) ---------------------------------
extern "C" [[noreturn]] void EnvelopeFuzzUnreached() { abort(); }
asm(".globl _ZN17ZbStdioByteStreamC1EPKcS1_\n"
    ".set _ZN17ZbStdioByteStreamC1EPKcS1_, EnvelopeFuzzUnreached\n"
    ".globl _ZN17ZbStdioByteStreamC1Ei\n"
    ".set _ZN17ZbStdioByteStreamC1Ei, EnvelopeFuzzUnreached");
int ZbByteStream::readAll(void*, int) { EnvelopeFuzzUnreached(); }
void ZbByteStream::writeAll(const void*, int) { EnvelopeFuzzUnreached(); }
SPBase& SPBase::assign(SPEnabled*) { EnvelopeFuzzUnreached(); }
SPBase::~SPBase() { EnvelopeFuzzUnreached(); }

namespace {

struct Ciphers {
  Ciphers() {
    blowfish.setKey("fuzz envelope key", 17);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    aes.setKey(key, 16);
    tagBlowfish.setKey("tag key", 7);
  }
  ZbcBlowfish blowfish;
  ZbcAES aes;
  ZbcBlowfish tagBlowfish;
};

// The CRC-32 envelope: `out` is exactly as long as the input, so ASan sees
// any write beyond what the reader promises.
void CrcEnvelope(Ciphers& c, const uint8_t* data, size_t size) {
  std::vector<unsigned char> out(size);
  int length;
  try {
    length = Zbc::decryptTagData(data, out.data(), static_cast<int>(size), c.blowfish);
  } catch (const ZbException&) {
    return;
  }
  if (length < 0 || static_cast<size_t>(length) > size) abort();
  if (size == 0) return;
  // Accepted: sealing the data again must give back a valid envelope of it.
  std::vector<unsigned char> again(static_cast<size_t>(length) + 16);
  const int n = Zbc::encryptTagData(out.data(), again.data(), length, c.blowfish);
  std::vector<unsigned char> back(static_cast<size_t>(n));
  if (Zbc::decryptTagData(again.data(), back.data(), n, c.blowfish) != length) abort();
  if (std::memcmp(back.data(), out.data(), static_cast<size_t>(length)) != 0) abort();
}

// Tag data: the input is IV (8), CRC (4), then the sealed text.
void Tag(ZbcBlockCipher* cipher, const uint8_t* data, size_t size) {
  if (size < 12) return;
  const int length = static_cast<int>(size - 12);
  // One guard byte, which also keeps the pointer of empty text non-null.
  std::vector<unsigned char> out(static_cast<size_t>(length) + 1, 0xa5);
  try {
    Zbc::decryptTagData(data + 12, out.data(), length, data + 8, data, cipher);
  } catch (const Zbc::WrongKey&) {
    return;
  }
  if (out[static_cast<size_t>(length)] != 0xa5) abort();
  out.pop_back();
  // Accepted: the same IV must seal the text into these bytes.
  std::vector<unsigned char> sealed(static_cast<size_t>(length)), crc(4);
  std::vector<unsigned char> m(out);
  unsigned char x[4];
  uint32_t reg = 0xffffffffu;
  Zbc::crc32(out.data(), length, &reg);
  for (int i = 0; i < 4; ++i) x[i] = static_cast<unsigned char>(reg >> (24 - 8 * i));
  m.insert(m.end(), x, x + 4);
  cipher->setIV(data, 8);
  std::vector<unsigned char> e(m.size());
  if (static_cast<int>(m.size()) < cipher->getBlockSize()) {
    std::vector<unsigned char> s(static_cast<size_t>(cipher->getBlockSize()));
    cipher->encECB(cipher->getIV().getData(), s.data(), cipher->getBlockSize());
    for (size_t i = 0; i < m.size(); ++i) e[i] = m[i] ^ s[i];
  } else {
    cipher->encCBC(m.data(), e.data(), static_cast<int>(m.size()));
  }
  if (std::memcmp(e.data(), data + 12, static_cast<size_t>(length)) != 0) abort();
  if (std::memcmp(e.data() + length, data + 8, 4) != 0) abort();
}

// Any data seals and opens again, under every cipher and layout.
void RoundTrip(Ciphers& c, const uint8_t* data, size_t size) {
  const int length = static_cast<int>(size);
  std::vector<unsigned char> sealed(size + 16), back(size + 16);
  const int n = Zbc::encryptTagData(data, sealed.data(), length, c.blowfish);
  if (size == 0) return;
  sealed.resize(static_cast<size_t>(n));  // ASan sees a reader that looks past it
  if (Zbc::decryptTagData(sealed.data(), back.data(), n, c.blowfish) != length) abort();
  if (std::memcmp(back.data(), data, size) != 0) abort();
  for (ZbcBlockCipher* cipher :
       {static_cast<ZbcBlockCipher*>(&c.aes), static_cast<ZbcBlockCipher*>(&c.tagBlowfish)}) {
    std::vector<unsigned char> text(size), crc(4), iv(8), plain(size);
    Zbc::encryptTagData(data, text.data(), length, crc.data(), iv.data(), cipher);
    Zbc::decryptTagData(text.data(), plain.data(), length, crc.data(), iv.data(), cipher);
    if (plain != std::vector<unsigned char>(data, data + size)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ciphers* ciphers = [] {
    try {
      return new Ciphers;
    } catch (const ZbException& e) {
      fprintf(stderr, "cannot make the ciphers: %s\n", e.getMessage());
      abort();
    }
  }();
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 4) {
    case 0:
      CrcEnvelope(*ciphers, body, n);
      break;
    case 1:
      Tag(&ciphers->aes, body, n);
      break;
    case 2:
      Tag(&ciphers->tagBlowfish, body, n);
      break;
    default:
      RoundTrip(*ciphers, body, n);
      break;
  }
  return 0;
}
