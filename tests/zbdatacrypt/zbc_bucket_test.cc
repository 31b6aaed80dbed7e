// ZbcBucket: where its bytes live, copy on write, growth, appends (a bucket
// appended to itself included), wiping on destruction and the file forms.
#include "shared/zbdatacrypt/zbc_bucket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

ZbcBucket Counting(int size, int start = 0) {
  ZbcBucket b(size);
  for (int i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(start + i);
  return b;
}

std::vector<unsigned char> Bytes(const ZbcBucket& b) { return b; }

// The ZbException a call throws: its function and message.
std::string ThrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZbException& e) {
    EXPECT_EQ(e.getErrno(), -1);
    return std::string(e.getFuncName()) + ": " + e.getMessage();
  }
  return "nothing thrown";
}

TEST(ZbcBucketTest, SmallSizesStayInlineLargerOnesGetBlocksInStepsOf64) {
  struct Case {
    int size, capacity;
  } cases[] = {{0, 0}, {4, 0}, {128, 0}, {129, 192}, {192, 192}, {193, 256}};
  for (const Case& c : cases) {
    ZbcBucket b(c.size);
    EXPECT_EQ(b.getSize(), c.size);
    EXPECT_EQ(b.blockCapacityForTesting(), c.capacity) << c.size;
    EXPECT_EQ(Bytes(b), std::vector<unsigned char>(c.size, 0)) << c.size;
  }
}

TEST(ZbcBucketTest, ResizeZeroesNewBytesAndABlockStays) {
  ZbcBucket big = Counting(200, 1);
  big.resize(10);
  EXPECT_EQ(big.blockCapacityForTesting(), 256);
  big.resize(200);
  for (int i = 10; i < 200; ++i) ASSERT_EQ(big[i], 0) << i;
  EXPECT_EQ(big[9], 10);

  ZbcBucket small = Counting(4, 1);
  small.resize(8);
  EXPECT_EQ(Bytes(small), (std::vector<unsigned char>{1, 2, 3, 4, 0, 0, 0, 0}));
  small.resize(130);  // moves to a block, bytes kept
  EXPECT_EQ(small.blockCapacityForTesting(), 192);
  EXPECT_EQ(small[3], 4);
  EXPECT_EQ(small[129], 0);
}

TEST(ZbcBucketTest, EqualityIgnoresWhereTheBytesLive) {
  ZbcBucket emptied(300);
  emptied.resize(0);
  EXPECT_TRUE(ZbcBucket() == emptied);
  ZbcBucket moved = Counting(10);
  moved.resize(200);
  moved.resize(10);
  EXPECT_TRUE(moved == Counting(10));
  EXPECT_TRUE(moved != Counting(10, 1));
  EXPECT_TRUE(Counting(10) != Counting(11));
}

TEST(ZbcBucketTest, CopiesShareABlockUntilOneWrites) {
  const ZbcBucket first = Counting(200);
  ZbcBucket copy(first);
  EXPECT_EQ(static_cast<const ZbcBucket&>(copy).getData(), first.getData());
  copy[0] = 99;
  EXPECT_NE(static_cast<const ZbcBucket&>(copy).getData(), first.getData());
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(copy[0], 99);
  EXPECT_EQ(copy[199], 199);

  ZbcBucket assigned;
  assigned = first;
  assigned = assigned;  // self-assignment changes nothing
  assigned.resize(300);
  EXPECT_EQ(first.getSize(), 200);
  EXPECT_EQ(assigned[199], 199);

  ZbcBucket inlineCopy = Counting(5);
  ZbcBucket target = Counting(200);
  target = inlineCopy;
  EXPECT_EQ(Bytes(target), Bytes(Counting(5)));
}

TEST(ZbcBucketTest, BadIndexesSizesAndPointersAreRefusedAndChangeNothing) {
  ZbcBucket b = Counting(4);
  const ZbcBucket& c = b;
  EXPECT_EQ(ThrownBy([&] { b[4]; }), "ZbcBucket::operator[]: Index is out of bounds.");
  EXPECT_EQ(ThrownBy([&] { c[-1]; }), "ZbcBucket::operator[]: Index is out of bounds.");
  EXPECT_EQ(ThrownBy([&] { b.resize(-1); }), "ZbcBucket::resize: Negative size passed as input.");
  EXPECT_EQ(ThrownBy([&] { b.append("x", -3); }),
            "ZbcBucket::append: Negative size passed as input.");
  EXPECT_EQ(ThrownBy([&] { b.append(nullptr, 3); }),
            "ZbcBucket::append: NULL data passed as input.");
  EXPECT_EQ(ThrownBy([] { ZbcBucket bad(-5); }), "ZbcBucket: Negative size passed as input.");
  EXPECT_EQ(ThrownBy([] { ZbcBucket bad(nullptr, 5); }), "ZbcBucket: NULL data passed as input.");
  EXPECT_EQ(Bytes(b), Bytes(Counting(4)));
}

TEST(ZbcBucketTest, AppendsOfOtherAndOwnBytes) {
  // Each case: a counting bucket of a size, appended with its own bytes.
  auto twice = [](int n) {
    std::vector<unsigned char> v = Bytes(Counting(n));
    v.insert(v.end(), v.begin(), v.end());
    return v;
  };
  const std::vector<std::pair<std::pair<const char*, int>, std::function<void(ZbcBucket&)>>> cases{
      {{"inline to itself", 64}, [](ZbcBucket& b) { b.append(b); }},
      {{"inline to itself, crossing 128", 100}, [](ZbcBucket& b) { b.append(b); }},
      {{"block to itself, outgrowing the block", 180}, [](ZbcBucket& b) { b.append(b); }},
      {{"a copy sharing the block", 180},
       [](ZbcBucket& b) {
         const ZbcBucket copy(b);
         b.append(copy);
       }},
      {{"its own bytes by pointer", 150},
       [](ZbcBucket& b) { b.append(static_cast<const ZbcBucket&>(b).getData(), b.getSize()); }},
  };
  for (const auto& [what, append] : cases) {
    ZbcBucket b = Counting(what.second);
    append(b);
    EXPECT_EQ(Bytes(b), twice(what.second)) << what.first;
  }

  ZbcBucket b = Counting(120);
  const unsigned char* middle = static_cast<const ZbcBucket&>(b).getData() + 100;
  b.append(middle, 20);  // crosses 128: the source moves with the growth
  std::vector<unsigned char> want = Bytes(Counting(120));
  for (int i = 100; i < 120; ++i) want.push_back(static_cast<unsigned char>(i));
  EXPECT_EQ(Bytes(b), want);

  ZbcBucket other = Counting(3);
  other.append(Counting(2, 7));
  EXPECT_EQ(Bytes(other), (std::vector<unsigned char>{0, 1, 2, 7, 8}));
}

TEST(ZbcBucketTest, DestructionWipesTheInlineBytes) {
  alignas(ZbcBucket) unsigned char room[sizeof(ZbcBucket)];
  auto* b = new (room) ZbcBucket("secret key bytes", 16);
  b->~ZbcBucket();
  EXPECT_EQ(std::search(room, room + sizeof(room), "secret", "secret" + 6), room + sizeof(room));
}

TEST(ZbcBucketTest, VectorsInAndOut) {
  const std::vector<unsigned char> v{9, 8, 7};
  const ZbcBucket b(v);
  EXPECT_EQ(Bytes(b), v);
  const secure_byte_vector s = Counting(300).toSecureVector();
  EXPECT_EQ(std::vector<unsigned char>(s.begin(), s.end()), Bytes(Counting(300)));
}

TEST(ZbcBucketTest, FileFormsRoundTrip) {
  zbtest::TestEnv env;
  for (int size : {0, 1, 128, 300}) {
    const ZbcBucket b = Counting(size, 200);
    const std::string bin = env.Path("b.bin"), hex = env.Path("b.hex");
    b.saveBin(bin.c_str());
    b.saveHex(hex.c_str());
    struct stat st;
    ASSERT_EQ(stat(hex.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * size + 1);
    // They may hold keys: made for their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(bin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ZbcBucket fromBin(7), fromHex(7);
    fromBin.loadBin(bin.c_str());
    fromHex.loadHex(hex.c_str());
    EXPECT_EQ(Bytes(fromBin), Bytes(b)) << size;
    EXPECT_EQ(Bytes(fromHex), Bytes(b)) << size;
  }
  // A file saved over is replaced by a private one; a link in its place is
  // replaced, never followed.
  const std::string shared = env.Path("shared.bin");
  std::ofstream(shared) << "old contents";
  ASSERT_EQ(chmod(shared.c_str(), 0640), 0);
  Counting(4).saveBin(shared.c_str());
  struct stat st;
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(symlink(shared.c_str(), env.Path("link.bin").c_str()), 0);
  Counting(2).saveHex(env.Path("link.bin").c_str());
  ASSERT_EQ(lstat(env.Path("link.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_THROW(Counting(2).saveHex(env.Path("no/such/folder.hex").c_str()), ZbException);
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  // A hex file is text up to its first zero byte.
  std::ofstream(env.Path("z.hex"), std::ios::binary) << std::string("0a0b\0ff", 7);
  ZbcBucket z;
  z.loadHex(env.Path("z.hex").c_str());
  EXPECT_EQ(Bytes(z), (std::vector<unsigned char>{10, 11}));
}

// Another account's file standing at the path in a folder everyone may
// write (sticky, as /tmp) never receives the key: the key goes into a new
// private file that takes the name, and the stranger's file keeps what it had.
TEST(ZbcBucketTest, AStrangersFileInAStickyFolderDoesNotReceiveTheKey) {
  zbtest::TestEnv env;
  const std::string folder = env.Path("sticky");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  const ZbcBucket key = Counting(32, 100);
  for (const bool hex : {false, true}) {
    SCOPED_TRACE(hex ? "saveHex" : "saveBin");
    const std::string path = folder + (hex ? "/key.hex" : "/key.bin");
    std::ofstream(path) << "planted";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // What the stranger keeps open (or linked elsewhere) of the file.
    std::ifstream planted(path, std::ios::binary);
    ASSERT_TRUE(planted.is_open());
    if (hex) {
      key.saveHex(path.c_str());
    } else {
      key.saveBin(path.c_str());
    }
    const std::string kept((std::istreambuf_iterator<char>(planted)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "planted");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ZbcBucket back;
    if (hex) {
      back.loadHex(path.c_str());
    } else {
      back.loadBin(path.c_str());
    }
    EXPECT_EQ(Bytes(back), Bytes(key));
  }
}

TEST(ZbcBucketTest, AFileThatCannotBeReadWholeFailsAndChangesNothing) {
  zbtest::TestEnv env;
  ZbcBucket b = Counting(3);
  EXPECT_THROW(b.loadBin(env.Path("missing").c_str()), ZbException);
  std::ofstream(env.Path("bad.hex")) << "0g\n";
  EXPECT_THROW(b.loadHex(env.Path("bad.hex").c_str()), ZbException);
  EXPECT_EQ(Bytes(b), Bytes(Counting(3)));

  // What is no regular file is refused: a FIFO with no writer to come must
  // not hold the reader (the child would die of its alarm), nor a device
  // that never ends feed it.
  ASSERT_EQ(mkfifo(env.Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", env.Path("zero"));
  for (const char* name : {"fifo", "zero"}) {
    SCOPED_TRACE(name);
    const std::string path = env.Path(name);
    EXPECT_EQ(zbtest::RunInChild([&] {
                alarm(60);
                ZbcBucket loaded = Counting(3);
                for (bool hex : {false, true}) {
                  try {
                    hex ? loaded.loadHex(path.c_str()) : loaded.loadBin(path.c_str());
                    return 1;
                  } catch (const ZbException&) {
                  }
                }
                return Bytes(loaded) == Bytes(Counting(3)) ? 0 : 2;
              }),
              0);
  }

  // sysfs tells a size of a page and reads a few bytes: a short read.
  const char* shortFile = "/sys/kernel/uevent_seqnum";
  struct stat st;
  if (stat(shortFile, &st) != 0 || st.st_size <= 64) GTEST_SKIP() << "no short-read file here";
  EXPECT_EQ(ThrownBy([&] { b.loadBin(shortFile); }).rfind("ZbcBucket::loadBin: Couldn't read", 0),
            0u);
  EXPECT_EQ(Bytes(b), Bytes(Counting(3)));
}

}  // namespace
