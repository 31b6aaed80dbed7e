// ZbcRSA: block cutting and buffer sizes, key export sized for the key,
// signatures, every failure's wording, and interoperation with the openssl
// command (PKCS#1 v1.5 both ways, exported keys, signatures, PEM import).
#include "shared/zbdatacrypt/zbc_rsa.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

static_assert(!std::is_copy_constructible_v<ZbcRSA> && !std::is_copy_assignable_v<ZbcRSA>);

// The length comes from the string, not from a terminator, so binary data with zero bytes passes
// through whole.
ZbcBucket Text(const std::string& s) { return ZbcBucket(s.data(), static_cast<int>(s.size())); }

// Bytes run 1, 8, 15 and so on, modulo 256. As 7 is odd, 256 consecutive bytes are all different,
// so blocks lost, swapped or shifted by a few bytes show up in a comparison.
ZbcBucket Pattern(int length) {
  ZbcBucket b(length);
  for (int i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}

// Hands back a copy of the exception so that callers can check its fields. When nothing is thrown
// the test is marked failed and a placeholder is returned, which lets the caller's checks go on.
// Exceptions of other types pass through.
ZbException Failure(const std::function<void()>& act) {
  try {
    act();
  } catch (const ZbException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return ZbException("none", "none", "none", 0, 0);
}

// Counting doubles around real entries.
ZbclExportFn g_realExport;
int g_exportCalls = 0;
// Passes arguments and status through unchanged, so the key object sees the real behaviour.
// g_realExport must be saved before this function is installed; saved afterwards, it would point
// here and the call would recurse without end.
int CountingExport(void* h, void* buffer, int* size) {
  ++g_exportCalls;
  return g_realExport(h, buffer, size);
}
ZbclRsaCryptFn g_realDecrypt;
int g_decryptCalls = 0;
int CountingDecrypt(void* h, const void* in, int n, void* out, int* written) {
  ++g_decryptCalls;
  return g_realDecrypt(h, in, n, out, written);
}

class Rsa : public ::testing::Test {
 protected:
  // One 2048-bit pair per test program, exported in DER.
  static void SetUpTestSuite() {
    ZbcRSA rsa;
    rsa.genKeyPair(2048);
    // The buckets outlive the generating object, so each test can import the same pair without
    // paying for another key generation.
    pub_ = new ZbcBucket(rsa.getPubKey(true));
    pri_ = new ZbcBucket(rsa.getPriKey(true));
  }
  static void TearDownTestSuite() {
    delete pub_;
    delete pri_;
  }

  void WriteFile(const std::string& name, const ZbcBucket& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before a following openssl command opens it.
    std::ofstream(env_.Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
  }
  ZbcBucket ReadFile(const std::string& name) {
    std::ifstream in(env_.Path(name), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Text(data);
  }
  // Runs openssl in the test's folder; true when it succeeded.
  bool OpenSsl(const std::string& arguments) {
    // Changing folder first lets the callers use bare file names, and && keeps openssl from
    // running elsewhere if that fails. Each run overwrites openssl.out, so its text belongs to the
    // latest command alone.
    const std::string command =
        "cd '" + env_.dir() + "' && openssl " + arguments + " >openssl.out 2>&1";
    const bool ok = std::system(command.c_str()) == 0;
    if (!ok) {
      std::ifstream in(env_.Path("openssl.out"));
      std::stringstream text;
      text << in.rdbuf();
      ADD_FAILURE() << "openssl " << arguments << ":\n" << text.str();
    }
    return ok;
  }

  static ZbcBucket* pub_;
  static ZbcBucket* pri_;
  zbtest::TestEnv env_;
};
ZbcBucket* Rsa::pub_ = nullptr;
ZbcBucket* Rsa::pri_ = nullptr;

TEST_F(Rsa, DataOfAnyLengthTravelsInModulusBlocks) {
  ZbcRSA rsa;
  rsa.setPriKey(*pri_, true);
  EXPECT_EQ(256, rsa.getModSize());
  // PKCS#1 v1.5 padding takes at least 11 bytes of a block, which leaves 256 - 11 = 245 for data.
  // 246 bytes therefore need two blocks, or 512 bytes, while a length of 0 is still given room for
  // one.
  EXPECT_EQ(256, rsa.getEncBufSize(0));
  EXPECT_EQ(256, rsa.getEncBufSize(245));
  EXPECT_EQ(512, rsa.getEncBufSize(246));
  const ZbcBucket plain = Pattern(246);
  std::string out(512, '\0');
  EXPECT_EQ(512, rsa.encrypt(plain.getData(), out.data(), 246)) << "245 + 1 plain bytes";
  // Empty input writes nothing, although getEncBufSize(0) is 256: that figure is room to reserve,
  // not the size of the result.
  EXPECT_EQ(0, rsa.encrypt(plain.getData(), out.data(), 0));

  for (int length : {0, 1, 245, 246, 1000}) {
    const ZbcBucket cipher = rsa.encrypt(Pattern(length));
    // The factor (length > 0) turns the expected size into 0 for empty input. For 1000 bytes it is
    // five blocks, as four hold only 980, giving 1280.
    EXPECT_EQ(rsa.getEncBufSize(length) * (length > 0), cipher.getSize()) << length;
    EXPECT_EQ(Pattern(length), rsa.decrypt(cipher)) << length;
  }

  // Without padding a block is the whole modulus (a number below it).
  rsa.enablePadding(false);
  EXPECT_EQ(256, rsa.getEncBufSize(256));
  ZbcBucket raw = Pattern(256);
  // Unpadded RSA needs the block, read as a big-endian number, to be below the modulus. A 2048-bit
  // modulus has its top bit set, so a leading zero byte ensures that; the comparison below also
  // shows that this zero is not dropped on decryption.
  raw[0] = 0;
  const ZbcBucket cipher = rsa.encrypt(raw);
  EXPECT_EQ(256, cipher.getSize());
  EXPECT_EQ(raw, rsa.decrypt(cipher));
}

// A length that is no multiple of the modulus is refused before the library
// is asked; nothing to decrypt gives 0.
TEST_F(Rsa, DecryptTakesWholeBlocksOnly) {
  ZbcRSA rsa;
  rsa.setPriKey(*pri_, true);
  g_realDecrypt = Zbcl::rsa_decrypt;
  Zbcl::rsa_decrypt = &CountingDecrypt;
  g_decryptCalls = 0;
  std::string in(300, 'x');
  std::string out(300, '\0');
  // 300 is one block of 256 and 44 bytes over.
  const ZbException e = Failure([&] { rsa.decrypt(in.data(), out.data(), 300); });
  EXPECT_STREQ("Cannot decrypt RSA ciphertext: data length is not multiple of the modulus.",
               e.getMessage());
  EXPECT_STREQ("ZbcRSA::decrypt", e.getFuncName());
  EXPECT_STREQ("zbc_rsa", e.getFileName());
  EXPECT_EQ(0, rsa.decrypt(in.data(), out.data(), 0));
  EXPECT_EQ(0, g_decryptCalls);
  // The checks above are EXPECTs, which carry on after a mismatch, so this line is still reached.
  // Without it later tests would go on calling the counting wrapper.
  Zbcl::rsa_decrypt = g_realDecrypt;
}

// The first buffer of a private key's export is sized for the key: a
// 2048-bit key (over 1024 bytes in either form) is encoded once, not once
// into a buffer too small and then again. A public key fits the first 1024.
TEST_F(Rsa, KeyExportSizesItsFirstBufferForTheKey) {
  ZbcRSA rsa;
  rsa.setPriKey(*pri_, true);
  struct Case {
    const char* what;
    // The address of the Zbcl pointer, not its value, so the loop can read the entry, replace it
    // and restore it.
    ZbclExportFn* entry;
    bool priv;
    bool der;
  } cases[] = {
      {"private, DER", &Zbcl::rsa_get_pri_key_der, true, true},
      {"private, raw", &Zbcl::rsa_get_pri_key, true, false},
      {"public, DER", &Zbcl::rsa_get_pub_key_der, false, true},
      {"public, raw", &Zbcl::rsa_get_pub_key, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_realExport = *c.entry;
    *c.entry = &CountingExport;
    g_exportCalls = 0;
    const ZbcBucket key = c.priv ? rsa.getPriKey(c.der) : rsa.getPubKey(c.der);
    *c.entry = g_realExport;
    EXPECT_EQ(1, g_exportCalls);
    if (c.priv) {
      // Shows that the private key really would not fit into 1024 bytes; otherwise a single call
      // would prove nothing about the sizing.
      EXPECT_GT(key.getSize(), 1024);
    }
    if (c.der) {
      // DER exports must reproduce the imported bytes exactly. The raw private form is checked
      // after the loop by importing it into another object.
      EXPECT_EQ(c.priv ? *pri_ : *pub_, key);
    }
  }
  ZbcRSA other;
  other.setPriKey(rsa.getPriKey(false), false);
  EXPECT_EQ(Text("secret"), other.decrypt(rsa.encrypt(Text("secret"))));
}

TEST_F(Rsa, GeneratedPairsImportInTheirOwnForms) {
  for (bool der : {true, false}) {
    SCOPED_TRACE(der ? "der" : "raw");
    ZbcBucket pub;
    ZbcBucket pri;
    Zbc::generateRSAPair(1024, pub, pri, der);
    ZbcRSA encryptor;
    encryptor.setPubKey(pub, der);
    ZbcRSA decryptor;
    decryptor.setPriKey(pri, der);
    EXPECT_EQ(128, encryptor.getModSize());
    // With a 1024-bit key a block is 128 bytes and holds 117 of data, so 300 bytes travel as 117 +
    // 117 + 66. The encryptor has the public half only.
    EXPECT_EQ(Pattern(300), decryptor.decrypt(encryptor.encrypt(Pattern(300))));
    // The decryptor was given only the private key, so the public half must be derivable from it.
    EXPECT_EQ(pub, decryptor.getPubKey(der));
  }
}

TEST_F(Rsa, SignaturesVerifyOnlyForTheirMessage) {
  ZbcRSA signer;
  signer.setPriKey(*pri_, true);
  ZbcRSA checker;
  checker.setPubKey(*pub_, true);
  const ZbcBucket message = Text("the message");
  const ZbcBucket signature = signer.sign(message);
  EXPECT_EQ(256, signature.getSize());
  EXPECT_TRUE(checker.verify(message, signature));
  EXPECT_FALSE(checker.verify(Text("the messagE"), signature));
  // A signature one byte short, or empty, is a plain false and not an exception.
  EXPECT_FALSE(checker.verify(message, ZbcBucket(signature.getData(), 255)));
  EXPECT_FALSE(checker.verify(message, ZbcBucket()));
}

TEST_F(Rsa, FailuresNameTheMemberAndTheLibrarysReason) {
  // This object has to stay without a key through the whole table: the public export and encrypt
  // rows come after several failed imports and still expect it to have none.
  ZbcRSA empty;
  ZbcRSA pubOnly;
  pubOnly.setPubKey(*pub_, true);
  const ZbcBucket garbage = Text("not a key");
  struct Row {
    const char* what;
    std::function<void()> act;
    const char* function;
    const char* prefix;  // the library's reason follows
  };
  // The actions run later, inside Failure, and hold both objects by reference. The encrypt row
  // expects getModSize as the function name, because the modulus size is asked for before the null
  // buffers matter.
  const Row rows[] = {
      {"modulus without a key", [&] { empty.getModSize(); }, "ZbcRSA::getModSize",
       "Failed to retrieve modulus size from RSA cipher: "},
      {"public key", [&] { empty.setPubKey(garbage, true); }, "ZbcRSA::setPubKey",
       "Failed to set RSA public key: "},
      {"raw private key", [&] { empty.setPriKey(garbage, false); }, "ZbcRSA::setPriKey",
       "Failed to set RSA private key: "},
      {"public PEM", [&] { empty.setPubKeyPEM("-----BEGIN PUBLIC KEY-----\n"); },
       "ZbcRSA::setPubKeyPEM", "Failed to set RSA public key: "},
      {"private PEM", [&] { empty.setPriKeyPEM("nothing", "pass"); }, "ZbcRSA::setPriKeyPEM",
       "Failed to set RSA private key: "},
      {"generation", [&] { empty.genKeyPair(-1); }, "ZbcRSA::genKeyPair",
       "Failed to generate RSA key pair: "},
      {"private export", [&] { pubOnly.getPriKey(true); }, "ZbcRSA::getPriKey",
       "Failed to retrieve RSA private key from RSA cipher: "},
      {"public export", [&] { empty.getPubKey(false); }, "ZbcRSA::getPubKey",
       "Failed to retrieve RSA public key from RSA cipher: "},
      {"decrypt", [&] { pubOnly.decrypt(ZbcBucket(256)); }, "ZbcRSA::decrypt",
       "Failed to decrypt one data block with RSA: "},
      {"encrypt", [&] { empty.encrypt(nullptr, nullptr, 1); }, "ZbcRSA::getModSize",
       "Failed to retrieve modulus size from RSA cipher: "},
      {"sign", [&] { pubOnly.sign(Text("m")); }, "ZbcRSA::sign", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ZbException e = Failure(row.act);
    const std::string message = e.getMessage();
    // Searching backwards from position 0 can match only at the start, so the result is 0 for a
    // message with this prefix and npos otherwise.
    EXPECT_EQ(0u, message.rfind(row.prefix, 0)) << message;
    // For the sign row, whose prefix is empty, this only demands that the message is not empty.
    EXPECT_GT(message.size(), strlen(row.prefix)) << "the library's reason follows";
    EXPECT_STREQ(row.function, e.getFuncName());
    EXPECT_STREQ("zbc_rsa", e.getFileName());
    EXPECT_EQ(-1, e.getErrno());
  }
}

// --- With the openssl command -------------------------------------------------

TEST_F(Rsa, OpenSslDecryptsOursAndWeDecryptTheirs) {
  ZbcRSA rsa;
  rsa.setPriKey(*pri_, true);
  WriteFile("pub.der", *pub_);
  WriteFile("pri.der", *pri_);
  const ZbcBucket message = Text("PKCS#1 v1.5 across the fence");

  WriteFile("ours.bin", rsa.encrypt(message));
  // The message is 28 bytes and so fits one block, which is what pkeyutl handles in a run. ASSERT
  // stops the test here, since the next line reads the file this command writes.
  ASSERT_TRUE(OpenSsl("pkeyutl -decrypt -keyform DER -inkey pri.der -in ours.bin -out ours.txt"));
  EXPECT_EQ(message, ReadFile("ours.txt"));

  WriteFile("plain.txt", message);
  ASSERT_TRUE(
      OpenSsl("pkeyutl -encrypt -pubin -keyform DER -inkey pub.der -in plain.txt -out theirs.bin"));
  EXPECT_EQ(message, rsa.decrypt(ReadFile("theirs.bin")));
}

TEST_F(Rsa, OpenSslReadsOurKeysAndSignatures) {
  ZbcRSA rsa;
  rsa.setPriKey(*pri_, true);
  WriteFile("pub.der", rsa.getPubKey(true));
  WriteFile("pri.der", rsa.getPriKey(true));
  WriteFile("pub.raw", rsa.getPubKey(false));
  WriteFile("pri.raw", rsa.getPriKey(false));
  // The -check option has openssl test that the numbers of the private key belong together, not
  // merely that the file parses.
  EXPECT_TRUE(OpenSsl("pkey -inform DER -in pri.der -check -noout"));
  EXPECT_TRUE(OpenSsl("pkey -pubin -inform DER -in pub.der -noout"));
  EXPECT_TRUE(OpenSsl("rsa -inform DER -in pri.raw -check -noout"));
  // -RSAPublicKey_in expects the bare PKCS#1 structure, while pkey -pubin above reads the form
  // wrapped with an algorithm identifier, so the two public exports need different commands.
  EXPECT_TRUE(OpenSsl("rsa -RSAPublicKey_in -inform DER -in pub.raw -noout"));

  const ZbcBucket message = Text("signed words");
  WriteFile("message.txt", message);
  WriteFile("ours.sig", rsa.sign(message));
  // Ties sign to SHA-256 with PKCS#1 v1.5 padding, the default of dgst for RSA keys; the reverse
  // direction below does the same for verify.
  EXPECT_TRUE(OpenSsl("dgst -sha256 -verify pub.der -keyform DER -signature ours.sig message.txt"));
  ASSERT_TRUE(OpenSsl("dgst -sha256 -sign pri.der -keyform DER -out theirs.sig message.txt"));
  EXPECT_TRUE(rsa.verify(message, ReadFile("theirs.sig")));
}

// A PEM key of openssl's, under a pass phrase, and its public half.
TEST_F(Rsa, PemKeysOfOpenSslLoad) {
  ASSERT_TRUE(
      OpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes-256-cbc "
              "-pass pass:phrase -out pri.pem"));
  ASSERT_TRUE(OpenSsl("pkey -in pri.pem -passin pass:phrase -pubout -out pub.pem"));
  const ZbcBucket priPem = ReadFile("pri.pem");
  const ZbcBucket pubPem = ReadFile("pub.pem");
  // The PEM setters receive a pointer without a length, so the text is moved into a string, whose
  // c_str() ends in a zero byte.
  const std::string priText(reinterpret_cast<const char*>(priPem.getData()),
                            static_cast<size_t>(priPem.getSize()));
  const std::string pubText(reinterpret_cast<const char*>(pubPem.getData()),
                            static_cast<size_t>(pubPem.getSize()));

  ZbcRSA decryptor;
  EXPECT_STREQ("ZbcRSA::setPriKeyPEM",
               Failure([&] { decryptor.setPriKeyPEM(priText.c_str(), "wrong"); }).getFuncName());
  // The same object that has just refused the wrong pass phrase must accept the right one, so a
  // failed import may not leave it unusable.
  decryptor.setPriKeyPEM(priText.c_str(), "phrase");
  ZbcRSA encryptor;
  encryptor.setPubKeyPEM(pubText.c_str());
  EXPECT_EQ(Pattern(200), decryptor.decrypt(encryptor.encrypt(Pattern(200))));

  WriteFile("ours.bin", encryptor.encrypt(Text("to openssl")));
  ASSERT_TRUE(
      OpenSsl("pkeyutl -decrypt -inkey pri.pem -passin pass:phrase -in ours.bin -out ours.txt"));
  EXPECT_EQ(Text("to openssl"), ReadFile("ours.txt"));
}

}  // namespace
