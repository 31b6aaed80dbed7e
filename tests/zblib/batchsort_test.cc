#include "shared/zblib/batchsort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitizers.h"
#include "support/test_env.h"

namespace {

constexpr bool kSanitized = zbtest::kAddressSanitizer;
constexpr size_t kBigInput = kSanitized ? 20u << 20 : 200u << 20;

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
  // The names in the test's folder, sorted.
  std::vector<std::string> Entries(const std::string& folder = {}) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(folder.empty() ? env_.dir() : folder, ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

  // A failed sort in place leaves no work folder behind and the path as it was.
  const std::string box = env_.Path("box");
  ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((box + "/folder").c_str(), 0755), 0);
  for (const char* name : {"none", "folder"}) {
    EXPECT_EQ(zbSortAndReplace((box + "/" + name).c_str(), true, true, false), -1) << name;
    EXPECT_EQ(Entries(box), std::vector<std::string>{"folder"}) << name;
  }
}

TEST_F(BatchSortTest, SortAndReplaceInPlace) {
  const std::string box = env_.Path("box");
  ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
  const std::string path = box + "/list.txt";
  WriteFile(path, "c\nb\na");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(zbSortAndReplace(path.c_str(), true, true, false), 0);
  EXPECT_EQ(ReadFile(path), "a\nb\nc\n");
  EXPECT_EQ(Entries(box), std::vector<std::string>{"list.txt"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the sorted file keeps its permissions
}

// Links planted where the sort puts its result or its work files are never
// written through: the file is sorted, never becomes a link, and what the
// links point at stays as it was.
TEST_F(BatchSortTest, PlantedLinksAreNeverWrittenThrough) {
  // Above the largest automatic buffer, so that the result is merged from runs.
  std::string big, big_sorted;
  {
    std::mt19937 rng(3);
    std::vector<std::string> lines;
    for (size_t size = 0; size < 7u << 20; size += lines.back().size() + 1) {
      lines.emplace_back(60, ' ');
      for (auto& ch : lines.back()) ch = static_cast<char>('a' + rng() % 26);
      big += lines.back() + "\n";
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) big_sorted += l + "\n";
  }
  struct Case {
    const char* name;
    const char* folder;                                      // made first, or null
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    bool big = false;
  } cases[] = {
      {"result", nullptr, {{"list.txt.tmp", "victim"}}},
      {"merged result", nullptr, {{"list.txt.tmp", "victim"}}, true},
      {"work file", "list.txt_folder.tmp", {{"list.txt_folder.tmp/_SORTWORK.0", "victim"}}},
      {"work folder",
       "elsewhere",
       {{"list.txt_folder.tmp", "elsewhere"}, {"elsewhere/_SORTWORK.0", "victim"}}},
      {"work folder names a file", nullptr, {{"list.txt_folder.tmp", "victim"}}},
  };
  int number = 0;
  for (const auto& c : cases) {
    const std::string box = env_.Path("case" + std::to_string(number++)) + "/";
    ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
    const std::string path = box + "list.txt";
    WriteFile(path, c.big ? big : "c\nb\na\n");
    WriteFile(box + "victim", "precious\n");
    if (c.folder != nullptr) {
      ASSERT_EQ(mkdir((box + c.folder).c_str(), 0755), 0);
    }
    for (const auto& [link, target] : c.links) {
      ASSERT_EQ(symlink((box + target).c_str(), (box + link).c_str()), 0);
    }
    const std::vector<std::string> before = Entries(box);

    EXPECT_EQ(zbSortAndReplace(path.c_str(), true, true, false), 0) << c.name;
    EXPECT_TRUE(ReadFile(box + "victim") == "precious\n") << c.name;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_TRUE(ReadFile(path) == (c.big ? big_sorted : "a\nb\nc\n")) << c.name;
    EXPECT_EQ(Entries(box), before) << c.name;  // no work folder left behind
    if (c.folder != nullptr) {
      EXPECT_EQ(Entries(box + c.folder), std::vector<std::string>{"_SORTWORK.0"}) << c.name;
    }
  }
}

// BatchSort on its own: a planted work file is refused, a link at the output
// is replaced, and neither link's target is written.
TEST_F(BatchSortTest, DirectSortNeverWritesThroughLinks) {
  const std::string victim = env_.Path("victim");
  WriteFile(victim, "precious\n");
  WriteFile(env_.Path("in"), "b\na\n");
  ASSERT_EQ(symlink(victim.c_str(), env_.Path("_SORTWORK.0").c_str()), 0);
  {
    BatchSort sorter;
    ASSERT_EQ(sorter.init(env_.Path("in").c_str(), env_.Path("out").c_str(), env_.dir().c_str(), 1,
                          1, 0, 0),
              0);
    EXPECT_EQ(sorter.sort(), -1);
  }
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_NE(access(env_.Path("out").c_str(), F_OK), 0);

  std::filesystem::remove(env_.Path("_SORTWORK.0"));
  std::filesystem::remove(env_.Path("out"));
  ASSERT_EQ(symlink(victim.c_str(), env_.Path("out").c_str()), 0);
  {
    BatchSort sorter;
    ASSERT_EQ(sorter.init(env_.Path("in").c_str(), env_.Path("out").c_str(), env_.dir().c_str(), 1,
                          1, 0, 0),
              0);
    EXPECT_EQ(sorter.sort(), 0) << sorter.getLastError();
  }
  EXPECT_EQ(ReadFile(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(lstat(env_.Path("out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(env_.Path("out")), "a\nb\n");
}

// What reaches the file while it is being sorted is never lost: a result
// read from the older contents does not replace a file that changed since
// the sort opened it.
TEST_F(BatchSortTest, AFileChangedDuringTheSortIsNotReplaced) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);  // between the sort and the replace
    const char* expected;                     // what the path then holds
    int result;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, "a\nb\nc\n", 0},
      {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "d\n"; },
       "c\nb\na\nd\n", -1},
      {"rewritten in place, same size",
       [](const std::string& p) { std::ofstream(p, std::ios::in | std::ios::out) << "z"; },
       "z\nb\na\n", -1},
      {"replaced by a new file",
       [](const std::string& p) {
         WriteFile(p + ".new", "new\n");
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       "new\n", -1},
      {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, nullptr, -1},
  };
  static const Case* current = nullptr;
  batchsort::SetBeforeReplaceForTesting([](const char* path) { current->change(path); });
  int number = 0;
  for (const auto& c : cases) {
    const std::string box = env_.Path("case" + std::to_string(number++));
    ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
    const std::string path = box + "/list.txt";
    WriteFile(path, "c\nb\na\n");
    current = &c;
    EXPECT_EQ(zbSortAndReplace(path.c_str(), true, true, false), c.result) << c.name;
    if (c.expected != nullptr) {
      EXPECT_EQ(ReadFile(path), c.expected) << c.name;
      EXPECT_EQ(Entries(box), std::vector<std::string>{"list.txt"}) << c.name;
    } else {
      EXPECT_EQ(Entries(box), std::vector<std::string>{}) << c.name;
    }
  }
  batchsort::SetBeforeReplaceForTesting(nullptr);
}

// The work folder is held open from its making: when its name is swapped
// for a link while the sort runs (a folder other accounts may write), the
// result is still taken from the folder the sort made, and nothing where the
// link points is replaced or removed.
TEST_F(BatchSortTest, AWorkFolderSwappedForALinkIsNotFollowed) {
  struct Case {
    const char* name;
    bool change_file;
    int result;
    const char* expected;
  } cases[] = {
      {"swapped", false, 0, "a\nb\nc\n"},
      {"swapped, and the file changed", true, -1, "c\nb\na\nd\n"},
  };
  static const Case* current = nullptr;
  batchsort::SetBeforeReplaceForTesting([](const char* path) {
    const std::string p = path;
    const std::string box = p.substr(0, p.rfind('/'));
    ASSERT_EQ(rename((p + "_folder.tmp").c_str(), (p + "_moved").c_str()), 0);
    ASSERT_EQ(symlink((box + "/elsewhere").c_str(), (p + "_folder.tmp").c_str()), 0);
    if (current->change_file) std::ofstream(p, std::ios::app) << "d\n";
  });
  int number = 0;
  for (const auto& c : cases) {
    const std::string box = env_.Path("case" + std::to_string(number++));
    ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((box + "/elsewhere").c_str(), 0755), 0);
    WriteFile(box + "/elsewhere/list.txt.tmp", "decoy\n");
    const std::string path = box + "/list.txt";
    WriteFile(path, "c\nb\na\n");
    current = &c;
    EXPECT_EQ(zbSortAndReplace(path.c_str(), true, true, false), c.result) << c.name;
    EXPECT_EQ(ReadFile(path), c.expected) << c.name;
    EXPECT_EQ(ReadFile(box + "/elsewhere/list.txt.tmp"), "decoy\n") << c.name;
    EXPECT_EQ(Entries(box + "/elsewhere"), std::vector<std::string>{"list.txt.tmp"}) << c.name;
  }
  batchsort::SetBeforeReplaceForTesting(nullptr);
}

// The address space a child may still take, `headroom` beyond what it has.
bool LimitAddressSpace(size_t headroom) {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom;
  const struct rlimit r = {limit, limit};
  return pages != 0 && setrlimit(RLIMIT_AS, &r) == 0;
}

// A line past the limit (64 MiB with the automatic budget) is refused with
// an error that says so; memory running out on a line within it (an
// address-space limit) is a failure too, never an abort. Either way the
// file stays as it was and nothing is left beside it. Sparse files: their
// zeros cost no disk.
TEST_F(BatchSortTest, OverlongLineOrNoMemoryFailsAndLeavesTheFile) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    uint64_t zeros;     // a first line of NUL bytes this long
    const char* tail;   // then these bytes
    uint64_t headroom;  // address space allowed beyond the child's own
    const char* error;  // BatchSort's error starts so
  } cases[] = {
      {"4 GiB without a line feed", 4096 * kMiB, "", 512 * kMiB,
       "BatchSort::sort()Line longer than 67108864 bytes in file "},
      {"a line one byte over the limit", 64 * kMiB + 1, "\nb\na\n", 512 * kMiB,
       "BatchSort::sort()Line longer than 67108864 bytes in file "},
      {"a line within the limit, beyond the memory left", 48 * kMiB, "\nb\na\n", 16 * kMiB,
       "BatchSort::sort()Could not malloc"},
  };
  const std::string box = env_.Path("box");
  ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
  const std::string path = box + "/list";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An address-space limit is no limit a sanitizer's shadow memory fits in.
    const bool limited = !zbtest::kSanitized;
    if (!limited && c.headroom < 64 * kMiB) continue;
    {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.zeros)), 0);
      const size_t tail = strlen(c.tail);
      ASSERT_EQ(pwrite(fd, c.tail, tail, static_cast<off_t>(c.zeros)), static_cast<ssize_t>(tail));
      close(fd);
    }
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string out = env_.Path("out");
    std::filesystem::remove(out);
    const int rc = zbtest::RunInChild([&] {
      if (limited && !LimitAddressSpace(c.headroom)) return 5;
      {
        BatchSort sorter;
        if (sorter.init(path.c_str(), out.c_str(), env_.dir().c_str(), 1, 1, 0, 0) != 0) return 2;
        if (sorter.sort() != -1) return 3;
        if (std::string(sorter.getLastError()).rfind(c.error, 0) != 0) return 4;
      }
      return zbSortAndReplace(path.c_str(), true, true, false) == -1 ? 0 : 6;
    });
    EXPECT_EQ(rc, 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(Entries(box), std::vector<std::string>{"list"});
    EXPECT_FALSE(std::filesystem::exists(out));
    for (const std::string& name : Entries()) EXPECT_FALSE(name.starts_with("_SORTWORK.")) << name;
  }
}

// A sort killed before it finished leaves its work folder (and work files as
// large as the file) behind; the next sort of that file clears such folders,
// so repeated kills do not fill the disk. A folder still in use (locked by
// its sort), one of another account and anything the sort did not make stay.
TEST_F(BatchSortTest, WorkFoldersOfKilledSortsAreClearedByTheNext) {
  const std::string box = env_.Path("box");
  ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
  const std::string path = box + "/list.txt";
  WriteFile(path, "c\nb\na\n");
  batchsort::SetBeforeReplaceForTesting([](const char*) { _exit(0); });  // killed there
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zbtest::RunInChild([&] { return zbSortAndReplace(path.c_str(), true, true, false); }),
              0);
  }
  batchsort::SetBeforeReplaceForTesting(nullptr);
  ASSERT_EQ(Entries(box).size(), 2u);  // the file and one left folder, however many kills

  // A folder in use, one of another account, and one holding a file of
  // someone else's: all kept.
  const std::string in_use = path + "_folder.tmp.inUse1";
  const std::string foreign = path + "_folder.tmp.other1";
  const std::string mixed = path + "_folder.tmp.mixed1";
  for (const auto& folder : {in_use, foreign, mixed}) ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  WriteFile(mixed + "/notes", "mine\n");
  WriteFile(mixed + "/_SORTWORK.0", "left\n");
  const int lock = open(in_use.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  EXPECT_EQ(zbSortAndReplace(path.c_str(), true, true, false), 0);
  close(lock);
  EXPECT_EQ(ReadFile(path), "a\nb\nc\n");
  EXPECT_EQ(Entries(box),
            (std::vector<std::string>{"list.txt", "list.txt_folder.tmp.inUse1",
                                      "list.txt_folder.tmp.mixed1", "list.txt_folder.tmp.other1"}));
  EXPECT_EQ(Entries(mixed), std::vector<std::string>{"notes"});
}

// Every line costs its bytes and its place in the index, so a file of empty
// lines sorts within the budget instead of growing an index without bound.
TEST_F(BatchSortTest, EmptyLinesStayWithinTheBudget) {
  constexpr int kBudget = 1 << 20;
  constexpr long kSlackKb = 8 * 1024;  // code, stdio and the read and write blocks
  constexpr size_t kLines = kSanitized ? 1'000'000 : 4'000'000;
  WriteFile(env_.Path("in"), std::string(kLines, '\n'));
  const std::string report = env_.Path("rss");
  const int rc = zbtest::RunInChild([&] {
    struct rusage before {
    }, after{};
    getrusage(RUSAGE_SELF, &before);
    BatchSort sorter;
    if (sorter.init(env_.Path("in").c_str(), env_.Path("out").c_str(), env_.dir().c_str(), 1, 1, 0,
                    kBudget) != 0 ||
        sorter.sort() != 0)
      return 2;
    getrusage(RUSAGE_SELF, &after);
    WriteFile(report, std::to_string(after.ru_maxrss - before.ru_maxrss));
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const long grown_kb = std::stol(ReadFile(report));
  EXPECT_LT(grown_kb, kBudget / 1024 + kSlackKb);
  EXPECT_EQ(ReadFile(env_.Path("out")), std::string(kLines, '\n'));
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
