/*
 * Builds 64-digit identifiers from SHA-256 digests. Both get_guid forms go through salted, which
 * draws a new salt, resets the hasher and feeds the fields in a fixed order, so repeated calls are
 * meant to differ; get_guid_nosalt hashes the text alone and is repeatable. The hasher and the
 * salt are members used without a lock, so one factory must not serve two threads at once.
 */
#include "shared/zbdatacrypt/zbc_guid_factory.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_hash.h"

namespace {

constexpr int kDigestLength = 32;

// Shifting makes the byte order the same on every machine: 0x01020304 in 4 bytes is stored as 04
// 03 02 01.
void PutLittleEndian(uint64_t value, int bytes, unsigned char* out) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The draw of the run-time's generator, in the 0 to 32767 that every
// identifier of the product has carried; the library never seeds it.
int32_t RandomDraw() { return static_cast<int32_t>(std::rand() & 0x7FFF); }

}  // namespace

CGuidFactory::CGuidFactory() : hasher_(std::make_unique<ZbcSHA256>()), salt_{} { hasher_->reset(); }

CGuidFactory::~CGuidFactory() = default;

// The copy gets a hasher of its own through the default constructor; only the salt is carried
// over, and the next salted call replaces it.
CGuidFactory::CGuidFactory(const CGuidFactory& other) : CGuidFactory() {
  std::memcpy(salt_, other.salt_, sizeof salt_);
}

CGuidFactory& CGuidFactory::operator=(const CGuidFactory& other) {
  // memmove, since in a self-assignment source and target are the same bytes.
  std::memmove(salt_, other.salt_, sizeof salt_);
  return *this;
}

std::string CGuidFactory::get_guid(const std::string& name, uint32_t id, uint64_t value,
                                   const std::string& suffix) {
  return salted(name.data(), name.size(), id, value, suffix);
}

// The number is hashed as four raw bytes and not as decimal digits, so 7 and the name "7" feed
// different data.
std::string CGuidFactory::get_guid(int32_t number, uint32_t id, uint64_t value,
                                   const std::string& suffix) {
  unsigned char bytes[4];
  PutLittleEndian(static_cast<uint32_t>(number), 4, bytes);
  return salted(bytes, sizeof bytes, id, value, suffix);
}

std::string CGuidFactory::get_guid_nosalt(const std::string& text) {
  hasher_->reset();
  feed(text.data(), text.size());
  unsigned char digest[kDigestLength];
  hasher_->finish(digest, kDigestLength);
  return hexstring(digest, kDigestLength);
}

std::string CGuidFactory::salted(const void* head, size_t headLength, uint32_t id, uint64_t value,
                                 const std::string& suffix) {
  // Without the salt only the run-time's draw would tell two identifiers of
  // one name apart: a failing generator fails the call.
  generate_salt();
  hasher_->reset();
  feed(head, headLength);
  // Layout: id at offset 0, value at 4, random draw at 12.
  unsigned char fixed[4 + 8 + 4];
  PutLittleEndian(id, 4, fixed);
  PutLittleEndian(value, 8, fixed + 4);
  PutLittleEndian(static_cast<uint32_t>(RandomDraw()), 4, fixed + 12);
  feed(fixed, sizeof fixed);
  feed(salt_, sizeof salt_);
  feed(suffix.data(), suffix.size());
  unsigned char digest[kDigestLength];
  hasher_->finish(digest, kDigestLength);
  return hexstring(digest, kDigestLength);
}

// The hasher takes int lengths: a longer text goes in pieces, never cut.
void CGuidFactory::feed(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  do {
    const size_t piece = std::min<size_t>(length, INT_MAX);
    hasher_->addData(bytes, static_cast<int>(piece));
    bytes += piece;
    length -= piece;
  } while (length > 0);
}

void CGuidFactory::generate_salt() {
  // Drawn into a local first, so that salt_ keeps its former bytes if getRand throws.
  unsigned char fresh[kSaltLength];
  Zbc::getRand(fresh, kSaltLength);
  std::memcpy(salt_, fresh, sizeof salt_);
}

std::string CGuidFactory::hexstring(const unsigned char* bytes, int count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (bytes == nullptr || count <= 0) return text;
  text.reserve(2 * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The low half of each byte comes first: 0x1F is written "F1". Swapping these two lines would
    // change the text of the identifiers, get_guid_nosalt's included.
    text += kDigits[bytes[i] & 0x0F];
    text += kDigits[bytes[i] >> 4];
  }
  return text;
}
