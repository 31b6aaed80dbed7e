// RSA key files: round trips of what ZbcRSA exports, every truncation and
// length corruption refused, oversized keys refused before a byte is
// written, and the private whole-file form.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_rsa.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

constexpr const char* kShort = "Cannot load RSA keys: File is too short.";
constexpr const char* kCorrupt = "Cannot load RSA keys: Corrupt data or unsupported file version.";

template <class Fn>
std::string Message(Fn&& fn) {
  try {
    fn();
  } catch (const ZbException& e) {
    return e.getMessage();
  }
  return "no exception";
}

class RsaKeyFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Zbc::generateRSAPair(1024, pub_, pri_, true); }

  // The bytes saveRSAKeys writes to a stream.
  ZbcBucket Saved(const ZbcBucket& first, const ZbcBucket& second) {
    FILE* file = std::tmpfile();
    Zbc::saveRSAKeys(file, first, second);
    const long size = std::ftell(file);
    ZbcBucket bytes(static_cast<int>(size));
    std::rewind(file);
    EXPECT_EQ(static_cast<size_t>(size), std::fread(bytes.getData(), 1, bytes.getSize(), file));
    std::fclose(file);
    return bytes;
  }
  // Loads from a stream holding `bytes`; outputs as loadRSAKeys leaves them.
  void Load(const ZbcBucket& bytes, ZbcBucket& first, ZbcBucket& second) {
    FILE* file = std::tmpfile();
    if (bytes.getSize() > 0) std::fwrite(bytes.getData(), 1, bytes.getSize(), file);
    std::rewind(file);
    struct Closer {
      FILE* f;
      ~Closer() { std::fclose(f); }
    } closer{file};
    Zbc::loadRSAKeys(file, first, second);
  }

  static ZbcBucket pub_, pri_;
  zbtest::TestEnv env_;
};
ZbcBucket RsaKeyFile::pub_;
ZbcBucket RsaKeyFile::pri_;

TEST_F(RsaKeyFile, KeysOfZbcRsaRoundTripAndStillWork) {
  ZbcBucket rawPub, rawPri;
  Zbc::generateRSAPair(1024, rawPub, rawPri, false);
  for (const bool der : {true, false}) {
    SCOPED_TRACE(der);
    const ZbcBucket& pub = der ? pub_ : rawPub;
    const ZbcBucket& pri = der ? pri_ : rawPri;
    const ZbcBucket bytes = Saved(pub, pri);
    EXPECT_EQ(0x00, bytes[0]);
    ZbcBucket first, second;
    Load(bytes, first, second);
    EXPECT_EQ(pub, first);
    EXPECT_EQ(pri, second);
    ZbcRSA encrypter, decrypter;
    encrypter.setPubKey(first, der);
    decrypter.setPriKey(second, der);
    const ZbcBucket plain("round trip", 10);
    EXPECT_EQ(plain, decrypter.decrypt(encrypter.encrypt(plain)));
  }
  // Bytes after the second blob are ignored.
  ZbcBucket longer = Saved(pub_, pri_);
  longer.append("tail", 4);
  ZbcBucket first, second;
  Load(longer, first, second);
  EXPECT_EQ(pri_, second);
}

TEST_F(RsaKeyFile, WrappedKeyBlobsOfBothMethodsAreRead) {
  for (const bool scrambled : {true, false}) {
    const ZbcBucket a = Zbc::wrapKey(pub_, scrambled), b = Zbc::wrapKey(pri_, scrambled);
    ZbcBucket bytes(1);
    for (const ZbcBucket* blob : {&a, &b}) {
      const unsigned char length[2] = {static_cast<unsigned char>(blob->getSize() >> 8),
                                       static_cast<unsigned char>(blob->getSize())};
      bytes.append(length, 2);
      bytes.append(*blob);
    }
    ZbcBucket first, second;
    Load(bytes, first, second);
    EXPECT_EQ(pub_, first);
    EXPECT_EQ(pri_, second);
  }
}

TEST_F(RsaKeyFile, EveryTruncationAndLengthCorruptionIsRefused) {
  const ZbcBucket bytes = Saved(pub_, pri_);
  const int a = bytes[1] * 256 + bytes[2];
  const ZbcBucket kept("kept", 4);
  for (int size = 0; size < bytes.getSize(); ++size) {
    SCOPED_TRACE(size);
    ZbcBucket first = kept, second = kept;
    EXPECT_EQ(size == 0 ? kCorrupt : kShort,
              Message([&] { Load(ZbcBucket(bytes.getData(), size), first, second); }));
    EXPECT_EQ(kept, first);
    EXPECT_EQ(kept, second);
  }
  struct Row {
    const char* what;
    int offset;
    int value;
    const char* message;  // null: any refusal of the blob
  };
  for (const Row row : {Row{"version 1", 0, 0x01, kCorrupt}, Row{"first length 0", 1, -1, kCorrupt},
                        Row{"first length grown past the end", 1, 0xFF, kShort},
                        Row{"first length one short", 2, a - 1, nullptr},
                        Row{"first length one long", 2, a + 1, nullptr},
                        Row{"second length 0", 3 + a, -1, kCorrupt},
                        Row{"second length grown", 3 + a, 0xFF, kShort},
                        Row{"blob byte flipped", 3 + a + 10, -2, nullptr}}) {
    SCOPED_TRACE(row.what);
    ZbcBucket bad = bytes;
    if (row.value == -1) {  // both length bytes zero
      bad[row.offset] = 0;
      bad[row.offset + 1] = 0;
    } else if (row.value == -2) {
      bad[row.offset] ^= 0x40;
    } else {
      bad[row.offset] = static_cast<unsigned char>(row.value);
    }
    ZbcBucket first = kept, second = kept;
    const std::string message = Message([&] { Load(bad, first, second); });
    if (row.message != nullptr) {
      EXPECT_EQ(row.message, message);
    }
    EXPECT_NE("no exception", message);
    EXPECT_EQ(kept, first);
    EXPECT_EQ(kept, second);
  }
}

// The path form reads what the two blobs take and no more: bytes behind
// them are ignored however many there are (a hole of 3 GiB here), never read
// into memory.
TEST_F(RsaKeyFile, PathFormReadsOnlyWhatTheKeysTake) {
  const std::string path = env_.Path("long-keyfile");
  Saved(pub_, pri_).saveBin(path.c_str());
  ASSERT_EQ(0, truncate(path.c_str(), 3LL << 30));
  ZbcBucket first, second;
  Zbc::loadRSAKeys(path.c_str(), first, second);
  EXPECT_EQ(pub_, first);
  EXPECT_EQ(pri_, second);
}

TEST_F(RsaKeyFile, SaveRefusesWhatTheFileCannotHoldBeforeWriting) {
  FILE* file = std::tmpfile();
  EXPECT_EQ("Cannot save RSA keys: they are empty.",
            Message([&] { Zbc::saveRSAKeys(file, ZbcBucket(), pri_); }));
  EXPECT_EQ("Cannot save RSA keys: they are empty.",
            Message([&] { Zbc::saveRSAKeys(file, pub_, ZbcBucket()); }));
  // Scrambling adds 16 to 23 bytes: the largest key that fits and the first that does not.
  const ZbcBucket fits(65535 - 23), tooLong(65535 - 15);
  EXPECT_EQ("Cannot save RSA keys: a key is too long for the key file.",
            Message([&] { Zbc::saveRSAKeys(file, pub_, tooLong); }));
  EXPECT_EQ("Cannot save RSA keys: a key is too long for the key file.",
            Message([&] { Zbc::saveRSAKeys(file, tooLong, pri_); }));
  EXPECT_EQ(0L, std::ftell(file));
  std::fclose(file);
  ZbcBucket first, second;
  Load(Saved(fits, pub_), first, second);
  EXPECT_EQ(fits, first);

  // A stream that takes no bytes is reported.
  std::ofstream(env_.Path("ro")) << "";
  FILE* readOnly = std::fopen(env_.Path("ro").c_str(), "r");
  ASSERT_NE(nullptr, readOnly);
  EXPECT_EQ("Cannot save RSA keys: Write failed.",
            Message([&] { Zbc::saveRSAKeys(readOnly, pub_, pri_); }));
  std::fclose(readOnly);
}

TEST_F(RsaKeyFile, PathFormIsPrivateWholeAndReplacesALink) {
  const std::string victim = env_.Path("victim");
  std::ofstream(victim) << "precious";
  ASSERT_EQ(0, mkdir(env_.Path("out").c_str(), 0755));
  const std::string path = env_.Path("out/keys");
  ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
  Zbc::saveRSAKeys(path.c_str(), pub_, pri_);
  std::ifstream in(victim);
  EXPECT_EQ("precious", std::string((std::istreambuf_iterator<char>(in)), {}));
  struct stat st {};
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ZbcBucket first, second;
  Zbc::loadRSAKeys(path.c_str(), first, second);
  EXPECT_EQ(pub_, first);
  EXPECT_EQ(pri_, second);
  // The path form reads what the stream form wrote.
  Saved(pri_, pub_).saveBin(path.c_str());
  Zbc::loadRSAKeys(path.c_str(), first, second);
  EXPECT_EQ(pri_, first);
  // A refused save leaves the old file in place.
  EXPECT_THROW(Zbc::saveRSAKeys(path.c_str(), ZbcBucket(70000), pri_), ZbException);
  Zbc::loadRSAKeys(path.c_str(), first, second);
  EXPECT_EQ(pri_, first);
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(env_.Path("out")),
                             std::filesystem::directory_iterator()));
  EXPECT_THROW(Zbc::loadRSAKeys(env_.Path("missing").c_str(), first, second), ZbException);
  // What is no regular file is refused; a FIFO (no writer will come) never
  // holds the reader: the child would die of its alarm.
  EXPECT_THROW(Zbc::loadRSAKeys(env_.Path("out").c_str(), first, second), ZbException);
  ASSERT_EQ(0, mkfifo(env_.Path("fifo").c_str(), 0600));
  EXPECT_EQ(0, zbtest::RunInChild([&] {
              alarm(60);
              try {
                Zbc::loadRSAKeys(env_.Path("fifo").c_str(), first, second);
              } catch (const ZbException&) {
                return 0;
              }
              return 1;
            }));
}

}  // namespace
