#include "shared/zblib/batchsort.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kBigInput = 20u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kBigInput = 20u << 20;
#else
constexpr size_t kBigInput = 200u << 20;
#endif
#else
constexpr size_t kBigInput = 200u << 20;
#endif

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class BatchSortTest : public ::testing::Test {
 protected:
  // Sorts `input` with BatchSort and returns the output text.
  std::string Sort(const std::string& input, int ascending, int case_sensitive, int unique,
                   int buffer = 0, int32_t* runs = nullptr) {
    WriteFile(env_.Path("in"), input);
    BatchSort sorter;
    EXPECT_EQ(sorter.init(env_.Path("in").c_str(), env_.Path("out").c_str(), env_.dir().c_str(),
                          ascending, case_sensitive, unique, buffer),
              0);
    EXPECT_EQ(sorter.sort(), 0) << sorter.getLastError();
    if (runs != nullptr) *runs = sorter.runsWritten();
    return ReadFile(env_.Path("out"));
  }
  zbtest::TestEnv env_;
};

TEST_F(BatchSortTest, OrdersLines) {
  struct Case {
    const char* input;
    int ascending, case_sensitive, unique;
    const char* expected;
  } cases[] = {
      {"", 1, 1, 0, ""},
      {"b\nD\na\n", 1, 0, 0, "a\nb\nD\n"},
      {"b\nD\na\n", 1, 1, 0, "D\na\nb\n"},
      {"b\nD\na\n", 0, 1, 0, "b\na\nD\n"},
      {"b\na\nb\na\n", 1, 1, 1, "a\nb\n"},
      {"a\nA\nb\n", 1, 0, 1, "a\nb\n"},
      // A last line without a line feed stays a line of its own.
      {"b\na", 1, 1, 0, "a\nb\n"},
      {"ab\nab", 1, 1, 0, "ab\nab\n"},
      {"ab\nab", 1, 1, 1, "ab\n"},
      // Bytes below the line feed sort as GNU sort has them.
      {"a\x01\na\n", 1, 1, 0, "a\na\x01\n"},
  };
  for (const auto& c : cases) {
    int first = 0;
    if (c.unique && c.expected[0] == 'a' && std::string(c.input).find('A') != std::string::npos)
      first = 1;
    const std::string out = Sort(c.input, c.ascending, c.case_sensitive, c.unique);
    if (first) {
      EXPECT_TRUE(out == "a\nb\n" || out == "A\nb\n") << c.input;
    } else {
      EXPECT_EQ(out, c.expected) << c.input;
    }
  }
}

TEST_F(BatchSortTest, SmallBufferManyRunsAndLongLines) {
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    std::string line(rng() % 40, 'x');
    for (auto& ch : line) ch = static_cast<char>('a' + rng() % 26);
    if (i % 500 == 0) line.assign(5000 + i, 'q');  // longer than the buffer
    lines.push_back(line);
    input += line + "\n";
  }
  std::sort(lines.begin(), lines.end());
  std::string expected;
  for (const auto& l : lines) expected += l + "\n";
  int32_t runs = 0;
  EXPECT_EQ(Sort(input, 1, 1, 0, 1024, &runs), expected);
  EXPECT_GT(runs, 64);  // more than one merge pass
  // No work file is left.
  for (int i = 0; i < 8; ++i)
    EXPECT_NE(access(env_.Path("_SORTWORK." + std::to_string(i)).c_str(), F_OK), 0);
}

TEST_F(BatchSortTest, FailuresAreReported) {
  BatchSort empty_folder;
  EXPECT_EQ(empty_folder.init("a", "b", "", 1, 1, 0, 0), -1);
  EXPECT_STREQ(empty_folder.getLastError(), "BatchSort::init()Wrong parameters");

  BatchSort missing;
  ASSERT_EQ(missing.init(env_.Path("none").c_str(), env_.Path("out").c_str(), env_.dir().c_str(), 1,
                         1, 0, 0),
            0);
  EXPECT_EQ(missing.sort(), -1);

  EXPECT_EQ(zbSortAndReplace(env_.Path("none").c_str(), true, true, false), -1);
  EXPECT_NE(access(env_.Path("none").c_str(), F_OK), 0);
}

TEST_F(BatchSortTest, SortAndReplaceInPlace) {
  const std::string path = env_.Path("list.txt");
  WriteFile(path, "c\nb\na");
  ASSERT_EQ(zbSortAndReplace(path.c_str(), true, true, false), 0);
  EXPECT_EQ(ReadFile(path), "a\nb\nc\n");
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  EXPECT_NE(access((path + "_folder.tmp").c_str(), F_OK), 0);
}

// A file far larger than the buffer sorts to exactly what GNU sort gives.
TEST_F(BatchSortTest, LargeFileMatchesGnuSort) {
  const std::string in = env_.Path("big");
  {
    std::mt19937_64 rng(99);
    std::string chunk;
    FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    size_t written = 0;
    while (written < kBigInput) {
      chunk.clear();
      for (int i = 0; i < 10000; ++i) {
        const size_t len = rng() % 60;
        for (size_t k = 0; k < len; ++k) chunk.push_back(static_cast<char>(' ' + rng() % 95));
        chunk.push_back('\n');
      }
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      written += chunk.size();
    }
    std::fputs("no line feed at the end", f);
    std::fclose(f);
  }
  const std::string cmd =
      "LC_ALL=C sort -S 8M -T '" + env_.dir() + "' -o '" + env_.Path("gnu") + "' '" + in + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  BatchSort sorter;
  ASSERT_EQ(
      sorter.init(in.c_str(), env_.Path("ours").c_str(), env_.dir().c_str(), 1, 1, 0, 4 << 20), 0);
  ASSERT_EQ(sorter.sort(), 0) << sorter.getLastError();
  EXPECT_EQ(std::system(("cmp -s '" + env_.Path("gnu") + "' '" + env_.Path("ours") + "'").c_str()),
            0);
}

}  // namespace
