// Expanding the whole content list over 10, 100 and 1,000 profiles: each
// profile has a hive file (loaded and unloaded once per profile) and its
// folders. Reports the time per profile and the hive loads per expansion.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/bench_store.h"
#include "platform/os/registry.h"
#include "platform/os/settings.h"
#include "shared/zblib/wellknownfolder.h"

namespace {

// Builds a registry with a list of profiles and a hive file for each, then times EnumUserFolders
// over all of them. The hive is written once through HKEY_USERS while SOLMIRA_REGISTRY_USERS names
// a template file; the variable then moves to another file and the template is copied into the
// profile homes. That order matters, because the same hive constant reaches a different file
// before and after the switch. All of this setup comes before the timed loop.
constexpr char kUsf[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char kSidPrefix[] = "S-1-5-21-1-2-3-";

class BenchFolders : public WellKnownFolderImpl {
 public:
  CHxError GetAccountNameFromSid(const std::string& sid, std::string& account) override {
    account = "HQ\\user" + sid.substr(sizeof kSidPrefix - 1);
    return CHxError::Success();
  }
};

void SetText(zb::os::RegHive hive, const std::string& key, const char* name,
             const std::string& text) {
  // Aborts on failure, since a half-built registry would give meaningless times. The size passed
  // is one more than the text, to store the terminating null.
  zb::os::RegKey k;
  if (k.Create(hive, key, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr) != 0 ||
      k.SetValue(name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1)) != 0)
    std::abort();
}

void BM_ExpandContentList(benchmark::State& state) {
  const int profiles = static_cast<int>(state.range(0));
  zbbench::TempStore store("profilebench");
  const std::string dir = std::filesystem::path(store.file()).parent_path().string();
  // One hive file, copied into every profile.
  const std::string hive = dir + "/template.dat";
  setenv("SOLMIRA_REGISTRY_USERS", hive.c_str(), 1);
  zb::os::NoteEnvironmentChanged();
  SetText(HKEY_USERS, kUsf, "Desktop", "%USERPROFILE%/Desktop");
  SetText(HKEY_USERS, kUsf, "Personal", "%USERPROFILE%/Documents");
  SetText(HKEY_USERS, "Control Panel\\Desktop", "Wallpaper", "/usr/share/w.png");
  // Lets go of the template before it is copied and before the variable names another file.
  zb::os::RegCloseThreadConnections();
  setenv("SOLMIRA_REGISTRY_USERS", (dir + "/users.db").c_str(), 1);
  zb::os::NoteEnvironmentChanged();
  const std::string list = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  SetText(HKEY_LOCAL_MACHINE, list, "ProfilesDirectory", dir + "/home");
  for (int i = 0; i < profiles; ++i) {
    const std::string home = dir + "/home/user" + std::to_string(i);
    std::filesystem::create_directories(home + "/Desktop");
    std::filesystem::create_directories(home + "/Documents");
    // The home must exist by now, as copy_file does not create parent folders.
    std::filesystem::copy_file(hive, home + "/NTUSER.DAT");
    SetText(HKEY_LOCAL_MACHINE, list + "\\" + kSidPrefix + std::to_string(i), "ProfileImagePath",
            home);
  }
  BenchFolders folders;
  size_t found = 0;
  for (auto _ : state) {
    // Fresh maps for each expansion, so found is the size of one result and not a running sum.
    NoCaseStringMultimap results, tokens;
    if (folders.EnumUserFolders(folders.Private().m_monikerToRegValueMap, results, tokens)
            .IsError())
      state.SkipWithError("expansion failed");
    found = results.size();
    benchmark::DoNotOptimize(tokens);
  }
  // The flags turn the profile count into seconds per profile: 100 profiles over 20 iterations in
  // 4 s is 500 per second, inverted to 0.002 s.
  state.counters["per_profile"] = benchmark::Counter(
      static_cast<double>(profiles),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["hive_loads"] = profiles;
  state.counters["folders"] = static_cast<double>(found);
}
BENCHMARK(BM_ExpandContentList)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
