// External line sort: the lines of a text file of any size, ascending or
// descending, with or without regard to letter case, optionally without
// repeated lines.
//
// BatchSort collects lines in a memory buffer, writes each full buffer as a
// sorted run into a work file ("_SORTWORK.<n>" in the work folder) and merges
// the runs with a heap, many at a time, so memory stays bounded by the buffer
// whatever the file's size. A line longer than the buffer is kept whole (it
// becomes a run of its own); every output line ends with a line feed. Internal
// to the library: hosts call zbSortAndReplace. Nothing here throws; failures
// return -1 and leave a text in getLastError. One object, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Reads the lines of a stdio stream through one block buffer; a line longer
// than the block is gathered whole. The line excludes its line feed.
class LineReader {
 public:
  explicit LineReader(FILE* file, size_t block = 256 * 1024);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // False at the end of the input or on a read error (then failed()).
  bool Next(std::string_view* line);
  bool failed() const { return failed_; }

 private:
  bool Fill();
  FILE* file_;
  std::unique_ptr<char[]> block_;
  size_t size_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  std::string long_line_;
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

  BatchSort() = default;
  ~BatchSort() override;

  // 0, or -1 on empty texts or no memory; `buffer_size` 0 sizes the buffer
  // from the input (at most kMaxAutoBuffer).
  int init(const char* input, const char* output, const char* work_folder, int ascending,
           int case_sensitive, int unique, int buffer_size);
  // 0 when `output` holds the sorted lines; -1 (a missing input included).
  int sort();

  // Work files written so far; for tests.
  int32_t runsWritten() const { return runs_; }

 private:
  int AddLine(std::string_view line);
  int WriteRun(std::string_view single_line);
  int Merge(const std::vector<std::string>& inputs, const std::string& target);
  std::string WorkPath(int32_t number) const;

  std::string input_;
  std::string output_;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  size_t buffer_used_ = 0;
  std::vector<std::string_view> items_;
  int32_t runs_ = 0;
  std::vector<std::string> work_files_;
};

// Sorts the file at `path` in place: 0, or -1 with the file untouched.
int zbSortAndReplace(const char* path, bool case_sensitive, bool ascending, bool unique);
