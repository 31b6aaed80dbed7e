// The module folder of libtarrowby.so (also from a copy at a path too long
// for its buffer), case-insensitive comparison and wide-to-UTF-8 conversion.
#include "shared/zblib/zbmodule.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_crc32.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

fs::path LibraryFile() {
  Dl_info info;
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&zbModuleDirectory), &info), 0);
  return fs::canonical(info.dli_fname);
}

TEST(ZbModuleTest, DirectoryIsTheFolderOfTheLibrary) {
  const char* folder = zbModuleDirectory();
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(std::string(folder), LibraryFile().parent_path().string());
  EXPECT_EQ(fs::path(folder), fs::canonical(fs::path(TEST_BINARY_DIR) / ".." / "lib"));
  EXPECT_NE(std::string(folder).back(), '/');
  EXPECT_EQ(zbModuleDirectory(), folder);  // cached for the life of the process
}

TEST(ZbModuleTest, DirectoryIsNullBeforeTheModuleIsRecorded) {
  EXPECT_EQ(zbtest::RunInChild([] {
              zbSetModuleHandle(nullptr);
              return zbModuleDirectory() == nullptr ? 0 : 1;
            }),
            0);
}

// The folder that zbModuleDirectory reports, in a child, for a copy of the
// fixture library (which sits beside libhxutils.so) at `folder`; "<null>"
// for null.
std::string DirectoryForCopyIn(const fs::path& folder) {
  Dl_info info;
  EXPECT_NE(dladdr(reinterpret_cast<void*>(
                       static_cast<uint32_t (*)(const void*, size_t)>(&CHxCRC32::Compute)),
                   &info),
            0);
  const fs::path fixture = fs::canonical(info.dli_fname).parent_path() / "libzbfixture.so";
  fs::create_directories(folder);
  const fs::path copy = folder / "libzbfixture_copy.so";
  fs::copy_file(fixture, copy, fs::copy_options::overwrite_existing);

  const fs::path answer = folder / "answer";
  const int rc = zbtest::RunInChild([&] {
    void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 2;
    void* entry = dlsym(library, "zbfixture_answer");
    Dl_info where;
    if (entry == nullptr || dladdr(entry, &where) == 0) return 3;
    zbSetModuleHandle(where.dli_fbase);
    const char* directory = zbModuleDirectory();
    FILE* out = fopen(answer.c_str(), "w");
    if (out == nullptr) return 4;
    fputs(directory != nullptr ? directory : "<null>", out);
    fclose(out);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  std::ifstream in(answer);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(ZbModuleTest, DirectoryIsNullForAPathOf260CharactersOrMore) {
  zbtest::TestEnv env;
  const fs::path base = fs::canonical(env.dir());
  const std::string name = "libzbfixture_copy.so";
  // A folder that puts the copy's path at `length` characters.
  auto folderFor = [&](size_t length, char fill) {
    return base / std::string(length - base.string().size() - 2 - name.size(), fill);
  };

  // With 259 characters the folder is still found ...
  const fs::path fits = folderFor(259, 's');
  ASSERT_EQ((fits / name).string().size(), 259u);
  EXPECT_EQ(DirectoryForCopyIn(fits), fits.string());

  // ... from 260 on it is not.
  const fs::path cut = folderFor(260, 'd');
  ASSERT_EQ((cut / name).string().size(), 260u);
  EXPECT_EQ(DirectoryForCopyIn(cut), "<null>");
}

TEST(ZbModuleTest, CompareNoCase) {
  struct Row {
    const char* a;
    const char* b;
    int sign;
  };
  const Row rows[] = {
      {"Solmira", "sOLMIRA", 0},
      {"", "", 0},
      {"abc", "abd", -1},
      {"abd", "ABC", 1},
      {"ab", "abc", -1},
      {"abc", "AB", 1},
      {"a[", "AZ", -1},             // letters fold to lower
                                    // case: '[' < 'z' (but >
                                    // 'Z')
      {"\xC3\xA9", "\xC3\x89", 1},  // bytes beyond ASCII are not folded
  };
  for (const Row& row : rows) {
    const int result = compareNoCase(row.a, row.b);
    EXPECT_EQ((result > 0) - (result < 0), row.sign) << row.a << " vs " << row.b;
  }
  // Compared as C strings: up to the first NUL.
  EXPECT_EQ(compareNoCase(std::string("ab\0x", 4), std::string("AB\0y", 4)), 0);
}

TEST(ZbModuleTest, WideToUtf8) {
  std::string out = "old";
  EXPECT_EQ(zbWideToUtf8String(L"", &out), 0);
  EXPECT_EQ(out, "");
  out = "old";
  EXPECT_EQ(zbWideToUtf8String(nullptr, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(zbWideToUtf8String(L"x", nullptr), 0);

  EXPECT_EQ(zbWideToUtf8String(L"Caf\u00e9", out), 6);
  EXPECT_EQ(out, "Caf\xC3\xA9");

  // 600 characters of three bytes each: beyond any small fixed buffer.
  const std::wstring long_text(600, L'\u4E2D');
  EXPECT_EQ(zbWideToUtf8String(long_text.c_str(), &out), 1801);
  ASSERT_EQ(out.size(), 1800u);
  EXPECT_EQ(out.substr(1797), "\xE4\xB8\xAD");

  // A lone surrogate becomes U+FFFD, as the Windows conversion does.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  EXPECT_EQ(zbWideToUtf8String(lone, &out), 6);
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
