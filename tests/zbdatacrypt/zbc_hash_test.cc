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

// Pairs the two ways to a digest, the hasher object and the one-shot function, so that a test can
// loop over the algorithms and hold one against the other. The name is also part of the expected
// error texts and of the test names.
struct Algorithm {
  const char* name;
  int length;
  // Makes a new hasher on each call: hashers cannot be copied, so the table cannot hand out one of
  // its own.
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

const Algorithm* AlgorithmOf(zbcltest::DigestKind kind) {
  switch (kind) {
    case zbcltest::DigestKind::kMd5:
      return &kMd5;
    case zbcltest::DigestKind::kSha1:
      return &kSha1;
    case zbcltest::DigestKind::kSha256:
      return &kSha256;
    case zbcltest::DigestKind::kSha512:
      return &kSha512;
  }
  // Reached only by a kind the switch does not list. The known-answer test dereferences the stored
  // pointer unchecked, so a new kind needs its case above.
  return nullptr;
}

const std::vector<Vector> kVectors = [] {
  std::vector<Vector> vectors;
  for (const zbcltest::DigestVector& v : zbcltest::PublishedDigests()) {
    vectors.push_back({AlgorithmOf(v.kind), v.source, v.key, v.message, v.digest});
  }
  return vectors;
}();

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
    // No setKey here: for an HMAC vector the second round gives the published value only if reset
    // keeps the key.
    if (round > 0) h->reset();
    // Pieces of uneven size, the last one a bucket.
    size_t at = 0;
    // Pieces grow 1, 4, 13, 40. A 56-byte message is fed as 1, 4 and 13, then 18 + 40 passes its
    // end and the last 38 bytes go in as the bucket. The strict comparison leaves at least one
    // byte for that bucket unless the message is empty, when an empty bucket is fed.
    for (size_t piece = 1; at + piece < v.message.size(); piece = piece * 3 + 1) {
      h->addData(v.message.data() + at, static_cast<int>(piece));
      at += piece;
    }
    h->addData(ZbcBucket(v.message.data() + at, static_cast<int>(v.message.size() - at)));
    EXPECT_EQ(v.digest, Hex(h->finish())) << v.source << ", round " << round;
  }
  // The one-shot functions take no key, so for an HMAC vector this is not the published value,
  // only the reference for the plain digest at the end.
  const ZbcBucket plain =
      v.algorithm->oneShot(v.message.data(), static_cast<int>(v.message.size()));
  if (!hmac) {
    EXPECT_EQ(v.digest, Hex(plain)) << "one-shot";
  }
  ZbcBucket message(v.message.data(), static_cast<int>(v.message.size()));
  // Follows finish with no reset between: setting the empty key must itself start a new digest and
  // leave HMAC mode.
  h->setKey(ZbcBucket());
  h->addData(message);
  EXPECT_EQ(Hex(plain), Hex(h->finish())) << "plain again after an empty key";
}

INSTANTIATE_TEST_SUITE_P(Vectors, HasherKnownAnswer, ::testing::ValuesIn(kVectors),
                         [](const auto& info) {
                           // The index keeps names unique within the suite, as gtest requires, and
                           // the algorithm name has only the letters and digits it accepts; the
                           // source text is printed in failures instead.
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
    // Twice the digest's length, so the filler in the second half shows a write past the digest,
    // and the filler in the first shows a write by the refused call.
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
    // Nothing is fed again: the refused call must have left the hasher as it was, or this would
    // not be the digest of "abc".
    h->finish(out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(Hex(a->oneShot("abc", 3)), ToHex(out.data(), static_cast<size_t>(a->length)));
    EXPECT_EQ(std::vector<unsigned char>(static_cast<size_t>(a->length), 0xEE),
              std::vector<unsigned char>(out.begin() + a->length, out.end()));
  }
}

// --- Failures of the library, through doubles of its entries -----------------

const char* StubReason(void*) { return "stub reason"; }
// These doubles touch neither the handle nor the data. Their nonzero return is the failure, and
// the text comes separately from StubReason through get_last_error.
int Refuse(void*) { return 3; }
int RefuseBytes(void*, const void*, int) { return 3; }
int RefuseDigest(void*, void*) { return 3; }
// With no handle to ask for an error, init gives its reason in the caller's buffer. That is why
// the "init" row expects this text and not the stub reason.
void* RefuseInit(void*, char* error, int size) {
  snprintf(error, static_cast<size_t>(size), "no context today");
  return nullptr;
}

// Puts every Zbcl entry back when the test ends.
class HashFailures : public Hashers {
 protected:
  // Saves the entries after Zbcl::init(), so TearDown restores the state that call left.
  // StubReason goes in last, once the real get_last_error has been saved.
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
  // The test also calls this between its rows, so it must stay repeatable: it copies the saved
  // pointers back and leaves them unchanged.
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

  // One field for each entry a test here replaces. A row that breaks another entry needs it saved
  // and restored too, or the double stays in place for the tests that follow.
  ZbclCtxInitFn saved_init_;
  ZbclHandleFn saved_reset_;
  ZbclBytesFn saved_update_, saved_hmac_init_, saved_hmac_update_, saved_md5_update_;
  ZbclDigestFn saved_final_, saved_hmac_final_;
  ZbclErrorTextFn saved_error_;
};

// Each row breaks one entry and runs the shortest sequence that reaches it. The other entries stay
// real, so the message shows which step failed. A failing setKey is expected under the name of
// reset, as the "hmac init" row has it.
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
         // The key has to come before the data: it is what sends addData to sha256_hmac_update,
         // the entry broken here, while the plain sha256_update still works.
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
         // Keyed but fed nothing, so the first step that can fail is the HMAC final; the "final"
         // row does the same without a key.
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
    // Undoes the previous row's double. It also brings back the real get_last_error, so the stub
    // has to be installed again before the row breaks its entry.
    TearDown();
    Zbcl::get_last_error = &StubReason;
    row.breakIt();
    try {
      row.act();
      ADD_FAILURE() << "no exception";
    } catch (const ZbException& e) {
      // Both sides are C strings, so STREQ is needed to compare the characters and not the
      // addresses.
      EXPECT_STREQ(row.message, e.getMessage());
      EXPECT_STREQ(row.function, e.getFuncName());
      EXPECT_STREQ(row.source, e.getFileName());
      EXPECT_EQ(-1, e.getErrno());
    }
  }
}

}  // namespace
