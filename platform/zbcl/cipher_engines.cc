// The block engines: OpenSSL's EVP ciphers for AES and triple DES, Crypto++
// for Blowfish, Twofish, Serpent, DES and GOST (which OpenSSL 3 keeps out of
// its default provider or lacks).
#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/gost.h>
#include <cryptopp/modes.h>
#include <cryptopp/serpent.h>
#include <cryptopp/twofish.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "platform/zbcl/cipher.h"

namespace zbcl {
namespace {

// --- OpenSSL ---------------------------------------------------------------

struct EvpCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxDeleter>;

// Points at cipher descriptions that OpenSSL owns, so nothing here is freed.
struct EvpModes {
  const EVP_CIPHER* ecb;
  const EVP_CIPHER* cbc;
};

// Keeps four contexts, one for each mode and direction, so that a run never has to repeat the key
// setup. They are null until SetKey succeeds; Cipher's check of `keyed_` keeps the other methods
// from being called earlier.
class EvpEngine : public BlockEngine {
 public:
  // The ECB and CBC ciphers for a key length; {null, null} when refused.
  using Select = EvpModes (*)(size_t length);
  explicit EvpEngine(Select select) : select_(select) {}

  void SetKey(const uint8_t* key, size_t length) override {
    const EvpModes modes = select_(length);
    // Testing one pointer is enough, because the select functions return both ciphers or neither.
    if (modes.ecb == nullptr) throw BadKey("length " + std::to_string(length));
    // Built aside and moved into the members only when all four are ready, so an exception halfway
    // leaves the previous key intact.
    EvpCtx contexts[4];
    for (int i = 0; i < 4; ++i) {
      contexts[i].reset(EVP_CIPHER_CTX_new());
      if (!contexts[i]) throw std::runtime_error("out of memory");
      // Index 0 is ECB encrypt, 1 ECB decrypt, 2 CBC encrypt and 3 CBC decrypt; the moves below
      // rely on this order.
      const EVP_CIPHER* cipher = i < 2 ? modes.ecb : modes.cbc;
      const int encrypt = i % 2 == 0 ? 1 : 0;
      if (EVP_CipherInit_ex(contexts[i].get(), cipher, nullptr, key, nullptr, encrypt) != 1) {
        throw BadKey("refused by OpenSSL");
      }
      // With padding on, decryption would hold back the last block until a final call, which this
      // engine never makes.
      EVP_CIPHER_CTX_set_padding(contexts[i].get(), 0);
    }
    ecbEnc_ = std::move(contexts[0]);
    ecbDec_ = std::move(contexts[1]);
    cbcEnc_ = std::move(contexts[2]);
    cbcDec_ = std::move(contexts[3]);
  }
  void Encrypt(const uint8_t* in, uint8_t* out, size_t blocks) override {
    Update(ecbEnc_.get(), in, out, blocks * Block());
  }
  void Decrypt(const uint8_t* in, uint8_t* out, size_t blocks) override {
    Update(ecbDec_.get(), in, out, blocks * Block());
  }
  void CbcEncrypt(const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv) override {
    Restart(cbcEnc_.get(), iv);
    Update(cbcEnc_.get(), in, out, length);
    // Reads the last cipher block from `out`, so `length` must be at least one block; Cipher
    // returns early for 0.
    memcpy(iv, out + length - Block(), Block());
  }
  void CbcDecrypt(const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv) override {
    uint8_t last[EVP_MAX_BLOCK_LENGTH];
    memcpy(last, in + length - Block(), Block());  // `out` may overwrite `in`
    Restart(cbcDec_.get(), iv);
    Update(cbcDec_.get(), in, out, length);
    memcpy(iv, last, Block());
  }

 private:
  size_t Block() const { return static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ecbEnc_.get())); }
  // The null cipher and key keep the ones already set, and -1 keeps the direction, so only the
  // chaining block is replaced.
  static void Restart(EVP_CIPHER_CTX* ctx, const uint8_t* iv) {
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) {
      throw std::runtime_error("OpenSSL refused the chaining block");
    }
  }
  static void Update(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t length) {
    // EVP lengths are int: long runs go in pieces of whole blocks.
    constexpr size_t kPiece = size_t{1} << 30;
    while (length > 0) {
      // A piece of 2^30 fits an int and is a multiple of both 8 and 16. A run of 2^30 + 16 bytes
      // goes as 2^30 and then 16, and the context carries the CBC chain from one to the next.
      const size_t n = length < kPiece ? length : kPiece;
      int written = 0;
      if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1) {
        throw std::runtime_error("OpenSSL cipher failed");
      }
      in += n;
      out += n;
      length -= n;
    }
  }

  Select select_;
  EvpCtx ecbEnc_, ecbDec_, cbcEnc_, cbcDec_;
};

// Lengths are in bytes: 16, 24 and 32 select AES-128, AES-192 and AES-256.
EvpModes AesModes(size_t length) {
  switch (length) {
    case 16:
      return {EVP_aes_128_ecb(), EVP_aes_128_cbc()};
    case 24:
      return {EVP_aes_192_ecb(), EVP_aes_192_cbc()};
    case 32:
      return {EVP_aes_256_ecb(), EVP_aes_256_cbc()};
    default:
      return {nullptr, nullptr};
  }
}

// Two keys (16 bytes, K3 = K1) or three (24 bytes).
EvpModes Des3Modes(size_t length) {
  switch (length) {
    case 16:
      return {EVP_des_ede_ecb(), EVP_des_ede_cbc()};
    case 24:
      return {EVP_des_ede3_ecb(), EVP_des_ede3_cbc()};
    default:
      return {nullptr, nullptr};
  }
}

// --- Crypto++ --------------------------------------------------------------

template <typename Algorithm>
class CryptoppEngine : public BlockEngine {
 public:
  static constexpr size_t kBlock = Algorithm::BLOCKSIZE;

  void SetKey(const uint8_t* key, size_t length) override {
    // Checked first because Crypto++ would throw an exception of its own, which Cipher::SetKey
    // does not catch as BadKey. It also keeps `enc_` and `dec_` from ending up with different
    // keys.
    if (!enc_.IsValidKeyLength(length)) throw BadKey("length " + std::to_string(length));
    enc_.SetKey(key, length);
    dec_.SetKey(key, length);
  }
  void Encrypt(const uint8_t* in, uint8_t* out, size_t blocks) override {
    if (blocks == 1) {
      enc_.ProcessBlock(in, out);
    } else {
      // The null argument means that no block is XORed in. The count is in bytes, hence the
      // multiplication.
      enc_.AdvancedProcessBlocks(in, nullptr, out, blocks * kBlock, 0);
    }
  }
  void Decrypt(const uint8_t* in, uint8_t* out, size_t blocks) override {
    if (blocks == 1) {
      dec_.ProcessBlock(in, out);
    } else {
      dec_.AdvancedProcessBlocks(in, nullptr, out, blocks * kBlock, 0);
    }
  }
  void CbcEncrypt(const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv) override {
    // The mode object borrows `enc_` and lives for one run, so no chaining state stays in the
    // engine; it is carried solely by the caller's `iv`.
    typename CryptoPP::CBC_Mode_ExternalCipher::Encryption mode(enc_, iv);
    mode.ProcessData(out, in, length);
    memcpy(iv, out + length - kBlock, kBlock);
  }
  void CbcDecrypt(const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv) override {
    uint8_t last[kBlock];
    memcpy(last, in + length - kBlock, kBlock);  // `out` may overwrite `in`
    // CBC decryption runs the block cipher backwards, so it needs `dec_`, unlike modes that use
    // the forward direction both ways.
    typename CryptoPP::CBC_Mode_ExternalCipher::Decryption mode(dec_, iv);
    mode.ProcessData(out, in, length);
    memcpy(iv, last, kBlock);
  }

 private:
  typename Algorithm::Encryption enc_;
  typename Algorithm::Decryption dec_;
};

// Each instantiation is a plain function with the signature of CipherAlgorithm::make, so the table
// can hold its address.
template <typename Algorithm>
std::unique_ptr<BlockEngine> MakeCryptopp() {
  return std::make_unique<CryptoppEngine<Algorithm>>();
}
std::unique_ptr<BlockEngine> MakeAes() { return std::make_unique<EvpEngine>(&AesModes); }
std::unique_ptr<BlockEngine> MakeDes3() { return std::make_unique<EvpEngine>(&Des3Modes); }

}  // namespace

// Crypto++'s GOST uses the S-boxes of GOST R 34.11-94's test parameter set.
const CipherAlgorithm kBlowfish{"Blowfish", 8, &MakeCryptopp<CryptoPP::Blowfish>};
// The block size here feeds the length check in Cipher, while the engine uses its library's own
// value, so the two must agree. Cipher::Is compares the addresses of these rows, so each must
// remain a single object and not be copied.
const CipherAlgorithm kTwofish{"Twofish", 16, &MakeCryptopp<CryptoPP::Twofish>};
const CipherAlgorithm kSerpent{"Serpent", 16, &MakeCryptopp<CryptoPP::Serpent>};
const CipherAlgorithm kAes{"AES", 16, &MakeAes};
const CipherAlgorithm kDes{"DES", 8, &MakeCryptopp<CryptoPP::DES>};
const CipherAlgorithm kDes3{"3DES", 8, &MakeDes3};
const CipherAlgorithm kGost{"GOST", 8, &MakeCryptopp<CryptoPP::GOST>};

}  // namespace zbcl
