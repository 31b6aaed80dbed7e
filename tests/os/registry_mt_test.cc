// Many processes and threads on one store: no lost or torn value, and
// concurrent creators of one key all succeed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "support/test_env.h"

namespace {

using zb::os::RegKey;

// With 4 threads in each of 8 processes there are 32 writers, and at 16 slots each they own 512
// differently named values between them.
constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr int kSlots = 16;  // values owned by each writer
constexpr auto kRunFor = std::chrono::seconds(3);

std::string ValueName(int p, int t, int slot) {
  return "p" + std::to_string(p) + "t" + std::to_string(t) + "s" + std::to_string(slot);
}
// Slots 0, 4, 8 and 12 of every writer fall in K0, so all writers contend for the same four keys
// while no two ever write the same value name.
std::string KeyPath(int slot) { return "Mt\\Shared\\K" + std::to_string(slot % 4); }

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // The cast to unsigned char matters: a negative char would sign-extend and set every higher bit
  // of the result.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The value written by writer (p, t) at step i: a header naming the writer and
// step, then bytes that follow from it, so any reader can tell a torn value.
std::string MakeData(uint32_t p, uint32_t t, uint32_t i) {
  std::string out;
  PutU32(&out, p);
  PutU32(&out, t);
  PutU32(&out, i);
  // The length varies from 12 to 311 bytes, which fits the readers' 400-byte buffers. A slot is
  // rewritten 16 steps later: step 0 gives 12 bytes of type 0, step 16 gives 116 bytes of type 4,
  // so a mix of old and new shows in length, type or bytes.
  const uint32_t n = (i * 7919u) % 300u;
  for (uint32_t k = 0; k < n; ++k)
    out.push_back(static_cast<char>((p * 31 + t * 17 + i + k) & 0xFF));
  return out;
}
uint32_t MakeType(uint32_t i) { return i % 12; }

// Rebuilds the value from its own header and compares the whole. Any complete value passes,
// however old, which is what a reader racing the owner needs. The size check must come first,
// since the header reads take 12 bytes.
bool Consistent(uint32_t type, const std::string& data) {
  if (data.size() < 12) return false;
  const uint32_t i = GetU32(data.data() + 8);
  return type == MakeType(i) && data == MakeData(GetU32(data.data()), GetU32(data.data() + 4), i);
}

struct ThreadReport {
  int failures = 0;
  int created = 0;  // 1 when this thread's create made the race key
  uint64_t writes = 0;
  uint32_t last_step[kSlots];  // UINT32_MAX: never written
  std::string first_error;
};

// Counts every failure but keeps only the first text. It needs no lock, as each report belongs to
// one thread until RunProcess has joined it.
void Fail(ThreadReport* r, const std::string& what) {
  if (r->failures++ == 0) r->first_error = what;
}

void Writer(int p, int t, std::atomic<int>* ready, ThreadReport* r) {
  // Must precede the writes: the parent skips just those slots that still hold UINT32_MAX.
  std::fill(std::begin(r->last_step), std::end(r->last_step), UINT32_MAX);
  ready->fetch_add(1);
  while (ready->load() < kThreads) std::this_thread::yield();

  // Every thread of every process creates the same key at once.
  RegKey race;
  // Starts as true, so that only a create that says the key was new counts as having made it.
  bool existed = true;
  const uint32_t rc = race.Create(HKEY_LOCAL_MACHINE, "Mt\\Race\\Same\\Key", KEY_ALL_ACCESS,
                                  REG_OPTION_NON_VOLATILE, &existed);
  if (rc != ERROR_SUCCESS) Fail(r, "race create " + std::to_string(rc));
  r->created = rc == ERROR_SUCCESS && !existed ? 1 : 0;

  std::mt19937 rng(static_cast<uint32_t>(p * 100 + t));
  const auto end = std::chrono::steady_clock::now() + kRunFor;
  // A failed write still advances i through the continue, and last_step keeps the slot's previous
  // successful step.
  for (uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
    const int slot = static_cast<int>(i % kSlots);
    const std::string name = ValueName(p, t, slot);
    const std::string data = MakeData(static_cast<uint32_t>(p), static_cast<uint32_t>(t), i);
    const uint32_t type = MakeType(i);
    const auto size = static_cast<uint32_t>(data.size());
    uint32_t w;
    // Both ways of writing take turns. As kSlots is even, a slot keeps to one way: even slots
    // (keys K0 and K2) go by path in one call, odd slots (K1 and K3) through an opened key.
    if (i % 2 == 0) {
      bool at_create = false;
      w = zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, KeyPath(slot), KEY_ALL_ACCESS, name, type,
                                  data.data(), size, &at_create);
    } else {
      RegKey key;
      w = key.Create(HKEY_LOCAL_MACHINE, KeyPath(slot), KEY_ALL_ACCESS, 0, nullptr);
      if (w == ERROR_SUCCESS) w = key.SetValue(name, type, data.data(), size);
    }
    if (w != ERROR_SUCCESS) {
      Fail(r, "write " + std::to_string(w));
      continue;
    }
    r->last_step[slot] = i;
    ++r->writes;

    // Read back what this writer owns: exactly what it wrote.
    std::string back(400, '\0');
    uint32_t back_size = static_cast<uint32_t>(back.size());
    // 99 lies outside MakeType's range of 0 to 11, so a type left unset cannot match.
    uint32_t back_type = 99;
    bool key_missing = false;
    uint32_t q = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, KeyPath(slot), KEY_READ, name,
                                           &back_type, back.data(), &back_size, &key_missing);
    back.resize(back_size);
    if (q != ERROR_SUCCESS || back != data || back_type != type)
      Fail(r, "read back " + std::to_string(q) + " of " + name);

    // Read someone else's value: absent or whole, never torn.
    const int op = static_cast<int>(rng() % kProcesses);
    const int ot = static_cast<int>(rng() % kThreads);
    const int os = static_cast<int>(rng() % kSlots);
    RegKey other;
    // The key must come from the same slot as the value name: slot 6 is looked up in K2. Not found
    // is allowed at either call, since the owner may not have got there yet.
    q = other.Open(HKEY_LOCAL_MACHINE, KeyPath(os), KEY_READ);
    if (q == ERROR_SUCCESS) {
      back.assign(400, '\0');
      back_size = static_cast<uint32_t>(back.size());
      q = other.QueryValue(ValueName(op, ot, os), &back_type, back.data(), &back_size);
      back.resize(back_size);
      if (q == ERROR_SUCCESS && !Consistent(back_type, back))
        Fail(r, "torn value " + ValueName(op, ot, os));
    }
    if (q != ERROR_SUCCESS && q != ERROR_FILE_NOT_FOUND) Fail(r, "read other " + std::to_string(q));
    // Other writers may add values during the walk, so each value is checked but not how many
    // there are.
    if (i % 64 == 0) {
      std::string n;
      uint32_t ty;
      std::vector<uint8_t> d;
      for (uint32_t k = 0; other.valid() && other.EnumValue(k, &n, &ty, &d) == ERROR_SUCCESS; ++k) {
        if (!Consistent(ty, std::string(d.begin(), d.end()))) Fail(r, "torn value in enumeration");
      }
    }
  }
}

// One process's work; writes its report to `report_file`.
int RunProcess(int p, const std::string& report_file) {
  std::atomic<int> ready{0};
  // Sized once, before the threads start, so the pointers handed to them stay valid.
  std::vector<ThreadReport> reports(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(Writer, p, t, &ready, &reports[t]);
  for (auto& th : threads) th.join();
  std::ofstream out(report_file);
  int failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    const ThreadReport& r = reports[t];
    failures += r.failures;
    out << t << " " << r.failures << " " << r.created << " " << r.writes;
    for (uint32_t s : r.last_step) out << " " << s;
    // The error text goes last because it contains spaces; the parent reads the numbers in this
    // order and takes the rest of the line as text.
    out << " " << (r.first_error.empty() ? "-" : r.first_error) << "\n";
  }
  out.close();
  // The stream is tested after close, so a failed final flush counts too.
  return failures == 0 && out ? 0 : 1;
}

TEST(RegistryMtTest, ProcessesAndThreadsShareOneStore) {
  zbtest::TestEnv env;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Empties the stdio buffers, so a child inherits no pending output that could be printed
    // twice.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit runs no destructors or exit handlers, leaving env and the test runner to the parent.
    if (pid == 0) _exit(RunProcess(p, env.Path("report" + std::to_string(p))));
    children.push_back(pid);
  }
  // All children must have ended before the checks below, which need finished reports and values
  // that no longer change.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "a child died of signal " << WTERMSIG(status);
  }

  int created = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(env.Path("report" + std::to_string(p)));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      std::istringstream fields(line);
      int t = 0, failures = 0, made = 0;
      uint64_t writes = 0;
      fields >> t >> failures >> made >> writes;
      std::vector<uint32_t> last(kSlots);
      for (auto& s : last) fields >> s;
      std::string first_error;
      std::getline(fields, first_error);
      EXPECT_EQ(failures, 0) << "p" << p << "t" << t << ":" << first_error;
      EXPECT_GT(writes, 0u);
      created += made;
      // Every last-written value is there with its exact bytes.
      for (int slot = 0; slot < kSlots; ++slot) {
        if (last[slot] == UINT32_MAX) continue;
        // For p=1, t=2, slot 3 and last step 35, p1t2s3 in K3 must hold 277 bytes of type 11.
        const std::string want =
            MakeData(static_cast<uint32_t>(p), static_cast<uint32_t>(t), last[slot]);
        std::string got(400, '\0');
        uint32_t size = static_cast<uint32_t>(got.size());
        uint32_t type = 99;
        bool key_missing = false;
        ASSERT_EQ(zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, KeyPath(slot), KEY_READ,
                                            ValueName(p, t, slot), &type, got.data(), &size,
                                            &key_missing),
                  ERROR_SUCCESS);
        got.resize(size);
        EXPECT_EQ(got, want) << ValueName(p, t, slot);
        EXPECT_EQ(type, MakeType(last[slot]));
      }
    }
    // A missing or short report would otherwise pass unnoticed, as the loop above checks only the
    // lines it finds.
    EXPECT_EQ(lines, kThreads) << "report of process " << p;
  }
  EXPECT_EQ(created, 1) << "exactly one creator made the race key";
  zb::os::RegCloseThreadConnections();
}

}  // namespace
