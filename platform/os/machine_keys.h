// The machine key file: the keys the crypto layer needs to be the same in
// every process that reads what they protect (the key-wrap key, the
// scrambler key, the RSA key envelope's default pass phrase, the default
// key string of stored passwords, the legacy substitution tables, and the
// machine secret under which this machine seals what only it may read).
//
// They live in one text file named by the setting SOLMIRA_KEYS (default
// /etc/solmira/keys), one "name = value" line per key ('#' starts a comment
// line, blank lines are ignored). Byte keys are written in hex, text keys as
// their text, word tables as 8-digit hex words, most significant digit first;
// blanks inside a value are ignored. An operator may write the file by hand
// to use the keys of machines the data came from.
//
// The first process that needs a key and finds no file makes one with random
// values, under an exclusive lock of "<file>.lock" beside it: it writes the
// whole file under a temporary name and links it into place, so processes
// starting at once all read the one file. The file's folder must pass the
// trust rule of trusted_file.h (it and every folder above owned by root or
// the effective user, writable by nobody else), and the file's own folder is
// closed to others even where it is sticky: whoever may write the folder
// could remove the file and have new keys made, or take the lock's name
// first and block every reader, so in such a folder no file is made or read. A file is used only
// when it is a regular file (a link in its place is refused), owned by the effective user (root
// when running as root), with no permission for group or others, and whole: every key present once
// with the right size and form. A file made before the machine secret existed still serves the
// other keys. Anything else is an error that says why; a file is never rewritten or replaced.
//
// The file is read again when it changes (another inode, size or change
// time); otherwise its keys come from a copy in memory, kept on pages left
// out of core dumps, wiped when replaced and when a read of the file fails.
// Error texts name the file and the fault, never a key's value. Safe from
// any thread and any number of processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/scoped_handle.h"

namespace zb::os {

enum class MachineKey : uint8_t {
  kAesWrapKey,               // AES-128 key of the wrapped-key blob, method 0x01
  kScramblerKey,             // Blowfish key of the scrambled blob
  kRsaKeyPassPhrase,         // default pass phrase of the RSA private-key envelope
  kPasswordKeyString,        // default key string of stored password form '3'
  kLegacySubstitutionTable,  // the legacy forms' substitution words
  kLegacySymbolValues,       // the legacy alphabet's symbol values
  kMachineSecret,            // AES-256 key of machine-scope sealing (the password machine key)
};

// What the bytes of a key must look like.
enum class MachineKeyForm : uint8_t {
  kBytes,              // any bytes; hex in the file
  kHexText,            // lower-case hex digits; the text in the file
  kGuidText,           // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower-case; the text in the file
  kSubstitutionWords,  // 32-bit words in the machine's byte order whose low bytes are
                       // distinct printable characters (0x21-0x7e) other than '-';
                       // 8-digit hex words in the file
  kDistinctValues,     // bytes, each below 61 and all different; hex in the file
};

struct MachineKeySpec {
  MachineKey id;
  const char* name;  // the name in the file
  uint32_t size;     // bytes handed out
  MachineKeyForm form;
  const char* about;
};

// Every key, in the order of the enum.
std::span<const MachineKeySpec> AllMachineKeys();
const MachineKeySpec& MachineKeyInfo(MachineKey key);
// The key named `name` in the file; false when there is none.
bool FindMachineKey(std::string_view name, MachineKey* key);

// Copies the key into `out`, whose `size` must be the key's size (else
// ERROR_INVALID_PARAMETER), making the file first when there is none.
// 0, or a Windows error number with the reason in `*why` (when given):
// ERROR_ACCESS_DENIED for a file or folder that may not be trusted (a link,
// another owner, a mode open to others) or cannot be read or made,
// ERROR_BADDB for a damaged file, ERROR_NOT_FOUND for a key the file
// predates (the reason says how to add it), ERROR_NOT_ENOUGH_MEMORY when no
// pages for the keys could be had. `out` is untouched on failure.
[[nodiscard]] uint32_t ReadMachineKey(MachineKey key, void* out, size_t size,
                                      std::string* why = nullptr);

// Checks a key file's text without using it: 0 when it is whole, else
// ERROR_BADDB with the reason. For tools that check an operator's file.
[[nodiscard]] uint32_t CheckMachineKeyText(std::string_view text, std::string* why);

// Opens a folder that key or secret files are kept in (this file's, the
// pass-phrase records'): it passes the trust rule of trusted_file.h, and
// nobody else may write it, sticky or not. Whoever may add names beside a
// key file could take the names its writers use (the lock, a temporary) and
// so block them. 0 and `*folder` (O_PATH); else the trust rule's error, or
// ERROR_ACCESS_DENIED for a folder others may write, the reason in `*why`.
[[nodiscard]] uint32_t OpenSecretFolder(const char* path, ScopedFd* folder, std::string* why);

// Where the keys of the file last read are kept in memory (null before the
// first read), for tests that check it stays out of core dumps and is wiped.
const void* MachineKeyCacheForTesting();

}  // namespace zb::os
