// Keeps the lines written through the utility library's writer while it
// lives ("<level> <function>: <text>"), then puts the earlier writer back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CLogWriterInterface;

namespace zbtest {

class LineCatcher {
 public:
  // Lines above `level` are not written (the writer's debug level).
  explicit LineCatcher(int32_t level = 0);
  ~LineCatcher();
  LineCatcher(const LineCatcher&) = delete;
  LineCatcher& operator=(const LineCatcher&) = delete;

  // The lines so far; the catcher starts afresh.
  std::vector<std::string> Take();
  // The lines so far that start with `prefix` (the others are dropped too).
  std::vector<std::string> TakeStartingWith(const std::string& prefix);
  // Whether a line caught so far holds `part` (the lines stay).
  bool Saw(const std::string& part);
  void SetLevel(int32_t level);

 private:
  class Writer;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<CLogWriterInterface> previous_;
};

}  // namespace zbtest
