// Pass-phrase records: round trips of both inner forms, every truncation and
// count corruption refused, the stream, file and folder forms.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

template <class Fn>
std::string Message(Fn&& fn) {
  try {
    fn();
  } catch (const ZbException& e) {
    return e.getMessage();
  }
  return "no exception";
}

std::string Phrase(int length) {
  std::string phrase(static_cast<size_t>(length), 'x');
  for (int i = 0; i < length; ++i) phrase[i] = static_cast<char>(1 + (i * 37) % 255);
  return phrase;
}

// A record around an inner record made by hand.
ZbcBucket RecordOf(const ZbcBucket& inner, bool wrapped = false) {
  const unsigned char header[5] = {0x00, 0x00, 0x00, 0x00, 0x09};
  ZbcBucket record(header, 5);
  record.append(wrapped ? Zbc::wrapKey(inner, false) : Zbc::scrambleToBin(inner));
  return record;
}

ZbcBucket Inner(int length, int fill, int size) {
  ZbcBucket inner(size);
  if (size > 0) inner[0] = static_cast<unsigned char>(length >> 8);
  if (size > 1) inner[1] = static_cast<unsigned char>(length);
  if (size > 2) inner[2] = static_cast<unsigned char>(fill);
  for (int i = 3; i < size; ++i) inner[i] = 'p';
  return inner;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PassPhrase : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

TEST_F(PassPhrase, RoundTripsOfBothFormsHideTheLength) {
  struct Row {
    int length, id, recordSize;
  };
  // Up to 1023 bytes the short form; 1024 is the smallest long form (also
  // 1053 bytes in all); longer ones grow.
  for (const Row row : {Row{1, 0, 1053}, Row{2, 7, 1053}, Row{1023, -1, 1053},
                        Row{1024, INT32_MIN, 1053}, Row{3000, INT32_MAX, 5 + 8 + 3008 + 8}}) {
    SCOPED_TRACE(row.length);
    const std::string phrase = Phrase(row.length);
    const ZbcBucket a = Zbc::exportPassPhrase(row.id, phrase.c_str());
    const ZbcBucket b = Zbc::exportPassPhrase(row.id, phrase.c_str());
    EXPECT_EQ(row.recordSize, a.getSize());
    EXPECT_NE(a, b);  // fresh fill and IV
    for (const ZbcBucket& record : {a, b}) {
      int id = 12345;
      std::string back;
      Zbc::importPassPhrase(record, &id, &back);
      EXPECT_EQ(row.id, id);
      EXPECT_EQ(phrase, back);
    }
  }
  const ZbcBucket minusOne = Zbc::exportPassPhrase(-1, "p");
  EXPECT_EQ("00ffffffff", Zbc::bin2hex(minusOne.getData(), 5));
  int id = 0;
  Zbc::importPassPhrase(minusOne, &id, nullptr);  // either output may be null
  EXPECT_EQ(-1, id);
  std::string phrase;
  Zbc::importPassPhrase(minusOne, nullptr, &phrase);
  EXPECT_EQ("p", phrase);
}

TEST_F(PassPhrase, ExportRefusesNullAndEmpty) {
  for (const char* phrase : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ("Cannot export pass-phrase: it's empty or NULL.",
              Message([&] { Zbc::exportPassPhrase(1, phrase); }));
  }
}

TEST_F(PassPhrase, EveryTruncationIsRefusedAndLeavesTheOutputs) {
  for (const int length : {5, 1500}) {
    const ZbcBucket record = Zbc::exportPassPhrase(3, Phrase(length).c_str());
    for (int size = 0; size < record.getSize(); ++size) {
      SCOPED_TRACE(size);
      int id = 77;
      std::string phrase = "kept";
      EXPECT_THROW(Zbc::importPassPhrase(ZbcBucket(record.getData(), size), &id, &phrase),
                   ZbException);
      EXPECT_EQ(77, id);
      EXPECT_EQ("kept", phrase);
    }
  }
  EXPECT_EQ("Cannot import pass-phrase: data is too short.",
            Message([] { Zbc::importPassPhrase(ZbcBucket(4), nullptr, nullptr); }));
  ZbcBucket record = Zbc::exportPassPhrase(3, "secret");
  record[0] = 0x01;
  EXPECT_EQ("Cannot import pass-phrase: Unsupported version or corrupt data.",
            Message([&] { Zbc::importPassPhrase(record, nullptr, nullptr); }));
}

TEST_F(PassPhrase, InnerCountsThatOverrunTheRecordAreRefused) {
  struct Row {
    const char* what;
    ZbcBucket inner;
  };
  const Row rows[] = {
      {"no inner record", ZbcBucket()},
      {"inner record of two bytes", Inner(1, 0, 2)},
      {"length past the end", Inner(1025, 0, 1027)},
      {"fill and length past the end", Inner(1000, 200, 1027)},
      {"fill past a short record", Inner(1, 255, 100)},
      {"long form holding nothing", Inner(0, 0, 3)},
      {"long form of three bytes, fill byte set", Inner(0, 9, 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string phrase = "kept";
    EXPECT_THROW(Zbc::importPassPhrase(RecordOf(row.inner), nullptr, &phrase), ZbException);
    EXPECT_EQ("kept", phrase);
  }
  // The last byte the counts may reach is the record's last.
  std::string phrase;
  Zbc::importPassPhrase(RecordOf(Inner(24, 0, 27)), nullptr, &phrase);
  EXPECT_EQ(std::string(24, 'p'), phrase);
  Zbc::importPassPhrase(RecordOf(Inner(4, 23, 30)), nullptr, &phrase);
  EXPECT_EQ("pppp", phrase);
}

TEST_F(PassPhrase, WrappedKeyBlobsAreReadToo) {
  ZbcBucket inner(3);
  inner.append("wrapped phrase", 14);
  int id = 0;
  std::string phrase;
  Zbc::importPassPhrase(RecordOf(inner, true), &id, &phrase);
  EXPECT_EQ(9, id);
  EXPECT_EQ("wrapped phrase", phrase);
}

TEST_F(PassPhrase, StreamForms) {
  FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  Zbc::exportPassPhrase(file, 42, "stream phrase");
  std::rewind(file);
  int id = 0;
  std::string phrase;
  Zbc::importPassPhrase(file, &id, &phrase);
  EXPECT_EQ(42, id);
  EXPECT_EQ("stream phrase", phrase);
  std::fclose(file);

  // A stream that takes no bytes is a failure, never a silent success.
  FILE* readOnly = std::fopen(env_.Path("ro").c_str(), "w+");
  ASSERT_NE(nullptr, readOnly);
  std::fclose(readOnly);
  readOnly = std::fopen(env_.Path("ro").c_str(), "r");
  EXPECT_EQ("Failed to export pass-phrase to file: Write failed.",
            Message([&] { Zbc::exportPassPhrase(readOnly, 1, "x"); }));
  std::fclose(readOnly);
}

// A long record read from a stream comes back whole; the reader grows its
// buffer by doubling, so 64 MiB take a moment, not a quarter of an hour.
TEST_F(PassPhrase, LongRecordThroughAStream) {
  const std::string longPhrase(64 << 20, 'q');
  FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  Zbc::exportPassPhrase(file, 3, longPhrase.c_str());
  std::rewind(file);
  int id = 0;
  std::string phrase;
  Zbc::importPassPhrase(file, &id, &phrase);
  std::fclose(file);
  EXPECT_EQ(3, id);
  EXPECT_TRUE(phrase == longPhrase);
}

TEST_F(PassPhrase, PathFormIsPrivateWholeAndReplacesALink) {
  const std::string victim = env_.Path("victim");
  std::ofstream(victim) << "precious";
  ASSERT_EQ(0, mkdir(env_.Path("out").c_str(), 0700));
  const std::string path = env_.Path("out/record");
  ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
  Zbc::exportPassPhrase(path.c_str(), 5, "file phrase");
  EXPECT_EQ("precious", ReadText(victim));
  struct stat st {};
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1053u, static_cast<size_t>(st.st_size));
  // Nothing else was left in the folder (the file was built beside it).
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(env_.Path("out")),
                             std::filesystem::directory_iterator()));
  std::string phrase, found;
  Zbc::importPassPhrase(env_.Path("out").c_str(), 5, &phrase, &found);
  EXPECT_EQ("file phrase", phrase);
  EXPECT_EQ(path, found);
}

TEST_F(PassPhrase, FolderSearchSkipsWhatIsNotARecord) {
  const std::string folder = env_.Path("records");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::ofstream(folder + "/damaged") << "\x00\x00\x00\x00\x07garbage";
  std::ofstream(folder + "/short") << "ab";
  ASSERT_EQ(0, mkdir((folder + "/sub").c_str(), 0700));
  Zbc::exportPassPhrase((folder + "/seven").c_str(), 7, "phrase seven");
  Zbc::exportPassPhrase(env_.Path("outside").c_str(), 8, "phrase eight");
  // A link to a record elsewhere is not a record of this folder.
  ASSERT_EQ(0, symlink(env_.Path("outside").c_str(), (folder + "/link").c_str()));

  std::string phrase = "unchanged", path = "unchanged";
  Zbc::importPassPhrase(folder.c_str(), 7, &phrase, &path);
  EXPECT_EQ("phrase seven", phrase);
  EXPECT_EQ(folder + "/seven", path);

  phrase = path = "unchanged";
  Zbc::importPassPhrase(folder.c_str(), 8, &phrase, &path);
  EXPECT_EQ("unchanged", phrase);
  EXPECT_EQ("unchanged", path);

  // A missing folder is made (private) and searched; a file in its place fails.
  const std::string missing = env_.Path("new-folder");
  Zbc::importPassPhrase(missing.c_str(), 7, &phrase, nullptr);
  EXPECT_EQ("unchanged", phrase);
  struct stat st {};
  ASSERT_EQ(0, stat(missing.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  const std::string file = env_.Path("outside");
  EXPECT_EQ("Failed to create directory \"" + file + "\"",
            Message([&] { Zbc::importPassPhrase(file.c_str(), 7, nullptr, nullptr); }));
}

// A file no record can be (larger than any byte count: a hole of 3 GiB
// here) is passed over without being read, and the search goes on.
TEST_F(PassPhrase, FolderSearchPassesOverAFileTooLargeForARecord) {
  const std::string folder = env_.Path("records");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::ofstream(folder + "/huge") << "";
  ASSERT_EQ(0, truncate((folder + "/huge").c_str(), 3LL << 30));
  Zbc::exportPassPhrase((folder + "/seven").c_str(), 7, "phrase seven");
  std::string phrase = "unchanged", path = "unchanged";
  Zbc::importPassPhrase(folder.c_str(), 8, &phrase, &path);  // every file is looked at
  EXPECT_EQ("unchanged", phrase);
  Zbc::importPassPhrase(folder.c_str(), 7, &phrase, &path);
  EXPECT_EQ("phrase seven", phrase);
  EXPECT_EQ(folder + "/seven", path);
}

// A folder found at the path is held to what a new one would be: records are
// read only from a folder nobody else may fill, sticky or not.
TEST_F(PassPhrase, AFolderOthersMayFillIsRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"open to all", 0777, 0},
      {"sticky, open to all", 01777, 0},
      {"writable by its group", 0770, 0},
      {"another account's", 0700, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = env_.Path("records");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    Zbc::exportPassPhrase((folder + "/seven").c_str(), 7, "phrase seven");
    ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
    ASSERT_EQ(0, chown(folder.c_str(), c.owner, c.owner));
    std::string phrase = "unchanged", path = "unchanged";
    EXPECT_EQ(0u, Message([&] {
                    Zbc::importPassPhrase(folder.c_str(), 7, &phrase, &path);
                  }).rfind("Cannot search folder \"" + folder + "\": ", 0));
    EXPECT_EQ("unchanged", phrase);
    EXPECT_EQ("unchanged", path);
  }
}

}  // namespace
