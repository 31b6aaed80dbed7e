#include "shared/zblib/batchsort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <queue>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "shared/zblib/kxfileutility.h"

namespace {

constexpr size_t kMergeFanIn = 64;
constexpr size_t kMergeBlock = 64 * 1024;
constexpr size_t kWriteBlock = 1024 * 1024;

inline unsigned char FoldByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// A buffered output file; every failure is remembered until Close.
class LineWriter {
 public:
  bool Open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "wbe");
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IOFBF, kWriteBlock);
    return file_ != nullptr;
  }
  void Put(std::string_view line) {
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
        std::fputc('\n', file_) == EOF) {
      ok_ = false;
    }
  }
  bool Close() {
    FILE* file = file_;
    file_ = nullptr;
    if (file != nullptr && std::fclose(file) != 0) ok_ = false;
    return ok_;
  }
  ~LineWriter() {
    if (file_ != nullptr) std::fclose(file_);
  }

 private:
  FILE* file_ = nullptr;
  bool ok_ = true;
};

}  // namespace

LineReader::LineReader(FILE* file, size_t block)
    : file_(file), block_(new char[block]), size_(block) {}

bool LineReader::Fill() {
  if (eof_) return false;
  const size_t got = std::fread(block_.get(), 1, size_, file_);
  if (got < size_) {
    eof_ = true;
    if (std::ferror(file_)) failed_ = true;
  }
  begin_ = 0;
  end_ = got;
  return got > 0;
}

bool LineReader::Next(std::string_view* line) {
  if (begin_ == end_ && !Fill()) return false;
  const char* start = block_.get() + begin_;
  if (const void* lf = std::memchr(start, '\n', end_ - begin_)) {
    const size_t len = static_cast<const char*>(lf) - start;
    *line = std::string_view(start, len);
    begin_ += len + 1;
    return true;
  }
  // The line runs past the block: gather it whole.
  long_line_.assign(start, end_ - begin_);
  begin_ = end_;
  while (Fill()) {
    start = block_.get();
    if (const void* lf = std::memchr(start, '\n', end_)) {
      const size_t len = static_cast<const char*>(lf) - start;
      long_line_.append(start, len);
      begin_ = len + 1;
      *line = long_line_;
      return true;
    }
    long_line_.append(start, end_);
    begin_ = end_;
  }
  if (failed_) return false;
  *line = long_line_;  // the last line, without a line feed
  return true;
}

int Sortable::compare(std::string_view a, std::string_view b) const {
  int r;
  const size_t n = std::min(a.size(), b.size());
  if (case_sensitive_) {
    r = std::memcmp(a.data(), b.data(), n);
  } else {
    r = 0;
    for (size_t i = 0; i < n && r == 0; ++i) {
      r = FoldByte(static_cast<unsigned char>(a[i])) - FoldByte(static_cast<unsigned char>(b[i]));
    }
  }
  if (r == 0) r = a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  r = r < 0 ? -1 : r > 0 ? 1 : 0;
  return ascending_ ? r : -r;
}

void Sortable::setError(const char* function, const char* message, const char* path) {
  error_ = function;
  error_ += message;
  if (path != nullptr) error_ += path;
  if (error_.size() > 4095) error_.resize(4095);
}

BatchSort::~BatchSort() {
  for (const auto& f : work_files_) std::remove(f.c_str());
}

int BatchSort::init(const char* input, const char* output, const char* work_folder, int ascending,
                    int case_sensitive, int unique, int buffer_size) {
  if (input == nullptr || output == nullptr || work_folder == nullptr || *input == '\0' ||
      *output == '\0' || *work_folder == '\0' || buffer_size < 0) {
    setError("BatchSort::init()", "Wrong parameters");
    return -1;
  }
  input_ = input;
  output_ = output;
  work_folder_ = work_folder;
  size_t size = static_cast<size_t>(buffer_size);
  if (size == 0) {
    uint64_t inputSize = 0;
    if (zb::os::PathSize(input, &inputSize) != ERROR_SUCCESS) {
      size = 1048576;
    } else if (inputSize <= 5242880) {
      size = static_cast<size_t>(inputSize) + 512000;
    } else {
      size = kMaxAutoBuffer;
    }
  }
  for (;;) {
    buffer_.reset(new (std::nothrow) char[size]);
    if (buffer_ || size < 2097152) break;
    size -= 1048576;
  }
  if (!buffer_) {
    setError("BatchSort::init()", "Could not malloc");
    return -1;
  }
  buffer_size_ = size;
  ascending_ = ascending != 0;
  case_sensitive_ = case_sensitive != 0;
  unique_ = unique != 0;
  return 0;
}

std::string BatchSort::WorkPath(int32_t number) const {
  return work_folder_ + "/_SORTWORK." + std::to_string(number);
}

// Sorts the held lines (or writes the one line that fits no buffer) as the
// next work file.
int BatchSort::WriteRun(std::string_view single_line) {
  const std::string path = WorkPath(runs_);
  LineWriter out;
  if (!out.Open(path)) {
    setError("Sortable::dumpBuffer()", "Could not open file for writing", path.c_str());
    return -1;
  }
  work_files_.push_back(path);
  ++runs_;
  if (items_.empty()) {
    out.Put(single_line);
  } else {
    std::sort(items_.begin(), items_.end(),
              [this](std::string_view a, std::string_view b) { return compare(a, b) < 0; });
    const std::string_view* last = nullptr;
    for (const auto& item : items_) {
      if (unique_ && last != nullptr && compare(*last, item) == 0) continue;
      out.Put(item);
      last = &item;
    }
  }
  if (!out.Close()) {
    setError("Sortable::dumpBuffer()", "Could not write to file", path.c_str());
    return -1;
  }
  items_.clear();
  buffer_used_ = 0;
  return 0;
}

int BatchSort::AddLine(std::string_view line) {
  if (line.size() > buffer_size_ - buffer_used_) {
    if (!items_.empty() && WriteRun({}) != 0) return -1;
    if (line.size() > buffer_size_) return WriteRun(line);  // a run of its own
  }
  char* at = buffer_.get() + buffer_used_;
  std::memcpy(at, line.data(), line.size());
  buffer_used_ += line.size();
  try {
    items_.emplace_back(at, line.size());
  } catch (const std::bad_alloc&) {
    setError("Sortable::addToSorter()", "Could not malloc");
    return -1;
  }
  return 0;
}

int BatchSort::Merge(const std::vector<std::string>& inputs, const std::string& target) {
  struct Source {
    FILE* file = nullptr;
    std::unique_ptr<LineReader> reader;
    std::string_view line;
  };
  std::vector<Source> sources(inputs.size());
  auto close_all = [&] {
    for (auto& s : sources) {
      if (s.file != nullptr) std::fclose(s.file);
      s.file = nullptr;
    }
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    sources[i].file = std::fopen(inputs[i].c_str(), "rbe");
    if (sources[i].file == nullptr) {
      setError("Sortable::mergeWorkFiles()", "Could not open file for reading", inputs[i].c_str());
      close_all();
      return -1;
    }
    sources[i].reader = std::make_unique<LineReader>(sources[i].file, kMergeBlock);
  }
  LineWriter out;
  if (!out.Open(target)) {
    setError("Sortable::dumpBuffer()", "Could not write to file", target.c_str());
    close_all();
    return -1;
  }
  // Ties go to the earlier source, so equal lines keep their run order.
  auto later = [&](size_t a, size_t b) {
    const int c = compare(sources[a].line, sources[b].line);
    return c > 0 || (c == 0 && a > b);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].reader->Next(&sources[i].line)) heap.push(i);
  }
  std::string last;
  bool have_last = false;
  while (!heap.empty()) {
    const size_t i = heap.top();
    heap.pop();
    if (!unique_ || !have_last || compare(last, sources[i].line) != 0) {
      out.Put(sources[i].line);
      if (unique_) {
        last.assign(sources[i].line);
        have_last = true;
      }
    }
    if (sources[i].reader->Next(&sources[i].line)) heap.push(i);
  }
  bool read_failed = false;
  for (auto& s : sources) read_failed |= s.reader->failed();
  close_all();
  if (!out.Close() || read_failed) {
    setError("Sortable::dumpBuffer()", "Could not write to file", target.c_str());
    return -1;
  }
  for (const auto& f : inputs) {
    std::remove(f.c_str());
    work_files_.erase(std::remove(work_files_.begin(), work_files_.end(), f), work_files_.end());
  }
  return 0;
}

int BatchSort::sort() {
  if (!buffer_) {
    setError("BatchSort::sort()", "Wrong parameters");
    return -1;
  }
  FILE* in = std::fopen(input_.c_str(), "rbe");
  if (in == nullptr) {
    // A missing input is a failure: reporting success would let a caller
    // replace the file with nothing.
    setError("BatchSort::sort()", "Could not open file for reading", input_.c_str());
    return -1;
  }
  {
    LineReader reader(in);
    std::string_view line;
    while (reader.Next(&line)) {
      if (AddLine(line) != 0) {
        std::fclose(in);
        return -1;
      }
    }
    const bool failed = reader.failed();
    std::fclose(in);
    if (failed) {
      setError("BatchSort::sort()", "Could not read file", input_.c_str());
      return -1;
    }
  }
  if (!items_.empty() && WriteRun({}) != 0) return -1;
  if (work_files_.empty()) {  // an empty input gives an empty output
    LineWriter out;
    if (!out.Open(output_) || !out.Close()) {
      setError("Sortable::dumpBuffer()", "Could not open file for writing", output_.c_str());
      return -1;
    }
    return 0;
  }
  // Merge many runs at a time until one pass can reach the output.
  std::vector<std::string> pending = work_files_;
  int32_t next = runs_;
  while (pending.size() > kMergeFanIn) {
    std::vector<std::string> merged;
    for (size_t i = 0; i < pending.size(); i += kMergeFanIn) {
      std::vector<std::string> group(pending.begin() + i,
                                     pending.begin() + std::min(pending.size(), i + kMergeFanIn));
      const std::string target = WorkPath(next++);
      work_files_.push_back(target);
      if (Merge(group, target) != 0) return -1;
      merged.push_back(target);
    }
    pending.swap(merged);
  }
  if (pending.size() == 1) {
    if (std::rename(pending[0].c_str(), output_.c_str()) != 0) {
      setError("Sortable::mergeWorkFiles()", "Could not rename file", pending[0].c_str());
      return -1;
    }
    work_files_.clear();
    return 0;
  }
  return Merge(pending, output_);
}

int zbSortAndReplace(const char* path, bool case_sensitive, bool ascending, bool unique) {
  if (path == nullptr || *path == '\0') return -1;
  ZBTDebuggable log;
  log.setDebugPrefix("SORTANDREPLACE");
  const std::string tmp = std::string(path) + ".tmp";
  const std::string work = std::string(path) + "_folder.tmp";
  (void)zbRecursiveMkdir(work.c_str());
  BatchSort sorter;
  if (sorter.init(path, tmp.c_str(), work.c_str(), ascending, case_sensitive, unique, 0) != 0) {
    log.debug(1, "sort init failed for file '%s' tmpFile '%s' workdir '%s'\n", path, tmp.c_str(),
              work.c_str());
    return -1;
  }
  if (sorter.sort() != 0) {
    log.debug(1, "sort failed for file '%s' tmpFile '%s' workdir '%s'\n", path, tmp.c_str(),
              work.c_str());
    return -1;
  }
  // rename(2) replaces the file in one step, so the original is never lost
  // before the sorted result is in place (zbSafeRename never replaces).
  if (std::rename(tmp.c_str(), path) != 0) {
    log.debug(1, "rename failed for file '%s' tmpFile '%s' workdir '%s'\n", path, tmp.c_str(),
              work.c_str());
    return -1;
  }
  if (zbSafeRmdir(work.c_str()) != 0)
    log.debug(1, "ignoring zb_rmdir failure for '%s'\n", work.c_str());
  return 0;
}
