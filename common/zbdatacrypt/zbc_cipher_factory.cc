// The cipher numbers: names and the factory, one row per number.
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"

namespace {

template <class Cipher>
ZbcBlockCipher* Make() {
  return new Cipher();
}

struct CipherKind {
  Zbc::CIPHER number;
  const char* name;
  ZbcBlockCipher* (*make)();  // null: not made by the factory
};

// Two numbers share ZbcBlowfish, so the class alone cannot tell which was asked for. The DES row
// has no maker: that number gets a null cipher and the name UNKNOWN, just as an unlisted number
// does.
constexpr CipherKind kKinds[] = {
    {Zbc::CIPHER_OLD_BLOWFISH, "Old Blowfish", &Make<ZbcBlowfish>},
    {Zbc::CIPHER_BLOWFISH, "Blowfish", &Make<ZbcBlowfish>},
    {Zbc::CIPHER_AES, "AES", &Make<ZbcAES>},
    {Zbc::CIPHER_SERPENT, "Serpent", &Make<ZbcSerpent>},
    {Zbc::CIPHER_TWOFISH, "Twofish", &Make<ZbcTwofish>},
    {Zbc::CIPHER_3DES, "3DES", &Make<Zbc3DES>},
    {Zbc::CIPHER_DES, "UNKNOWN", nullptr},
    {Zbc::CIPHER_GOST, "GOST", &Make<ZbcGOST>},
};

const CipherKind* Find(Zbc::CIPHER cipher) {
  for (const CipherKind& kind : kKinds) {
    if (kind.number == cipher) return &kind;
  }
  return nullptr;
}

}  // namespace

// The caller owns the returned object and must check for null before using it.
ZbcBlockCipher* Zbc::createCipher(CIPHER cipher) {
  const CipherKind* kind = Find(cipher);
  if (kind == nullptr || kind->make == nullptr) return nullptr;
  ZbcBlockCipher* made = kind->make();
  // The constructor took its type from the cipher table, 2 for ZbcBlowfish; without this line an
  // old Blowfish request would come back typed 2.
  made->overrideCipherType(cipher);
  return made;
}

std::string Zbc::getCipherName(CIPHER cipher) {
  const CipherKind* kind = Find(cipher);
  return kind != nullptr ? kind->name : "UNKNOWN";
}
