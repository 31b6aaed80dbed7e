// What a password leaves behind: no freed heap block holds a non-ASCII
// password in any encoding on any conversion path, the legacy tables do not
// stay on a stack, and our libraries bind their symbols at load (the lazy
// resolver would save password registers on the stack).
//
// This program replaces the global operator new and delete (for the whole
// process, libraries included) so that every freed block can be looked at.
#include <elf.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/machine_keys.h"
#include "platform/os/utf.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbmodule.h"
#include "tests/support/test_env.h"

namespace {

// --- Freed blocks --------------------------------------------------------------------

struct alignas(16) BlockHeader {
  // The size the caller asked for, without the header, so Release scans the caller's bytes and
  // nothing past them. The struct is 16 bytes because of its alignment, so the pointer after it is
  // as aligned as the one malloc gave.
  size_t size;
};

// The leading bytes of one encoding of the password. A size of 0 means not set, and Holds then
// matches nothing.
struct Needle {
  unsigned char bytes[32];
  size_t size = 0;
};

// Atomic because the replaced operators run on whatever thread frees memory. The flag is on only
// inside FreedCopies, so frees by the fixture and by gtest between calls are not counted.
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};
// Plain static arrays, so a scan inside operator delete allocates nothing itself. WatchFor fills
// them while g_watching is still off.
Needle g_needles[3];

bool Holds(const unsigned char* block, size_t size, const Needle& needle) {
  if (needle.size == 0 || size < needle.size) return false;
  // Tries unaligned offsets too, since a copy may start anywhere in a block: a 16-byte block and a
  // 12-byte needle give offsets 0 to 4. The first-byte test spares most memcmp calls.
  for (size_t at = 0; at + needle.size <= size; ++at) {
    if (block[at] == needle.bytes[0] && std::memcmp(block + at, needle.bytes, needle.size) == 0)
      return true;
  }
  return false;
}

// Takes memory from malloc, since using new here would call itself. A null result is passed up, so
// the throwing and nothrow operators can each report failure in their own way.
void* Allocate(size_t size) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  return header + 1;
}

// The scan has to come before the free, while the contents may still be read. A block that matches
// two needles adds two to g_found, so the count is of matches; the tests only compare it with 0.
void Release(void* p) noexcept {
  if (p == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(p) - 1;
  if (g_watching.load(std::memory_order_relaxed)) {
    for (const Needle& needle : g_needles)
      if (Holds(static_cast<const unsigned char*>(p), header->size, needle)) ++g_found;
  }
  std::free(header);
}

}  // namespace

// The plain, array and nothrow forms all go through Allocate and the matching deletes through
// Release. They must be replaced together, because Release steps back over a header that only
// Allocate writes.
void* operator new(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The size given by the compiler is ignored; the one in the header serves the sized and unsized
// forms alike.
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

// Long enough for every text buffer to leave the small-string room, and all
// outside ASCII, so that a UTF-8 form is longer than its UTF-16 or wide form.
const std::string kPassword =
    "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xE5\xAF\x86\xE7\xA0\x81\xCE\xA9\xCE"
    "\xBC\xE2\x82\xAC\xF0\x9F\x94\x91\xC3\xA4\xC3\xB6\xC3\xBC";  // Пароль密码Ωμ€🔑äöü

void SetNeedle(Needle* needle, const std::string& bytes) {
  // Twelve bytes are six Cyrillic letters in UTF-8, the same six in UTF-16, and three characters
  // where wchar_t has 4 bytes. A short prefix also finds a copy that was cut off or partly
  // overwritten further on.
  needle->size = std::min(bytes.size(), static_cast<size_t>(12));
  std::memcpy(needle->bytes, bytes.data(), needle->size);
}

// The first bytes of the password as UTF-8, UTF-16LE and wchar_t: a freed
// block that begins a copy in any of them is found.
void WatchFor(const std::string& utf8) {
  SetNeedle(&g_needles[0], utf8);
  SetNeedle(&g_needles[1], zb::os::Utf8ToUtf16LeBytes(utf8));
  const std::wstring wide = zb::os::Utf8ToWide(utf8);
  SetNeedle(&g_needles[2],
            std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t)));
}

// Freed blocks that held the password while `fn` ran.
int FreedCopies(const std::function<void()>& fn) {
  // The count is cleared before the watch starts and read after it stops, so frees from an earlier
  // path or from the caller's checks do not mix in.
  g_found = 0;
  g_watching = true;
  fn();
  g_watching = false;
  return g_found.load();
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WatchFor(kPassword);
    // Converted ahead of time, so the wide paths under watch are handed ready text and the test's
    // own conversion is not measured with them.
    wide_ = zb::os::Utf8ToWide(kPassword);
    ZBPassword p;
    // The length goes in as the buffer's capacity and is passed by pointer, so it is set again
    // before each call.
    unsigned len = sizeof(stored2_);
    ASSERT_EQ(1, p.encryptWithVersion(kPassword.c_str(), stored2_, &len, '2'));
    len = sizeof(stored3_);
    ASSERT_EQ(1, p.encrypt(kPassword.c_str(), stored3_, &len));
    len = sizeof(network2_);
    ASSERT_EQ(1, p.networkEncrypt(kPassword.c_str(), network2_, &len, kKey2));
    // The same copies of the key file as every later call: read it now.
    ASSERT_EQ(1, p.putEncPwd(stored2_));
  }

  static constexpr unsigned long kKey1 = ZBPassword::kVersion1 | 7;
  static constexpr unsigned long kKey2 = ZBPassword::kVersion2 | 41;
  zbtest::TestEnv env_;
  std::wstring wide_;
  char stored2_[ZBPassword::kMaxStored + 1] = {};
  char stored3_[ZBPassword::kMaxStored + 1] = {};
  char network2_[ZBPassword::kMaxStored + 1] = {};
};

TEST_F(SecretsTest, NoFreedBlockHoldsThePassword) {
  // The results go to arrays on the stack, so the plain text handed back to the test is not itself
  // a heap block that gets freed.
  char narrow[ZBPassword::kMaxPlain + 1];
  wchar_t wide[ZBPassword::kMaxPlain + 1];
  char text[ZBPassword::kMaxStored + 1];
  struct Path {
    const char* label;
    std::function<int(ZBPassword&)> run;
  };
  const Path paths[] = {
      {"form 2 write",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.encryptWithVersion(kPassword.c_str(), text, &len, '2');
       }},
      {"form 2 narrow read",
       [&](ZBPassword& p) {
         unsigned len = sizeof(narrow);
         return p.decrypt(stored2_, narrow, &len);
       }},
      {"form 2 wide read",
       [&](ZBPassword& p) {
         // Wide capacities are counted in characters, not bytes; sizeof(wide) would claim more
         // room than the array has.
         unsigned len = ZBPassword::kMaxPlain + 1;
         return p.decrypt(stored2_, wide, &len);
       }},
      {"form 2 secure wide read",
       [&](ZBPassword& p) {
         // Destroyed before the lambda returns, so a block it gives back through operator delete
         // is scanned while the watch is on.
         secure_wstring plain;
         return p.decrypt(secure_string(stored2_), plain);
       }},
      {"form 2 put", [&](ZBPassword& p) { return p.putEncPwd(stored2_); }},
      {"wide encrypt, form 3",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.encrypt(wide_.c_str(), text, &len);
       }},
      {"form 3 wide read",
       [&](ZBPassword& p) {
         unsigned len = ZBPassword::kMaxPlain + 1;
         return p.decrypt(stored3_, wide, &len);
       }},
      {"wide networkEncrypt, key 2",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.networkEncrypt(wide_.c_str(), text, &len, kKey2);
       }},
      {"wide networkEncrypt, key 1",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.networkEncrypt(wide_.c_str(), text, &len, kKey1);
       }},
      {"narrow networkEncrypt, key 2",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.networkEncrypt(kPassword.c_str(), text, &len, kKey2);
       }},
      {"narrow networkDecrypt, key 2",
       [&](ZBPassword& p) {
         unsigned len = sizeof(narrow);
         return p.networkDecrypt(network2_, narrow, &len, kKey2);
       }},
      {"wide networkDecrypt, key 2",
       [&](ZBPassword& p) {
         unsigned len = ZBPassword::kMaxPlain + 1;
         return p.networkDecrypt(network2_, wide, &len, kKey2);
       }},
      {"putNetworkEncPwd, key 2",
       [&](ZBPassword& p) { return p.putNetworkEncPwd(network2_, kKey2); }},
      {"UTF8StringToWideString",
       [&](ZBPassword&) {
         // The argument and the result are both temporaries that end with this statement, still
         // under watch. The result is turned into 1 or 0 to fit the success value the loop
         // expects.
         return ZBPassword::UTF8StringToWideString(secure_string(kPassword)).empty() ? 0 : 1;
       }},
      {"WideStringToUTF8String",
       [&](ZBPassword&) {
         return ZBPassword::WideStringToUTF8String(secure_wstring(wide_)).empty() ? 0 : 1;
       }},
      {"zbUtf8ToWideBuffer, too small",
       [&](ZBPassword&) { return zbUtf8ToWideBuffer(wide, kPassword.c_str(), 4) < 0 ? 1 : 0; }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.label);
    // Made before the watch starts and destroyed after it ends, so the count covers the frees made
    // during the call itself.
    ZBPassword p;
    int done = 0;
    EXPECT_EQ(0, FreedCopies([&] { done = path.run(p); }));
    // A path that failed early might never have handled the password, and a count of 0 would then
    // prove nothing.
    EXPECT_EQ(1, done) << std::hex << p.getLastError();
  }
}

// --- The legacy tables on a stack ------------------------------------------------

constexpr size_t kStackSize = 256 * 1024;

struct StackRun {
  std::function<void()> fn;
};

// Gives the std::function the signature pthread_create wants. The argument is a local of
// RunWithStack, which stays alive until the join.
void* RunOnStack(void* arg) {
  static_cast<StackRun*>(arg)->fn();
  return nullptr;
}

// Runs `fn` on a thread whose stack is `stack` (zeroed first), so that what
// its frames leave behind can be read after it ends.
void RunWithStack(std::vector<unsigned char>* stack, const std::function<void()>& fn) {
  // Clears what the previous use left, so a match can only come from this run.
  std::fill(stack->begin(), stack->end(), 0);
  StackRun run{fn};
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  // Rounds up to a page boundary. With data at 0x7010 the base is 0x8000, which skips 4080 bytes;
  // the caller therefore makes the vector 4096 bytes larger than kStackSize.
  auto* base = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<uintptr_t>(stack->data()) + 4095) & ~uintptr_t{4095});
  ASSERT_EQ(0, pthread_attr_setstack(&attr, base, kStackSize));
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, &RunOnStack, &run));
  // The stack may be read, refilled or released only once the thread has ended.
  ASSERT_EQ(0, pthread_join(thread, nullptr));
  pthread_attr_destroy(&attr);
}

// Whether any 16 bytes in a row of `secret` lie in `area`.
__attribute__((no_sanitize("address", "thread"))) bool AnyRun(const unsigned char* area,
                                                              size_t size,
                                                              const unsigned char* secret,
                                                              size_t secretSize) {
  // A run shorter than the table also catches partial copies: 25 bytes give 10 starting points,
  // 244 bytes give 229. The secret must not contain 16 zero bytes in a row, since those would
  // match the zeroed stack.
  constexpr size_t kRun = 16;
  for (size_t from = 0; from + kRun <= secretSize; ++from) {
    for (size_t at = 0; at + kRun <= size; ++at) {
      size_t i = 0;
      while (i < kRun && area[at + i] == secret[from + i]) ++i;
      if (i == kRun) return true;
    }
  }
  return false;
}

TEST_F(SecretsTest, LegacyTablesDoNotStayOnTheStack) {
  uint32_t words[61];
  uint8_t values[25];
  // The reference copies are read on the test's own thread, so these two arrays lie outside the
  // stack that is searched.
  ASSERT_EQ(0u, zb::os::ReadMachineKey(zb::os::MachineKey::kLegacySubstitutionTable, words,
                                       sizeof(words)));
  ASSERT_EQ(
      0u, zb::os::ReadMachineKey(zb::os::MachineKey::kLegacySymbolValues, values, sizeof(values)));
  std::vector<unsigned char> stack(kStackSize + 4096);
  // Stays valid through the loop because the vector is refilled but never resized. The whole
  // vector is searched, alignment slack included.
  const auto* area = stack.data();
  const std::function<void()> uses[] = {
      [&] {
        // The buffer and the ZBPassword object are locals of the lambda, so they live on the
        // searched stack along with the frames of the calls below them.
        char out[ZBPassword::kMaxPlain + 1];
        unsigned len = sizeof(out);
        ZBPassword p;
        EXPECT_EQ(1, p.decrypt(stored2_, out, &len));
      },
      [&] {
        char out[ZBPassword::kMaxStored + 1];
        unsigned len = sizeof(out);
        ZBPassword p;
        EXPECT_EQ(1, p.encryptWithVersion("secret", out, &len, '1'));
      },
      [&] {
        char out[ZBPassword::kMaxPlain + 1];
        unsigned len = sizeof(out);
        ZBPassword p;
        EXPECT_EQ(1, p.networkDecrypt(network2_, out, &len, kKey2));
      },
  };
  for (const auto& use : uses) {
    RunWithStack(&stack, use);
    EXPECT_FALSE(
        AnyRun(area, stack.size(), reinterpret_cast<const unsigned char*>(words), sizeof(words)));
    EXPECT_FALSE(AnyRun(area, stack.size(), values, sizeof(values)));
  }
}

// --- Immediate binding --------------------------------------------------------------

struct BindingQuery {
  // The address is the input; CheckObject fills in the two flags.
  uintptr_t address;
  bool found = false;
  bool now = false;
};

// Called by dl_iterate_phdr for one loaded object after another. Returning 0 moves on to the next;
// returning 1 ends the walk at the object whose loadable segment contains the address.
int CheckObject(dl_phdr_info* info, size_t, void* data) {
  auto* query = static_cast<BindingQuery*>(data);
  bool holds = false;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Segment addresses in the headers are relative to where the object was loaded, so the load
    // base is added before comparing.
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && query->address >= start && query->address < start + ph.p_memsz)
      holds = true;
    // Noted before it is known whether this object is the right one, so the order of the program
    // headers does not matter.
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(start);
  }
  if (!holds) return 0;
  query->found = true;
  // Immediate binding can be recorded in three ways, as a tag of its own or as a bit in either
  // flags entry, and one is enough. An object with no dynamic section leaves `now` false.
  for (; dynamic != nullptr && dynamic->d_tag != DT_NULL; ++dynamic) {
    if (dynamic->d_tag == DT_BIND_NOW) query->now = true;
    if (dynamic->d_tag == DT_FLAGS && (dynamic->d_un.d_val & DF_BIND_NOW) != 0) query->now = true;
    if (dynamic->d_tag == DT_FLAGS_1 && (dynamic->d_un.d_val & DF_1_NOW) != 0) query->now = true;
  }
  return 1;
}

TEST(ImmediateBinding, TheLibraryAndItsPrimitivesBindAtLoad) {
  zbtest::TestEnv env;
  ZbcAES aes;  // binds libzbcl
  // Has to come after `aes`, whose construction binds libzbcl, because the second entry takes its
  // address from Zbcl::aes_init.
  struct Library {
    const char* label;
    uintptr_t address;
  } libraries[] = {
      {"libtarrowby", reinterpret_cast<uintptr_t>(&zbUtf8ToWideBuffer)},
      {"libzbcl", reinterpret_cast<uintptr_t>(Zbcl::aes_init)},
  };
  for (const Library& library : libraries) {
    SCOPED_TRACE(library.label);
    BindingQuery query{library.address};
    dl_iterate_phdr(&CheckObject, &query);
    // Tells an address that lies in no loaded object apart from a library that was found but binds
    // lazily.
    ASSERT_TRUE(query.found);
    EXPECT_TRUE(query.now);
  }
}

}  // namespace
