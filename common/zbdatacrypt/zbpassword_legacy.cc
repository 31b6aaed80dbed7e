// The legacy scrambling and the engine of stored forms '1' and '2'.
#include "common/zbdatacrypt/zbpassword_legacy.h"

#include <chrono>
#include <cstring>
#include <string>

#include "common/zbdatacrypt/zbpassword_keys.h"
#include "platform/os/machine_keys.h"
#include "platform/os/secure_memory.h"
#include "platform/os/utf.h"
#include "shared/zbdatacrypt/zbpassword.h"

namespace zbpwd {
namespace {

// The order is fixed: a symbol's position here is its index into tables.values, and the lower-case
// letters (16 to 21) sit exactly 6 after their capitals (10 to 15), which LegacyEncode and Decoded
// both rely on.
constexpr char kAlphabet[] = "0123456789ABCDEFabcdef-:;";
constexpr uint32_t kSymbols = 25;
constexpr uint32_t kWords = 61;
// Longest plain text a reader gives: bytes of form '1', units of form '2'.
constexpr size_t kMaxResult = ZBPassword::kMaxPlain;

// LegacyEncode's draws carry on from wherever LegacyKeyIndex left this state, so an extra draw
// between them changes the letter cases written.
thread_local uint32_t t_state = 1;

int SymbolIndex(char c) {
  const char* at = static_cast<const char*>(std::memchr(kAlphabet, c, kSymbols));
  return at == nullptr || c == '\0' ? -1 : static_cast<int>(at - kAlphabet);
}

// A single subtraction wraps the sum, so it stays inside the 61 words only while key plus value is
// below 122. Key 61 with value 60 gives 121, which becomes word 60, the same word as under key 0.
uint8_t Substitute(const LegacyTables& tables, uint32_t symbol, uint32_t key) {
  uint32_t index = key + tables.values[symbol];
  if (index >= kWords) index -= kWords;
  return static_cast<uint8_t>(tables.words[index] & 0xFF);
}

// The symbol index of each character under `key`, or -1. It spells the
// tables out, so it is wiped like them.
struct Reverse {
  int8_t symbol[256];
  Reverse(const LegacyTables& tables, uint32_t key) {
    std::memset(symbol, -1, sizeof(symbol));
    // If two symbols shared a character under this key, the higher index would win.
    for (uint32_t s = 0; s < kSymbols; ++s)
      symbol[Substitute(tables, s, key)] = static_cast<int8_t>(s);
  }
  Reverse(const Reverse&) = delete;
  Reverse& operator=(const Reverse&) = delete;
  ~Reverse() { zb::os::SecureZero(symbol, sizeof(symbol)); }
};

// Folds the letter case back: indexes 10 and 16 both give 'A', so the case drawn at encoding never
// reaches the hex reader.
char Decoded(int symbol) {
  if (symbol < 10) return static_cast<char>('0' + symbol);
  if (symbol < 16) return static_cast<char>('A' + symbol - 10);
  if (symbol < 22) return static_cast<char>('A' + symbol - 16);
  return kAlphabet[symbol];
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key index a stored text names, or -1.
long StoredKey(const LegacyTables& tables, std::string_view stored) {
  if (stored.size() < 3) return -1;
  secure_string key;
  // The two key characters are written under index 0, since the real index is not known until they
  // are read. Dashes are not skipped here, because both positions carry the key.
  if (LegacyDecode(tables, stored.substr(1, 2), 0, false, &key) != 0) return -1;
  const long value = LegacyPairValue(key);
  return value < 0 || value > 61 ? -1 : value;
}

// The body bytes of a stored legacy text, at most `maxBytes` of them.
uint32_t StoredBytes(std::string_view stored, size_t maxBytes, secure_string* bytes) {
  bytes->clear();
  // The form character alone is how Encrypt writes an empty password; it reads back as no bytes
  // without needing the key file.
  if (stored.size() == 1) return 0;
  LegacyTables tables;
  if (const uint32_t code = LoadLegacyTables(&tables); code != 0) return code;
  const long key = StoredKey(tables, stored);
  if (key < 0) return kZbPwdErrDecrypt;
  secure_string symbols;
  if (LegacyDecode(tables, stored.substr(3), static_cast<uint32_t>(key), true, &symbols) != 0)
    return kZbPwdErrDecrypt;
  // A body no writer makes may spell more than a result holds.
  if ((symbols.size() + 1) / 2 > maxBytes) return kZbPwdErrPlainTooLong;
  LegacyBytes(symbols, bytes);
  return 0;
}

}  // namespace

secure_u16string LegacyUnits(const secure_string& bytes) {
  secure_u16string units;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // The cast keeps a byte such as 0xE9 from being sign-extended, which would spill ones into the
    // high half of the unit.
    const uint32_t low = static_cast<unsigned char>(bytes[i]);
    const uint32_t high = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const auto unit = static_cast<char16_t>(low | high << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

uint32_t LegacyClockSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  auto t = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The time alone would give every write within one second the same key;
  // kernel randomness keeps two writes apart.
  uint32_t noise = 0;
  // When the random source fails, the plain time is still used as the seed, so a write does not
  // fail for that reason.
  if (zb::os::RandomBytes(&noise, sizeof(noise))) t ^= noise;
  return t;
}

namespace {

class LegacyEngine final : public FormFamily {
 public:
  uint32_t Encrypt(char form, std::string_view plain, std::string_view,
                   secure_string* stored) const override {
    stored->clear();
    if (form != '1' && form != '2') return kZbPwdErrForm;
    secure_string bytes;
    // Counted in the form's own measure, bytes for '1' and units for '2', because the length limit
    // below is set in that measure.
    size_t count = plain.size();
    if (form == '1') {
      bytes.assign(plain.data(), plain.size());
    } else {
      // Form '2' stores UTF-16 units: bytes that are no UTF-8 would be
      // stored as replacement characters, another password than the caller's.
      if (!zb::os::IsValidUtf8(plain)) return kZbPwdErrBadArgument;
      const secure_u16string units = Utf16FromUtf8(plain);
      count = units.size();
      for (char16_t unit : units) {
        // Low byte first, the order in which LegacyUnits puts the pairs together again.
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
      }
    }
    if (count > kMaxResult) return kZbPwdErrPlainTooLong;
    if (count == 0) {
      stored->assign(1, form);
      return 0;
    }
    LegacyTables tables;
    if (const uint32_t code = LoadLegacyTables(&tables); code != 0) return code;

    secure_string hex;
    LegacyAppendHex(bytes, &hex);
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    for (unsigned char b : bytes) s1 += b;
    for (unsigned char c : hex) s2 += c;
    // Bytes that are all zero sum to 0, which would make the remainders below divide by zero. s2
    // needs no such guard: the hex of at least one byte sums to 96 or more.
    if (s1 == 0) s1 = 1;
    const uint32_t t = LegacyClockSeed();
    // For "A", s1 is 65 and s2 is '4' + '1' = 101; with t = 1000 this gives 25 * 91 * 36 + 1000 =
    // 82900. The seed is not stored: a reader needs only the key index drawn from it.
    const uint32_t seed = (t % s1) * (t % s2) * (s2 % s1) + t;
    const uint32_t key = LegacyKeyIndex(tables, seed);

    secure_string keyText;
    // Takes the first byte of the integer in memory, the low one on a little-endian machine; an
    // index of at most 60 fits in it.
    LegacyAppendHex(std::string_view(reinterpret_cast<const char*>(&key), 1), &keyText);
    stored->assign(1, form);
    // The key text must come first and under index 0, where StoredKey looks for it; the body
    // follows from offset 3. "A" therefore takes 1 + 2 + 2 = 5 characters.
    if (LegacyEncode(tables, keyText, 0, stored) != 0 ||
        LegacyEncode(tables, hex, key, stored) != 0) {
      stored->clear();
      return kZbPwdErrEncrypt;
    }
    return 0;
  }

  uint32_t Decrypt(std::string_view stored, std::string_view, secure_string* plain) const override {
    plain->clear();
    if (stored.empty()) return kZbPwdErrForm;
    secure_string bytes;
    const bool wide = stored[0] == '2';
    if (const uint32_t code = StoredBytes(stored, wide ? 2 * kMaxResult : kMaxResult, &bytes);
        code != 0)
      return code;
    if (!wide) {
      // Assigning from c_str() ends the password at its first zero byte.
      plain->assign(bytes.c_str());
      return 0;
    }
    const secure_u16string units = LegacyUnits(bytes);
    if (!IsUtf16(units)) return kZbPwdErrDecrypt;
    secure_string narrow = Utf8FromUtf16(units);
    // Units within the limit can still outgrow it as UTF-8: 511 units of U+20AC take 1533 bytes.
    if (narrow.size() > kMaxResult) return kZbPwdErrPlainTooLong;
    *plain = std::move(narrow);
    return 0;
  }

  uint32_t DecryptWide(std::string_view stored, std::string_view keyString,
                       secure_u16string* plain) const override {
    plain->clear();
    // Form '1' gives the units of its UTF-8 bytes.
    if (stored.empty() || stored[0] != '2')
      return FormFamily::DecryptWide(stored, keyString, plain);
    secure_string bytes;
    if (const uint32_t code = StoredBytes(stored, 2 * kMaxResult, &bytes); code != 0) return code;
    *plain = LegacyUnits(bytes);
    return 0;
  }
};

const LegacyEngine kEngine;

}  // namespace

LegacyTables::~LegacyTables() { zb::os::SecureZero(this, sizeof(*this)); }

uint32_t LoadLegacyTables(LegacyTables* tables) {
  using zb::os::MachineKey;
  std::string why;
  uint32_t code = zb::os::ReadMachineKey(MachineKey::kLegacySubstitutionTable, tables->words,
                                         sizeof(tables->words), &why);
  // The second table is read only after the first succeeded, so the code and reason reported
  // belong to the first read that failed.
  if (code == 0) {
    code = zb::os::ReadMachineKey(MachineKey::kLegacySymbolValues, tables->values,
                                  sizeof(tables->values), &why);
  }
  return code == 0 ? 0 : MachineKeyFailure(code, why);
}

void LegacySeed(uint32_t seed) { t_state = seed; }

uint32_t LegacyDraw(uint32_t modulus) {
  t_state = t_state * 214013u + 2531011u;
  const uint32_t next = (t_state >> 16) & 0x7FFF;
  // next is at most 32767, so the result stays below modulus. From state 1 the first two values of
  // next are 41 and 18467, which give 0 and 34 for modulus 61.
  return static_cast<uint32_t>(next / 32768.0 * modulus);
}

uint32_t LegacyKeyIndex(const LegacyTables& tables, uint32_t seed) {
  LegacySeed(seed);
  const uint32_t a = LegacyDraw(kWords);
  const uint32_t b = LegacyDraw(16);
  // b + 1 runs from 1 to 16, so the division is defined and the index never passes 60; a = 34 and
  // b = 3 pick word 8.
  LegacySeed(tables.words[a / (b + 1)]);
  return LegacyDraw(kWords);
}

void LegacyAppendHex(std::string_view bytes, secure_string* hex) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    hex->push_back(kDigits[b >> 4]);
    hex->push_back(kDigits[b & 15]);
  }
}

uint32_t LegacyEncode(const LegacyTables& tables, std::string_view symbols, uint32_t key,
                      secure_string* out) {
  for (char c : symbols) {
    int symbol = SymbolIndex(c);
    if (symbol < 0) return kZbPwdErrEncrypt;
    // The draw happens only for capitals, as the range tests come first; digits leave the
    // generator alone. An odd draw turns 'A' (10) into 'a' (16).
    if (symbol >= 10 && symbol < 16 && LegacyDraw(100) % 2 == 1) symbol += 6;
    out->push_back(static_cast<char>(Substitute(tables, static_cast<uint32_t>(symbol), key)));
  }
  return 0;
}

uint32_t LegacyDecode(const LegacyTables& tables, std::string_view text, uint32_t key,
                      bool skipDashes, secure_string* symbols) {
  const Reverse reverse(tables, key);
  for (char c : text) {
    if (skipDashes && c == '-') continue;
    // Without the unsigned cast, a character above 127 could index before the start of the array
    // where char is signed.
    const int symbol = reverse.symbol[static_cast<unsigned char>(c)];
    if (symbol < 0) return kZbPwdErrDecrypt;
    symbols->push_back(Decoded(symbol));
  }
  return 0;
}

long LegacyPairValue(std::string_view pair) {
  size_t i = 0;
  bool negative = false;
  if (i < pair.size() && (pair[i] == '-' || pair[i] == '+')) negative = pair[i++] == '-';
  long value = 0;
  // Stops at the first character that is no hex digit, so "4;" gives 4 and ":5" gives 0.
  for (; i < pair.size() && HexDigit(pair[i]) >= 0; ++i) value = value * 16 + HexDigit(pair[i]);
  return negative ? -value : value;
}

void LegacyBytes(std::string_view symbols, secure_string* bytes) {
  for (size_t i = 0; i < symbols.size(); i += 2) {
    const long value = LegacyPairValue(symbols.substr(i, 2));
    // A negative pair wraps to its low byte: "-5" reads as -5 and is stored as 0xFB.
    bytes->push_back(static_cast<char>(static_cast<unsigned long>(value) & 0xFF));
  }
}

const FormFamily& LegacyFamily() { return kEngine; }

}  // namespace zbpwd
