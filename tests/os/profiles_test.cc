// The XDG folders of a profile: what user-dirs.dirs names, XDG's defaults
// for the rest, and a file the user swapped for a link.
#include "platform/os/profiles.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/profile_fixture.h"
#include "support/test_env.h"

namespace {

// Runs two profile calls against real files in a scratch home: the one that lists the XDG folders,
// and the one that says whether a path is a folder reached without a link. The listed pairs go
// into a map, so a row can look up one name and see whether it is absent. Expected paths are built
// from the scratch home, so the account running the tests does not matter.
std::map<std::string, std::string> Folders(const std::string& home) {
  std::map<std::string, std::string> out;
  for (const auto& [name, path] : zb::os::XdgShellFolders(home)) out[name] = path;
  return out;
}

TEST(AccountProfilesTest, XdgFoldersFromUserDirsWithDefaults) {
  zbtest::TestEnv env;
  const std::string home = env.Path("u");
  struct Case {
    const char* file;  // null: no file
    // The name in the result, not the key in the file: XDG_DOCUMENTS_DIR comes out as "Personal".
    const char* name;
    std::string want;  // "" : no such value
  };
  // A key the file leaves out keeps its default, but one set to a relative path or to the home
  // itself yields no value, not the default. A trailing slash is dropped: "/srv/music/" gives
  // "/srv/music".
  const Case cases[] = {
      {nullptr, "Desktop", home + "/Desktop"},
      {nullptr, "Personal", home + "/Documents"},
      {nullptr, "{374DE290-123F-4565-9164-39C4925E467B}", home + "/Downloads"},
      {nullptr, "My Video", home + "/Videos"},
      {nullptr, "AppData", home + "/.config"},
      {nullptr, "Local AppData", home + "/.local/share"},
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "Desktop", home + "/Bureau"},
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "Personal", home + "/Documents"},
      {"# c\n  XDG_MUSIC_DIR=\"/srv/music/\"\n", "My Music", "/srv/music"},
      {"XDG_PICTURES_DIR=\"$HOME/\"\n", "My Pictures", ""},  // the home: disabled
      {"XDG_VIDEOS_DIR=\"$HOME/My \\\"V\\\"\"\n", "My Video", home + "/My \"V\""},
      {"XDG_TEMPLATES_DIR=\"relative\"\n", "Templates", ""},
      // Blanks and tabs around "=" are skipped, as the XDG lookup does.
      {"XDG_DOCUMENTS_DIR = \"$HOME/Docs\"\n", "Personal", home + "/Docs"},
      {"XDG_DOCUMENTS_DIR\t=\t\"$HOME/Docs\"\t\n", "Personal", home + "/Docs"},
      {"XDG_DOCUMENTS_DIR=  \"/srv/docs\"\r\n", "Personal", "/srv/docs"},
  };
  for (const Case& c : cases) {
    // Without this, a row with no file could read the one an earlier row wrote.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    if (c.file) zbtest::WriteUserDirs(home, c.file);
    const auto folders = Folders(home);
    const auto it = folders.find(c.name);
    // An absent name and an empty path both compare equal to "".
    EXPECT_EQ(c.want, it == folders.end() ? "" : it->second) << (c.file ? c.file : "none");
  }

  // A user-dirs.dirs that is a link (or lies below one) is not read.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const std::string elsewhere = env.Path("elsewhere");
  // Following either link below would give "/etc" for Desktop, so the default shows the file went
  // unread.
  zbtest::WriteUserDirs(elsewhere, "XDG_DESKTOP_DIR=\"/etc\"\n");
  std::filesystem::create_directory_symlink(elsewhere + "/.config", home + "/.config");
  EXPECT_EQ(home + "/Desktop", Folders(home)["Desktop"]);
  // Removes the link only; its target must stay for the second link.
  std::filesystem::remove(home + "/.config");
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_symlink(elsewhere + "/.config/user-dirs.dirs",
                                  home + "/.config/user-dirs.dirs");
  EXPECT_EQ(home + "/Desktop", Folders(home)["Desktop"]);
}

TEST(AccountProfilesTest, FolderTestNeverFollowsALink) {
  zbtest::TestEnv env;
  const std::string home = env.Path("u");
  std::filesystem::create_directories(home + "/real/sub");
  std::filesystem::create_directory_symlink(home + "/real", home + "/link");
  std::ofstream(home + "/file") << "x";
  struct Case {
    std::string path;
    bool folder;
  };
  // "/link/sub" leads to the existing "/real/sub", so a check of the last component alone would
  // accept it.
  const Case cases[] = {{home, true},
                        {home + "/real/sub", true},
                        {home + "/link", false},
                        {home + "/link/sub", false},
                        {home + "/file", false},
                        {home + "/none", false},
                        {"relative", false}};
  for (const Case& c : cases) EXPECT_EQ(c.folder, zb::os::IsFolderNoFollow(home, c.path)) << c.path;
}

}  // namespace
