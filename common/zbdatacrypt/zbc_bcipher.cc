// The block-cipher base: block size, IV, and the ECB, CBC (with ciphertext
// stealing) and OFB modes over a derived cipher's block function.
#include "shared/zbdatacrypt/zbc_bcipher.h"

#include <climits>
#include <cstring>
#include <string>

#include "platform/os/secure_memory.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc_bcipher";
// Every WorkBlock has this fixed size, so setBlockSize must refuse anything larger or the modes
// would write past their work blocks.
constexpr int kMaxBlock = 256;

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

// A work block that may hold plain text or key stream: wiped when it goes.
struct WorkBlock {
  unsigned char bytes[kMaxBlock];
  WorkBlock() { std::memset(bytes, 0, sizeof(bytes)); }
  ~WorkBlock() { zb::os::SecureZero(bytes, sizeof(bytes)); }
  WorkBlock(const WorkBlock&) = delete;
  WorkBlock& operator=(const WorkBlock&) = delete;
  // Lets a block be passed like an array: last + 0 is its first byte and block + tail the place
  // behind the tail.
  unsigned char* operator+(int offset) { return bytes + offset; }
  unsigned char& operator[](int i) { return bytes[i]; }
};

void Xor(unsigned char* to, const unsigned char* with, int n) {
  for (int i = 0; i < n; ++i) to[i] ^= with[i];
}

}  // namespace

ZbcBlockCipher::ZbcBlockCipher() = default;

ZbcBlockCipher::~ZbcBlockCipher() = default;

// Must succeed before setIV or any mode is used, since blockSize_ of 0 is what they take as "not
// set". Both checks come before any field changes, so a refused size leaves the cipher as it was.
void ZbcBlockCipher::setBlockSize(int size) {
  constexpr const char* kFunction = "ZbcBlockCipher::setBlockSize";
  if (size <= 0 || size > kMaxBlock) {
    Raise(kFunction, "Invalid block size " + std::to_string(size) + " specified.");
  }
  // The modes find whole blocks with blockShift_ and tails with the mask size - 1, and both work
  // only for powers of two. For 16 the shift is 4 and the mask 15.
  if ((size & (size - 1)) != 0) {
    Raise(kFunction,
          "Invalid block size " + std::to_string(size) + " specified: must be a power of 2.");
  }
  int shift = 0;
  while ((1 << shift) < size) ++shift;
  blockSize_ = size;
  blockShift_ = shift;
  // An IV set under a smaller block size is extended with zeros, so that the modes can read a full
  // block from it.
  if (iv_.getSize() > 0 && iv_.getSize() < size) iv_.resize(size);
}

// Fits the IV to the block size, padding a short one with zeros and cutting a long one. It also
// restarts OFB, so a stream in progress through the cipher's own context is lost.
void ZbcBlockCipher::setIV(const ZbcBucket& iv) {
  if (blockSize_ == 0) {
    Raise("ZbcBlockCipher::setIV", "Cannot set IV: Block size is not known yet.");
  }
  ZbcBucket copy(iv.getData(), iv.getSize());
  if (copy.getSize() != blockSize_) copy.resize(blockSize_);
  iv_ = copy;
  ofb_.feedback = iv_;
  // No key-stream bytes remain, so the next encOFB call starts by encrypting the new IV.
  ofb_.left = 0;
}

void ZbcBlockCipher::setIV(const void* iv, int length) {
  if (blockSize_ == 0) {
    Raise("ZbcBlockCipher::setIV", "Cannot set IV: Block size is not known yet.");
  }
  setIV(ZbcBucket(iv, length));
}

// Encrypts each block on its own and returns the bytes written, which can exceed length: a tail is
// padded with zeros to a full block. With 16-byte blocks, 20 bytes give whole = 16, tail = 4 and a
// result of 32, so out must have room for the rounded size.
int ZbcBlockCipher::encECB(const void* in, void* out, int length) {
  constexpr const char* kFunction = "ZbcBlockCipher::encECB";
  if (!keySet_) Raise(kFunction, "Cannot encrypt data: The key must be preset.");
  if (blockSize_ == 0) Raise(kFunction, "Cannot encrypt data: Block size has not been set yet.");
  if (in == nullptr || length == 0) return 0;
  if (out == nullptr) Raise(kFunction, "Cannot encrypt data: NULL output buffer pointer.");
  const int b = blockSize_;
  const int whole = (length >> blockShift_) << blockShift_;
  const int tail = length - whole;
  // The second test keeps whole + b, which equals length + (b - tail), within an int. A negative
  // length stops here, before whole or tail is used.
  if (length < 0 || (tail > 0 && length > INT_MAX - (b - tail))) {
    Raise(kFunction, "Cannot encrypt data: Invalid data length " + std::to_string(length) + ".");
  }
  const auto* p = static_cast<const unsigned char*>(in);
  auto* o = static_cast<unsigned char*>(out);
  for (int at = 0; at < whole; at += b) encBlock(p + at, o + at);
  if (tail > 0) {
    WorkBlock last;
    std::memcpy(last + 0, p + whole, static_cast<size_t>(tail));
    encBlock(last + 0, o + whole);
    return whole + b;
  }
  return length;
}

// Returns the full length: zeros that encECB added to a tail come back as data, and the caller
// must know the true size.
int ZbcBlockCipher::decECB(const void* in, void* out, int length) {
  constexpr const char* kFunction = "ZbcBlockCipher::decECB";
  if (!keySet_) Raise(kFunction, "Cannot decrypt data: The key must be preset.");
  if (blockSize_ == 0) Raise(kFunction, "Cannot decrypt data: Block size has not been set yet.");
  if (in == nullptr || length == 0) return 0;
  if (out == nullptr) Raise(kFunction, "Cannot decrypt data: NULL output buffer pointer.");
  const int b = blockSize_;
  if (length < 0 || (length & (b - 1)) != 0) {
    Raise(kFunction, "Cannot decrypt data: Encrypted data must be provided in " +
                         std::to_string(b) + "-byte blocks.");
  }
  const auto* p = static_cast<const unsigned char*>(in);
  auto* o = static_cast<unsigned char*>(out);
  for (int at = 0; at < length; at += b) decBlock(p + at, o + at);
  return length;
}

// Picks one of three forms by length. Whole blocks are chained as they are, a message shorter than
// a block is padded and grows to one block, and any other length uses ciphertext stealing and
// keeps its size. Only the first form hands iv_ itself to encChain; the others leave iv_
// unchanged.
int ZbcBlockCipher::encCBC(const void* in, void* out, int length) {
  constexpr const char* kFunction = "ZbcBlockCipher::encCBC";
  if (!keySet_) Raise(kFunction, "Cannot enccrypt data: The key must be preset.");
  if (blockSize_ == 0) Raise(kFunction, "Cannot encrypt data: Block size has not been set yet.");
  if (iv_.getSize() == 0) Raise(kFunction, "Cannot encrypt data: IV must be preset.");
  if (in == nullptr || length == 0) return 0;
  if (out == nullptr) Raise(kFunction, "Cannot encrypt data: NULL output buffer pointer.");
  if (length < 0) {
    Raise(kFunction, "Cannot encrypt data: Invalid data length " + std::to_string(length) + ".");
  }
  const int b = blockSize_;
  const int tail = length & (b - 1);
  const auto* p = static_cast<const unsigned char*>(in);
  auto* o = static_cast<unsigned char*>(out);

  if (tail == 0) {
    // The base encChain leaves the last cipher block in the chain it is given, here iv_, so a
    // second call carries on the chain instead of starting again from the IV that was set.
    encChain(p, o, length, iv_.getData());
    return length;
  }
  WorkBlock block;
  if (length < b) {
    // Ordinary CBC over the message padded with zeros.
    std::memcpy(block + 0, p, static_cast<size_t>(length));
    Xor(block + 0, iv_.getData(), b);
    encBlock(block + 0, o);
    return b;
  }
  // Ciphertext stealing: the last whole block X is held back; the tail,
  // padded with X's end, is encrypted in its place and X's front follows.
  // Inputs are read before their bytes can be overwritten (in place).
  const int lead = length - tail - b;  // whole blocks before the last one
  WorkBlock chain, last, x;
  std::memcpy(chain + 0, iv_.getData(), static_cast<size_t>(b));
  std::memcpy(last + 0, p + lead, static_cast<size_t>(b));
  std::memcpy(block + 0, p + lead + b, static_cast<size_t>(tail));
  // Moves chain on from the IV to the last cipher block of the lead, which the held-back block is
  // then XORed with.
  if (lead > 0) encChain(p, o, lead, chain + 0);
  Xor(last + 0, chain + 0, b);
  encBlock(last + 0, x + 0);
  // X's front serves as the chain value for the tail, and X's end fills the block. The decryption
  // finds that end again inside this block, so only the front has to be stored.
  Xor(block + 0, x + 0, tail);
  std::memcpy(block + tail, x + tail, static_cast<size_t>(b - tail));
  encBlock(block + 0, o + lead);
  std::memcpy(o + lead + b, x + 0, static_cast<size_t>(tail));
  return length;
}

// Reverses encCBC. Less than one block is refused because encCBC never produces it: 5 bytes
// encrypt to a full block, which decrypts here to those 5 bytes and the padding zeros.
int ZbcBlockCipher::decCBC(const void* in, void* out, int length) {
  constexpr const char* kFunction = "ZbcBlockCipher::decCBC";
  if (!keySet_) Raise(kFunction, "Cannot decrypt data: The key must be preset.");
  if (blockSize_ == 0) Raise(kFunction, "Cannot decrypt data: Block size has not been set yet.");
  if (iv_.getSize() == 0) Raise(kFunction, "Cannot decrypt data: IV must be preset.");
  if (in == nullptr || length == 0) return 0;
  const int b = blockSize_;
  if (length < b) {
    Raise(kFunction, "Cannot decrypt data: Encrypted data length is smaller than the block size.");
  }
  if (out == nullptr) Raise(kFunction, "Cannot decrypt data: NULL output buffer pointer.");
  const int tail = length & (b - 1);
  const auto* p = static_cast<const unsigned char*>(in);
  auto* o = static_cast<unsigned char*>(out);

  if (tail == 0) {
    // As in encCBC, whole-block input works on iv_ directly, so the base decChain moves it on to
    // the last cipher block and the next call continues from there.
    decChain(p, o, length, iv_.getData());
    return length;
  }
  const int lead = length - tail - b;
  WorkBlock chain, stolen, z, y;
  std::memcpy(chain + 0, iv_.getData(), static_cast<size_t>(b));
  std::memcpy(stolen + 0, p + lead, static_cast<size_t>(b));
  // The short piece is kept in y because, when working in place, the loop below overwrites it
  // before it is needed again as X's front.
  std::memcpy(y + 0, p + lead + b, static_cast<size_t>(tail));
  if (lead > 0) decChain(p, o, lead, chain + 0);
  // Now z holds the plain tail XORed with X's front, followed by X's end.
  decBlock(stolen + 0, z + 0);
  // Z's front XOR the tail is the plain tail; the tail and Z's end make the
  // held-back block, which decrypts against the previous cipher block.
  for (int i = 0; i < tail; ++i) o[lead + b + i] = static_cast<unsigned char>(z[i] ^ y[i]);
  std::memcpy(y + tail, z + tail, static_cast<size_t>(b - tail));
  // Here y is the whole of X, and chain holds the cipher block before it, or the IV when lead is
  // 0.
  decBlock(y + 0, z + 0);
  Xor(z + 0, chain + 0, b);
  std::memcpy(o + lead, z + 0, static_cast<size_t>(b));
  return length;
}

ZbcBucket ZbcBlockCipher::encECB(const ZbcBucket& in) {
  // The raw form refuses a length whose rounding would overflow.
  const int size = in.getSize();
  // A block size not yet set counts as 1 to avoid dividing by zero; the raw form then reports the
  // missing setting.
  const int b = blockSize_ > 0 ? blockSize_ : 1;
  ZbcBucket out(size % b == 0 || size > INT_MAX - b ? size : (size / b + 1) * b);
  out.resize(encECB(in.getData(), out.getData(), size));
  return out;
}

ZbcBucket ZbcBlockCipher::decECB(const ZbcBucket& in) {
  ZbcBucket out(in.getSize());
  out.resize(decECB(in.getData(), out.getData(), in.getSize()));
  return out;
}

ZbcBucket ZbcBlockCipher::encCBC(const ZbcBucket& in) {
  const int size = in.getSize();
  // Only a message shorter than a block grows, to one block. Other lengths are kept by encCBC, and
  // an empty message stays empty.
  ZbcBucket out(size > 0 && size < blockSize_ ? blockSize_ : size);
  out.resize(encCBC(in.getData(), out.getData(), size));
  return out;
}

ZbcBucket ZbcBlockCipher::decCBC(const ZbcBucket& in) {
  ZbcBucket out(in.getSize());
  out.resize(decCBC(in.getData(), out.getData(), in.getSize()));
  return out;
}

// XORs data in place with a key stream, so the same call encrypts and decrypts. The context's
// feedback is the current key-stream block and left counts its unused bytes at the end. With
// 16-byte blocks and left at 0, 20 bytes use one block and 4 bytes of the next, leaving 12; the
// next call resumes at stream[4]. Splitting a message over several calls therefore gives the same
// result as one call.
void ZbcBlockCipher::encOFB(void* data, int length, OFBCtx* context) {
  constexpr const char* kFunction = "ZbcBlockCipher::encOFB";
  if (!keySet_) Raise(kFunction, "Cannot process data: The key must be preset.");
  if (blockSize_ == 0) Raise(kFunction, "Cannot process data: Block size has not been set yet.");
  if (context == nullptr) Raise(kFunction, "Invalid pointer to OFB Context provided");
  if (context->feedback.getSize() == 0) Raise(kFunction, "Empty IV provided");
  const int b = blockSize_;
  // A context kept by a caller may carry any count: outside 0..b it would
  // read beyond the key-stream block.
  if (context->left < 0 || context->left > b) {
    Raise(kFunction, "Invalid OFB Context provided: " + std::to_string(context->left) +
                         " unused key-stream bytes in a " + std::to_string(b) + "-byte block");
  }
  if (data == nullptr || length <= 0) return;
  if (context->feedback.getSize() != b) context->feedback.resize(b);
  // The mutable getData first gives feedback its own block if it shares one, so overwriting the
  // stream does not change the IV it was copied from.
  unsigned char* stream = context->feedback.getData();
  auto* d = static_cast<unsigned char*>(data);
  int left = context->left;
  WorkBlock next;
  for (int i = 0; i < length; ++i) {
    if (left == 0) {
      // Each key-stream block is the encryption of the one before. It goes through next so that
      // encBlock is not asked to write over its own input.
      encBlock(stream, next + 0);
      std::memcpy(stream, next + 0, static_cast<size_t>(b));
      left = b;
    }
    d[i] ^= stream[b - left];
    --left;
  }
  context->left = left;
}

void ZbcBlockCipher::encOFB(void* data, int length) { encOFB(data, length, &ofb_); }

// Plain CBC over whole blocks; length must be a multiple of the block size. On return chain holds
// the last cipher block, which encCBC needs for continuing or for stealing.
void ZbcBlockCipher::encChain(const unsigned char* in, unsigned char* out, int length,
                              unsigned char* chain) {
  const int b = blockSize_;
  WorkBlock x;
  for (int at = 0; at < length; at += b) {
    // The XOR goes into x and not into the input, which stays untouched unless out is the same
    // buffer.
    for (int i = 0; i < b; ++i) x[i] = static_cast<unsigned char>(in[at + i] ^ chain[i]);
    encBlock(x + 0, out + at);
    std::memcpy(chain, out + at, static_cast<size_t>(b));
  }
}

// The reverse of encChain, with the same rule for length. On return chain holds the last cipher
// block read, saved in c because out may already have replaced it.
void ZbcBlockCipher::decChain(const unsigned char* in, unsigned char* out, int length,
                              unsigned char* chain) {
  const int b = blockSize_;
  WorkBlock c, x;
  for (int at = 0; at < length; at += b) {
    std::memcpy(c + 0, in + at, static_cast<size_t>(b));  // `out` may be `in`
    decBlock(c + 0, x + 0);
    for (int i = 0; i < b; ++i) out[at + i] = static_cast<unsigned char>(x[i] ^ chain[i]);
    std::memcpy(chain, c + 0, static_cast<size_t>(b));
  }
}
