// Whole-key copies and renames while another process keeps changing the
// source: every copy that succeeds holds one state the source had, and a
// rename loses nothing of it.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

constexpr char kInstance[] = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001";
// Values nobody touches, and among them every fourth place one the other
// process keeps deleting and writing again.
constexpr int kUntouched = 300;
constexpr int kChurned = kUntouched / 4;
constexpr int kSubUntouched = 100;
constexpr int kSubChurned = kSubUntouched / 4;

std::string Sec(const std::string& section) { return std::string(kInstance) + "\\" + section; }

std::string Text(const std::string& s) { return s + '\0'; }

void AddValue(std::vector<zb::os::RegWrite>* writes, const std::string& path,
              const std::string& name, const std::string& data) {
  zb::os::RegWrite w;
  w.path = path;
  w.set_value = true;
  w.name = name;
  w.type = REG_SZ;
  w.data.assign(data.begin(), data.end());
  writes->push_back(std::move(w));
}

// Src and Src\Sub: "u<i>" untouched, "c<j>" churned, "gen" the round of the
// other process (0 before it starts).
void BuildSource(const std::string& path) {
  std::vector<zb::os::RegWrite> writes;
  const auto fill = [&](const std::string& key, int untouched) {
    AddValue(&writes, key, "gen", Text("0"));
    for (int i = 0; i < untouched; ++i) {
      AddValue(&writes, key, "u" + std::to_string(i), Text("U" + std::to_string(i)));
      if (i % 4 == 0) AddValue(&writes, key, "c" + std::to_string(i / 4), Text("C"));
    }
  };
  fill(path, kUntouched);
  fill(path + "\\Sub", kSubUntouched);
  ASSERT_EQ(ERROR_SUCCESS, zb::os::RegApplyWrites(writes, nullptr));
}

struct Shared {
  std::atomic<int> stop;
  std::atomic<int> rounds;
};

// The other process: round after round writes "gen" in Src, then in Sub, and
// deletes and writes again one churned value of each. Through open handles,
// so a moved source is never made again.
int Churn(const std::string& path, Shared* shared) {
  zb::os::RegKey top, sub;
  if (top.Open(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 2;
  if (sub.Open(HKEY_LOCAL_MACHINE, path + "\\Sub", KEY_ALL_ACCESS) != ERROR_SUCCESS) return 3;
  const std::string churned = Text("C");
  for (int round = 1; shared->stop.load() == 0; ++round) {
    const std::string gen = Text(std::to_string(round));
    (void)top.SetValue("gen", REG_SZ, gen.data(), static_cast<uint32_t>(gen.size()));
    (void)sub.SetValue("gen", REG_SZ, gen.data(), static_cast<uint32_t>(gen.size()));
    const std::string a = "c" + std::to_string(round % kChurned);
    const std::string b = "c" + std::to_string(round % kSubChurned);
    (void)top.DeleteValue(a);
    (void)sub.DeleteValue(b);
    (void)top.SetValue(a, REG_SZ, churned.data(), static_cast<uint32_t>(churned.size()));
    (void)sub.SetValue(b, REG_SZ, churned.data(), static_cast<uint32_t>(churned.size()));
    shared->rounds.store(round);
  }
  return 0;
}

struct KeyState {
  std::vector<std::string> order;
  std::map<std::string, std::string> values;  // name -> type and bytes
  std::vector<std::string> subkeys;
};

KeyState Read(const std::string& path) {
  KeyState state;
  zb::os::RegKey key;
  EXPECT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ)) << path;
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; key.EnumValue(i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
    state.order.push_back(name);
    state.values[name] = std::to_string(type) + ":" + std::string(data.begin(), data.end());
  }
  for (uint32_t i = 0; key.EnumKey(i, &name) == ERROR_SUCCESS; ++i) state.subkeys.push_back(name);
  return state;
}

// The tree at `path` is one state the source had: every untouched value in
// its place, churned ones whole where present, Src's round equal to Sub's or
// one ahead (Src is written first), nothing else.
void ExpectOneSourceState(const std::string& path) {
  SCOPED_TRACE(path);
  const KeyState top = Read(path);
  const KeyState sub = Read(path + "\\Sub");
  int rounds[2] = {-1, -1};
  int index = 0;
  for (const auto& [state, untouched, churned] :
       {std::tuple(&top, kUntouched, kChurned), std::tuple(&sub, kSubUntouched, kSubChurned)}) {
    int last = -1;
    size_t seen = 0;
    for (const std::string& name : state->order) {
      const std::string& value = state->values.at(name);
      if (name == "gen") {
        rounds[index] = std::stoi(value.substr(2));
      } else if (name[0] == 'u') {
        const int i = std::stoi(name.substr(1));
        EXPECT_EQ("1:" + Text("U" + std::to_string(i)), value) << name;
        EXPECT_GT(i, last) << "untouched values out of order";
        last = i;
        ++seen;
      } else {
        ASSERT_EQ('c', name[0]) << name;
        EXPECT_LT(std::stoi(name.substr(1)), churned) << name;
        EXPECT_EQ("1:" + Text("C"), value) << name;
      }
    }
    EXPECT_EQ(static_cast<size_t>(untouched), seen) << "untouched values lost";
    ++index;
  }
  EXPECT_TRUE(rounds[0] == rounds[1] || rounds[0] == rounds[1] + 1)
      << "Src at round " << rounds[0] << ", Sub at round " << rounds[1];
  // A copy into the source's own tree takes the tree as it was: without itself.
  EXPECT_EQ(std::vector<std::string>{"Sub"}, top.subkeys);
  EXPECT_TRUE(sub.subkeys.empty());
}

bool Exists(const std::string& path) {
  zb::os::RegKey key;
  return key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) == ERROR_SUCCESS;
}

TEST(KeysMtTest, CopiesAndRenamesTakeOneStateOfASourceAnotherProcessChanges) {
  zbtest::TestEnv env;
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(shared));

  struct Row {
    const char* label;
    bool rename;
    const char* to;      // as given to the call
    const char* result;  // the section that holds the tree afterwards
  };
  const Row rows[] = {
      {"copy", false, "~Dst", "Dst"},
      {"copy into its own tree", false, "~Src\\Copy", "Src\\Copy"},
      {"rename", true, "~Moved", "Moved"},
      {"rename by case", true, "~src", "src"},
  };
  constexpr int kRepeats = 6;
  int succeeded = 0;
  for (const Row& row : rows) {
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      SCOPED_TRACE(std::string(row.label) + " #" + std::to_string(repeat));
      ZBPlatformInfo pi(0, 0);
      for (const char* section : {"~Src", "~Dst", "~Moved"}) (void)pi.delRegKey(section);
      BuildSource(Sec("Src"));
      shared->stop = 0;
      shared->rounds = 0;
      fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(Churn(Sec("Src"), shared));
      // Starts while the other process is well under way.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (shared->rounds.load() < 3 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const bool ok = row.rename ? pi.renameRegKey("~Src", row.to) : pi.copyRegKey("~Src", row.to);
      shared->stop = 1;
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

      if (!ok) {
        // Nothing changed: the source whole, no destination.
        if (std::string(row.result) != "src") {
          EXPECT_FALSE(Exists(Sec(row.result)));
        }
        ExpectOneSourceState(Sec("Src"));
        continue;
      }
      ++succeeded;
      ExpectOneSourceState(Sec(row.result));
      if (row.rename) {
        std::list<std::string> keys;
        ASSERT_TRUE(pi.getSubKeys("", &keys));
        EXPECT_EQ(std::list<std::string>{row.result}, keys) << "the source was not moved";
      }
    }
  }
  EXPECT_GT(succeeded, 0) << "no copy or rename succeeded";
  munmap(shared, sizeof(Shared));
}

}  // namespace
