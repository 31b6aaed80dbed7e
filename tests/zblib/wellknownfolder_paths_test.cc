// Folder path results: the pruning of nested and repeated paths (case
// counts, whole components only), labels, the log folders of the product's
// instances, the non-default monikers and the failure answers of GetPaths.
#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/zblib/shared/wellknownfolder_paths_internal.h"
#include "shared/zblib/wellknownfolder.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/line_catcher.h"
#include "support/store_test.h"

namespace {

using Paths = std::vector<std::string>;

class WellKnownFolderPathsTest : public zbtest::StoreTest {};

// These functions work on text alone, so the tests need no store fixture.
TEST(WellKnownFolderPruneTest, SameOrNestedMeansTheSamePathOrBelowAWholeComponent) {
  // The relation has a direction: `later` is dropped if it equals `kept` or lies below it, not the
  // other way round.
  struct Case {
    const char* kept;
    const char* later;
    bool dropped;
  };
  // A trailing slash makes no difference. "/home/ab" starts with the text "/home/a" but the next
  // character is not a slash, so it is a sibling and stays. The pair "/home/a/Desktop" and
  // "/home/a" is false, which is why pruning has to look at shorter paths first.
  const Case cases[] = {
      {"/home/a", "/home/a", true},
      {"/home/a", "/home/a/", true},
      {"/home/a", "/home/a/Desktop", true},
      {"/home/a/", "/home/a/Desktop", true},
      {"/home/a", "/home/ab", false},
      {"/home/a", "/home/a-b/x", false},
      {"/home/a", "/home/A", false},
      {"/home/a", "/Home/a/Desktop", false},
      {"/", "/srv/sync", true},
      {"/mnt/d/", "/mnt/d/Sync", true},
      {"/home/a/Desktop", "/home/a", false},
      {"relative", "relative/x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.dropped, wkf_paths::IsSameOrNestedPath(c.kept, c.later))
        << c.kept << " / " << c.later;
  }
}

TEST(WellKnownFolderPruneTest, KeepsShortestFirstAndDropsRepeatsAndNestedPaths) {
  struct Case {
    const char* what;
    Paths in;
    Paths out;
  };
  // Paths of equal length keep their input order. In the third case "/home/a" and "/home/A" have 7
  // characters each and come first; "/home/a/" with 8 then repeats the former and "/home/A/x" with
  // 9 lies below the latter, so both go. A kept path is returned as it was given, as with the
  // trailing slash of "/mnt/d/".
  const Case cases[] = {
      {"two desktops, the shorter first",
       {"/home/bb/Desktop", "/home/a/Desktop"},
       {"/home/a/Desktop", "/home/bb/Desktop"}},
      {"desktops inside their homes",
       {"/home/a", "/home/a/Desktop", "/home/bb/Desktop", "/home/bb"},
       {"/home/a", "/home/bb"}},
      {"folders differing in case are both kept",
       {"/home/A/x", "/home/a", "/home/a/", "/home/A"},
       {"/home/a", "/home/A"}},
      {"a repeated path once", {"/srv/x", "/srv/x", "/srv/x"}, {"/srv/x"}},
      {"a root swallows its tree; a sibling with a longer name stays",
       {"/mnt/d/Sync", "/mnt/d/", "/home/ab", "/home/a"},
       {"/mnt/d/", "/home/a", "/home/ab"}},
      {"an empty path names no folder", {"", "/x", ""}, {"/x"}},
      {"nothing in, nothing out", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, wkf_paths::PrunePaths(c.in)) << c.what;
}

// The plain walk: every kept path against every later one.
std::vector<std::string> PruneByWalk(std::vector<std::string> paths) {
  // A folder's path is shorter than the paths below it, so after this sort one pass is enough:
  // whatever could cover a path has already been handled. The sort must be stable, since the
  // expected results keep paths of equal length in input order.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    bool covered = false;
    // The cost grows with the square of the number of paths, but the check is simple enough to
    // serve as the reference for PrunePaths.
    for (const std::string& k : kept) covered = covered || wkf_paths::IsSameOrNestedPath(k, p);
    if (!covered) kept.push_back(p);
  }
  return kept;
}

TEST(WellKnownFolderPruneTest, AgreesWithTheWalkOverEveryKeptPath) {
  // Few distinct names, so repeats, prefixes that are not parents and case
  // twins come up often.
  const char* const names[] = {"a", "A", "ab", "a-b", "b", "a.b"};
  // With a fixed seed the same paths are made on each run, so a failing round can be repeated.
  std::mt19937 random(27);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> paths;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      // About one path in eight is relative. The depth runs from 0 to 4, and depth 0 leaves just
      // "/" or the empty path.
      std::string path = random() % 8 == 0 ? "" : "/";
      const int depth = static_cast<int>(random() % 5);
      for (int d = 0; d < depth; ++d) {
        path += names[random() % std::size(names)];
        // Names are always separated by a slash, and about one path in four also ends with one:
        // "a" and "ab" give "/a/ab" or "/a/ab/".
        if (d + 1 < depth || random() % 4 == 0) path += "/";
      }
      paths.push_back(path);
    }
    EXPECT_EQ(PruneByWalk(paths), wkf_paths::PrunePaths(paths)) << "round " << round;
  }
}

// Sorting and dropping must treat path and label as one item. The Desktop entry comes first in the
// input but lies below "/home/a", so it goes together with its label, and the Home entry moves to
// the front with its own.
TEST(WellKnownFolderPruneTest, LabelsStayWithTheirPaths) {
  const std::vector<CWellKnownFolderInfo> in = {
      {"/home/a/Desktop", "%Desktop%(a)"},
      {"/home/a", "%Home%(home)"},
      {"/home/bb/Music", "%Music%(bb)"},
  };
  const auto out = wkf_paths::PruneFolders(in);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("/home/a", out[0].m_path);
  EXPECT_EQ("%Home%(home)", out[0].m_label);
  EXPECT_EQ("/home/bb/Music", out[1].m_path);
  EXPECT_EQ("%Music%(bb)", out[1].m_label);
}

// A trailing slash is ignored before the parent is looked up. The root has no name, so "/Data"
// gives the empty text, while a lone relative name such as "Data" stands for itself.
TEST(WellKnownFolderPruneTest, LabelNamesTheFolderHoldingThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/user1/Desktop", "user1"},
      {"/home/user1/Desktop/", "user1"},
      {"/Data", ""},
      {"Data", "Data"},
      {"mnt/Data", "mnt"},
      {"/", ""},
      {"//x", ""},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent, wkf_paths::ParentName(path)) << path;
  // A label is the moniker followed by the parent's name in parentheses. For "/home/user1/" the
  // parent is "home", not "user1".
  EXPECT_EQ("%Desktop%(user1)", wkf_paths::Label("%Desktop%", "/home/user1/Desktop"));
  EXPECT_EQ("%Home%(home)", wkf_paths::Label("%Home%", "/home/user1/"));
}

TEST_F(WellKnownFolderPathsTest, NonDefaultMonikersAreAppendedInOrder) {
  WellKnownFolderImpl folders;
  const Paths eight = {"%NTUSER%",  "%WALLPAPER%",    "%SCRSAVER%", "%FAVORITES%",
                       "%APPDATA%", "%LOCALAPPDATA%", "%SYSTEM%",   "%PROGRAMDATA%"};
  Paths monikers;
  // Called twice on one vector to show that the names are appended: neither call clears what is
  // there or skips names already present, so 16 entries result.
  EXPECT_FALSE(folders.GetNonDefaultMonikers(monikers).IsError());
  EXPECT_FALSE(folders.GetNonDefaultMonikers(monikers).IsError());
  Paths twice = eight;
  twice.insert(twice.end(), eight.begin(), eight.end());
  EXPECT_EQ(twice, monikers);
}

TEST_F(WellKnownFolderPathsTest, LogFoldersOfEveryInstanceAndAMissingOneLogged) {
  SetText("EventManager", "dEVLOGDIR", env_.Path("log1"));
  // A second object is used so that moving the focus to Instance002 leaves the fixture's own
  // object where it is.
  ZBPlatformInfo second;
  ASSERT_EQ(1, second.setFocus("Instance002"));
  ASSERT_EQ(1, second.setString("EventManager", "dEVLOGDIR", env_.Path("log2")));
  // This instance gets a key but no log folder value, which makes it the one that is reported.
  ASSERT_TRUE(second.createRegKey("SOFTWARE/Zembrik Systems/Solmira/Instance003"));

  zbtest::LineCatcher lines(-1);
  WellKnownFolderImpl folders;
  // The entry already present shows that found folders are appended.
  Paths found = {"kept"};
  folders.EnumerateLogFolders(found);
  EXPECT_EQ((Paths{"kept", env_.Path("log1"), env_.Path("log2")}), found);
  // The comparison covers the complete output, so the instances that do have a folder must not log
  // anything at this level.
  EXPECT_EQ((Paths{"-1 WellKnownFolder::EnumerateLogFolders: Failed to get Solmira log file "
                   "directory for instance [Instance003]."}),
            lines.Take());
}

// With no content added, both overloads return 0, and the caller's container keeps its old entry
// instead of being emptied.
TEST_F(WellKnownFolderPathsTest, NoContentLeavesTheCallersPathsAlone) {
  zbtest::LineCatcher lines(0);
  WellKnownFolderImpl folders;
  Paths paths = {"/old"};
  EXPECT_EQ(0u, folders.GetPaths(paths));
  EXPECT_EQ(Paths{"/old"}, paths);
  std::list<CWellKnownFolderInfo> list = {{"/old", "old"}};
  EXPECT_EQ(0u, folders.GetPaths(list));
  EXPECT_EQ(1u, list.size());
  // One line for each of the two calls.
  EXPECT_EQ((std::vector<std::string>{"0 WellKnownFolderImpl::GetPaths: No well-known folders",
                                      "0 WellKnownFolderImpl::GetPaths: No well-known folders"}),
            lines.Take());
}

// As the outcome depends on the accounts of the machine, the same resolution is tried first and
// its result selects the checks.
TEST_F(WellKnownFolderPathsTest, FailedProfileResolutionLeavesTheCallersPathsAlone) {
  WellKnownFolderImpl folders;
  ASSERT_TRUE(folders.AddContent(std::string("%Desktop%")));
  NoCaseStringMultimap results, tokens;
  // Uses the object's own moniker map, filled by AddContent above, so the trial has the input that
  // GetPaths works from.
  const bool resolves =
      !folders.EnumUserFolders(folders.Private().m_monikerToRegValueMap, results, tokens).IsError();

  Paths paths = {"/old"};
  std::list<CWellKnownFolderInfo> list = {{"/old", "old"}};
  const unsigned int vectorCount = folders.GetPaths(paths);
  const unsigned int listCount = folders.GetPaths(list);
  if (resolves) {
    // On success the returned count is the final size of the container.
    EXPECT_EQ(paths.size(), vectorCount);
    EXPECT_EQ(list.size(), listCount);
  } else {
    EXPECT_EQ(0u, vectorCount);
    EXPECT_EQ(Paths{"/old"}, paths);
    EXPECT_EQ(0u, listCount);
    EXPECT_EQ(1u, list.size());
  }
}

// Only "%Desktop%" is expanded. The unknown "%Pets%" and the lower-case "%desktop%" pass through
// unchanged, so the case of a moniker counts here, and these items come before the expanded
// folders.
TEST_F(WellKnownFolderPathsTest, ExpandMonikersPutsOtherItemsFirstInInputOrder) {
  const Paths items = {"/data", "%Desktop%", "%Pets%", "%desktop%"};
  const Paths others = {"/data", "%Pets%", "%desktop%"};
  const Paths result = WellKnownFolder::expandMonikers(items);
  // How many folders follow the three items depends on the machine, possibly none, so only a
  // minimum is required. It also keeps begin() + 3 below within the vector.
  ASSERT_GE(result.size(), others.size());
  EXPECT_EQ(others, Paths(result.begin(), result.begin() + 3));

  // The list overload must give the same items in the same order as the vector one.
  const std::list<std::string> listResult =
      WellKnownFolder::expandMonikers(std::list<std::string>(items.begin(), items.end()));
  EXPECT_EQ(result, Paths(listResult.begin(), listResult.end()));
}

}  // namespace
