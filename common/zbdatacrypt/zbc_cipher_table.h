// The cipher table: one row per algorithm of zbcl, the only place where the
// seven ciphers differ. Private to the crypto layer.
#pragma once

#include "shared/zbdatacrypt/zbc_zbcl.h"

struct ZbcCipherRow {
  int type;                // Zbc::CIPHER
  int block;               // bytes
  const char* word;        // in messages: "AES"
  const char* className;   // function names: "ZbcAES", "ZbcAES::setKey"
  const char* sourceFile;  // of its exceptions: "zbc_aes"
  // The binding's entries, read when called (after Zbcl::init).
  ZbclCtxInitFn* init;
  ZbclCtxDestroyFn* destroy;
  ZbclBytesFn* setKey;
  ZbclBlockFn* ecbEncrypt;
  ZbclBlockFn* ecbDecrypt;
};

#define ZBC_CIPHER_ROW(type, block, word, cls, file, m)                                    \
  ZbcCipherRow {                                                                           \
    type, block, word, cls, file, &Zbcl::m##_init, &Zbcl::m##_destroy, &Zbcl::m##_set_key, \
        &Zbcl::m##_ecb_encrypt, &Zbcl::m##_ecb_decrypt                                     \
  }
inline constexpr ZbcCipherRow kBlowfishRow =
    ZBC_CIPHER_ROW(2, 8, "Blowfish", "ZbcBlowfish", "zbc_blowfish", blowfish);
inline constexpr ZbcCipherRow kAesRow = ZBC_CIPHER_ROW(3, 16, "AES", "ZbcAES", "zbc_aes", aes);
inline constexpr ZbcCipherRow kSerpentRow =
    ZBC_CIPHER_ROW(4, 16, "Serpent", "ZbcSerpent", "zbc_serpent", serpent);
inline constexpr ZbcCipherRow kTwofishRow =
    ZBC_CIPHER_ROW(5, 16, "Twofish", "ZbcTwofish", "zbc_twofish", twofish);
inline constexpr ZbcCipherRow k3DesRow = ZBC_CIPHER_ROW(6, 8, "3DES", "Zbc3DES", "zbc_3des", des3);
inline constexpr ZbcCipherRow kDesRow = ZBC_CIPHER_ROW(7, 8, "DES", "ZbcDES", "zbc_des", des);
inline constexpr ZbcCipherRow kGostRow = ZBC_CIPHER_ROW(8, 8, "GOST", "ZbcGOST", "zbc_gost", gost);
#undef ZBC_CIPHER_ROW
