/*
 * Checks PortableFile as a reader of real files below a TestEnv. Bytes come back unchanged in each
 * mode tried, except that "rt" on a file starting with the UTF-16LE mark hands out UTF-8. Write
 * and Utf16File prepare the input, and ReadAll drains a file in pieces of a chosen size and then
 * checks the end flag. The last test covers refused opens, calls on closed files, copies, and
 * changing calls that must leave the file alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/winerror.h"
#include "shared/zblib/portablemachine.h"
#include "support/test_env.h"

namespace {

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The UTF-16LE bytes of `text`, behind the mark FF FE.
std::string Utf16File(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    // Low byte first: the unit 0x6F22 is written as 22 6F.
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Everything Read hands out, in pieces of `piece` bytes.
std::string ReadAll(PortableFile& file, unsigned piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    // A nonzero start, so only a Read that itself stores 0 ends the loop.
    unsigned got = 12345;
    EXPECT_TRUE(file.Read(buffer.data(), piece, &got));
    // The end shows as a successful Read of zero bytes, and isEOFReached is asked only after that.
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  bool end = false;
  EXPECT_TRUE(file.isEOFReached(&end));
  EXPECT_TRUE(end);
  return out;
}

class PortableFileTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) { return env_.Path(name); }
  zbtest::TestEnv env_;
};

TEST_F(PortableFileTest, ReadsBytesAsTheyAre) {
  // The length is given because a null stands in the middle. The 24 are the 23 characters written
  // here and the literal's own ending null. FF FE is not at the start, so "rt" does not take it
  // for a mark.
  const std::string bytes("line one\r\nsecond\0line\xFF\xFE", 24);
  Write(Path("plain"), bytes);
  for (const char* mode : {"r", "rb", "rt"}) {
    PortableFile file;
    ASSERT_TRUE(file.Initialize(const_cast<char*>(Path("plain").c_str()), mode)) << mode;
    EXPECT_EQ(file.getFileSize(), 24);
    // Reads of 5 bytes do not divide 24 evenly, so the last piece is a short one of 4.
    EXPECT_EQ(ReadAll(file, 5), bytes) << mode;
    EXPECT_TRUE(file.Close());
  }
}

TEST_F(PortableFileTest, AUtf16TextFileReadsAsUtf8) {
  const std::u16string text = u"Zeile \u00e9\u6f22\r\nsecond \U0001F600 line\r\n";
  Write(Path("unicode.txt"), Utf16File(text));
  PortableFile file;
  ASSERT_TRUE(file.Initialize(const_cast<char*>(Path("unicode.txt").c_str()), "rt"));
  // The size counts UTF-16 units without the mark: 26 here, while the file takes 54 bytes and the
  // UTF-8 text 31.
  EXPECT_EQ(file.getFileSize(), static_cast<int64_t>(text.size()));
  // A read large enough hands out the whole text, the next one nothing.
  char buffer[4096];
  unsigned got = 0;
  ASSERT_TRUE(file.Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got),
            "Zeile \xc3\xa9\xe6\xbc\xa2\r\nsecond \xf0\x9f\x98\x80 line\r\n");
  bool end = true;
  EXPECT_TRUE(file.isEOFReached(&end));
  // All the text has been handed out, yet the end is reported only once a Read has returned
  // nothing.
  EXPECT_FALSE(end);
  ASSERT_TRUE(file.Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(file.isEOFReached(&end));
  EXPECT_TRUE(end);
  // Without "t" the same file is bytes.
  ASSERT_TRUE(file.Close());
  // The same object may be opened again after Close, and now the mark comes out as part of the
  // content.
  ASSERT_TRUE(file.Initialize(const_cast<char*>(Path("unicode.txt").c_str()), "r"));
  EXPECT_EQ(ReadAll(file, 100), Utf16File(text));
}

TEST_F(PortableFileTest, LongUtf16TextAcrossBatchesAndSmallReads) {
  // Eleven units a round: the halves of a pair fall on either side of a
  // conversion boundary somewhere, as do three-byte letters.
  std::u16string text;
  std::string want;
  // Each round is 11 units in and 15 bytes out, 450000 bytes in all.
  for (int i = 0; i < 30000; ++i) {
    text += u"\U0001F600\u6f22bbbbbbbb";
    want +=
        "\xf0\x9f\x98\x80\xe6\xbc\xa2"
        "bbbbbbbb";
  }
  text += u'\xD800';  // a lone high half at the very end
  // The unpaired half comes out as U+FFFD, three bytes, which makes 450003.
  want += "\xef\xbf\xbd";
  Write(Path("long.txt"), Utf16File(text));
  // Pieces of 7 bytes cut through characters, and one of 1000000 is larger than the whole text.
  for (unsigned piece : {7u, 65536u, 1000000u}) {
    PortableFile file;
    ASSERT_TRUE(file.Initialize(const_cast<char*>(Path("long.txt").c_str()), "rt"));
    EXPECT_EQ(ReadAll(file, piece), want) << piece;
  }
}

TEST_F(PortableFileTest, RefusalsAndClosedFiles) {
  Write(Path("f"), "data");
  std::filesystem::create_directories(Path("folder"));
  // A single name of 1100 characters is beyond what Linux file systems usually allow.
  const std::string longPath = Path(std::string(1100, 'x'));
  // The expected errors are errno values; misuse of the object itself gives -1 further down.
  struct Case {
    std::string path;
    const char* mode;
    int error;
  } cases[] = {
      {Path("missing"), "r", ENOENT}, {Path("folder"), "r", EACCES}, {longPath, "r", ENAMETOOLONG},
      {Path("f"), "w", EINVAL},       {Path("f"), "r+", EINVAL},     {Path("f"), "a", EINVAL},
      {Path("f"), "rbtxxxx", EINVAL},
  };
  for (const Case& c : cases) {
    PortableFile file;
    EXPECT_FALSE(file.Initialize(const_cast<char*>(c.path.c_str()), c.mode)) << c.mode;
    EXPECT_EQ(file.GetLastErrorCode(), c.error) << c.path.substr(0, 80) << " " << c.mode;
  }
  EXPECT_EQ(std::ifstream(Path("f")).rdbuf()->sgetc(), 'd');  // not emptied by "w"

  PortableFile file;
  char buffer[8];
  unsigned got = 0;
  EXPECT_FALSE(file.Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(file.GetLastErrorCode(), -1);
  EXPECT_FALSE(file.Close());
  ASSERT_TRUE(file.Initialize(const_cast<char*>(Path("f").c_str()), "r"));
  // A second Initialize without a Close in between is refused.
  EXPECT_FALSE(file.Initialize(const_cast<char*>(Path("f").c_str()), "r"));
  EXPECT_EQ(file.GetLastErrorCode(), -1);
  bool isDirectory = true;
  EXPECT_TRUE(file.isDirectory(&isDirectory));
  EXPECT_FALSE(isDirectory);

  // A copy keeps the path and starts closed.
  PortableFile copy(file);
  EXPECT_FALSE(copy.Read(buffer, sizeof buffer, &got));
  // The copy is not open, yet it gives the 4 bytes of "data", so the size does not depend on an
  // open file.
  EXPECT_EQ(copy.getFileSize(), 4);

  // The changing calls do nothing and say yes.
  EXPECT_TRUE(file.Write(buffer, 8));
  EXPECT_TRUE(file.Delete());
  EXPECT_TRUE(file.Rename(const_cast<char*>("g")));
  // Still there under its old name after both Delete and Rename answered true.
  EXPECT_TRUE(std::filesystem::exists(Path("f")));
  EXPECT_EQ(file.GetAttributes(), 0);
}

}  // namespace
