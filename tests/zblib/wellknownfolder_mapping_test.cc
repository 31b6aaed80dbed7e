// The moniker mapping file: its exact lines from the token map, entries that
// would forge fields or lines left out, the file written whole and only
// after a successful resolution, and the promotion or removal of numbered
// copies in a folder that may hold planted links.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zblib/shared/wellknownfolder_paths_internal.h"
#include "shared/zblib/wellknownfolder.h"
#include "support/line_catcher.h"
#include "support/log_lines.h"
#include "support/store_test.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
// A folder's entries: name to content, "@<target>" for a link, "<dir>" for a folder.
using Listing = std::map<std::string, std::string>;

// The name a numbered copy is promoted to. Copies carry an underscore and their number before the
// extension, as in USER_MONIKER_ABSMAP_42.zbf.
constexpr char kCurrent[] = "USER_MONIKER_ABSMAP.zbf";

// The stream is a temporary, so it is closed, and the text written out, at the end of the
// statement. Opening follows links, so this must be given plain files when a link's target is not
// meant to change.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Builds a folder from its Listing. A link's target need not exist yet, and a text starting with
// "@" cannot be written as content because it is taken for a link.
void Make(const std::string& folder, const Listing& entries) {
  fs::create_directories(folder);
  for (const auto& [name, what] : entries) {
    const std::string path = folder + "/" + name;
    if (what == "<dir>") {
      fs::create_directory(path);
    } else if (!what.empty() && what[0] == '@') {
      fs::create_symlink(what.substr(1), path);
    } else {
      WriteText(path, what);
    }
  }
}

// Reverses Make, so a folder's state can be compared with a Listing in one step, including entries
// that should not be there.
Listing List(const std::string& folder) {
  Listing entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    // The link test has to come first: is_directory follows links, so a link to a folder would be
    // listed as "<dir>" and a link to a file would be read as if it were that file.
    if (entry.is_symlink()) {
      entries[name] = "@" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "<dir>";
    } else {
      entries[name] = zbtest::ReadFile(entry.path());
    }
  }
  return entries;
}

class WellKnownFolderMappingTest : public zbtest::StoreTest {};

// The token map is filled by hand, which tests the line format without depending on the accounts
// of the machine.
TEST_F(WellKnownFolderMappingTest, LinesFollowTheTokenMapAndLeaveOutForgedEntries) {
  WellKnownFolderImpl folders;
  // With no tokens the call still succeeds, and it empties the vector rather than appending to it.
  Lines lines = {"stale"};
  EXPECT_TRUE(folders.GenerateUserMonikerToActualMapping(lines));
  EXPECT_TRUE(lines.empty());

  // Taken by reference, so the entries below land in the object's own map.
  auto& tokens = folders.Private().m_userTokenToPathsMap;
  tokens.emplace("HQ\\user2\\%Desktop%", "/home/user2/Desktop");
  tokens.emplace("hq\\USER1\\%Libraries%", "/home/user1/Documents");
  tokens.emplace("HQ\\user1\\%Home%", "/home/user1");
  tokens.emplace("HQ\\user1\\%Libraries%", "/home/user1/Music");
  // This entry and the next three must be left out. They hold a field separator in the path, line
  // breaks that would add a complete line for HQ\root, a separator in the token, and a carriage
  // return in the path.
  tokens.emplace("HQ\\user1\\%Desktop%", "/home/user1/Desk|top");
  tokens.emplace("HQ\\evil\\%Desktop%", "/tmp/x\n|HQ\\root\\%Desktop%|/root|");
  tokens.emplace("HQ\\e|vil\\%Home%", "/tmp/h");
  tokens.emplace("HQ\\cr\\%Home%", "/tmp/h\r");

  zbtest::LineCatcher log(-1);
  ASSERT_TRUE(folders.GenerateUserMonikerToActualMapping(lines));
  EXPECT_EQ((Lines{
                "|HQ\\user1\\%Home%|/home/user1|",
                "|hq\\USER1\\%Libraries%|/home/user1/Documents|",
                "|HQ\\user1\\%Libraries%|/home/user1/Music|",
                "|HQ\\user2\\%Desktop%|/home/user2/Desktop|",
            }),
            lines);
  // One line for each of the four entries left out, and none for the four written.
  const Lines logged = log.Take();
  EXPECT_EQ(4u, logged.size());
  for (const std::string& line : logged) {
    EXPECT_EQ(0u, line.find("-1 WellKnownFolderImpl::GenerateUserMonikerToActualMapping: "
                            "Skipping user token ["))
        << line;
  }
}

// Three targets are written: an existing file, a link and a new name.
TEST_F(WellKnownFolderMappingTest, FileIsWrittenWholeInPlaceOfAnEarlierOneOrALink) {
  const std::string folder = env_.Path("jobs");
  const std::string outside = env_.Path("outside");
  // The link is made before its target exists; the target is written on the next line.
  Make(folder, {{kCurrent, "|old|line|\n|another|old|\n"}, {"link.zbf", "@" + outside}});
  WriteText(outside, "kept");

  const Lines lines = {"|HQ\\user1\\%Home%|/home/user1|", "|HQ\\user2\\%Home%|/home/user2|"};
  ASSERT_FALSE(wkf_paths::WriteMappingFile(folder + "/" + kCurrent, lines).IsError());
  // Without lines the result is an empty file. It must take the place of the link itself, so the
  // file the link pointed to keeps its text.
  ASSERT_FALSE(wkf_paths::WriteMappingFile(folder + "/link.zbf", {}).IsError());
  ASSERT_FALSE(wkf_paths::WriteMappingFile(folder + "/new.zbf", lines).IsError());
  const std::string text = "|HQ\\user1\\%Home%|/home/user1|\n|HQ\\user2\\%Home%|/home/user2|\n";
  // The whole folder is compared, so a temporary file left behind by the writing would fail here
  // too.
  EXPECT_EQ((Listing{{kCurrent, text}, {"link.zbf", ""}, {"new.zbf", text}}), List(folder));
  EXPECT_EQ("kept", zbtest::ReadFile(outside));

  // A missing parent folder is an error, and it is not created on the way.
  const CHxError error = wkf_paths::WriteMappingFile(env_.Path("missing/map.zbf"), lines);
  EXPECT_TRUE(error.IsError());
  EXPECT_FALSE(fs::exists(env_.Path("missing")));
}

// Whether user folders can be resolved depends on the machine running the test, so both outcomes
// are checked, each with its own rules.
TEST_F(WellKnownFolderMappingTest, FileOnlyAfterASuccessfulResolution) {
  const std::string file = env_.Path("map.zbf");
  WriteText(file, "|earlier|file|\n");
  WellKnownFolderImpl folders;
  ASSERT_TRUE(folders.AddContent(std::string("%LogFiles%")));

  // The entry already in the map shows whether a failed resolution changes what the caller passed
  // in.
  NoCaseStringMultimap tokens = {{"caller", "/kept"}};
  const CHxError resolution = folders.GetUserTokenToPathsMapForMapFile(tokens);
  // Set up after the first resolution, so that only lines from the calls below are counted.
  zbtest::LineCatcher log(-1);
  if (resolution.IsError()) {
    EXPECT_NE(std::string::npos, resolution.AsString().find("EnumUserFolders failed"));
    EXPECT_EQ((NoCaseStringMultimap{{"caller", "/kept"}}), tokens);
    // Both ways of writing the file must fail and leave the earlier one as it was.
    // WriteMonikerMapping hands the error back without a line at this level;
    // GenerateUserMonikerToActualMapping turns it into false and logs it, hence exactly one line.
    EXPECT_TRUE(folders.WriteMonikerMapping(file).IsError());
    EXPECT_FALSE(folders.GenerateUserMonikerToActualMapping(file));
    EXPECT_EQ("|earlier|file|\n", zbtest::ReadFile(file));
    const Lines logged = log.Take();
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(0u, logged[0].find("-1 WellKnownFolderImpl::GenerateUserMonikerToActualMapping: "
                                 "WriteMonikerMapping failed with error ["));
  } else {
    EXPECT_TRUE(folders.GenerateUserMonikerToActualMapping(file));
    Lines lines;
    // The vector overload gives the lines that the file overload wrote, so joining them with a
    // newline after each must rebuild the file.
    folders.GenerateUserMonikerToActualMapping(lines);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    EXPECT_EQ(text, zbtest::ReadFile(file));
  }
}

// Each case gives a folder before and after the call and the number asked for.
TEST_F(WellKnownFolderMappingTest, CleanupPromotesTheNumberedCopyOrRemovesEveryOne) {
  const std::string outside = env_.Path("outside");
  const std::string link = "@" + outside;
  struct Case {
    const char* what;
    Listing before;
    int64_t number;
    Listing after;
  };
  // If the copy with the given number is a plain file, it becomes the current file and other
  // copies stay: 42 is promoted while 7 remains. If it is absent, files named with the exact
  // prefix, any text or none, and ".zbf" are removed. Case counts, a longer ending such as
  // ".zbf.bak" does not match, and a folder of that name stays. If the wanted name is a link,
  // nothing is promoted or removed.
  const Case cases[] = {
      {"the numbered copy replaces the current file",
       {{kCurrent, "old"},
        {"USER_MONIKER_ABSMAP_42.zbf", "new"},
        {"USER_MONIKER_ABSMAP_7.zbf", "7"}},
       42,
       {{kCurrent, "new"}, {"USER_MONIKER_ABSMAP_7.zbf", "7"}}},
      {"the numbered copy becomes the first current file",
       {{"USER_MONIKER_ABSMAP_42.zbf", "new"}},
       42,
       {{kCurrent, "new"}}},
      {"a negative number keeps its sign",
       {{kCurrent, "old"}, {"USER_MONIKER_ABSMAP_-1.zbf", "neg"}},
       -1,
       {{kCurrent, "neg"}}},
      {"the largest number",
       {{"USER_MONIKER_ABSMAP_9223372036854775807.zbf", "max"}},
       INT64_MAX,
       {{kCurrent, "max"}}},
      {"an absent copy removes every numbered file and nothing else",
       {{kCurrent, "old"},
        {"USER_MONIKER_ABSMAP_7.zbf", "7"},
        {"USER_MONIKER_ABSMAP_-1.zbf", "-1"},
        {"USER_MONIKER_ABSMAP_.zbf", ""},
        {"USER_MONIKER_ABSMAP_x y.zbf", "x"},
        {"USER_MONIKER_ABSMAP_7.zbf.bak", "bak"},
        {"user_moniker_absmap_7.zbf", "lower"},
        {"USER_MONIKER_ABSMAP_5.zbf", "<dir>"},
        {"other.zbf", "other"}},
       42,
       {{kCurrent, "old"},
        {"USER_MONIKER_ABSMAP_7.zbf.bak", "bak"},
        {"user_moniker_absmap_7.zbf", "lower"},
        {"USER_MONIKER_ABSMAP_5.zbf", "<dir>"},
        {"other.zbf", "other"}}},
      {"a planted link is never promoted",
       {{kCurrent, "old"}, {"USER_MONIKER_ABSMAP_42.zbf", link}},
       42,
       {{kCurrent, "old"}, {"USER_MONIKER_ABSMAP_42.zbf", link}}},
      {"a planted link is removed, not what it names",
       {{"USER_MONIKER_ABSMAP_7.zbf", link}},
       42,
       {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A new folder for each case, so leftovers of one cannot affect the next.
    const std::string folder = env_.Path("jobs" + std::to_string(round++));
    // Written again before each case, so that damage to the link's target is reported for the case
    // that caused it.
    WriteText(outside, "secret");
    Make(folder, c.before);
    // A fresh object without any content is enough, as the cleanup works from the folder and the
    // number alone.
    WellKnownFolderImpl().CleanupMappingFile(folder, c.number);
    EXPECT_EQ(c.after, List(folder)) << c.what;
    EXPECT_EQ("secret", zbtest::ReadFile(outside)) << c.what;
  }
}

TEST_F(WellKnownFolderMappingTest, CleanupDoesNotFollowALinkedFolder) {
  const std::string real = env_.Path("real");
  const Listing entries = {{kCurrent, "old"}, {"USER_MONIKER_ABSMAP_7.zbf", "7"}};
  Make(real, entries);
  fs::create_directory_symlink(real, env_.Path("linked"));
  WellKnownFolderImpl folders;
  // The two numbers take the two different paths through the cleanup: 7 exists and would be
  // promoted, 42 is absent and would have the numbered copy removed. Neither may happen through
  // the link.
  folders.CleanupMappingFile(env_.Path("linked"), 7);
  folders.CleanupMappingFile(env_.Path("linked"), 42);
  // A folder that does not exist must simply be passed over.
  folders.CleanupMappingFile(env_.Path("absent"), 42);
  // Listed by its real path, which shows both files untouched.
  EXPECT_EQ(entries, List(real));
}

}  // namespace
