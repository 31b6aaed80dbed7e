// Shared helpers of the zbcl tests: hex texts and published digest vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zbcltest {

// Turns hex texts into bytes and back, and supplies a table of published digests. A test decodes
// its inputs with Hex, or takes raw characters with Bytes, hands them to the library, and prints
// the result with ToHex to compare it with the expected text. The helpers keep no state; the
// digest table is built on the first request and shared from then on.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  // Digits sort below letters in ASCII, so one comparison separates them. Setting bit 0x20 turns a
  // capital into its small letter: 'F' becomes 'f', which gives 15. Nothing is validated, so the
  // text must hold hex digits only, without spaces.
  auto nibble = [](char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  // Stops when fewer than two characters are left, so an odd last digit is dropped and an empty
  // text gives an empty vector.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    // The first digit is the high half: "9f" becomes 0x90 | 0x0f = 0x9f.
    bytes.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return bytes;
}

inline std::string ToHex(const void* data, size_t length) {
  // Small letters only. Expected values are compared as text, so they have to be written in
  // lowercase too.
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = static_cast<const uint8_t*>(data)[i];
    // Both halves are printed even when the high one is zero, so 0x0b gives "0b" and the text is
    // twice as long as the data.
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Takes the characters as they are, with no hex decoding, and keeps the length of the string, so
// zero bytes inside it survive.
inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Published digests and HMACs: RFC 1321 (MD5), FIPS 180 (SHA-1, SHA-256,
// SHA-512), RFC 2202 (HMAC-MD5, HMAC-SHA-1), RFC 4231 (HMAC-SHA-256/512).
enum class DigestKind { kMd5, kSha1, kSha256, kSha512 };
// Names the algorithm by an enum value, so this table can be used without the library's entry
// pointers.
struct DigestVector {
  DigestKind kind;
  const char* source;
  std::string key;  // empty: the plain digest
  std::string message;
  const char* digest;
};

// The returned reference stays valid until the program's static objects are destroyed. The texts
// below are ordinary locals, rebuilt on each call, but the table copies them only once, when it is
// first built.
inline const std::vector<DigestVector>& PublishedDigests() {
  const std::string kAbc = "abc";
  // 56 characters, or 448 bits. SHA-1 and SHA-256 padding adds at least 9 bytes, and 56 + 9 = 65
  // exceeds the 64-byte block, so the padding spills into a second block.
  const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The same case for SHA-512: 112 characters plus at least 17 bytes of padding make 129, one more
  // than its 128-byte block.
  const std::string k896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
      "p"
      "qrsmnopqrstnopqrstu";
  const std::string kHiThere = "Hi There";
  const std::string kJefe = "Jefe";
  const std::string kWhat = "what do ya want for nothing?";
  // Goes with keys longer than the block, which HMAC first replaces by their digest: 80 bytes
  // against 64 for MD5 and SHA-1, and 131 bytes, which exceeds both the 64 of SHA-256 and the 128
  // of SHA-512.
  const std::string kLargeKey = "Test Using Larger Than Block-Size Key - Hash Key First";
  static const std::vector<DigestVector> kVectors = {
      {DigestKind::kMd5, "RFC 1321", "", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestKind::kMd5, "RFC 1321", "", kAbc, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::kMd5, "RFC 1321", "", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {DigestKind::kSha1, "FIPS 180", "", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestKind::kSha1, "FIPS 180", "", kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::kSha1, "FIPS 180", "", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {DigestKind::kSha256, "FIPS 180", "", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::kSha256, "FIPS 180", "", kAbc,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::kSha256, "FIPS 180", "", k448,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {DigestKind::kSha256, "FIPS 180, a million a", "", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {DigestKind::kSha512, "FIPS 180", "", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {DigestKind::kSha512, "FIPS 180", "", kAbc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {DigestKind::kSha512, "FIPS 180", "", k896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {DigestKind::kMd5, "RFC 2202 1", std::string(16, '\x0b'), kHiThere,
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {DigestKind::kMd5, "RFC 2202 2", kJefe, kWhat, "750c783e6ab0b503eaa86e310a5db738"},
      {DigestKind::kMd5, "RFC 2202 6", std::string(80, '\xaa'), kLargeKey,
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {DigestKind::kSha1, "RFC 2202 1", std::string(20, '\x0b'), kHiThere,
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {DigestKind::kSha1, "RFC 2202 2", kJefe, kWhat, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {DigestKind::kSha1, "RFC 2202 6", std::string(80, '\xaa'), kLargeKey,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {DigestKind::kSha256, "RFC 4231 1", std::string(20, '\x0b'), kHiThere,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {DigestKind::kSha256, "RFC 4231 2", kJefe, kWhat,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {DigestKind::kSha256, "RFC 4231 6", std::string(131, '\xaa'), kLargeKey,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {DigestKind::kSha512, "RFC 4231 1", std::string(20, '\x0b'), kHiThere,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {DigestKind::kSha512, "RFC 4231 2", kJefe, kWhat,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {DigestKind::kSha512, "RFC 4231 6", std::string(131, '\xaa'), kLargeKey,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  return kVectors;
}

}  // namespace zbcltest
