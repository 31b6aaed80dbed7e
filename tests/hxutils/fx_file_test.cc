/*
 * Runs the file, folder and path helpers of FXFile, FXPath, CHxFile and their kin on real files
 * and checks that they answer with Windows error codes and Windows rules. The fixture's helpers
 * prepare and inspect files through plain streams, so file contents are not judged by the code
 * under test. Outcomes are compared as Win32 numbers, and many checks also look at the disk
 * afterwards, since a refused call must leave the old state whole. Within a test the order
 * matters: later steps build on files that earlier ones left behind.
 */
#include "platform/hxutils/fx_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "platform/hxutils/fx_string.h"
#include "platform/os/winerror.h"
#include "support/nested_folders.h"
#include "support/test_env.h"

namespace {

// Write takes a name relative to the test's folder, while Read and List take a full path, so their
// callers go through env_.Path themselves.
class FxFileTest : public testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) {
    // The stream is a temporary that flushes and closes at the end of this statement, so the
    // content is on disk before the next call looks at it. An existing file is emptied first.
    std::ofstream(env_.Path(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& path) {
    // A file that cannot be opened reads as "", the same as an empty one; where the difference
    // matters, a test has to check existence separately.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Collects the names a pattern finds into a set, so the order in which the folder yields them is
  // no part of a test. A failed first find gives an empty set, and its error goes to `first_error`
  // when the caller asks for it.
  std::set<std::string> List(const std::string& pattern, CHxError* first_error = nullptr) {
    std::set<std::string> names;
    auto_find_handle find;
    FXFile::CFileData data;
    CHxError e = FXFile::ZBFindFirstFile(find, pattern, data);
    if (first_error) *first_error = e;
    if (e.IsError()) return names;
    // The first find has already filled `data`, so its name is taken before the next one is asked
    // for. Any error ends the loop, not just the one for no more files.
    do {
      names.insert(FXString::ToString(data.cFileName));
    } while (!FXFile::ZBFindNextFile(find, data).IsError());
    return names;
  }
  zbtest::TestEnv env_;
};

TEST_F(FxFileTest, CreateReadWriteSeekTruncate) {
  const std::string path = env_.Path("data.bin");
  auto_handle file;
  ASSERT_FALSE(FXFile::ZBCreateFile(file, path, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL)
                   .IsError());
  uint32_t written = 0;
  ASSERT_FALSE(FXFile::ZBWriteFile(file, "hello world", 11, &written).IsError());
  EXPECT_EQ(written, 11u);

  int64_t position = -1;
  // Five bytes back from the end of 11 is position 6, where "world" starts.
  ASSERT_FALSE(FXFile::ZBSetFilePointer(file, -5, &position, FILE_END).IsError());
  EXPECT_EQ(position, 6);
  char buffer[16] = {};
  uint32_t read = 0;
  ASSERT_FALSE(FXFile::ZBReadFile(file, buffer, sizeof(buffer), &read).IsError());
  EXPECT_EQ(std::string(buffer, read), "world");
  // Reading at the end succeeds with zero bytes, as on Windows; a read loop has to stop on the
  // count, not on an error.
  ASSERT_FALSE(FXFile::ZBReadFile(file, buffer, sizeof(buffer), &read).IsError());
  EXPECT_EQ(read, 0u) << "end of file";
  EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::ZBSetFilePointer(file, -1, &position, FILE_BEGIN),
                                   ERROR_INVALID_PARAMETER));
  EXPECT_EQ(position, 6) << "untouched on failure";

  // The cut to 5 bytes leaves the position at 11, now past the end. The move by 0 from
  // FILE_CURRENT changes nothing and only reports where the handle stands.
  ASSERT_FALSE(FXFile::ZBTruncateFile(file, 5).IsError());
  ASSERT_FALSE(FXFile::ZBSetFilePointer(file, 0, &position, FILE_CURRENT).IsError());
  EXPECT_EQ(position, 11) << "truncation keeps the position";
  file.reset();
  EXPECT_EQ(Read(path), "hello");
}

TEST_F(FxFileTest, DispositionsAndErrors) {
  struct Row {
    const char* name;
    bool exists;
    uint32_t access;
    uint32_t disposition;
    uint32_t error;  // 0 for success
    const char* content_after;
  };
  // Each row has a file name of its own, so no row sees what another left. "a" shows that a
  // refused CREATE_NEW keeps the old content, "i" that an unknown disposition makes no file to
  // open, and "d" against "missing/j" that a missing file and a missing folder on the way give
  // different errors.
  const Row rows[] = {
      {"a", true, GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS, "old"},
      {"b", false, GENERIC_WRITE, CREATE_NEW, 0, ""},
      {"c", true, GENERIC_WRITE, CREATE_ALWAYS, 0, ""},
      {"d", false, GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, nullptr},
      {"e", true, GENERIC_READ, OPEN_EXISTING, 0, "old"},
      {"f", true, GENERIC_WRITE, OPEN_ALWAYS, 0, "old"},
      {"g", true, GENERIC_WRITE, TRUNCATE_EXISTING, 0, ""},
      {"h", false, GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, nullptr},
      {"i", false, GENERIC_WRITE, 99, ERROR_INVALID_PARAMETER, nullptr},
      {"missing/j", false, GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.exists) Write(row.name, "old");
    auto_handle file;
    const CHxError e = FXFile::ZBCreateFile(file, env_.Path(row.name), row.access, 0, nullptr,
                                            row.disposition, FILE_ATTRIBUTE_NORMAL);
    if (row.error == 0) {
      EXPECT_FALSE(e.IsError()) << e.AsString();
      EXPECT_TRUE(file.valid());
    } else {
      EXPECT_TRUE(FXErrorUtil::IsWin32(e, row.error)) << e.AsString();
      // A failed open must leave the handle empty, or its owner would later close something it
      // never got.
      EXPECT_FALSE(file.valid());
    }
    file.reset();
    // Null stands for a row where no file is expected, so there is nothing to read back.
    if (row.content_after) {
      EXPECT_EQ(Read(env_.Path(row.name)), row.content_after);
    }
  }

  // A folder opens only for queries with backup semantics.
  auto_handle folder;
  EXPECT_TRUE(FXErrorUtil::IsWin32(
      FXFile::ZBCreateFile(folder, env_.dir(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0),
      ERROR_ACCESS_DENIED));
  EXPECT_FALSE(FXFile::ZBCreateFile(folder, env_.dir(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS)
                   .IsError());
}

// CREATE_ALWAYS empties the file it opens, so a writer that followed the link would wipe the
// target. The unchanged "precious" shows that neither way of opening got that far.
TEST_F(FxFileTest, WritersDoNotFollowLinks) {
  Write("target", "precious");
  ASSERT_EQ(symlink(env_.Path("target").c_str(), env_.Path("link").c_str()), 0);
  auto_handle file;
  EXPECT_TRUE(
      FXFile::ZBCreateFile(file, env_.Path("link"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0)
          .IsError());
  CHxFile crt;
  EXPECT_TRUE(
      crt.Open(env_.Path("link"), CHxFile::kWriteOnly | CHxFile::kCreate, CHxFile::kModeWrite)
          .IsError());
  EXPECT_EQ(Read(env_.Path("target")), "precious");
  // Readers may follow.
  EXPECT_FALSE(
      FXFile::ZBCreateFile(file, env_.Path("link"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0)
          .IsError());
}

TEST_F(FxFileTest, FindPatterns) {
  ASSERT_EQ(mkdir(env_.Path("find").c_str(), 0755), 0);
  // The names are picked to tell Windows patterns from shell ones: "[x].log" would be a character
  // class in a shell, "noext" has no dot for "*.*" to match, and a shell's "*" would skip
  // ".hidden".
  for (const char* name : {"a.log", "b.log", "c.txt", "noext", "[x].log", ".hidden"})
    Write(std::string("find/") + name, "x");
  // A folder whose name fits "*.log" is found like a file, because the pattern looks at names and
  // not at kinds.
  ASSERT_EQ(mkdir(env_.Path("find/sub.log").c_str(), 0755), 0);
  const std::string d = env_.Path("find/");
  using Names = std::set<std::string>;
  EXPECT_EQ(List(d + "*.log"), (Names{"a.log", "b.log", "[x].log", "sub.log"}));
  // "?" stands for exactly one character, so "[x].log" and "sub.log", with three before the dot,
  // stay out.
  EXPECT_EQ(List(d + "?.log"), (Names{"a.log", "b.log"}));
  // Brackets are plain text in a pattern. Read as a class, this one would look for "x.log" and
  // find nothing.
  EXPECT_EQ(List(d + "[x].log"), (Names{"[x].log"}));
  EXPECT_EQ(List(d + "*.*"),
            (Names{"a.log", "b.log", "c.txt", "noext", "[x].log", ".hidden", "sub.log"}))
      << "every name, without . and ..";
  EXPECT_EQ(List(d + "A.LOG"), Names{}) << "names compare with case";

  CHxError e;
  // Called for the error alone. A folder without a match and a missing folder must stay apart: the
  // first is ERROR_FILE_NOT_FOUND, the second ERROR_PATH_NOT_FOUND.
  List(d + "*.none", &e);
  EXPECT_TRUE(FXErrorUtil::IsWin32(e, ERROR_FILE_NOT_FOUND)) << e.AsString();
  List(d + "missing/*", &e);
  EXPECT_TRUE(FXErrorUtil::IsWin32(e, ERROR_PATH_NOT_FOUND)) << e.AsString();

  auto_find_handle find;
  FXFile::CFileData data;
  // A pattern without wildcards finds the one entry of that name, and the next find then reports
  // the end.
  ASSERT_FALSE(FXFile::ZBFindFirstFile(find, d + "c.txt", data).IsError());
  EXPECT_EQ(data.nFileSizeLow, 1u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_NEAR(static_cast<double>(CTimeStamp::FromFileTime(data.ftLastWriteTime).AsUnixTime()),
              static_cast<double>(time(nullptr)), 60.0);
  EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::ZBFindNextFile(find, data), ERROR_NO_MORE_FILES));
  ASSERT_FALSE(FXFile::ZBFindFirstFile(find, d + "sub.log", data).IsError());
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  // The leading dot is what makes the entry hidden here; nothing else was set on the file.
  ASSERT_FALSE(FXFile::ZBFindFirstFile(find, d + ".hidden", data).IsError());
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(FxFileTest, LinksAreNeverListedAsFolders) {
  const std::string outside = env_.Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  Write("outside/keep.txt", "keep");
  ASSERT_EQ(mkdir(env_.Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(env_.Path("tree/sub").c_str(), 0755), 0);
  Write("tree/sub/f", "x");
  // The link sits two levels down, so the removal below meets it during its walk and not as the
  // folder it was given.
  ASSERT_EQ(symlink(outside.c_str(), env_.Path("tree/sub/escape").c_str()), 0);

  auto_find_handle find;
  FXFile::CFileData data;
  ASSERT_FALSE(FXFile::ZBFindFirstFile(find, env_.Path("tree/sub/escape"), data).IsError());
  // A walk that descends wherever the directory bit is set would leave the tree through this link,
  // so a find reports it as a reparse point without that bit.
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

  uint32_t attributes = 0;
  // Asked by path, the same link does carry the directory bit, next to the reparse one. Code that
  // decides whether to descend from these attributes has to test both.
  ASSERT_FALSE(FXFile::ZBGetFileAttributes(env_.Path("tree/sub/escape"), attributes).IsError());
  EXPECT_EQ(attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);

  // Removing the tree removes the link, not what it points to.
  EXPECT_TRUE(
      FXErrorUtil::IsWin32(FXFile::RemoveFolder(env_.Path("tree"), 0), ERROR_DIR_NOT_EMPTY));
  ASSERT_FALSE(FXFile::RemoveFolder(env_.Path("tree"), FXFile::kRemoveFolderRecursive).IsError());
  EXPECT_FALSE(FXPath::DoesPathExist(env_.Path("tree")));
  EXPECT_EQ(Read(env_.Path("outside/keep.txt")), "keep");
  // A link given as the folder is refused.
  ASSERT_EQ(symlink(outside.c_str(), env_.Path("link").c_str()), 0);
  EXPECT_TRUE(FXErrorUtil::IsWin32(
      FXFile::RemoveFolder(env_.Path("link"), FXFile::kRemoveFolderRecursive), ERROR_DIRECTORY));
  EXPECT_TRUE(FXFolder::DoesFolderExist(outside));
}

TEST_F(FxFileTest, RemoveFolderOptions) {
  EXPECT_TRUE(FXFile::RemoveFolder(env_.Path("none"), 0).IsError());
  // With 113 a folder that is already gone counts as removed, while 0 reports it as an error.
  EXPECT_FALSE(FXFile::RemoveFolder(env_.Path("none"), 113).IsError());

  ASSERT_FALSE(FXFile::CreateFoldersIteratively(env_.Path("p/q/r")).IsError());
  ASSERT_FALSE(FXFile::CreateFoldersIteratively(env_.Path("p/q/r")).IsError()) << "idempotent";
  Write("p/q/r/ro", "x");
  // On Linux deleting a file depends on the permissions of its folder, not on its own, so the
  // refusal below is a rule that FXFile keeps itself, as Windows does for read-only files. The
  // same tree then goes with 113.
  ASSERT_EQ(chmod(env_.Path("p/q/r/ro").c_str(), 0444), 0);
  Write("p/q/w", "x");
  EXPECT_TRUE(FXErrorUtil::IsWin32(
      FXFile::RemoveFolder(env_.Path("p"), FXFile::kRemoveFolderRecursive), ERROR_ACCESS_DENIED));
  EXPECT_TRUE(FXPath::DoesPathExist(env_.Path("p/q/r/ro")));
  ASSERT_FALSE(FXFile::RemoveFolder(env_.Path("p"), 113).IsError());
  EXPECT_FALSE(FXPath::DoesPathExist(env_.Path("p")));

  Write("file", "x");
  EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::CreateFoldersIteratively(env_.Path("file/sub")),
                                   ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::RemoveFolder(env_.Path("file"), 0), ERROR_DIRECTORY));
}

// Going on past a failure removes everything else, at every depth, and keeps
// only the entry that failed and the folders on its way.
TEST_F(FxFileTest, RemoveFolderGoesOnPastAFailure) {
  // The read-only "p/a/ro" can hold back just "p/a" and "p". Its sibling "b", the empty "p/d" and
  // the deep chain under "p/e" have to go whether the walk reaches them before or after the
  // failure.
  for (const char* folder : {"p/a/b", "p/c", "p/d", "p/e/x/y/z"})
    ASSERT_FALSE(FXFile::CreateFoldersIteratively(env_.Path(folder)).IsError());
  for (const char* file : {"p/a/ro", "p/a/b/f", "p/c/f", "p/e/x/y/z/f", "p/f"}) Write(file, "x");
  ASSERT_EQ(chmod(env_.Path("p/a/ro").c_str(), 0444), 0);
  EXPECT_TRUE(FXErrorUtil::IsWin32(
      FXFile::RemoveFolder(env_.Path("p"),
                           FXFile::kRemoveFolderRecursive | FXFile::kRemoveFolderContinueOnError),
      ERROR_ACCESS_DENIED));
  EXPECT_TRUE(FXPath::DoesPathExist(env_.Path("p/a/ro")));
  EXPECT_EQ(List(env_.Path("p/*")), (std::set<std::string>{"a"}));
  EXPECT_EQ(List(env_.Path("p/a/*")), (std::set<std::string>{"ro"}));

  // The same below the levels whose listings the walk holds open.
  std::string way = "q";
  ASSERT_FALSE(FXFile::CreateFoldersIteratively(env_.Path(way)).IsError());
  ASSERT_TRUE(zbtest::MakeNestedFolders(env_.Path(way), 100, "ro"));
  // After 99 steps `way` names the parent of the deepest folder, so the read-only file lies at way
  // + "/d/ro". The entries added beside "d" must be removed although the failure happens right
  // next to them, a hundred levels down.
  for (int i = 0; i < 99; ++i) way += "/d";
  ASSERT_FALSE(FXFile::CreateFoldersIteratively(env_.Path(way + "/x/y")).IsError());
  Write(way + "/x/y/f", "x");
  Write(way + "/f", "x");
  ASSERT_EQ(chmod(env_.Path(way + "/d/ro").c_str(), 0444), 0);
  EXPECT_TRUE(FXErrorUtil::IsWin32(
      FXFile::RemoveFolder(env_.Path("q"),
                           FXFile::kRemoveFolderRecursive | FXFile::kRemoveFolderContinueOnError),
      ERROR_ACCESS_DENIED));
  EXPECT_EQ(List(env_.Path(way + "/*")), (std::set<std::string>{"d"}));
  EXPECT_EQ(List(env_.Path(way + "/d/*")), (std::set<std::string>{"ro"}));
}

TEST_F(FxFileTest, MoveRemoveAndDeleteMatching) {
  Write("src", "new");
  Write("dst", "old");
  // Without the replace flag an existing target refuses the move and both files stay, which is why
  // the second try still finds "src".
  EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::ZBMoveFileEx(env_.Path("src"), env_.Path("dst"), 0),
                                   ERROR_ALREADY_EXISTS));
  EXPECT_EQ(Read(env_.Path("dst")), "old");
  ASSERT_FALSE(FXFile::ZBMoveFileEx(env_.Path("src"), env_.Path("dst"), MOVEFILE_REPLACE_EXISTING)
                   .IsError());
  EXPECT_EQ(Read(env_.Path("dst")), "new");
  EXPECT_FALSE(FXPath::DoesPathExist(env_.Path("src")));
  EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::ZBMoveFileEx(env_.Path("src"), env_.Path("x"), 0),
                                   ERROR_FILE_NOT_FOUND));

  EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::RemoveFile(env_.Path("src")), ERROR_FILE_NOT_FOUND));
  // RemoveFile does not take folders, and says so with the access error that Windows gives, not
  // with one about folders.
  EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::RemoveFile(env_.dir()), ERROR_ACCESS_DENIED));
  ASSERT_FALSE(FXFile::RemoveFile(env_.Path("dst")).IsError());

  for (const char* name : {"M_1.zbf", "M_2.zbf", "M_keep.txt"}) Write(name, "x");
  // This folder fits the pattern used below but must be passed over without an error, since only
  // files are deleted.
  ASSERT_EQ(mkdir(env_.Path("M_dir.zbf").c_str(), 0755), 0);
  ASSERT_FALSE(FXFile::DeleteMatchingFiles(env_.Path("M_*.zbf")).IsError());
  EXPECT_FALSE(FXPath::DoesPathExist(env_.Path("M_1.zbf")));
  EXPECT_FALSE(FXPath::DoesPathExist(env_.Path("M_2.zbf")));
  EXPECT_TRUE(FXPath::DoesPathExist(env_.Path("M_keep.txt")));
  EXPECT_TRUE(FXFolder::DoesFolderExist(env_.Path("M_dir.zbf")));
  // Nothing to delete is a success, so callers can clean up without looking first.
  EXPECT_FALSE(FXFile::DeleteMatchingFiles(env_.Path("none_*")).IsError());
}

TEST(FxPathTest, AppendTable) {
  struct Row {
    const char* path;
    const char* component;
    const char* joined;
  };
  // Exactly one slash ends up between the parts, whichever side brought it: "/var/log/" with
  // "Solmira" and "/var/log" with "/Solmira" join alike. An empty base adds none, which keeps a
  // relative name relative.
  const Row rows[] = {
      {"/var/log", "Solmira", "/var/log/Solmira"},
      {"/var/log/", "Solmira", "/var/log/Solmira"},
      {"/var/log", "/Solmira", "/var/log/Solmira"},
      {"", "PseudoMount", "PseudoMount"},
      {"/", "etc", "/etc"},
      {"base", "a/b", "base/a/b"},
  };
  for (const Row& row : rows) {
    std::string path = row.path;
    EXPECT_FALSE(FXPath::Append(path, row.component).IsError());
    EXPECT_EQ(path, row.joined);
    // The form that returns a new string must agree with the one that changes its argument.
    EXPECT_EQ(CHxPath::Append(row.path, row.component), row.joined);
  }
  std::string path = "/keep";
  // An empty component is an error and leaves the path as it was, with no slash added at its end.
  EXPECT_TRUE(FXPath::Append(path, "").IsError());
  EXPECT_EQ(path, "/keep");
  std::wstring wide = L"/libs";
  EXPECT_FALSE(FXPath::Append(wide, L"*.library-ms", 0).IsError());
  EXPECT_EQ(wide, L"/libs/*.library-ms");
}

TEST_F(FxFileTest, CrtFileStatAndDirectory) {
  const std::string work = env_.Path("GlobalFlagInfo.log.tmp");
  CHxFile file;
  ASSERT_FALSE(file.Open(work, 0x101, 0x80).IsError());  // write-only | create, write permission
  ASSERT_FALSE(file.Write("line\n").IsError());
  ASSERT_FALSE(file.Close().IsError());
  // Close gives up the descriptor, so a later write must fail as an invalid handle and not reach
  // whatever file gets that number next.
  EXPECT_TRUE(FXErrorUtil::IsWin32(file.Write("x"), ERROR_INVALID_HANDLE));
  EXPECT_EQ(Read(work), "line\n");
  EXPECT_TRUE(FXErrorUtil::IsWin32(file.Open(work, 0x10000, 0), ERROR_INVALID_PARAMETER));

  HxFileStat status;
  ASSERT_FALSE(CHxFile::Stat(work, &status).IsError());
  EXPECT_EQ(status.size, 5u);
  EXPECT_FALSE(status.is_directory);
  EXPECT_EQ(status.mode & 0777, 0644u & ~static_cast<uint32_t>(umask(umask(0))));
  EXPECT_GT(status.modify_time, 0);
  const CHxError missing = CHxFile::Stat(env_.Path("none"), &status);
  // Has to come straight after Stat, before another call can change errno.
  EXPECT_EQ(errno, ENOENT) << "errno kept for the caller";
  EXPECT_TRUE(FXErrorUtil::IsWin32(missing, ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(status.size, 5u) << "untouched on failure";

  bool exists = false;
  ASSERT_FALSE(CHxPath::Exists(work, exists).IsError());
  EXPECT_TRUE(exists);
  // `exists` is still true from the call before, so this also shows that a negative answer is
  // written. A missing parent folder is an answer too, not an error.
  ASSERT_FALSE(CHxPath::Exists(env_.Path("none/deeper"), exists).IsError());
  EXPECT_FALSE(exists);

  for (const char* name : {"M_1_2", "m_3_4", "other"}) Write(name, "x");
  for (const bool ignore_case : {false, true}) {
    CHxDirectory dir;
    ASSERT_FALSE(dir.Open(env_.dir(), "M_*", ignore_case).IsError());
    std::set<std::string> names;
    CHxDirectoryEntry entry;
    bool done = false;
    // GetEntry reports the end through `done` and not through an error; on that last call `entry`
    // holds no new name and must not be used.
    while (!done) {
      ASSERT_FALSE(dir.GetEntry(entry, done).IsError());
      if (!done) names.insert(entry.name);
    }
    dir.Close();
    const std::set<std::string> expected =
        ignore_case ? std::set<std::string>{"M_1_2", "m_3_4"} : std::set<std::string>{"M_1_2"};
    EXPECT_EQ(names, expected);
  }
  CHxDirectory missing_dir;
  EXPECT_TRUE(
      FXErrorUtil::IsWin32(missing_dir.Open(env_.Path("none"), "*", true), ERROR_PATH_NOT_FOUND));
}

TEST_F(FxFileTest, AccessDeniedForAnotherUser) {
  Write("secret", "root only");
  ASSERT_EQ(chmod(env_.Path("secret").c_str(), 0600), 0);
  // Others may enter and list the folder but not write to it, so the denied open comes from the
  // file's own 0600 and the denied removal from the folder's mode.
  ASSERT_EQ(chmod(env_.dir().c_str(), 0755), 0);
  const std::string path = env_.Path("secret");
  // Giving up the user's rights cannot be undone, so it happens in a child. Its result names the
  // step that failed: 10 for the switch of user, 11 for the open, 12 for the removal.
  const int rc = zbtest::RunInChild([&]() {
    // The group goes first: once the user id is changed, the process may no longer change its
    // group. The switch needs root, so the test fails with 10 under another user.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    auto_handle file;
    const CHxError e = FXFile::ZBCreateFile(file, path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
    if (!FXErrorUtil::IsWin32(e, ERROR_ACCESS_DENIED)) return 11;
    if (!FXErrorUtil::IsWin32(FXFile::RemoveFile(path), ERROR_ACCESS_DENIED)) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
