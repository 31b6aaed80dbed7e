// The password object over stand-in engines: form dispatch, the size rules,
// 0/1/511/512-character passwords, non-ASCII text, refused texts, and an
// object left whole by every refusal.
#include "shared/zbdatacrypt/zbpassword.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "platform/os/utf.h"

namespace {

using zbpwd::FamilySlot;
using zbpwd::FormFamily;
using zbpwd::secure_u16string;

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char: bytes above 0x7F would be negative where char is signed, and would
  // index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The reverse of Hex, for lower-case digits only. It appends to `out` without clearing it and may
// leave part of the result there on failure, so callers pass a fresh string and use it only on
// true. Empty input succeeds and adds nothing.
bool Unhex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "6b" gives 6 * 16 + 11 = 107, the letter k.
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Stand-in for the key-wrap engine: form, hex of the plain bytes, '.', hex
// of the key string. A text under another key string does not read.
class HexStrong final : public FormFamily {
 public:
  // Set to false by a test to play an installation whose machine form is off.
  bool v8 = true;
  // Names the form that is really written: a request for '8' becomes '3' while v8 is false. Other
  // forms pass unchanged.
  char Target(char form) const override { return form == '8' && !v8 ? '3' : form; }
  uint32_t Encrypt(char form, std::string_view plain, std::string_view key,
                   secure_string* stored) const override {
    stored->assign(1, form);
    // "a" in form '3' under the key string "mine" is stored as "361.6d696e65". Tests build and
    // damage such texts by hand, which real wrapped texts would not allow.
    stored->append(Hex(plain) + "." + Hex(Key(form, key)));
    return 0;
  }
  uint32_t Decrypt(std::string_view stored, std::string_view key,
                   secure_string* plain) const override {
    const size_t dot = stored.find('.');
    std::string bytes;
    // The missing dot is tested first, because dot - 1 means something only once a dot was found.
    // A damaged plain part and a different key string give the same error, as in the real engine,
    // and `plain` is then left as it was.
    if (dot == std::string_view::npos || !Unhex(stored.substr(1, dot - 1), &bytes) ||
        stored.substr(dot + 1) != Hex(Key(stored[0], key)))
      return kZbPwdErrDecrypt;
    plain->assign(bytes);
    return 0;
  }

 private:
  // Only form '3' heeds the caller's key string, an empty one standing for the built-in. Forms '5'
  // and '8' use their own form character, so a text relabelled from one form to another does not
  // read.
  static std::string Key(char form, std::string_view key) {
    if (form != '3') return std::string(1, form);
    return key.empty() ? "built-in" : std::string(key);
  }
};

// Stand-in for the legacy engine: form '1' carries UTF-8 bytes, form '2'
// UTF-16LE bytes, both in hex; its wide read gives the units as stored.
class HexLegacy final : public FormFamily {
 public:
  uint32_t Encrypt(char form, std::string_view plain, std::string_view,
                   secure_string* stored) const override {
    stored->assign(1, form);
    // "a" becomes "161" in form '1' and "26100" in form '2'. The empty password leaves the form
    // character alone, the shape the object must accept for these two forms.
    stored->append(Hex(form == '2' ? zb::os::Utf8ToUtf16LeBytes(plain) : std::string(plain)));
    return 0;
  }
  uint32_t Decrypt(std::string_view stored, std::string_view, secure_string* plain) const override {
    std::string bytes;
    // The key string has no part in the legacy forms. An empty remainder is valid hex and gives
    // the empty password.
    if (!Unhex(stored.substr(1), &bytes)) return kZbPwdErrDecrypt;
    plain->assign(stored[0] == '2' ? zb::os::Utf16LeBytesToUtf8(bytes) : bytes);
    return 0;
  }
  uint32_t DecryptWide(std::string_view stored, std::string_view key,
                       secure_u16string* plain) const override {
    // Form '1' holds no UTF-16 units, so the base class's wide read serves it.
    if (stored[0] != '2') return FormFamily::DecryptWide(stored, key, plain);
    std::string bytes;
    // An odd byte count would leave half a unit, and the loop below would read past the end.
    if (!Unhex(stored.substr(1), &bytes) || bytes.size() % 2 != 0) return kZbPwdErrDecrypt;
    plain->clear();
    // Low byte first: 3d d8 gives 0xD83D. The casts to unsigned char keep a byte such as 0xAC from
    // spreading its sign over the high half. Surrogates are passed on as they are, not joined.
    for (size_t i = 0; i < bytes.size(); i += 2)
      plain->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    return 0;
  }
};

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zbpwd::SetFamilyForTesting(FamilySlot::kStrong, &strong_);
    zbpwd::SetFamilyForTesting(FamilySlot::kLegacy, &legacy_);
  }
  void TearDown() override {
    // The slots were given the addresses of this fixture's members, so they are cleared before
    // those members are destroyed.
    zbpwd::SetFamilyForTesting(FamilySlot::kStrong, nullptr);
    zbpwd::SetFamilyForTesting(FamilySlot::kLegacy, nullptr);
  }

  // The stored text of `plain` in `form`, written through the object.
  std::string Stored(char form, const std::string& plain) {
    // A separate object does the writing, so the object a test is examining keeps its own text and
    // last error.
    ZBPassword p;
    char out[ZBPassword::kMaxStored + 1];
    unsigned len = sizeof(out);
    int done = 0;
    switch (form) {
      case '3':
        done = p.encrypt(plain.c_str(), out, &len);
        break;
      case '5':
        done = p.encryptV5(plain.c_str(), out, &len);
        break;
      case '8':
        done = p.encryptV8(plain.c_str(), out, &len);
        break;
      default:
        // Serves forms '1' and '2', which have no call of their own. The form character is passed
        // as the version.
        done = p.encryptWithVersion(plain.c_str(), out, &len, form);
        break;
    }
    // For kNonAscii the size checked below is 10 in form '2', nine UTF-16 units and the
    // terminator, and 15 in the other forms, whose 14 bytes are counted.
    EXPECT_EQ(1, done) << form;
    EXPECT_EQ(static_cast<unsigned long>(form), p.getEncryptVersion());
    // Form '2' counts the UTF-16 units it stores.
    EXPECT_EQ((form == '2' ? zb::os::Utf8ToUtf16(plain).size() : plain.size()) + 1, p.getPwdSize());
    return out;
  }

  HexStrong strong_;
  HexLegacy legacy_;
};

// Reads back what the object holds at the moment, without giving it a new stored text; tests use
// it to see whether a refusal left the password in place.
std::string Narrow(ZBPassword& p) {
  char out[ZBPassword::kMaxPlain + 1];
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.decrypt(out, &len)) << std::hex << p.getLastError();
  // A failed read may leave len at 0, and len - 1 would then wrap round to a huge length.
  return std::string(out, len > 0 ? len - 1 : 0);
}

std::wstring Wide(ZBPassword& p) {
  wchar_t out[ZBPassword::kMaxPlain + 1];
  // Counted in wchar_t, not in bytes.
  unsigned len = ZBPassword::kMaxPlain + 1;
  EXPECT_EQ(1, p.decrypt(out, &len)) << std::hex << p.getLastError();
  return std::wstring(out, len > 0 ? len - 1 : 0);
}

// UTF-8: 2-byte, 3-byte and 4-byte (a surrogate pair in UTF-16) characters.
const std::string kNonAscii = "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91";

// 511 characters is the longest password the narrow calls take; the empty one is stored in a shape
// of its own by the legacy forms.
const std::vector<std::string> kPlains = {
    "", "a", "secret", std::string(511, 'x'), kNonAscii,
    // 511 UTF-16 units, 1022 UTF-8 bytes: too long for a narrow buffer.
};

TEST_F(PasswordTest, NewObject) {
  ZBPassword p;
  EXPECT_EQ(0u, p.getLastError());
  // 0x32 is the character '2', the version an object reports before it has encrypted anything.
  // Later tests rely on it to see that no encryption began.
  EXPECT_EQ(0x32u, p.getEncryptVersion());
  // Sizes include the terminator, so 1 means an empty text.
  EXPECT_EQ(1u, p.getPwdSize());
  EXPECT_EQ(1u, p.getEncPwdSize(ZBPassword::kVersionAsStored));
  // Filled beforehand, so that the empty result shows that a terminator was really written.
  char out[4] = "###";
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.getEncPwd(out, &len, ZBPassword::kVersionAsStored));
  EXPECT_STREQ("", out);
  EXPECT_EQ(0, p.decrypt(out, &len));  // nothing held: no form
  EXPECT_EQ(kZbPwdErrForm, p.getLastError());
}

TEST_F(PasswordTest, EveryFormRoundTripsThroughEveryCall) {
  for (char form : {'1', '2', '3', '5', '8'}) {
    for (const std::string& plain : kPlains) {
      SCOPED_TRACE(std::string(1, form) + " / " + std::to_string(plain.size()) + " bytes");
      const std::string stored = Stored(form, plain);
      const std::wstring wide = zb::os::Utf8ToWide(plain);

      ZBPassword reader;
      char out[ZBPassword::kMaxPlain + 1];
      unsigned len = sizeof(out);
      ASSERT_EQ(1, reader.decrypt(stored.c_str(), out, &len));
      EXPECT_EQ(plain, std::string(out));
      EXPECT_EQ(plain.size() + 1, len);
      EXPECT_EQ(plain, Narrow(reader));
      EXPECT_EQ(wide, Wide(reader));

      ZBPassword held;
      if (form == '5') {
        // putEncPwd does not take form '5', although decrypt does. The object is therefore filled
        // by copying the reader, so that the checks below cover this form too.
        EXPECT_EQ(0, held.putEncPwd(stored.c_str()));
        EXPECT_EQ(kZbPwdErrForm, held.getLastError());
        held = reader;
      } else {
        ASSERT_EQ(1, held.putEncPwd(stored.c_str())) << std::hex << held.getLastError();
      }
      EXPECT_EQ(1, held.comparePwd(plain.c_str()));
      EXPECT_EQ(1, held.comparePwd(wide.c_str()));
      // compareEncPwd accepts the other forms tested here but refuses a text of form '8', even one
      // equal to the text held.
      EXPECT_EQ(form == '8' ? 0 : 1, held.compareEncPwd(stored.c_str()));

      // The stored text as it is, and re-encrypted: legacy requests give '3'.
      unsigned size = ZBPassword::kMaxStored + 1;
      char text[ZBPassword::kMaxStored + 1];
      ASSERT_EQ(1, held.getEncPwd(text, &size, ZBPassword::kVersionAsStored));
      EXPECT_EQ(stored, text);
      for (unsigned long version :
           {ZBPassword::kVersion1, ZBPassword::kVersion2, ZBPassword::kVersion3,
            ZBPassword::kVersion5, ZBPassword::kVersion8}) {
        size = sizeof(text);
        ASSERT_EQ(1, held.getEncPwd(text, &size, version));
        // For forms '5' and '8' the version constant carries the form character in its top byte,
        // so shifting by 24 gives the expected first character.
        const char expected = version >= ZBPassword::kVersion5 ? char(version >> 24) : '3';
        EXPECT_EQ(expected, text[0]);
        // The size query has to agree with what the call reported, the terminator counted in both.
        EXPECT_EQ(size, held.getEncPwdSize(version));
        ZBPassword check;
        // A form '5' text is refused by putEncPwd, so that case is let through, and the line below
        // reads `held` in place of `check`.
        EXPECT_EQ(1, check.putEncPwd(text) || expected == '5');
        EXPECT_EQ(plain, Narrow(expected == '5' ? held : check));
      }
      size = sizeof(text);
      ASSERT_EQ(1, held.getEncPwd(text, &size, ZBPassword::kVersionAsStored));
      EXPECT_EQ(stored, text) << "re-encryption leaves the object's text";
    }
  }
}

TEST_F(PasswordTest, WideTextOf511UnitsIsKeptWhole) {
  // 255 surrogate pairs and one more unit: 511 UTF-16 units, 256 wchar_t.
  std::wstring wide(255, L'\U0001F511');
  wide.push_back(L'z');
  ZBPassword p;
  unsigned len = 0;
  // Its UTF-8 form is 1021 bytes: over the narrow bound the forms store.
  EXPECT_EQ(0, p.encrypt(wide.c_str(), nullptr, &len));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());

  // Stored as UTF-16 units by form '2', it reads back whole into wchar_t.
  std::string units;
  // Low byte first, as form '2' stores its units: 0xD83D is added as 3d, d8. The stored text has 1
  // + 511 * 4 = 2045 characters, still short enough to be accepted.
  for (char16_t u : zb::os::WideToUtf16(wide)) units += {char(u & 0xff), char(u >> 8)};
  const std::string stored = "2" + Hex(units);
  ASSERT_EQ(1, p.putEncPwd(stored.c_str())) << std::hex << p.getLastError();
  // 511 units and the terminator, though the same text is 256 wchar_t where each pair becomes one
  // character.
  EXPECT_EQ(512u, p.getPwdSize());
  wchar_t out[300];
  len = 300;
  ASSERT_EQ(1, p.decrypt(out, &len));
  EXPECT_EQ(wide.size() + 1, len);
  EXPECT_EQ(wide, std::wstring(out));
  len = static_cast<unsigned>(wide.size());  // one short
  EXPECT_EQ(0, p.decrypt(out, &len));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  // 257 are needed and 256 were offered. The refusal reports the full size, so a caller can
  // allocate and call again.
  EXPECT_EQ(wide.size() + 1, len);
}

TEST_F(PasswordTest, PlainTextsOf512AreRefusedBeforeAnythingChanges) {
  const std::string longest(512, 'y');
  const std::wstring longestWide(512, L'y');
  // Passes a check that counts units but not one that counts UTF-8 bytes, so both limits are
  // tried.
  const std::wstring wideUtf8Long(300, L'\u00e9');  // 300 units, 600 UTF-8 bytes
  ZBPassword p;
  const std::string stored = Stored('3', "kept");
  // The one object is used for all the cases, so a refusal that disturbed it would show in that
  // case and the ones after it.
  ASSERT_EQ(1, p.putEncPwd(stored.c_str()));
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas capture nothing; each is handed all three texts and
    // uses the one it needs.
    int (*call)(ZBPassword&, const std::string&, const std::wstring&, const std::wstring&);
  } cases[] = {
      {"encrypt",
       [](ZBPassword& p, const std::string& s, const std::wstring&, const std::wstring&) {
         // A size query with no buffer. The length of the password is checked even when nothing is
         // to be written out.
         unsigned len = 0;
         return p.encrypt(s.c_str(), nullptr, &len);
       }},
      {"encryptV5",
       [](ZBPassword& p, const std::string& s, const std::wstring&, const std::wstring&) {
         unsigned len = 0;
         return p.encryptV5(s.c_str(), nullptr, &len);
       }},
      {"encryptV8",
       [](ZBPassword& p, const std::string& s, const std::wstring&, const std::wstring&) {
         unsigned len = 0;
         return p.encryptV8(s.c_str(), nullptr, &len);
       }},
      {"encryptWithVersion",
       [](ZBPassword& p, const std::string& s, const std::wstring&, const std::wstring&) {
         unsigned len = 0;
         return p.encryptWithVersion(s.c_str(), nullptr, &len, '1');
       }},
      {"wide encrypt",
       [](ZBPassword& p, const std::string&, const std::wstring& w, const std::wstring&) {
         unsigned len = 0;
         return p.encrypt(w.c_str(), nullptr, &len);
       }},
      {"wide encrypt, long UTF-8",
       [](ZBPassword& p, const std::string&, const std::wstring&, const std::wstring& u) {
         unsigned len = 0;
         return p.encryptV8(u.c_str(), nullptr, &len);
       }},
      {"comparePwd", [](ZBPassword& p, const std::string& s, const std::wstring&,
                        const std::wstring&) { return p.comparePwd(s.c_str()); }},
      {"wide comparePwd", [](ZBPassword& p, const std::string&, const std::wstring& w,
                             const std::wstring&) { return p.comparePwd(w.c_str()); }},
      {"secure encrypt",
       [](ZBPassword& p, const std::string&, const std::wstring&, const std::wstring&) {
         secure_string out;
         // The secure-string call has a far higher bound, so 512 characters would not be refused
         // here; 16384 are.
         return p.encryptStrong(secure_string(16384, 'q'), out, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(0, c.call(p, longest, longestWide, wideUtf8Long));
    EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
    // putEncPwd does not change the version, so it still has the value of a new object unless an
    // encryption got under way.
    EXPECT_EQ(0x32u, p.getEncryptVersion()) << "no encryption began";
    EXPECT_EQ("kept", Narrow(p));
  }
}

TEST_F(PasswordTest, RefusedStoredTexts) {
  const std::string good = Stored('3', "kept");
  const std::string tooLong = "3" + std::string(2048, 'a');  // 2049 characters
  const std::string damaged = "3zz.00";
  // Written by hand in the layout of HexStrong: sound hex, but under a key string that putEncPwd
  // does not use.
  const std::string otherKey = "3" + Hex("kept") + "." + Hex("another key");
  struct Case {
    const char* label;
    std::string stored;
    uint32_t code;
  } cases[] = {
      {"too long", tooLong, kZbPwdErrStoredTooLong},
      {"bad hex", damaged, kZbPwdErrDecrypt},
      {"truncated", good.substr(0, good.size() - 3), kZbPwdErrDecrypt},
      {"other key string", otherKey, kZbPwdErrDecrypt},
      {"empty", "", kZbPwdErrForm},
      {"form 5", Stored('5', "x"), kZbPwdErrForm},
      {"hash 4", "4abc", kZbPwdErrForm},
      {"hash 6", "6abc", kZbPwdErrForm},
      {"hash 7", "7abc", kZbPwdErrForm},
      {"token", "S001abc", kZbPwdErrForm},
      {"unknown form", "Zabc", kZbPwdErrForm},
  };
  // putEncPwd fails closed: whatever it refuses, the object no longer holds
  // the password it had.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new object for each case, filled with a good text first, so that an empty result can only
    // come from the refusal.
    ZBPassword p;
    ASSERT_EQ(1, p.putEncPwd(good.c_str()));
    EXPECT_EQ(0, p.putEncPwd(c.stored.c_str()));
    EXPECT_EQ(c.code, p.getLastError());
    EXPECT_EQ(1u, p.getEncPwdSize(ZBPassword::kVersionAsStored)) << "no text left";
    EXPECT_EQ(1u, p.getPwdSize());
    // The password held before must not go on matching once its replacement was refused, or a
    // caller that overlooks the result would compare against the old one.
    EXPECT_EQ(0, p.comparePwd("kept"));
  }
  ZBPassword p;
  ASSERT_EQ(1, p.putEncPwd(good.c_str()));
  EXPECT_EQ(0, p.putEncPwd(nullptr));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  EXPECT_EQ(1u, p.getEncPwdSize(ZBPassword::kVersionAsStored));

  // decrypt with a stored text: a refused argument leaves the object, a text
  // that does not decrypt empties it.
  char out[16];
  unsigned len = sizeof(out);
  // Filled again, because the null argument just emptied the object.
  ASSERT_EQ(1, p.putEncPwd(good.c_str()));
  EXPECT_EQ(0, p.decrypt(tooLong.c_str(), out, &len));
  EXPECT_EQ(kZbPwdErrStoredTooLong, p.getLastError());
  // The length is judged before the object is touched, so the earlier password survives. The
  // damaged text below passes that check and fails in the engine, by which time the old text is
  // gone.
  EXPECT_EQ("kept", Narrow(p));
  EXPECT_EQ(0, p.decrypt(damaged.c_str(), out, &len));
  EXPECT_EQ(1u, p.getEncPwdSize(ZBPassword::kVersionAsStored));
  // The four-argument form reads with the caller's key string.
  len = sizeof(out);
  EXPECT_EQ(1, p.decrypt(otherKey.c_str(), out, &len, "another key"));
  EXPECT_STREQ("kept", out);
}

// The legacy writer stores the empty password as its form character alone;
// no other form is ever one character long, so any other lone character is
// a damaged text, never a way in with an empty password.
TEST_F(PasswordTest, OnlyALegacyFormCharacterAloneIsTheEmptyPassword) {
  struct Case {
    const char* stored;
    bool empty;  // else refused as a form error
  } cases[] = {
      {"1", true},  {"2", true},     {"3", false},    {"5", false}, {"8", false},
      {"4", false}, {"6", false},    {"7", false},    {"9", false}, {"Z", false},
      {"S", false}, {"\x01", false}, {"\x7f", false},
  };
  for (const Case& c : cases) {
    // Printed in quoted form, since some of these characters cannot be displayed.
    SCOPED_TRACE(testing::PrintToString(std::string(c.stored)));
    ZBPassword p;
    char out[4] = "###";
    unsigned len = sizeof(out);
    wchar_t wide[4] = L"###";
    unsigned wideLen = 4;
    // A second object for the wide calls, so that their result does not depend on what the narrow
    // ones left behind.
    ZBPassword w;
    if (c.empty) {
      ASSERT_EQ(1, p.decrypt(c.stored, out, &len));
      EXPECT_EQ(1u, len);
      EXPECT_STREQ("", out);
      EXPECT_EQ(1, p.comparePwd(""));
      EXPECT_EQ(0, p.comparePwd("a"));
      EXPECT_EQ(1, w.decrypt(c.stored, wide, &wideLen));
      EXPECT_EQ(L'\0', wide[0]);
      // validatePassword follows the same rule: an empty password matches a lone legacy form
      // character, and below it does not match any other lone character.
      EXPECT_EQ(1, ZBPassword().validatePassword("", c.stored, "salt"));
    } else {
      EXPECT_EQ(0, p.decrypt(c.stored, out, &len));
      EXPECT_EQ(kZbPwdErrForm, p.getLastError());
      EXPECT_EQ(0u, len);
      // After the refusal the object holds nothing, and holding nothing is not the same as holding
      // the empty password.
      EXPECT_EQ(0, p.comparePwd(""));
      EXPECT_EQ(0, w.decrypt(c.stored, wide, &wideLen));
      EXPECT_EQ(kZbPwdErrForm, w.getLastError());
      EXPECT_EQ(0, ZBPassword().validatePassword("", c.stored, "salt"));
      secure_string plain("left");
      EXPECT_EQ(0, p.decrypt(secure_string(c.stored), plain));
      // The secure read clears its output on failure, so the earlier content cannot be mistaken
      // for a result.
      EXPECT_EQ("", plain);
    }
  }
  // An empty password never matches a text that holds one, nor the reverse.
  ZBPassword p;
  ASSERT_EQ(1, p.putEncPwd(Stored('3', "secret").c_str()));
  EXPECT_EQ(0, p.comparePwd(""));
  EXPECT_EQ(kZbPwdErrMismatch, p.getLastError());
  EXPECT_EQ(0, p.compareEncPwd(Stored('3', "").c_str()));
  EXPECT_EQ(0, p.compareEncPwd(Stored('3', "secreT").c_str()));
  // Here the held password is a prefix of the other, so the lengths have to count as well.
  EXPECT_EQ(0, p.compareEncPwd(Stored('3', "secret2").c_str()));
  // The two stored texts differ, since their forms do. The match shows that the plain texts are
  // compared.
  EXPECT_EQ(1, p.compareEncPwd(Stored('1', "secret").c_str()));
}

TEST_F(PasswordTest, SizeRules) {
  ZBPassword p;
  const std::string stored = Stored('3', "abc");
  unsigned len = 0;
  ASSERT_EQ(1, p.encrypt("abc", nullptr, &len));  // a size query still stores
  // "abc" is stored as 24 characters here: the form, 6 digits, the dot and 16 digits for
  // "built-in". With the terminator the size is 25.
  EXPECT_EQ(stored.size() + 1, len);
  EXPECT_EQ(len, p.getEncPwdSize(ZBPassword::kVersionAsStored));
  std::vector<char> out(stored.size(), '#');
  len = static_cast<unsigned>(stored.size());  // one short
  EXPECT_EQ(0, p.getEncPwd(out.data(), &len, ZBPassword::kVersionAsStored));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  // A buffer that is too small gets the needed size back in len, along with the error.
  EXPECT_EQ(stored.size() + 1, len);
  len = static_cast<unsigned>(stored.size());
  EXPECT_EQ(0, p.encrypt("abc", out.data(), &len));  // too small: the object keeps the text
  EXPECT_EQ(stored.size() + 1, len);
  EXPECT_EQ("abc", Narrow(p));
  char plain[3];
  len = sizeof(plain);
  EXPECT_EQ(0, p.decrypt(plain, &len));
  // Three characters and the terminator: 4 are needed, while the buffer has 3.
  EXPECT_EQ(4u, len);
  len = 0;
  EXPECT_EQ(0, p.getEncPwd(nullptr, nullptr, ZBPassword::kVersion3));
  EXPECT_EQ(1, p.encryptWithVersion("abc", nullptr, &len, '2'));
  // '4' is a hash form and cannot be written by encryption, so it is refused even as a size query.
  EXPECT_EQ(0, p.encryptWithVersion("abc", nullptr, &len, '4'));
  EXPECT_EQ(kZbPwdErrForm, p.getLastError());
  EXPECT_EQ(0, p.compareEncPwd(Stored('8', "abc").c_str()));
  EXPECT_EQ(kZbPwdErrForm, p.getLastError());
}

TEST_F(PasswordTest, MachineKeyOffWritesForm3) {
  strong_.v8 = false;
  ZBPassword p;
  unsigned len = 0;
  ASSERT_EQ(1, p.encryptV8("abc", nullptr, &len));
  // The object records the form that was written, 0x33 for '3', not the one that was asked for.
  EXPECT_EQ(0x33u, p.getEncryptVersion());
  secure_string out;
  ASSERT_EQ(1, p.encryptV8(secure_string("abc"), out));
  EXPECT_EQ('3', out[0]);
}

TEST_F(PasswordTest, SecureStringsAndConversions) {
  ZBPassword p;
  secure_string plain;
  for (char form : {'1', '2', '3', '5', '8'}) {
    SCOPED_TRACE(form);
    const secure_string stored(Stored(form, kNonAscii));
    ASSERT_EQ(1, p.decrypt(stored, plain));
    EXPECT_EQ(kNonAscii, std::string(plain.c_str()));
    secure_wstring wide;
    ASSERT_EQ(1, p.decrypt(stored, wide));
    EXPECT_EQ(zb::os::Utf8ToWide(kNonAscii), std::wstring(wide.c_str()));
    // Starting from five forms, this also covers targets equal to the source, where the text is
    // copied and not wrapped again.
    for (char target : {'3', '5', '8'}) {
      secure_string converted;
      const int done = target == '3'   ? p.ConvertToV3(stored, converted)
                       : target == '5' ? p.ConvertToV5(stored, converted)
                                       : p.ConvertToV8(stored, converted);
      ASSERT_EQ(1, done);
      EXPECT_EQ(target, converted[0]);
      ASSERT_EQ(1, p.decrypt(converted, plain));
      EXPECT_EQ(kNonAscii, std::string(plain.c_str()));
    }
    zbpassword_string held;
    held.assign(stored);
    EXPECT_EQ(kNonAscii, std::string(held.decryptSecureString().c_str()));
    // zbpassword_string reports through its error member instead of a return value; 0 means that
    // the read succeeded.
    EXPECT_EQ(0u, held.error);
  }
  // A text already in the target form is copied as it is.
  secure_string out;
  ASSERT_EQ(1, p.ConvertToV8(secure_string("8zz"), out));
  EXPECT_STREQ("8zz", out.c_str());
  char buffer[64];
  unsigned len = sizeof(buffer);
  EXPECT_EQ(0, p.ConvertToV8("8zz", buffer, &len));
  EXPECT_EQ(kZbPwdErrDecrypt, p.getLastError());
  len = sizeof(buffer);
  ASSERT_EQ(1, p.ConvertToV3(Stored('1', "abc").c_str(), buffer, &len));
  EXPECT_EQ(Stored('3', "abc"), buffer);
  out = "untouched";
  EXPECT_EQ(0, p.ConvertToASM(secure_string(Stored('3', "abc")), out));
  EXPECT_STREQ("untouched", out.c_str());
  // The secure read of form '3' always uses the built-in key string.
  EXPECT_EQ(0, p.decrypt(secure_string("3" + Hex("a") + "." + Hex("mine")), plain));
  EXPECT_EQ(kZbPwdErrDecrypt, p.getLastError());
  EXPECT_EQ(0, p.decrypt(secure_string("4abc"), plain));
  EXPECT_EQ(kZbPwdErrForm, p.getLastError());
  zbpassword_string bad;
  bad.assign("3zz");
  // The text returned on failure is empty, just as for an empty password, so the error member has
  // to be checked to tell the two apart.
  EXPECT_STREQ("", bad.decryptSecureString().c_str());
  EXPECT_EQ(kZbPwdErrDecrypt, bad.error);
}

TEST_F(PasswordTest, VerboseLineCarriesNoPasswordAndCopiesStandAlone) {
  const std::string stored = Stored('3', "hunter2");
  // The constructor argument 1 turns on the printed error lines. The object is on the heap so that
  // it can be destroyed before its copy is used.
  auto source = std::make_unique<ZBPassword>(1);
  ASSERT_EQ(1, source->putEncPwd(stored.c_str()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, source->comparePwd("hunter3"));
  const std::string printed = testing::internal::GetCapturedStdout();
  // The whole output is compared: the name of the call and kZbPwdErrMismatch in decimal, with
  // neither the password tried nor the one held.
  EXPECT_EQ("\nError: ZBPassword::comparePwd 335544326\n", printed);
  EXPECT_EQ(std::string::npos, printed.find("hunter"));

  ZBPassword copy(*source);
  // Had the copy shared storage with its source, the reads below would use memory that is gone.
  source.reset();
  EXPECT_EQ(kZbPwdErrMismatch, copy.getLastError());
  EXPECT_EQ("hunter2", Narrow(copy));
  testing::internal::CaptureStdout();
  // The cast chooses the narrow overload; a bare nullptr would fit the wide one as well.
  copy.comparePwd(static_cast<const char*>(nullptr));
  EXPECT_FALSE(testing::internal::GetCapturedStdout().empty()) << "verbose flag copied";
}

// A family whose every call fails with one code.
class FailingFamily final : public FormFamily {
 public:
  explicit FailingFamily(uint32_t code) : code_(code) {}
  uint32_t Encrypt(char, std::string_view, std::string_view, secure_string* stored) const override {
    // The output is cleared on failure, so the object gets no text to go with the error.
    stored->clear();
    return code_;
  }
  uint32_t Decrypt(std::string_view, std::string_view, secure_string* plain) const override {
    plain->clear();
    return code_;
  }

 private:
  uint32_t code_;
};

// A verbose failure names the function that failed: the key getters, the
// legacy writer and readers, and the secure-string engine.
TEST_F(PasswordTest, VerboseLinesNameTheFailingFunction) {
  const std::string two = Stored('2', "abc");
  const std::string one = Stored('1', "abc");
  // Only the code differs between these families. The name in the printed line therefore has to
  // come from the object, by the call, the form and the code: kZbPwdErrNoKey is reported as
  // getV5EncKey for form '5' and as getV8EncKey for form '8'.
  const FailingFamily noKey(kZbPwdErrNoKey), keyException(kZbPwdErrKeyException),
      wrapFails(kZbPwdErrEncrypt), writerFails(kZbPwdErrEncrypt);
  struct Case {
    const char* label;
    const FormFamily* strong;  // null: the fixture's stand-in
    const FormFamily* legacy;
    std::function<int(ZBPassword&)> call;
    // What follows "ZBPassword::" in the output: the function name and the error code in decimal.
    const char* line;
  } cases[] = {
      {"secure read of a damaged form 3", nullptr, nullptr,
       [](ZBPassword& p) {
         secure_string plain;
         return p.decrypt(secure_string("3zz.00"), plain);
       },
       "decryptInternal 335544325"},
      {"secure read without the instance key", &noKey, nullptr,
       [](ZBPassword& p) {
         secure_string plain;
         return p.decrypt(secure_string("5abc"), plain);
       },
       "getV5EncKey 335544492"},
      {"encryptV5 without the instance key", &noKey, nullptr,
       [](ZBPassword& p) {
         unsigned len = 0;
         return p.encryptV5("abc", nullptr, &len);
       },
       "getV5EncKey 335544492"},
      {"encryptV8 when the machine key cannot be made", &keyException, nullptr,
       [](ZBPassword& p) {
         unsigned len = 0;
         return p.encryptV8("abc", nullptr, &len);
       },
       "getV8EncKey 335544490"},
      {"read of form 8 without the machine key", &noKey, nullptr,
       [](ZBPassword& p) {
         char out[8];
         unsigned len = sizeof(out);
         return p.decrypt("8abc", out, &len);
       },
       "getV8EncKey 335544492"},
      {"secure encryption of form 8 whose wrap fails", &wrapFails, nullptr,
       [](ZBPassword& p) {
         secure_string out;
         return p.encryptV8(secure_string("abc"), out);
       },
       "encryptInternal 335544324"},
      {"encryptV5 whose wrap fails", &wrapFails, nullptr,
       [](ZBPassword& p) {
         unsigned len = 0;
         return p.encryptV5("abc", nullptr, &len);
       },
       "encryptV5 335544324"},
      {"legacy writer fails", nullptr, &writerFails,
       [](ZBPassword& p) {
         unsigned len = 0;
         return p.encryptWithVersion("abc", nullptr, &len, '2');
       },
       "encryption 335544324"},
      {"narrow read of a damaged form 2", nullptr, nullptr,
       [](ZBPassword& p) {
         char out[8];
         unsigned len = sizeof(out);
         return p.decrypt("2zz", out, &len);
       },
       "decryption_v2pass 335544325"},
      {"wide read of a damaged form 2", nullptr, nullptr,
       [](ZBPassword& p) {
         wchar_t out[8];
         unsigned len = 8;
         return p.decrypt("2zz", out, &len);
       },
       "decryption 335544325"},
      {"narrow read of a damaged form 1", nullptr, nullptr,
       [](ZBPassword& p) {
         char out[8];
         unsigned len = sizeof(out);
         return p.decrypt("1zz", out, &len);
       },
       "decryption 335544325"},
      {"stored text too long for decrypt", nullptr, nullptr,
       [](ZBPassword& p) {
         char out[8];
         unsigned len = sizeof(out);
         return p.decrypt(std::string(2049, '3').c_str(), out, &len);
       },
       "decrypt 335544493"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both slots are set for every case, so a failing family from the case before does not remain
    // in place.
    zbpwd::SetFamilyForTesting(FamilySlot::kStrong, c.strong != nullptr ? c.strong : &strong_);
    zbpwd::SetFamilyForTesting(FamilySlot::kLegacy, c.legacy != nullptr ? c.legacy : &legacy_);
    // A fresh verbose object for each case, so the captured text can come from this one call.
    ZBPassword p(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, c.call(p));
    // Comparing the complete output also shows that one failure prints one line, although the call
    // passes through several functions.
    EXPECT_EQ("\nError: ZBPassword::" + std::string(c.line) + "\n",
              testing::internal::GetCapturedStdout());
  }
}

// Uses no fixture, as these checks look at the first character and involve no engine. Null is a
// permitted argument and counts as neither kind.
TEST(PasswordForms, DetectionOfForms) {
  EXPECT_FALSE(ZBPassword::isV8Password(nullptr));
  EXPECT_FALSE(ZBPassword::isHashPassword(nullptr));
  EXPECT_TRUE(ZBPassword::isV8Password("8ab"));
  // The lone "4" counts as a hash password, so nothing after the form character is examined.
  for (const char* text : {"4", "6x", "7x"}) EXPECT_TRUE(ZBPassword::isHashPassword(text));
  for (const char* text : {"", "3x", "8x", "5x"}) EXPECT_FALSE(ZBPassword::isHashPassword(text));
  // Hash forms and tokens have no family, which means there is nothing to decrypt them with;
  // callers of FamilyOf have to expect null.
  EXPECT_EQ(nullptr, zbpwd::FamilyOf('4'));
  EXPECT_EQ(nullptr, zbpwd::FamilyOf('S'));
}

}  // namespace
