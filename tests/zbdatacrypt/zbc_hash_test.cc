// The hashers and the one-shot digests: published known answers (plain and
// HMAC), the switch between them, output-buffer checks, and the wording of
// the library's failures (entries replaced by doubles).
#include "shared/zbdatacrypt/zbc_hash.h"

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"
#include "tests/zbdatacrypt/zbcl_vectors.h"

namespace {

using zbcltest::ToHex;

// A copy would share the library's context and free it twice.
static_assert(!std::is_copy_constructible_v<ZbcMD5> && !std::is_copy_assignable_v<ZbcSHA1> &&
              !std::is_copy_constructible_v<ZbcSHA256> && !std::is_copy_constructible_v<ZbcSHA512>);

std::string Hex(const ZbcBucket& b) { return ToHex(b.getData(), static_cast<size_t>(b.getSize())); }

struct Algorithm {
  const char* name;
  int length;
  std::function<std::unique_ptr<ZbcHash>()> make;
  ZbcBucket (*oneShot)(const void*, int);
};
const Algorithm kMd5{"MD5", 16, [] { return std::make_unique<ZbcMD5>(); }, &Zbc::md5};
const Algorithm kSha1{"SHA1", 20, [] { return std::make_unique<ZbcSHA1>(); }, &Zbc::sha1};
const Algorithm kSha256{"SHA256", 32, [] { return std::make_unique<ZbcSHA256>(); }, &Zbc::sha256};
const Algorithm kSha512{"SHA512", 64, [] { return std::make_unique<ZbcSHA512>(); }, &Zbc::sha512};
const Algorithm* const kAlgorithms[] = {&kMd5, &kSha1, &kSha256, &kSha512};

struct Vector {
  const Algorithm* algorithm;
  const char* source;
  std::string key;  // empty: the plain digest
  std::string message;
  const char* digest;
};

const std::string kAbc = "abc";
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
    "qrsmnopqrstnopqrstu";
const std::string kHiThere = "Hi There";
const std::string kJefe = "Jefe";
const std::string kWhat = "what do ya want for nothing?";
const std::string kLargeKey = "Test Using Larger Than Block-Size Key - Hash Key First";

const Vector kVectors[] = {
    {&kMd5, "RFC 1321", "", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {&kMd5, "RFC 1321", "", kAbc, "900150983cd24fb0d6963f7d28e17f72"},
    {&kMd5, "RFC 1321", "", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {&kSha1, "FIPS 180", "", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {&kSha1, "FIPS 180", "", kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {&kSha1, "FIPS 180", "", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {&kSha256, "FIPS 180", "", "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {&kSha256, "FIPS 180", "", kAbc,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {&kSha256, "FIPS 180", "", k448,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {&kSha256, "FIPS 180, a million a", "", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {&kSha512, "FIPS 180", "", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {&kSha512, "FIPS 180", "", kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {&kSha512, "FIPS 180", "", k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {&kMd5, "RFC 2202 1", std::string(16, '\x0b'), kHiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
    {&kMd5, "RFC 2202 2", kJefe, kWhat, "750c783e6ab0b503eaa86e310a5db738"},
    {&kMd5, "RFC 2202 6", std::string(80, '\xaa'), kLargeKey, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {&kSha1, "RFC 2202 1", std::string(20, '\x0b'), kHiThere,
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {&kSha1, "RFC 2202 2", kJefe, kWhat, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {&kSha1, "RFC 2202 6", std::string(80, '\xaa'), kLargeKey,
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {&kSha256, "RFC 4231 1", std::string(20, '\x0b'), kHiThere,
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {&kSha256, "RFC 4231 2", kJefe, kWhat,
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {&kSha256, "RFC 4231 6", std::string(131, '\xaa'), kLargeKey,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {&kSha512, "RFC 4231 1", std::string(20, '\x0b'), kHiThere,
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {&kSha512, "RFC 4231 2", kJefe, kWhat,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {&kSha512, "RFC 4231 6", std::string(131, '\xaa'), kLargeKey,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
     "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
};

class HasherKnownAnswer : public ::testing::TestWithParam<Vector> {
 protected:
  zbtest::TestEnv env_;
};

// Fed in pieces, then again after reset (or a new setKey): the published
// value each time; an empty key afterwards gives plain digests again, equal
// to the one-shot digest.
TEST_P(HasherKnownAnswer, GivesThePublishedDigest) {
  const Vector& v = GetParam();
  std::unique_ptr<ZbcHash> h = v.algorithm->make();
  const bool hmac = !v.key.empty();
  if (hmac) h->setKey(v.key.data(), static_cast<int>(v.key.size()));
  for (int round = 0; round < 2; ++round) {
    if (round > 0) h->reset();
    // Pieces of uneven size, the last one a bucket.
    size_t at = 0;
    for (size_t piece = 1; at + piece < v.message.size(); piece = piece * 3 + 1) {
      h->addData(v.message.data() + at, static_cast<int>(piece));
      at += piece;
    }
    h->addData(ZbcBucket(v.message.data() + at, static_cast<int>(v.message.size() - at)));
    EXPECT_EQ(v.digest, Hex(h->finish())) << v.source << ", round " << round;
  }
  const ZbcBucket plain =
      v.algorithm->oneShot(v.message.data(), static_cast<int>(v.message.size()));
  if (!hmac) {
    EXPECT_EQ(v.digest, Hex(plain)) << "one-shot";
  }
  ZbcBucket message(v.message.data(), static_cast<int>(v.message.size()));
  h->setKey(ZbcBucket());
  h->addData(message);
  EXPECT_EQ(Hex(plain), Hex(h->finish())) << "plain again after an empty key";
}

INSTANTIATE_TEST_SUITE_P(Vectors, HasherKnownAnswer, ::testing::ValuesIn(kVectors),
                         [](const auto& info) {
                           return std::string(info.param.algorithm->name) + "_" +
                                  std::to_string(info.index);
                         });

class Hashers : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

// A buffer one byte short throws before anything is written; a longer one
// gets exactly the digest and keeps the rest.
TEST_F(Hashers, FinishChecksTheOutputBuffer) {
  for (const Algorithm* a : kAlgorithms) {
    SCOPED_TRACE(a->name);
    std::unique_ptr<ZbcHash> h = a->make();
    h->addData("abc", 3);
    std::vector<unsigned char> out(static_cast<size_t>(2 * a->length), 0xEE);
    try {
      h->finish(out.data(), a->length - 1);
      ADD_FAILURE() << "no exception";
    } catch (const ZbException& e) {
      EXPECT_EQ(std::string("Buffer for ") + a->name + " digest must be at least " +
                    std::to_string(a->length) + "-byte long.",
                e.getMessage());
      EXPECT_EQ(std::string("Zbc") + a->name + "::finish", e.getFuncName());
      EXPECT_EQ(-1, e.getErrno());
    }
    EXPECT_EQ(std::vector<unsigned char>(out.size(), 0xEE), out) << "nothing written";
    h->finish(out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(Hex(a->oneShot("abc", 3)), ToHex(out.data(), static_cast<size_t>(a->length)));
    EXPECT_EQ(std::vector<unsigned char>(static_cast<size_t>(a->length), 0xEE),
              std::vector<unsigned char>(out.begin() + a->length, out.end()));
  }
}

// --- Failures of the library, through doubles of its entries -----------------

const char* StubReason(void*) { return "stub reason"; }
int Refuse(void*) { return 3; }
int RefuseBytes(void*, const void*, int) { return 3; }
int RefuseDigest(void*, void*) { return 3; }
void* RefuseInit(void*, char* error, int size) {
  snprintf(error, static_cast<size_t>(size), "no context today");
  return nullptr;
}

// Puts every Zbcl entry back when the test ends.
class HashFailures : public Hashers {
 protected:
  void SetUp() override {
    Zbcl::init();
    saved_init_ = Zbcl::sha256_init;
    saved_reset_ = Zbcl::sha256_reset;
    saved_update_ = Zbcl::sha256_update;
    saved_final_ = Zbcl::sha256_final;
    saved_hmac_init_ = Zbcl::sha256_hmac_init;
    saved_hmac_update_ = Zbcl::sha256_hmac_update;
    saved_hmac_final_ = Zbcl::sha256_hmac_final;
    saved_md5_update_ = Zbcl::md5_update;
    saved_error_ = Zbcl::get_last_error;
    Zbcl::get_last_error = &StubReason;
  }
  void TearDown() override {
    Zbcl::sha256_init = saved_init_;
    Zbcl::sha256_reset = saved_reset_;
    Zbcl::sha256_update = saved_update_;
    Zbcl::sha256_final = saved_final_;
    Zbcl::sha256_hmac_init = saved_hmac_init_;
    Zbcl::sha256_hmac_update = saved_hmac_update_;
    Zbcl::sha256_hmac_final = saved_hmac_final_;
    Zbcl::md5_update = saved_md5_update_;
    Zbcl::get_last_error = saved_error_;
  }

  ZbclCtxInitFn saved_init_;
  ZbclHandleFn saved_reset_;
  ZbclBytesFn saved_update_, saved_hmac_init_, saved_hmac_update_, saved_md5_update_;
  ZbclDigestFn saved_final_, saved_hmac_final_;
  ZbclErrorTextFn saved_error_;
};

TEST_F(HashFailures, EachFailureNamesItsStepAndTheLibrarysReason) {
  const ZbcBucket key("k", 1);
  struct Row {
    const char* what;
    std::function<void()> breakIt;
    std::function<void()> act;
    const char* function;
    const char* source;
    const char* message;
  };
  const Row rows[] = {
      {"init", [] { Zbcl::sha256_init = &RefuseInit; }, [] { ZbcSHA256 h; }, "ZbcSHA256",
       "zbc_sha256", "Failed to instantiate SHA256 hasher: no context today"},
      {"reset", [] { Zbcl::sha256_reset = &Refuse; }, [] { ZbcSHA256().reset(); },
       "ZbcSHA256::reset", "zbc_sha256", "Failed to reset SHA256 hasher: stub reason"},
      {"hmac init", [] { Zbcl::sha256_hmac_init = &RefuseBytes; }, [&] { ZbcSHA256().setKey(key); },
       "ZbcSHA256::reset", "zbc_sha256", "Failed to init HMAC-SHA256 hasher: stub reason"},
      {"update", [] { Zbcl::sha256_update = &RefuseBytes; }, [] { ZbcSHA256().addData("x", 1); },
       "ZbcSHA256::addData", "zbc_sha256",
       "Failed to feed more data to SHA256 hasher: stub reason"},
      {"hmac update", [] { Zbcl::sha256_hmac_update = &RefuseBytes; },
       [&] {
         ZbcSHA256 h;
         h.setKey(key);
         h.addData("x", 1);
       },
       "ZbcSHA256::addData", "zbc_sha256",
       "Failed to feed more data to SHA256 hasher: stub reason"},
      {"final", [] { Zbcl::sha256_final = &RefuseDigest; }, [] { ZbcSHA256().finish(); },
       "ZbcSHA256::finish", "zbc_sha256", "Failed to produce SHA256 hash: stub reason"},
      {"hmac final", [] { Zbcl::sha256_hmac_final = &RefuseDigest; },
       [&] {
         ZbcSHA256 h;
         h.setKey(key);
         h.finish();
       },
       "ZbcSHA256::finish", "zbc_sha256", "Failed to produce HMAC-SHA256: stub reason"},
      {"one-shot", [] { Zbcl::md5_update = &RefuseBytes; }, [] { Zbc::md5("x", 1); },
       "ZbcMD5::addData", "zbc_md5", "Failed to feed more data to MD5 hasher: stub reason"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    Zbcl::get_last_error = &StubReason;
    row.breakIt();
    try {
      row.act();
      ADD_FAILURE() << "no exception";
    } catch (const ZbException& e) {
      EXPECT_STREQ(row.message, e.getMessage());
      EXPECT_STREQ(row.function, e.getFuncName());
      EXPECT_STREQ(row.source, e.getFileName());
      EXPECT_EQ(-1, e.getErrno());
    }
  }
}

}  // namespace
