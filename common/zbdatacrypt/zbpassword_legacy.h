// The legacy scrambling shared by stored forms '1' and '2' and the network
// passwords.
//
// A scrambled text spells hex digits in a 25-symbol alphabet: '0'-'9',
// 'A'-'F', 'a'-'f' (a letter and its lower-case twin are different symbols
// for the same digit), '-', ':' and ';'. Under a key index K (0 to 61; 61
// acts as 0) the symbol of value v is written as the substitution character
// of table word K + v (less 61 when that reaches 61). Both tables come from
// the machine key file: 61 words whose low bytes are the characters, and the
// 25 symbol values in the alphabet's order above.
//
// The letter cases and key indexes are drawn from a private 15-bit generator
// with its own state in each thread, so no other code's rand() sequence
// changes and no other code changes ours.
//
// Thread-safety: every function is safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/zbdatacrypt/zbpassword_forms.h"

namespace zbpwd {

// Fixed key material: a copy is wiped when it goes.
struct LegacyTables {
  uint32_t words[61];
  uint8_t values[25];
  LegacyTables() = default;
  LegacyTables(const LegacyTables&) = delete;
  LegacyTables& operator=(const LegacyTables&) = delete;
  ~LegacyTables();
};

// Reads both tables; 0, or 0x140000AC when the key file cannot be used.
uint32_t LoadLegacyTables(LegacyTables* tables);

// The private generator: the standard library's 15-bit linear congruence,
// in unsigned 32-bit arithmetic.
void LegacySeed(uint32_t seed);
// floor(next / 32768.0 * modulus).
uint32_t LegacyDraw(uint32_t modulus);

// Seeds with `seed`, draws a and b, re-seeds with word a / (b + 1) and
// draws a key index from 0 to 60.
uint32_t LegacyKeyIndex(const LegacyTables& tables, uint32_t seed);

// Appends "%02X" of each byte to `hex`.
void LegacyAppendHex(std::string_view bytes, secure_string* hex);

// Appends each symbol of `symbols` substituted under `key`; a letter is
// first lower-cased on an odd draw from 100. 0x14000004 for a character
// outside the alphabet.
uint32_t LegacyEncode(const LegacyTables& tables, std::string_view symbols, uint32_t key,
                      secure_string* out);

// Appends the decoded symbol of each character of `text` under `key`
// ("%01X" for a digit or letter, '-', ':' and ';' as themselves), skipping
// '-' characters when `skipDashes`. 0x14000005 for a character no symbol
// maps to.
uint32_t LegacyDecode(const LegacyTables& tables, std::string_view text, uint32_t key,
                      bool skipDashes, secure_string* symbols);

// What strtol reads from one or two decoded symbols in base 16.
long LegacyPairValue(std::string_view pair);

// The bytes of decoded symbols read in pairs (a last odd one alone), the
// low byte of each.
void LegacyBytes(std::string_view symbols, secure_string* bytes);

// UTF-16LE bytes as units, up to the first zero unit; an odd last byte is
// a low byte.
secure_u16string LegacyUnits(const secure_string& bytes);

// The time in seconds, mixed with kernel randomness: the seed of a write.
uint32_t LegacyClockSeed();

// The engine of stored forms '1' and '2'.
const FormFamily& LegacyFamily();

}  // namespace zbpwd
