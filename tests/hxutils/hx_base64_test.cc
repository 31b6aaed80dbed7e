/*
 * Checks the Base64 coder in both directions: encoding against fixed pairs, decoding back into a
 * string or a byte vector, and refusal of malformed text. Decode targets start with content where
 * it matters, to show whether a call replaces or leaves it.
 */
#include "platform/hxutils/hx_base64.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/os/winerror.h"

namespace {

TEST(HxBase64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(HxBase64::Encode(plain, std::strlen(plain)), encoded);
    // Starts non-empty so that the empty row also proves that a successful decode replaces old
    // content.
    std::string decoded = "junk";
    ASSERT_FALSE(HxBase64::Decode(encoded, decoded).IsError());
    EXPECT_EQ(decoded, plain);
  }
}

TEST(HxBase64Test, EveryByteRoundTrips) {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(255 - i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 up to 222 cycle through no,
  // two and one padding characters.
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    const std::string text = HxBase64::Encode(bytes.data(), len);
    // Input is rounded up to whole groups of three: 37 bytes give (37 + 2) / 3 * 4 = 52
    // characters.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    std::vector<uint8_t> back;
    ASSERT_FALSE(HxBase64::Decode(text, back).IsError());
    EXPECT_EQ(back, std::vector<uint8_t>(bytes.begin(), bytes.begin() + len));
  }
}

TEST(HxBase64Test, BadInputIsRefusedAndLeavesTheOutput) {
  const char* bad[] = {
      "Zg=",         // length
      "Zg",          // padding missing
      "Zm9v!A==",    // outside the alphabet
      "Zm9-",        // URL-safe alphabet is not ours
      " Zg=",        // white space
      "Zm9v\nZg==",  // line break
      "Z===",        // three padding characters
      "=Zg=",        // padding first
      "Zg==Zm8=",    // padding in the middle
      "Zm=v",        // data after padding
      "Zh==",        // bits under the padding
      "Zm9=",        // bits under the padding
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_TRUE(FXErrorUtil::IsWin32(HxBase64::Decode(text, out), ERROR_INVALID_DATA));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
}

}  // namespace
