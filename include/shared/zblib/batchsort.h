// External line sort: the lines of a text file of any size, ascending or
// descending, with or without regard to letter case, optionally without
// repeated lines.
//
// BatchSort collects lines in one memory buffer, writes each full buffer as a
// sorted run into a work file ("_SORTWORK.<n>" in the work folder) and merges
// the runs with a heap, many at a time. The buffer is the whole budget: each
// line costs its bytes plus its index entry, both kept inside the buffer, so
// a file of empty lines needs no more memory than one of long lines. The
// merge reuses the same budget for its read blocks. A line longer than the
// buffer is kept whole (it becomes a run of its own), up to the line limit:
// the buffer's size, and at least LineReader::kDefaultMaxLine. A longer line
// (a file without line feeds, say) fails the sort with an error that says
// so, rather than take memory without bound; a merge gathers at most two
// such lines' worth at once. Every output line ends with a line feed.
//
// Nothing is written through a link: every work file is created afresh
// (never an entry already there, never a link) and the result is a new work
// file moved onto the output in one rename, so the work folder must be on the
// output's file system. The folders of the input, the output and the work
// files are each opened once, by the names init() is given; the sort then
// works only through those descriptors (the input read without following a
// link in its last name), so a name swapped meanwhile leads it nowhere. Internal to the library:
// hosts call zbSortAndReplace. Nothing here throws; failures return -1 and leave a text in
// getLastError. One object, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zb::os {
struct FileStatus;
}  // namespace zb::os

// Reads the lines of a stdio stream through one block buffer; a line longer
// than the block is gathered whole, up to `max_line` bytes: a longer one (a
// file with no line feed, say) stops the reading rather than take memory
// without bound. The line excludes its line feed. Never throws.
class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = size_t{64} << 20;
  enum class Failure : uint8_t { kNone, kRead, kTooLong, kNoMemory };

  explicit LineReader(FILE* file, size_t block = 256 * 1024, size_t max_line = kDefaultMaxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // False at the end of the input or on a failure (then failed()).
  bool Next(std::string_view* line);
  bool failed() const { return failure_ != Failure::kNone; }
  Failure failure() const { return failure_; }

 private:
  bool Fill();
  bool Gather(const char* data, size_t size);
  FILE* file_;
  std::unique_ptr<char[]> block_;
  size_t size_;
  size_t max_line_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  Failure failure_ = Failure::kNone;
  std::string long_line_;
};

// Writes lines, each with a line feed, to a new file through one block.
// Every failure is remembered until Close.
class LineWriter {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  LineWriter() = default;
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Creates `name` in the open folder `folder` for this user alone. An entry
  // already there is refused, a link included, so nothing is ever written
  // through a link.
  bool CreateAt(int folder, const std::string& name);
  void Put(std::string_view line);
  // True when every line reached the file.
  bool Close();

 private:
  void Flush();
  void WriteAll(const char* data, size_t size);

  int fd_ = -1;
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
  bool ok_ = true;
};

class Sortable {
 public:
  Sortable() = default;
  virtual ~Sortable() = default;
  Sortable(const Sortable&) = delete;
  Sortable& operator=(const Sortable&) = delete;

  // Negative when `a` sorts before `b`, 0 when equal, positive after.
  virtual int compare(std::string_view a, std::string_view b) const;
  // The last error text, or "Unknown error".
  const char* getLastError() const { return error_.empty() ? "Unknown error" : error_.c_str(); }

 protected:
  void setError(const char* function, const char* message, const char* path = nullptr);

  std::string work_folder_;
  int32_t ascending_ = 1;
  int32_t case_sensitive_ = 0;
  int32_t unique_ = 0;
  std::string error_;
};

class BatchSort final : public Sortable {
 public:
  static constexpr int32_t kMaxAutoBuffer = 5754880;

  BatchSort();
  ~BatchSort() override;

  // 0, or -1 on empty texts or no memory; `buffer_size` (the memory budget)
  // 0 sizes it from the input (at most kMaxAutoBuffer).
  int init(const char* input, const char* output, const char* work_folder, int ascending,
           int case_sensitive, int unique, int buffer_size);
  // 0 when `output` holds the sorted lines (it takes the input's permissions);
  // -1 (a missing input, a line over the limit, no memory, or a planted
  // work file included).
  int sort();

  // Whether the file at the input path is still the one sort() read, as it
  // was when sort() opened it (the same file, size and modification and
  // change times). A result may replace the input only then: otherwise what
  // another writer put there meanwhile would be lost.
  bool inputUnchanged() const;
  // Work files written so far; for tests.
  int32_t runsWritten() const { return runs_; }

 private:
  // One held line: where it starts in the buffer and how long it is. The
  // index grows down from the buffer's end while the text grows up.
  struct Item {
    uint32_t offset;
    uint32_t size;
  };

  int Init(const char* input, const char* output, const char* work_folder, int ascending,
           int case_sensitive, int unique, int buffer_size);
  int Sort();
  // Sets the error for a reader that stopped before the end of `name`.
  void SetReadError(const LineReader& reader, const std::string& name);
  int AddLine(std::string_view line);
  int WriteRun(std::string_view single_line);
  // Merges `inputs` into a new work file, named in `*target`.
  int Merge(const std::vector<std::string>& inputs, std::string* target);
  // Creates the next work file for `out`, named in `*name` (in the work
  // folder); false when an entry is in the way.
  bool CreateWorkFile(LineWriter* out, std::string* name);
  // A work file's full name, for error texts.
  std::string WorkPath(const std::string& name) const;

  std::string input_;
  std::string output_;
  // The input as the descriptor read gave it when sort() opened it: the
  // result takes its owner, group and permission bits, and the rest tells
  // whether it changed since. Null until then.
  std::unique_ptr<zb::os::FileStatus> input_status_;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  size_t text_used_ = 0;       // bytes of line text from the buffer's start
  Item* items_end_ = nullptr;  // one past the index, at the buffer's end
  size_t item_count_ = 0;
  int32_t runs_ = 0;
  int32_t next_work_ = 0;                // the number of the next work file
  std::vector<std::string> work_files_;  // names in the work folder
  // The longest line of each work file: a merge reader may gather one whole.
  std::map<std::string, size_t> longest_;
  size_t line_limit_ = LineReader::kDefaultMaxLine;
  // The folders the sort works through, opened by init(); -1 when they
  // could not be opened (sort() then fails).
  int input_folder_ = -1;
  int output_folder_ = -1;
  int work_fd_ = -1;
  // Why root's walk refused the input's or the work folder at init, for the
  // error text: " (link ... placed by uid N leads into a folder not his)".
  std::string input_refused_, work_refused_;
  std::string input_leaf_;
  std::string output_leaf_;
};

// Sorts the file at `path` in place: 0, or -1 with the file untouched. The
// folder holding the file is opened once, as `path` names it, and all the
// work is done through that descriptor: the file is read there (never
// through a link in its last name), the work folder is made, used and
// removed there, and the result renamed into place there, so whatever the
// folder's name leads to meanwhile (a link swapped in by anyone who may
// write the folder above) neither receives the result nor keeps a work
// folder. The work is done in a new private folder beside the file
// ("<path>_folder.tmp", or a fresh name when that entry exists), held open
// from its making so that a link put in place of its name leads the sort
// nowhere, locked while the sort runs, and removed again whatever the
// result; the folders of earlier
// sorts of the file that were killed (private ones of this user, unlocked)
// are cleared first. The sorted file replaces the original in one rename,
// and only when the file is still as the sort found it (a writer's later
// lines are never lost: -1 then); a change in the moment between that check
// and the rename is not seen.
int zbSortAndReplace(const char* path, bool case_sensitive, bool ascending, bool unique);

namespace batchsort {
// Tests only: zbSortAndReplace calls `hook` with the path between the sort
// and the replace, where another writer may change the file. Null for none.
void SetBeforeReplaceForTesting(void (*hook)(const char* path));
}  // namespace batchsort
