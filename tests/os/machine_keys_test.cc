// The machine key file: made once with random keys of the right forms, read
// as an operator wrote it, and refused (never rewritten) when it may not be
// trusted or is damaged.
#include "platform/os/machine_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/secure_memory.h"
#include "platform/os/winerror.h"
#include "support/test_env.h"

namespace {

using zb::os::MachineKey;

// The buffer starts as 0xEE and the result is empty on any error, so a caller tells failure from
// success by `empty()` alone. The reason is copied out on success too.
std::vector<uint8_t> Key(MachineKey key, uint32_t* error = nullptr, std::string* why = nullptr) {
  std::vector<uint8_t> out(zb::os::MachineKeyInfo(key).size, 0xEE);
  std::string reason;
  const uint32_t e = zb::os::ReadMachineKey(key, out.data(), out.size(), &reason);
  if (error != nullptr) *error = e;
  if (why != nullptr) *why = reason;
  if (e != 0) return {};
  return out;
}

// A key that can't be read leaves an empty vector in its place, so later keys keep their index.
// The tests below index the result by the value of a `MachineKey`, which holds only while the list
// runs in the order of the enum.
std::vector<std::vector<uint8_t>> AllKeys() {
  std::vector<std::vector<uint8_t>> all;
  for (const auto& spec : zb::os::AllMachineKeys()) all.push_back(Key(spec.id));
  return all;
}

// Reads in binary so that a "\r\n" survives a comparison. A file that can't be opened gives the
// same empty string as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The old entry is removed first, so a link standing at the path is replaced and not written
// through. The temporary stream is closed at the end of its statement, and `chmod` then sets the
// exact mode whatever the umask was.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// A whole file an operator might write: known values of every key.
std::string OperatorText() {
  // Word i: 0xabc000 + i above a distinct printable character ('-' skipped).
  std::string words;
  // Characters run from 0x21 to 0x5e without 0x2d, which makes 61. At i = 11 the character is
  // 0x2c, at i = 12 it would be 0x2d and becomes 0x2e, and at i = 60 it is 0x5e, so the last word
  // is abc03c5e.
  for (int i = 0; i < 61; ++i) {
    const int c = 0x21 + i + (0x21 + i >= '-' ? 1 : 0);
    char w[16];
    snprintf(w, sizeof(w), "%06x%02x", 0xabc000 + i, c);
    words += (i ? " " : "") + std::string(w);
  }
  std::string symbols;
  // 25 distinct values counting down from 60 to 36, written as 3c, 3b and so on to 24.
  for (int i = 0; i < 25; ++i) {
    char v[4];
    snprintf(v, sizeof(v), "%02x", 60 - i);
    symbols += v;
  }
  // The layout varies on purpose for the parser: a comment, a blank line, leading spaces, no
  // spaces around '=', upper-case hex, a "\r\n" ending and an unknown key. `machine_secret` must
  // stay the last entry, because a later test cuts the text from there to the end.
  return "# copied from the first machine\n"
         "\n"
         "aes_wrap_key = 000102030405060708090a0b0c0d0e0f\n"
         "  scrambler_key=FFEEDDCCBBAA99887766554433221100\r\n"
         "rsa_key_pass_phrase = " +
         std::string(116, 'c') +
         "\n"
         "password_key_string = {01234567-89ab-cdef-0123-456789abcdef}\n"
         "a_later_key = whatever a later version keeps\n"
         "legacy_substitution_table = " +
         words + "\nlegacy_symbol_values = " + symbols +
         "\nmachine_secret = " + std::string(64, 'a') + "\n";
}

TEST(MachineKeysTest, FirstUseMakesAPrivateFileOfRandomKeysOfTheirForms) {
  zbtest::TestEnv env;
  const std::string path = env.Path("keys");
  // No file has been written here, so the first read inside has to make it and the others have to
  // find it.
  const auto first = AllKeys();
  // Stops the test before the indexing below could reach into an empty key.
  for (const auto& key : first) ASSERT_FALSE(key.empty());

  struct stat st;
  // `lstat` does not follow a link, so a link at the path would fail the check for a regular file.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 also covers the set-id and sticky bits, not just the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  // The text parses on its own, and the keys have their forms.
  std::string why;
  EXPECT_EQ(zb::os::CheckMachineKeyText(ReadFile(path), &why), 0u) << why;
  const auto& guid = first[static_cast<size_t>(MachineKey::kPasswordKeyString)];
  const std::string text(guid.begin(), guid.end());
  // 32 hex digits, 4 dashes and 2 braces make 38. The opening brace and the first 8 digits take
  // indexes 0 to 8, which puts the first dash at 9.
  EXPECT_EQ(text.size(), 38u);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text[9], '-');
  EXPECT_EQ(first[0].size(), 16u);
  EXPECT_NE(first[static_cast<size_t>(MachineKey::kAesWrapKey)],
            first[static_cast<size_t>(MachineKey::kScramblerKey)]);

  // Read again, in this process and in another: the same keys.
  EXPECT_EQ(AllKeys(), first);
  const std::string before = ReadFile(path);
  // The child gives its verdict as an exit status, since a failed expectation recorded in a forked
  // child would not reach this process.
  EXPECT_EQ(zbtest::RunInChild([&] { return AllKeys() == first ? 0 : 1; }), 0);
  EXPECT_EQ(ReadFile(path), before);

  // Another test's file: other keys.
  zbtest::TestEnv other;
  // The same process now works with a second environment, so keys remembered from the first file
  // must not be served for this one.
  EXPECT_NE(AllKeys(), first);
}

TEST(MachineKeysTest, AnOperatorsFileIsReadAsWritten) {
  zbtest::TestEnv env;
  WriteFile(env.Path("keys"), OperatorText());
  std::vector<uint8_t> wrap(16);
  for (int i = 0; i < 16; ++i) wrap[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Key(MachineKey::kAesWrapKey), wrap);
  // This key's line has leading spaces, no spaces around '=', upper-case digits and a "\r\n"
  // ending, so the value also proves that these are accepted.
  EXPECT_EQ(Key(MachineKey::kScramblerKey)[0], 0xFF);
  EXPECT_EQ(Key(MachineKey::kRsaKeyPassPhrase), std::vector<uint8_t>(116, 'c'));
  const std::string guid = "{01234567-89ab-cdef-0123-456789abcdef}";
  EXPECT_EQ(Key(MachineKey::kPasswordKeyString), std::vector<uint8_t>(guid.begin(), guid.end()));
  const auto table = Key(MachineKey::kLegacySubstitutionTable);
  ASSERT_EQ(table.size(), 61u * 4);
  uint32_t word0, word60;
  // The table comes as bytes, so words are copied out rather than read through a cast pointer.
  // Word 60 starts at byte 60 * 4 = 240.
  std::memcpy(&word0, table.data(), 4);
  std::memcpy(&word60, table.data() + 240, 4);
  EXPECT_EQ(word0, 0xabc00021u);
  EXPECT_EQ(word60, 0xabc03c5eu);
  const auto symbols = Key(MachineKey::kLegacySymbolValues);
  EXPECT_EQ(symbols.front(), 60);
  EXPECT_EQ(symbols.back(), 36);

  // A changed file is read again.
  std::string text = OperatorText();
  // Six digits replace six, so the file keeps its length and a check of the size alone would miss
  // the change.
  text.replace(text.find("000102"), 6, "aabbcc");
  WriteFile(env.Path("keys"), text);
  EXPECT_EQ(Key(MachineKey::kAesWrapKey)[0], 0xaa);
}

TEST(MachineKeysTest, ADamagedFileIsRefusedAndKeptAsItIs) {
  zbtest::TestEnv env;
  const std::string good = OperatorText();
  // Changes the first occurrence in a fresh copy of the good text, so each case carries one fault.
  // The expectation names a fragment that `OperatorText` no longer contains.
  auto replace = [&](const std::string& what, const std::string& with) {
    std::string text = good;
    const size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return text.replace(at, what.size(), with);
  };
  const std::string words_start = "legacy_substitution_table = ";
  // The first word is abc00021. The cases below keep its six leading digits and change only the
  // low byte: 2d is '-', 22 is already the character of the second word, and 7f lies just past the
  // printable ones.
  const std::string first_word = good.substr(good.find(words_start) + words_start.size(), 8);
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"a key missing", replace("aes_wrap_key", "# aes_wrap_key")},
      {"a key twice", good + "scrambler_key = 00112233445566778899aabbccddeeff\n"},
      {"a line without '='", replace("# copied", "copied")},
      {"too short", replace("0e0f\n", "0e\n")},
      {"too long", replace("0e0f\n", "0e0f00\n")},
      {"not hex", replace("0e0f\n", "0e0g\n")},
      {"pass phrase in upper case", replace(std::string(116, 'c'), std::string(116, 'C'))},
      {"key string without braces", replace("{01234567", "(01234567")},
      {"substitution character '-'", replace(first_word, first_word.substr(0, 6) + "2d")},
      {"substitution character twice", replace(first_word, first_word.substr(0, 6) + "22")},
      {"substitution character not printable", replace(first_word, first_word.substr(0, 6) + "7f")},
      {"symbol value 61", replace("legacy_symbol_values = 3c", "legacy_symbol_values = 3d")},
      {"symbol value twice", replace("legacy_symbol_values = 3c", "legacy_symbol_values = 3b")},
      {"too large", good + "# " + std::string(70000, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    WriteFile(env.Path("keys"), c.text);
    uint32_t error = 0;
    std::string why;
    // The key asked for is the wrap key even where the damage sits in another entry, such as a
    // symbol value of 61: one bad entry refuses the whole file.
    EXPECT_TRUE(Key(MachineKey::kAesWrapKey, &error, &why).empty()) << c.what;
    EXPECT_EQ(error, ERROR_BADDB) << c.what;
    EXPECT_NE(why.find(env.Path("keys")), std::string::npos) << c.what << ": " << why;
    // The reason never shows a key's value.
    EXPECT_EQ(why.find("0001020304"), std::string::npos) << why;
    // Holds for the empty file as well: a file with no content counts as damaged, not as absent,
    // and no new keys are put into it.
    EXPECT_EQ(ReadFile(env.Path("keys")), c.text) << c.what;
  }
}

TEST(MachineKeysTest, AFileThatMayNotBeTrustedIsRefused) {
  zbtest::TestEnv env;
  const std::string path = env.Path("keys");
  const std::string real = env.Path("real-keys");
  WriteFile(real, OperatorText());

  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a good file", [&] { std::filesystem::create_symlink(real, path); }},
      {"a dangling link", [&] { std::filesystem::create_symlink(env.Path("nowhere"), path); }},
      {"readable by others", [&] { WriteFile(path, OperatorText(), 0644); }},
      {"writable by the group", [&] { WriteFile(path, OperatorText(), 0620); }},
      {"another user's",
       [&] {
         WriteFile(path, OperatorText());
         // Giving a file away needs privilege. A failed assertion here leaves only this lambda,
         // and the loop goes on.
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       }},
      {"a folder", [&] { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    // The last case plants a folder and others plant links, hence `remove_all`. It removes a link
    // itself and not its target, so the real file lasts through the loop.
    std::filesystem::remove_all(path);
    c.plant();
    uint32_t error = 0;
    std::string why;
    EXPECT_TRUE(Key(MachineKey::kScramblerKey, &error, &why).empty()) << c.what;
    // The planted files hold good text, so the refusal rests on the kind, owner or mode of the
    // entry. It has its own error, apart from ERROR_BADDB for damaged text.
    EXPECT_EQ(error, ERROR_ACCESS_DENIED) << c.what << ": " << why;
    EXPECT_FALSE(why.empty());
    // Making the file through the dangling link would have created its target.
    EXPECT_FALSE(std::filesystem::exists(env.Path("nowhere"))) << c.what;
  }
  EXPECT_EQ(ReadFile(real), OperatorText());
}

// Whoever may write the key file's folder (or one above it) could remove the
// file and have new keys made, so nothing sealed under the old ones opens
// again: in such a folder the file is neither made nor read.
TEST(MachineKeysTest, AFolderThatMayNotBeTrustedIsRefused) {
  zbtest::TestEnv env;
  struct Case {
    const char* what;
    std::function<std::string(const std::string& root)> folder;  // made under root
  } cases[] = {
      {"folder writable by others",
       [](const std::string& r) {
         std::filesystem::create_directory(r + "/keys");
         // The mode is set in a separate step because the umask would strip bits from the one
         // given at creation.
         chmod((r + "/keys").c_str(), 0777);
         return r + "/keys";
       }},
      {"folder writable by its group",
       [](const std::string& r) {
         std::filesystem::create_directory(r + "/keys");
         chmod((r + "/keys").c_str(), 0775);
         return r + "/keys";
       }},
      {"folder of another user",
       [](const std::string& r) {
         std::filesystem::create_directory(r + "/keys");
         EXPECT_EQ(chown((r + "/keys").c_str(), 65534, 65534), 0);
         return r + "/keys";
       }},
      {"sticky folder open to all",
       [](const std::string& r) {
         std::filesystem::create_directory(r + "/keys");
         // The sticky bit keeps others from removing the file, but they could still put one of
         // their own there first, so such a folder is refused too.
         chmod((r + "/keys").c_str(), 01777);
         return r + "/keys";
       }},
      {"folder above writable by others",
       [](const std::string& r) {
         std::filesystem::create_directories(r + "/open/keys");
         // The key folder itself keeps its ordinary mode. Whoever may write the folder above could
         // rename it away and put another in its place.
         chmod((r + "/open").c_str(), 0777);
         return r + "/open/keys";
       }},
      {"link to a folder others may write",
       [](const std::string& r) {
         std::filesystem::create_directory(r + "/open");
         chmod((r + "/open").c_str(), 0777);
         // The target is relative and resolves against the folder of the link, so it names the
         // `open` folder under the same root.
         std::filesystem::create_directory_symlink("open", r + "/keys");
         return r + "/keys";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string root = env.Path("case" + std::to_string(++n));
    std::filesystem::create_directory(root);
    const std::string path = c.folder(root) + "/keys";
    env.SetEnv("SOLMIRA_KEYS", path);
    // The absent file has to come first: that pass shows that nothing is made in the folder, and
    // the next one that a good file already there is not read. In the other order the file would
    // still be lying there.
    for (const bool present : {false, true}) {
      if (present) WriteFile(path, OperatorText());
      uint32_t error = 0;
      std::string why;
      EXPECT_TRUE(Key(MachineKey::kScramblerKey, &error, &why).empty()) << c.what;
      EXPECT_EQ(error, ERROR_ACCESS_DENIED) << c.what << ": " << why;
      EXPECT_NE(why.find("folder"), std::string::npos) << why;
      EXPECT_EQ(std::filesystem::exists(path), present) << c.what << ": never made there";
    }
  }
}

// The keys kept in memory are left out of core dumps, and a file that no
// longer serves leaves nothing of its keys behind in memory.
TEST(MachineKeysTest, KeptKeysStayOutOfCoreDumpsAndGoWhenAReadFails) {
  zbtest::TestEnv env;
  WriteFile(env.Path("keys"), OperatorText());
  // A successful read has to come first, so that there are kept keys to look at.
  ASSERT_EQ(Key(MachineKey::kAesWrapKey).size(), 16u);
  const auto* kept = static_cast<const uint8_t*>(zb::os::MachineKeyCacheForTesting());
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(zb::os::SecretPages::ExcludedFromDumps(kept));
  // Looks at as many bytes as all keys take together, from the address fetched once above. The
  // test therefore relies on the kept keys staying at that address through every later read.
  const auto wiped = [&] {
    size_t total = 0;
    for (const auto& spec : zb::os::AllMachineKeys()) total += spec.size;
    return std::all_of(kept, kept + total, [](uint8_t b) { return b == 0; });
  };
  // Shows that the check can see kept keys at all, without which the later expectations of zeros
  // would prove nothing.
  EXPECT_FALSE(wiped());

  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"damaged", [&] { WriteFile(env.Path("keys"), "aes_wrap_key = 00\n"); }},
      {"open to others", [&] { chmod(env.Path("keys").c_str(), 0644); }},
      {"folder opened to others", [&] { chmod(env.dir().c_str(), 0777); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes a folder mode left by an earlier case, without which the good read below would be
    // refused.
    chmod(env.dir().c_str(), 0700);
    WriteFile(env.Path("keys"), OperatorText());
    ASSERT_EQ(Key(MachineKey::kAesWrapKey).size(), 16u);
    EXPECT_FALSE(wiped());
    c.spoil();
    uint32_t error = 0;
    EXPECT_TRUE(Key(MachineKey::kAesWrapKey, &error).empty());
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(wiped());
  }
  chmod(env.dir().c_str(), 0700);
}

// A file written before the machine secret existed serves the other keys;
// the secret itself is reported as missing from it, with the remedy.
TEST(MachineKeysTest, AFileThatPredatesTheMachineSecretSaysSo) {
  zbtest::TestEnv env;
  std::string text = OperatorText();
  // Cuts everything from the name to the end of the text, which works because this entry is the
  // last.
  text.erase(text.find("machine_secret"));
  WriteFile(env.Path("keys"), text);
  EXPECT_EQ(Key(MachineKey::kAesWrapKey).size(), 16u);
  uint32_t error = 0;
  std::string why;
  EXPECT_TRUE(Key(MachineKey::kMachineSecret, &error, &why).empty());
  EXPECT_EQ(error, ERROR_NOT_FOUND);
  EXPECT_NE(why.find("predates machine_secret"), std::string::npos) << why;
  EXPECT_NE(why.find("README"), std::string::npos) << why;
  EXPECT_EQ(ReadFile(env.Path("keys")), text) << "never rewritten";
  // The check of a text is stricter than a read: it refuses the very text from which the wrap key
  // was just served.
  EXPECT_EQ(zb::os::CheckMachineKeyText(text, &why), ERROR_BADDB);
}

TEST(MachineKeysTest, AWrongSizeIsRefused) {
  zbtest::TestEnv env;
  uint8_t small[8];
  // The key takes 16 bytes and the buffer holds 8. The file must not exist afterwards, so a wrong
  // size is refused before anything is made.
  EXPECT_EQ(zb::os::ReadMachineKey(MachineKey::kAesWrapKey, small, sizeof(small)),
            ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(std::filesystem::exists(env.Path("keys")));
  MachineKey key;
  EXPECT_TRUE(zb::os::FindMachineKey("scrambler_key", &key));
  EXPECT_EQ(key, MachineKey::kScramblerKey);
  // Names are matched with their case.
  EXPECT_FALSE(zb::os::FindMachineKey("Scrambler_Key", &key));
}

TEST(MachineKeysTest, AnotherUserGetsAFileOfItsOwn) {
  zbtest::TestEnv env;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string folder = env.Path("user");
  chmod(env.dir().c_str(), 0755);  // the other user must reach its folder
  std::filesystem::create_directory(folder);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  env.SetEnv("SOLMIRA_KEYS", folder + "/keys");
  const int rc = zbtest::RunInChild([] {
    // The group has to change first, since a process that has given up root may no longer change
    // it. Status 2 means that the switch failed, 1 that the keys did.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    return AllKeys()[0].size() == 16 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(lstat((folder + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Root does not take a file of another user's.
  uint32_t error = 0;
  // Root could open this file despite its mode, so the refusal comes from the owner check and not
  // from the system's permissions.
  Key(MachineKey::kAesWrapKey, &error);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

}  // namespace
