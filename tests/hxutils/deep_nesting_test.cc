// Walks through structures that another account may nest without end: each
// row builds one structure far deeper than any real use and runs the walk in
// a forked child, so that a walk which needs stack, descriptors or memory per
// level shows up as a crashed row instead of taking the test program down.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_7zip.h"
#include "platform/hxutils/hx_error.h"
#include "platform/os/winerror.h"
#include "support/nested_folders.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Little-endian fields: `widths` gives each one's width in bytes ("42" is a
// 32-bit field and then a 16-bit one), `values` their values.
std::string Fields(const char* widths, std::initializer_list<uint32_t> values) {
  std::string out;
  const char* width = widths;
  for (const uint32_t value : values) {
    for (int i = 0; i < *width - '0'; ++i)
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    ++width;
  }
  return out;
}

// A zip archive (stored, as any archiver may write it) of one empty file
// named `name`: no time, no attributes, and the CRC and sizes of nothing.
std::string ZipOfOneEmptyFile(const std::string& name) {
  const auto length = static_cast<uint32_t>(name.size());
  const std::string local =
      Fields("4222444422", {0x04034b50, 20, 0, 0, 0, 0, 0, 0, length, 0}) + name;
  // Made by and needed 20; extra, comment, disk and attributes none; the
  // local header at 0.
  const std::string central =
      Fields("4222244442222244", {0x02014b50, 20, 20, 0, 0, 0, 0, 0, 0, length, 0, 0, 0, 0, 0, 0}) +
      name;
  const std::string end =
      Fields("42222442", {0x06054b50, 0, 0, 1, 1, static_cast<uint32_t>(central.size()),
                          static_cast<uint32_t>(local.size()), 0});
  return local + central + end;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

struct DeepCase {
  const char* walk;
  // Builds the structure in `folder` (which exists); false when it could not.
  std::function<bool(const std::string& folder)> build;
  // Runs the walk and checks its outcome: 0 when right.
  std::function<int(const std::string& folder)> walk_it;
};

constexpr int kLevels = 30000;

// Each row runs in a child with a memory disk of its own over the row's
// folder: the chain is made and dropped quickly, and nothing of it outlives
// the child, whatever the walk did.
TEST(DeepNesting, WalksSurviveStructuresNestedWithoutEnd) {
  const DeepCase cases[] = {
      // A removal must be whole, however deep the tree goes.
      {"FXFile::RemoveFolder with its content",
       [](const std::string& folder) {
         fs::create_directory(folder + "/tree");
         return zbtest::MakeNestedFolders(folder + "/tree", kLevels);
       },
       [](const std::string& folder) {
         if (FXFile::RemoveFolder(folder + "/tree", FXFile::kRemoveFolderRecursive).IsError())
           return 3;
         return fs::exists(folder + "/tree") ? 4 : 0;
       }},
      // An archive from someone else (a log archive in a shared log folder)
      // is refused once its members lie deeper than any real archive's.
      {"C7zip::ExtractFilesFromArchive",
       [](const std::string& folder) {
         std::string name;
         for (int i = 0; i < 32000; ++i) name += "d/";
         return WriteBytes(folder + "/deep.zip", ZipOfOneEmptyFile(name + "f"));
       },
       [](const std::string& folder) {
         C7zip zip("", C7zip::kFormatZip);
         if (zip.Initialize().IsError()) return 3;
         const CHxError error = zip.ExtractFilesFromArchive(folder + "/deep.zip", folder + "/out");
         return FXErrorUtil::IsWin32(error, ERROR_BAD_PATHNAME) ? 0 : 4;
       }},
  };
  zbtest::TestEnv env;
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.walk);
    const std::string folder = env.Path("row");
    fs::create_directory(folder);
    EXPECT_EQ(0, zbtest::RunInChild([&] {
                if (!zbtest::UseMemoryDiskAt(folder)) std::printf("no memory disk: on disk\n");
                // Descriptors as many as a service may have, so that a walk
                // holding one per level meets its end only at its depth.
                (void)zbtest::RaiseDescriptorLimit(kLevels + 1000);
                if (!c.build(folder)) return 2;
                return c.walk_it(folder);
              }));
    zbtest::RemoveNestedFolders(folder + "/tree");
    zbtest::RemoveNestedFolders(folder + "/out");
    fs::remove_all(folder);
  }
}

// The bound of extraction sits past any real archive: a member of 256 parts
// still comes out, one of 257 refuses the archive.
TEST(DeepNesting, ExtractionTakesMembersUpTo256PartsDeep) {
  zbtest::TestEnv env;
  C7zip zip("", C7zip::kFormatZip);
  ASSERT_FALSE(zip.Initialize().IsError());
  for (const int parts : {256, 257}) {
    SCOPED_TRACE(parts);
    std::string name;
    for (int i = 1; i < parts; ++i) name += "d/";
    const std::string archive = env.Path("deep" + std::to_string(parts) + ".zip");
    ASSERT_TRUE(WriteBytes(archive, ZipOfOneEmptyFile(name + "f")));
    const std::string out = env.Path("out" + std::to_string(parts));
    const CHxError error = zip.ExtractFilesFromArchive(archive, out);
    EXPECT_EQ(parts > 256, FXErrorUtil::IsWin32(error, ERROR_BAD_PATHNAME));
    EXPECT_EQ(parts <= 256, fs::exists(out + "/" + name + "f"));
  }
}

}  // namespace
