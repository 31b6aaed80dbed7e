#include "shared/zblib/batchsort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "shared/zblib/kxfileutility.h"

namespace {

constexpr size_t kMergeFanIn = 64;
// Each merge source reads through a block cut from the budget, within these.
constexpr size_t kMinMergeBlock = 4 * 1024;
constexpr size_t kMaxMergeBlock = 64 * 1024;
constexpr uint32_t kWorkFileMode = 0600;

void (*g_before_replace)(const char* path) = nullptr;

inline unsigned char FoldByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// A stdio stream that closes itself; unbuffered, as LineReader reads in
// blocks of its own.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The regular file `name` of the open folder `folder` (never through a
// link, never a FIFO, a device or a terminal); `*status` (when given) is what
// the descriptor read.
FilePtr OpenForReading(int folder, const std::string& name, zb::os::FileStatus* status = nullptr) {
  int fd = zb::os::kNoFile;
  if (zb::os::OpenRegularFileAt(folder, name.c_str(), &fd) != 0) return FilePtr();
  if (status != nullptr && zb::os::StatOpenFile(fd, status) != 0) {
    zb::os::CloseDescriptor(fd);
    return FilePtr();
  }
  FilePtr file(fdopen(fd, "rb"));
  if (!file) {
    zb::os::CloseDescriptor(fd);
    return file;
  }
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

}  // namespace

LineReader::LineReader(FILE* file, size_t block, size_t max_line)
    : file_(file), block_(new (std::nothrow) char[block]), size_(block), max_line_(max_line) {
  if (!block_) failure_ = Failure::kNoMemory;
}

bool LineReader::Fill() {
  if (eof_ || failed()) return false;
  const size_t got = std::fread(block_.get(), 1, size_, file_);
  if (got < size_) {
    eof_ = true;
    if (std::ferror(file_)) failure_ = Failure::kRead;
  }
  begin_ = 0;
  end_ = got;
  return got > 0;
}

// Appends to the line being gathered; false (and the failure) past the
// limit or without memory. The string grows by doubling, never past the
// limit.
bool LineReader::Gather(const char* data, size_t size) {
  if (size > max_line_ - long_line_.size()) {
    failure_ = Failure::kTooLong;
    return false;
  }
  try {
    const size_t need = long_line_.size() + size;
    if (need > long_line_.capacity()) {
      long_line_.reserve(std::min(max_line_, std::max(need, 2 * long_line_.capacity())));
    }
    long_line_.append(data, size);
  } catch (const std::bad_alloc&) {
    failure_ = Failure::kNoMemory;
    return false;
  }
  return true;
}

bool LineReader::Next(std::string_view* line) {
  if (begin_ == end_ && !Fill()) return false;
  const char* start = block_.get() + begin_;
  if (const void* lf = std::memchr(start, '\n', end_ - begin_)) {
    const size_t len = static_cast<const char*>(lf) - start;
    if (len > max_line_) {
      failure_ = Failure::kTooLong;
      return false;
    }
    *line = std::string_view(start, len);
    begin_ += len + 1;
    return true;
  }
  // The line runs past the block: gather it whole.
  long_line_.clear();
  if (!Gather(start, end_ - begin_)) return false;
  begin_ = end_;
  while (Fill()) {
    start = block_.get();
    if (const void* lf = std::memchr(start, '\n', end_)) {
      const size_t len = static_cast<const char*>(lf) - start;
      if (!Gather(start, len)) return false;
      begin_ = len + 1;
      *line = long_line_;
      return true;
    }
    if (!Gather(start, end_)) return false;
    begin_ = end_;
  }
  if (failed()) return false;
  *line = long_line_;  // the last line, without a line feed
  return true;
}

LineWriter::~LineWriter() {
  if (fd_ != zb::os::kNoFile) (void)zb::os::CloseFile(fd_);
}

bool LineWriter::CreateAt(int folder, const std::string& name) {
  block_.reset(new (std::nothrow) char[kBlock]);
  if (!block_) return false;
  zb::os::OpenOptions options;
  options.access = zb::os::FileAccess::kWrite;
  options.create = options.exclusive = true;
  options.links = zb::os::LinkPolicy::kNeverFollow;
  options.files_and_folders_only = true;
  options.mode = kWorkFileMode;
  return zb::os::OpenDescriptorAt(folder, name.c_str(), options, &fd_) == 0;
}

void LineWriter::Put(std::string_view line) {
  if (line.size() >= kBlock - used_) {
    Flush();
    if (line.size() >= kBlock) {
      WriteAll(line.data(), line.size());
      WriteAll("\n", 1);
      return;
    }
  }
  std::memcpy(block_.get() + used_, line.data(), line.size());
  used_ += line.size();
  block_[used_++] = '\n';
}

bool LineWriter::Close() {
  if (block_) Flush();
  if (fd_ != zb::os::kNoFile && zb::os::CloseFile(fd_) != ERROR_SUCCESS) ok_ = false;
  fd_ = zb::os::kNoFile;
  return ok_ && block_ != nullptr;
}

void LineWriter::Flush() {
  WriteAll(block_.get(), used_);
  used_ = 0;
}

void LineWriter::WriteAll(const char* data, size_t size) {
  while (ok_ && size > 0) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
    uint32_t done = 0;
    if (zb::os::WriteFile(fd_, data, chunk, &done) != ERROR_SUCCESS || done == 0) {
      ok_ = false;
      return;
    }
    data += done;
    size -= done;
  }
}

int Sortable::compare(std::string_view a, std::string_view b) const {
  int r;
  const size_t n = std::min(a.size(), b.size());
  if (case_sensitive_) {
    r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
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
  // Called on the way out of a failure, no memory included: never throws.
  try {
    error_ = function;
    error_ += message;
    if (path != nullptr) error_ += path;
    if (error_.size() > 4095) error_.resize(4095);
  } catch (const std::exception&) {
    error_.clear();
  }
}

BatchSort::BatchSort() = default;

BatchSort::~BatchSort() {
  for (const auto& f : work_files_) (void)zb::os::UnlinkAt(work_fd_, f.c_str());
  for (const int fd : {input_folder_, output_folder_, work_fd_}) (void)zb::os::CloseDescriptor(fd);
}

namespace {

// Opens the folder `path` names (links on the way followed: the name is the
// caller's) as a descriptor the sort then works through. -1 when it cannot.
int OpenWorkFolder(const std::string& path) {
  zb::os::OpenOptions options;
  options.files_and_folders_only = true;
  int fd = zb::os::kNoFile;
  if (zb::os::OpenDescriptor(path.c_str(), options, &fd) != 0) return zb::os::kNoFile;
  zb::os::FileStatus status;
  if (zb::os::StatOpenFile(fd, &status) != 0 || !status.IsDirectory()) {
    (void)zb::os::CloseDescriptor(fd);
    return zb::os::kNoFile;
  }
  return fd;
}

// The folder holding `path`'s last name, opened once; -1 when it cannot.
int OpenFolderHolding(const std::string& path, std::string* leaf) {
  zb::os::ScopedFd folder;
  if (zb::os::OpenFolderOf(path, &folder, leaf) != 0) return zb::os::kNoFile;
  return folder.release();
}

}  // namespace

int BatchSort::init(const char* input, const char* output, const char* work_folder, int ascending,
                    int case_sensitive, int unique, int buffer_size) {
  try {
    return Init(input, output, work_folder, ascending, case_sensitive, unique, buffer_size);
  } catch (const std::bad_alloc&) {
    setError("BatchSort::init()", "Could not malloc");
  } catch (const std::exception& e) {
    setError("BatchSort::init()", e.what());
  }
  return -1;
}

int BatchSort::Init(const char* input, const char* output, const char* work_folder, int ascending,
                    int case_sensitive, int unique, int buffer_size) {
  if (input == nullptr || output == nullptr || work_folder == nullptr || *input == '\0' ||
      *output == '\0' || *work_folder == '\0' || buffer_size < 0) {
    setError("BatchSort::init()", "Wrong parameters");
    return -1;
  }
  input_ = input;
  output_ = output;
  work_folder_ = work_folder;
  // The three folders are found once, by the names given; from here on the
  // sort works only through them, whatever their names lead to later.
  for (const int fd : {input_folder_, output_folder_, work_fd_}) (void)zb::os::CloseDescriptor(fd);
  const auto refused = [] {
    const zb::os::WalkRefusal refusal = zb::os::LastWalkRefusal();
    return refusal.why.empty() ? std::string() : " (" + refusal.why + ")";
  };
  input_folder_ = OpenFolderHolding(input_, &input_leaf_);
  input_refused_ = input_folder_ < 0 ? refused() : std::string();
  output_folder_ = OpenFolderHolding(output_, &output_leaf_);
  work_fd_ = OpenWorkFolder(work_folder_);
  work_refused_ = work_fd_ < 0 ? refused() : std::string();
  size_t size = static_cast<size_t>(buffer_size);
  if (size == 0) {
    zb::os::FileStatus input_status;
    if (input_folder_ < 0 ||
        zb::os::StatEntryAt(input_folder_, input_leaf_.c_str(), &input_status) != 0) {
      size = 1048576;
    } else if (input_status.size <= 5242880) {
      size = static_cast<size_t>(input_status.size) + 512000;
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
  line_limit_ = std::max(size, LineReader::kDefaultMaxLine);
  // The index sits at the buffer's end, aligned for its entries.
  const auto end = reinterpret_cast<uintptr_t>(buffer_.get() + size);
  items_end_ = reinterpret_cast<Item*>(end - end % alignof(Item));
  text_used_ = 0;
  item_count_ = 0;
  ascending_ = ascending != 0;
  case_sensitive_ = case_sensitive != 0;
  unique_ = unique != 0;
  return 0;
}

bool BatchSort::CreateWorkFile(LineWriter* out, std::string* name) {
  *name = "_SORTWORK." + std::to_string(next_work_++);
  if (!out->CreateAt(work_fd_, *name)) return false;
  work_files_.push_back(*name);  // only files of our own are removed later
  longest_[*name] = 0;
  return true;
}

std::string BatchSort::WorkPath(const std::string& name) const { return work_folder_ + "/" + name; }

// Sorts the held lines (or writes the one line that fits no buffer) as the
// next work file.
int BatchSort::WriteRun(std::string_view single_line) {
  std::string name;
  LineWriter out;
  if (!CreateWorkFile(&out, &name)) {
    setError("Sortable::dumpBuffer()", "Could not open file for writing", WorkPath(name).c_str());
    return -1;
  }
  ++runs_;
  size_t& longest = longest_[name];
  if (item_count_ == 0) {
    out.Put(single_line);
    longest = single_line.size();
  } else {
    const char* text = buffer_.get();
    auto line = [text](const Item& item) {
      return std::string_view(text + item.offset, item.size);
    };
    Item* first = items_end_ - item_count_;
    std::sort(first, items_end_,
              [&](const Item& a, const Item& b) { return compare(line(a), line(b)) < 0; });
    const Item* last = nullptr;
    for (const Item* item = first; item != items_end_; ++item) {
      if (unique_ && last != nullptr && compare(line(*last), line(*item)) == 0) continue;
      out.Put(line(*item));
      longest = std::max<size_t>(longest, item->size);
      last = item;
    }
  }
  if (!out.Close()) {
    setError("Sortable::dumpBuffer()", "Could not write to file", WorkPath(name).c_str());
    return -1;
  }
  item_count_ = 0;
  text_used_ = 0;
  return 0;
}

int BatchSort::AddLine(std::string_view line) {
  const size_t capacity = reinterpret_cast<char*>(items_end_) - buffer_.get();
  // A line costs its bytes and its index entry.
  const size_t cost = line.size() + sizeof(Item);
  const size_t used = text_used_ + item_count_ * sizeof(Item);
  if (cost > capacity - used) {
    if (item_count_ != 0 && WriteRun({}) != 0) return -1;
    if (cost > capacity) return WriteRun(line);  // a run of its own
  }
  std::memcpy(buffer_.get() + text_used_, line.data(), line.size());
  ++item_count_;
  items_end_[-static_cast<ptrdiff_t>(item_count_)] = {static_cast<uint32_t>(text_used_),
                                                      static_cast<uint32_t>(line.size())};
  text_used_ += line.size();
  return 0;
}

int BatchSort::Merge(const std::vector<std::string>& inputs, std::string* target) {
  // The sort buffer is gone by now: its budget is shared by the read blocks.
  const size_t block =
      std::clamp(buffer_size_ / (inputs.size() + 1), kMinMergeBlock, kMaxMergeBlock);
  struct Source {
    FilePtr file;
    std::unique_ptr<LineReader> reader;
    std::string_view line;
  };
  std::vector<Source> sources(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    sources[i].file = OpenForReading(work_fd_, inputs[i]);
    if (!sources[i].file) {
      setError("Sortable::mergeWorkFiles()", "Could not open file for reading",
               WorkPath(inputs[i]).c_str());
      return -1;
    }
    sources[i].reader = std::make_unique<LineReader>(sources[i].file.get(), block, line_limit_);
  }
  LineWriter out;
  if (!CreateWorkFile(&out, target)) {
    setError("Sortable::dumpBuffer()", "Could not write to file", WorkPath(*target).c_str());
    return -1;
  }
  size_t& longest = longest_[*target];
  for (const auto& f : inputs) longest = std::max(longest, longest_[f]);
  // A binary heap of source numbers, smallest line on top; ties go to the
  // earlier source, so equal lines keep their run order.
  auto before = [&](size_t a, size_t b) {
    const int c = compare(sources[a].line, sources[b].line);
    return c < 0 || (c == 0 && a < b);
  };
  std::vector<size_t> heap;
  heap.reserve(sources.size());
  auto sift_down = [&](size_t at) {
    const size_t n = heap.size();
    for (;;) {
      size_t best = at;
      const size_t left = 2 * at + 1;
      if (left < n && before(heap[left], heap[best])) best = left;
      if (left + 1 < n && before(heap[left + 1], heap[best])) best = left + 1;
      if (best == at) return;
      std::swap(heap[at], heap[best]);
      at = best;
    }
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].reader->Next(&sources[i].line)) heap.push_back(i);
  }
  for (size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
  std::string last;
  bool have_last = false;
  while (!heap.empty()) {
    Source& top = sources[heap[0]];
    if (!unique_ || !have_last || compare(last, top.line) != 0) {
      out.Put(top.line);
      if (unique_) {
        last.assign(top.line);
        have_last = true;
      }
    }
    if (!top.reader->Next(&top.line)) {
      heap[0] = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) sift_down(0);
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].reader->failed()) {
      SetReadError(*sources[i].reader, inputs[i]);
      return -1;
    }
  }
  sources.clear();
  if (!out.Close()) {
    setError("Sortable::dumpBuffer()", "Could not write to file", WorkPath(*target).c_str());
    return -1;
  }
  for (const auto& f : inputs) {
    (void)zb::os::UnlinkAt(work_fd_, f.c_str());
    work_files_.erase(std::remove(work_files_.begin(), work_files_.end(), f), work_files_.end());
    longest_.erase(f);
  }
  return 0;
}

void BatchSort::SetReadError(const LineReader& reader, const std::string& name) {
  switch (reader.failure()) {
    case LineReader::Failure::kTooLong: {
      const std::string message =
          "Line longer than " + std::to_string(line_limit_) + " bytes in file ";
      setError("BatchSort::sort()", message.c_str(), name.c_str());
      break;
    }
    case LineReader::Failure::kNoMemory:
      setError("BatchSort::sort()", "Could not malloc");
      break;
    default:
      setError("BatchSort::sort()", "Could not read file", name.c_str());
      break;
  }
}

int BatchSort::sort() {
  // Nothing thrown leaves the sort: memory runs out as a failure like any.
  try {
    return Sort();
  } catch (const std::bad_alloc&) {
    setError("BatchSort::sort()", "Could not malloc");
  } catch (const std::exception& e) {
    setError("BatchSort::sort()", e.what());
  }
  return -1;
}

int BatchSort::Sort() {
  if (!buffer_) {
    setError("BatchSort::sort()", "Wrong parameters");
    return -1;
  }
  if (work_fd_ < 0) {
    setError("Sortable::dumpBuffer()", "Could not open file for writing",
             (work_folder_ + work_refused_).c_str());
    return -1;
  }
  {
    zb::os::FileStatus status;
    FilePtr in =
        input_folder_ < 0 ? FilePtr() : OpenForReading(input_folder_, input_leaf_, &status);
    if (!in) {
      // A missing input is a failure: reporting success would let a caller
      // replace the file with nothing.
      setError("BatchSort::sort()", "Could not open file for reading",
               (input_ + input_refused_).c_str());
      return -1;
    }
    input_status_ = std::make_unique<zb::os::FileStatus>(status);
    LineReader reader(in.get(), 256 * 1024, line_limit_);
    std::string_view line;
    while (reader.Next(&line)) {
      if (AddLine(line) != 0) return -1;
    }
    if (reader.failed()) {
      SetReadError(reader, input_);
      return -1;
    }
  }
  if (item_count_ != 0 && WriteRun({}) != 0) return -1;
  buffer_.reset();
  items_end_ = nullptr;

  // Merge many runs at a time until one file is left; it is the result.
  std::vector<std::string> pending = work_files_;
  if (pending.empty()) {  // an empty input gives an empty output
    LineWriter out;
    std::string name;
    if (!CreateWorkFile(&out, &name) || !out.Close()) {
      setError("Sortable::dumpBuffer()", "Could not open file for writing", WorkPath(name).c_str());
      return -1;
    }
    pending.push_back(name);
  }
  while (pending.size() > 1) {
    std::vector<std::string> merged;
    for (size_t i = 0; i < pending.size();) {
      // Each source of a merge may gather its longest line whole: a group
      // takes no more than two lines at the limit's worth (and at least two
      // runs, so every pass merges).
      size_t end = i + 1;
      size_t gathered = longest_[pending[i]];
      while (end < pending.size() && end - i < kMergeFanIn &&
             (end - i < 2 || longest_[pending[end]] <= 2 * line_limit_ - gathered)) {
        gathered += longest_[pending[end]];
        ++end;
      }
      const std::vector<std::string> group(pending.begin() + i, pending.begin() + end);
      i = end;
      if (group.size() == 1) {
        merged.push_back(group[0]);
        continue;
      }
      std::string target;
      if (Merge(group, &target) != 0) return -1;
      merged.push_back(target);
    }
    pending.swap(merged);
  }
  // The result is a file of our own: it takes the input's permissions and
  // replaces whatever stands at the output (a link too) in one step.
  {
    int fd = zb::os::kNoFile;
    if (zb::os::OpenRegularFileAt(work_fd_, pending[0].c_str(), &fd) == 0) {
      const zb::os::ScopedFd result(fd);
      (void)zb::os::CopyOwnerAndModeOpen(*input_status_, result.get(), false);
    }
  }
  if (output_folder_ < 0 || zb::os::RenameBetween(work_fd_, pending[0].c_str(), output_folder_,
                                                  output_leaf_.c_str()) != 0) {
    setError("Sortable::mergeWorkFiles()", "Could not rename file", WorkPath(pending[0]).c_str());
    return -1;
  }
  work_files_.clear();
  return 0;
}

bool BatchSort::inputUnchanged() const {
  zb::os::FileStatus now;
  if (!input_status_ || zb::os::StatEntryAt(input_folder_, input_leaf_.c_str(), &now) != 0) {
    return false;
  }
  const zb::os::FileStatus& then = *input_status_;
  return now.SameFileAs(then) && now.size == then.size && now.modify_time == then.modify_time &&
         now.change_time == then.change_time;
}

namespace {

// Whether the open folder `fd` is a private folder of this user, taken
// locked into `*status`: a sort's work folder, and no live sort's.
bool TakeOurPrivateFolder(int fd, zb::os::FileStatus* status) {
  return zb::os::StatOpenFile(fd, status) == 0 && status->IsDirectory() &&
         status->owner == zb::os::EffectiveUserId() && (status->mode & 077) == 0 &&
         // Held locked while the sort runs: a later sort then knows the
         // folder is in use, not left by a sort that was killed.
         zb::os::TryLockExclusive(fd) == 0;
}

// The private folder of one sort in place, made in the file's folder (held
// open as `folder`) and removed again with what is left in it (the result
// after a failed rename) whatever the outcome. It is held open from its
// making and every work file is reached through that descriptor; it is made,
// locked and removed only relative to the file's folder, so neither its own
// name nor the folder's name leads the sort anywhere else later.
class WorkFolder {
 public:
  WorkFolder(int folder, const std::string& base) : folder_(folder) {
    // An entry already at the usual name (a stale folder of an earlier run,
    // or a planted link) is never entered: a fresh name stands in for it.
    std::string name = base + "_folder.tmp";
    zb::os::ScopedFd held;
    int err = zb::os::MakePrivateFolderAt(folder, &name, false, &held);
    if (err == EEXIST) err = zb::os::MakePrivateFolderAt(folder, &name, true, &held);
    if (err != 0 || !TakeOurPrivateFolder(held.get(), &status_)) return;
    name_ = name;
    held_ = std::move(held);
    path_ = zb::os::OpenedFolderName(held_.get());
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (path_.empty()) return;
    if (!result_.empty()) (void)zb::os::UnlinkAt(held_.get(), result_.c_str());
    (void)Remove();
  }

  bool made() const { return !path_.empty(); }
  int fd() const { return held_.get(); }
  // The folder as the sort reaches it (through the held descriptor), and
  // its name in the file's folder.
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  // The name the sorted file is put under in the work folder before it
  // replaces the original.
  const std::string& Result(const std::string& base) {
    result_ = base + ".tmp";
    return result_;
  }
  void ResultMoved() { result_.clear(); }
  // Removes the (empty) folder from the file's folder, only while its name
  // there still leads to it; 0 or an error.
  int Remove() {
    path_.clear();
    zb::os::FileStatus now;
    if (zb::os::StatEntryAt(folder_, name_.c_str(), &now) != 0 || !now.SameFileAs(status_)) {
      return -1;
    }
    return zb::os::RemoveFolderAt(folder_, name_.c_str()) == 0 ? 0 : -1;
  }

 private:
  int folder_;
  std::string name_;
  std::string path_;
  std::string result_;
  zb::os::ScopedFd held_;
  zb::os::FileStatus status_;
};

// Clears the work folders that earlier sorts of `base` in the open folder
// `folder` left when they were killed: folders named as WorkFolder names
// them, private ones of this user, not locked by a sort still running. Their
// work files go (they may be as large as the file), and the folder with them
// when nothing else is left.
void ClearLeftWorkFolders(int folder, const std::string& base) {
  const std::string prefix = base + "_folder.tmp";
  const size_t unique_length = prefix.size() + 7;  // "." and six characters

  zb::os::DirectoryReader listing;
  if (listing.OpenOf(folder) != 0) return;
  std::string name;
  int err = 0;
  while (listing.NextName(&name, &err)) {
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        (name.size() != prefix.size() &&
         (name.size() != unique_length || name[prefix.size()] != '.'))) {
      continue;
    }
    zb::os::ScopedFd left;
    zb::os::FileStatus status;
    if (zb::os::OpenFolderAt(folder, name.c_str(), 0, &left) != 0 ||
        !TakeOurPrivateFolder(left.get(), &status)) {
      continue;
    }
    zb::os::DirectoryReader inside;
    if (inside.OpenOf(left.get()) != 0) continue;
    std::string entry;
    while (inside.NextName(&entry, &err)) {
      zb::os::FileStatus entry_status;
      if ((entry.starts_with("_SORTWORK.") || entry == base + ".tmp") &&
          inside.Status(entry.c_str(), &entry_status) == 0 && entry_status.IsRegular()) {
        (void)inside.Remove(entry.c_str(), false);
      }
    }
    // Removed only while the name still leads to the folder checked.
    zb::os::FileStatus now;
    if (zb::os::StatEntryAt(folder, name.c_str(), &now) == 0 && now.SameFileAs(status))
      (void)listing.Remove(name.c_str(), true);
  }
}

int SortAndReplace(const char* path, bool case_sensitive, bool ascending, bool unique) {
  ZBTDebuggable log;
  log.setDebugPrefix("SORTANDREPLACE");
  // The file's folder is found once, as the path names it; the work folder
  // is made in it, the file read from it and the result renamed into it,
  // all through this descriptor.
  zb::os::ScopedFd folder;
  std::string base;
  if (zb::os::OpenFolderOf(path, &folder, &base) != 0) {
    log.debug(1, "sort init failed for file '%s' tmpFile '%s' workdir '%s'\n", path, "",
              (std::string(path) + "_folder.tmp").c_str());
    return -1;
  }
  ClearLeftWorkFolders(folder.get(), base);
  WorkFolder work(folder.get(), base);
  if (!work.made()) {
    log.debug(1, "sort init failed for file '%s' tmpFile '%s' workdir '%s'\n", path, "",
              (std::string(path) + "_folder.tmp").c_str());
    return -1;
  }
  const std::string result = work.Result(base);
  // Messages name the folders by their names: the descriptors' paths mean
  // nothing once the process is gone.
  const std::string prefix(path, std::strlen(path) - base.size());
  const std::string shown_work = prefix + work.name();
  const std::string shown = shown_work + "/" + result;
  // The sort reaches the file and the work folder through the descriptors.
  const std::string input = zb::os::OpenedFolderName(folder.get()) + "/" + base;
  const std::string output = work.path() + "/" + result;
  {
    BatchSort sorter;  // its work files go before the folder does
    if (sorter.init(input.c_str(), output.c_str(), work.path().c_str(), ascending, case_sensitive,
                    unique, 0) != 0) {
      log.debug(1, "sort init failed for file '%s' tmpFile '%s' workdir '%s'\n", path,
                shown.c_str(), shown_work.c_str());
      return -1;
    }
    if (sorter.sort() != 0) {
      log.debug(1, "sort failed for file '%s' tmpFile '%s' workdir '%s'\n", path, shown.c_str(),
                shown_work.c_str());
      return -1;
    }
    if (g_before_replace != nullptr) g_before_replace(path);
    // Another writer may have changed the file since the sort opened it; a
    // result of the older contents would drop its work.
    if (!sorter.inputUnchanged()) {
      log.debug(1, "file '%s' changed during the sort, left as it is\n", path);
      return -1;
    }
  }
  // The result replaces the file in one step, in the folder it was read
  // from, so the original is never lost before the sorted result is in place.
  if (zb::os::RenameBetween(work.fd(), result.c_str(), folder.get(), base.c_str()) != 0) {
    log.debug(1, "rename failed for file '%s' tmpFile '%s' workdir '%s'\n", path, shown.c_str(),
              shown_work.c_str());
    return -1;
  }
  work.ResultMoved();
  if (work.Remove() != 0) log.debug(1, "ignoring zb_rmdir failure for '%s'\n", shown_work.c_str());
  return 0;
}

}  // namespace

int zbSortAndReplace(const char* path, bool case_sensitive, bool ascending, bool unique) {
  if (path == nullptr || *path == '\0') return -1;
  // Nothing thrown leaves: the work folder goes on the way out and the file
  // stays as it was.
  try {
    return SortAndReplace(path, case_sensitive, ascending, unique);
  } catch (const std::exception& e) {
    try {
      ZBTDebuggable log;
      log.setDebugPrefix("SORTANDREPLACE");
      log.debug(1, "sort failed for file '%s': %s\n", path, e.what());
    } catch (const std::exception&) {
    }
  }
  return -1;
}

namespace batchsort {
void SetBeforeReplaceForTesting(void (*hook)(const char* path)) { g_before_replace = hook; }
}  // namespace batchsort
