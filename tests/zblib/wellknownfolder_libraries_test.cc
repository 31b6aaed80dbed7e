// Shell libraries: a libraries folder's "*.library-ms" descriptions give the
// folders their search connectors name, in library-then-folder order; only
// local folders count; a description that is not a plain, small, well-formed
// file without a document type stops the listing with its error.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_error.h"
#include "shared/zblib/wellknownfolder.h"
#include "support/folder_fixture.h"
#include "support/line_catcher.h"
#include "support/store_test.h"

namespace {

using zbtest::LibraryXml;
using zbtest::WriteLibrary;
using zbtest::WriteTextFile;

// Two helpers serve the tests below: Wide turns a path into the wide text the calls take, and
// Paths reduces a result map to its folder paths while checking the moniker of each entry.
class LibrariesTest : public zbtest::StoreTest {
 protected:
  // Each char becomes one wide character with no decoding, so this suits ASCII paths only.
  std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
  // Entries that share a key come out in the order they were added. As the tests use a single
  // moniker, the returned vector therefore shows the order in which folders were found. A wrong
  // moniker fails the test but its path is still returned, so the later comparison remains
  // readable.
  std::vector<std::string> Paths(const NoCaseStringMultimap& results) {
    std::vector<std::string> paths;
    for (const auto& [moniker, path] : results) {
      EXPECT_EQ("%Libraries%", moniker);
      paths.push_back(path);
    }
    return paths;
  }
};

TEST_F(LibrariesTest, EachLibraryAddsItsFoldersInOrderUnderTheMoniker) {
  const std::string folder = env_.Path("Libraries");
  WriteLibrary(folder, "Documents", {"/home/u/Documents", "/srv/Shared Docs"});
  WriteLibrary(folder, "Music", {"/home/u/Music", "/home/u/music"});
  WriteTextFile(folder + "/desktop.ini", "[.ShellClassInfo]\n");  // not a library
  // Level 3 is the level of the lines checked further down, so the catcher has to exist before the
  // listing runs.
  zbtest::LineCatcher log(3);

  WellKnownFolderImpl folders;
  NoCaseStringMultimap results;
  const CHxError error = folders.EnumLibraryFolders(Wide(folder).c_str(), "%Libraries%", &results);
  ASSERT_FALSE(error.IsError()) << error.AsString();

  // Libraries come in listing order; each library's folders stay together
  // and in its own order. Folders differing only in case are both kept.
  const std::vector<std::string> documents{"/home/u/Documents", "/srv/Shared Docs"};
  const std::vector<std::string> music{"/home/u/Music", "/home/u/music"};
  std::vector<std::string> expected = documents;
  expected.insert(expected.end(), music.begin(), music.end());
  std::vector<std::string> paths = Paths(results);
  // Stops here on a wrong count, because front() below needs at least one path.
  ASSERT_EQ(4u, paths.size());
  // The order in which a folder lists its files is not fixed, so the first path tells which
  // library was read first. If it is "/home/u/Music", the expected order becomes both music
  // folders and then both document folders; any mixing of the two libraries still fails.
  if (paths.front() == music.front()) {
    expected = music;
    expected.insert(expected.end(), documents.begin(), documents.end());
  }
  EXPECT_EQ(expected, paths);
  EXPECT_TRUE(log.Saw("3 WellKnownFolderImpl::EnumLibraryFolders: Found library file [" + folder +
                      "/Music.library-ms]"));
  EXPECT_TRUE(
      log.Saw("3 WellKnownFolderImpl::ExtractFolderPathFromLibrary: "
              "FolderPath=[/srv/Shared Docs]"));

  // Below level 3 nothing is logged.
  zbtest::LineCatcher quiet(2);
  // Emptied so that the count of 4 below comes from the second listing alone.
  results.clear();
  EXPECT_FALSE(folders.EnumLibraryFolders(Wide(folder).c_str(), "%Libraries%", &results).IsError());
  EXPECT_EQ(4u, results.size());
  EXPECT_TRUE(quiet.Take().empty());
}

// One description holds every location of the table, so the test also shows that a location left
// out does not stop the ones around it from being added.
TEST_F(LibrariesTest, OnlyLocationsThatAreLocalFoldersCount) {
  struct Case {
    const char* url;
    const char* folder;  // null: left out
  };
  // An absolute path is taken as it stands, and a file URL counts when its host is empty or
  // localhost, with the scheme in any case and escapes decoded: "My%20Music" becomes "My Music".
  // Left out are other hosts, "file:" with a single slash, other schemes, relative paths, drive
  // and server paths, and the empty text. The "%2" lacks its second hex digit, and "%00" would put
  // a zero byte into the path, where C calls would cut it short.
  const Case cases[] = {
      {"/home/u/Projects", "/home/u/Projects"},
      {"file:///home/u/My%20Music", "/home/u/My Music"},
      {"FILE://localhost/srv/data", "/srv/data"},
      {"file://fileserver/share/docs", nullptr},
      {"file:/home/u/x", nullptr},
      {"http://example.com/docs", nullptr},
      {"knownfolder:{FDD39AD0-238F-46AF-ADB4-6C85480369C7}", nullptr},
      {"shell:Documents", nullptr},
      {"relative/folder", nullptr},
      {"C:\\Users\\u\\Documents", nullptr},
      {"\\\\server\\share", nullptr},
      {"file:///home/u/broken%2", nullptr},
      {"file:///home/u/zero%00byte", nullptr},
      {"", nullptr},
  };
  std::vector<std::string> urls;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    urls.push_back(c.url);
    if (c.folder) expected.push_back(c.folder);
  }
  // A <url> outside a search connector's simple location is no folder of the
  // library.
  std::string xml = LibraryXml(urls);
  // The added path is absolute and would pass as a local folder, so only its place in the document
  // can keep it out.
  xml.insert(xml.find("</libraryDescription>"),
             "<propertyStore><url>/not/a/connector</url></propertyStore>\n");
  const std::string file = env_.Path("Libraries/Mixed.library-ms");
  WriteTextFile(file, xml);

  WellKnownFolderImpl folders;
  NoCaseStringMultimap results;
  const CHxError error = folders.ExtractFolderPathFromLibrary(Wide(file), "%Libraries%", &results);
  ASSERT_FALSE(error.IsError()) << error.AsString();
  EXPECT_EQ(expected, Paths(results));
}

// Each refused file has its own Win32 code, and a map that already holds an entry must come back
// unchanged.
TEST_F(LibrariesTest, UnsafeOrBrokenDescriptionsAreRefusedAndAddNothing) {
  const std::string folder = env_.Path("Bad");
  // Kept outside the folder of bad files, this library is the target of both the external entity
  // and the link below. It is readable, so following either one would succeed and show up as a
  // wrong result.
  const std::string good = WriteLibrary(env_.Path("Elsewhere"), "Good", {"/home/u/Documents"});
  // The first line of a normal description is cut off, by taking the text after its first newline,
  // and replaced with a head that carries a document type. Here lol2 names lol four times, the
  // small form of an expansion that grows with each level.
  const std::string entities =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>\n" +
      LibraryXml({"/home/&lol2;"}).substr(LibraryXml({}).find('\n') + 1);
  // Built like the text above, but the entity x points to another file, whose content would be
  // pulled into the location if it were resolved.
  const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE l [<!ENTITY x SYSTEM \"file://" +
                               good + "\">]>\n" +
                               LibraryXml({"&x;"}).substr(LibraryXml({}).find('\n') + 1);
  struct Case {
    const char* name;
    uint32_t code;
  };
  WriteTextFile(folder + "/broken.library-ms", "<libraryDescription><searchConnector>");
  WriteTextFile(folder + "/entities.library-ms", entities);
  WriteTextFile(folder + "/external.library-ms", external);
  // Spaces after the root element are legal XML, so the document stays well formed and only its
  // size, just over 1 MiB, can be the reason for refusal.
  WriteTextFile(folder + "/huge.library-ms",
                LibraryXml({"/home/u/Documents"}) + std::string(1024 * 1024, ' '));
  ASSERT_EQ(0, symlink(good.c_str(), (folder + "/link.library-ms").c_str()));
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(0, mkfifo((folder + "/fifo.library-ms").c_str(), 0600));
  // Nothing above creates "missing", so its code 2 is that of an absent file. The three XML cases
  // share 13, while size, link and FIFO each have a code of their own.
  const Case cases[] = {
      {"broken", 13}, {"entities", 13}, {"external", 13}, {"huge", 223},
      {"link", 161},  {"fifo", 5},      {"missing", 2},
  };
  WellKnownFolderImpl folders;
  for (const Case& c : cases) {
    // The map starts with one entry under the same moniker, so a size of 1 afterwards shows that
    // nothing was added and nothing was cleared.
    NoCaseStringMultimap results{{"%Libraries%", "/kept"}};
    const std::string file = folder + "/" + c.name + ".library-ms";
    const CHxError error =
        folders.ExtractFolderPathFromLibrary(Wide(file), "%Libraries%", &results);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, c.code)) << c.name << ": " << error.AsString();
    EXPECT_EQ(1u, results.size()) << c.name;
  }
  // The good library read through its own name is fine.
  NoCaseStringMultimap results;
  // Reading the link's target directly works, which shows that code 161 above came from the link
  // and not from the content.
  EXPECT_FALSE(folders.ExtractFolderPathFromLibrary(Wide(good), "%Libraries%", &results).IsError());
  EXPECT_EQ(1u, results.size());
}

// An existing folder without descriptions gives 2 and an absent folder gives 3, so a caller can
// tell them apart; the error text also names the step that failed.
TEST_F(LibrariesTest, ListingErrorsComeBackWithTheStepThatFailed) {
  WellKnownFolderImpl folders;
  NoCaseStringMultimap results;

  // No description at all, and no folder at all.
  const std::string empty = env_.Path("Empty");
  zbtest::MakeFolders(empty);
  CHxError error = folders.EnumLibraryFolders(Wide(empty).c_str(), "%Libraries%", &results);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 2)) << error.AsString();
  EXPECT_NE(std::string::npos, error.AsString().find("ZBFindFirstFile failed"));
  error = folders.EnumLibraryFolders(Wide(env_.Path("Missing")).c_str(), "%Libraries%", &results);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 3)) << error.AsString();

  // One broken library stops the listing with its own error; a library
  // listed before it keeps its folders, one after it is not read.
  const std::string folder = env_.Path("Libraries");
  WriteTextFile(folder + "/Broken.library-ms", "not xml");
  WriteLibrary(folder, "Good", {"/home/u/a", "/home/u/b"});
  zbtest::LineCatcher log(3);
  error = folders.EnumLibraryFolders(Wide(folder).c_str(), "%Libraries%", &results);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 13)) << error.AsString();
  EXPECT_NE(std::string::npos, error.AsString().find("ExtractFolderPathFromLibrary failed"));
  // The first logged line names the library that was read first, which depends on the folder's
  // listing order.
  const bool goodFirst = log.Take().front().find("Good.library-ms") != std::string::npos;
  // With Good read first, its two folders stay although the call fails. With Broken first, the
  // listing ends before Good is opened and the map, still empty after the two failures above,
  // stays empty.
  const std::vector<std::string> kept =
      goodFirst ? std::vector<std::string>{"/home/u/a", "/home/u/b"} : std::vector<std::string>{};
  EXPECT_EQ(kept, Paths(results));
}

}  // namespace
