// Envelopes: a short secret sealed together with its CRC-32, so that opening
// it with a wrong key is reported as Zbc::WrongKey instead of handing back
// garbage. The functions are static members of Zbc (zbc.h); this header adds
// the exception they throw.
//
//  - CRC-32 envelope (Zbc::encryptTagData / decryptTagData with a Blowfish):
//    Blowfish CBC from a random IV whose low 3 bits of byte 7 carry the
//    length mod 8; the CRC rides in the unused bytes of the last block and,
//    what does not fit, in the IV, which closes the envelope ECB-encrypted.
//    A whole number of blocks (16 bytes or more) instead gets one more block
//    holding the CRC and half the IV. The result is the data rounded up to 8,
//    plus 8, plus 8 more for whole blocks of 16 or more.
//  - network envelope (netEncrypt/netDecrypt) and RSA private-key envelope
//    (encryptRSAPriKey/decryptRSAPriKey/validatePassPhrase): the CRC-32
//    envelope keyed by the MD5 of a password or pass phrase.
//  - data-key envelope (encryptDataKey/decryptDataKey): key and CRC under RSA.
//  - tag data (encryptTagData/decryptTagData with any block cipher): as long
//    as the input, with the sealed CRC and the IV handed back separately.
//
// The CRC is Zbc::crc32 from 0xFFFFFFFF without final complement, stored
// most significant byte first. A reader never looks outside the bytes it is
// given: a length taken from the sealed bytes is bounded by them, and
// malformed or tampered input is an error (Zbc::WrongKey when the CRC
// differs, ZbException for a shape no writer makes). On a CRC mismatch the
// reader wipes what it decrypted into the caller's buffer. Keys, digests and
// work buffers live in wiping buckets.
//
// Thread-safety: no shared state but the FIPS generator; a caller's cipher
// object belongs to the calling thread for the call.
#pragma once

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zblib/zbexception.h"

// A CRC-32 check after decryption failed: the key (or the data) is wrong.
class Zbc::WrongKey : public ZbException {
 public:
  // A ZbException of error number -1; a null file reads as "unknown".
  WrongKey(const char* funcName, const char* message, const char* fileName, int lineNum)
      : ZbException(funcName, message, fileName, lineNum, -1) {}
  WrongKey(const WrongKey& other) = default;
  ~WrongKey() override;
};
