/*
 * Swaps a recording writer into the global g_ptrLogWriter for the catcher's lifetime. Logging
 * threads append under the writer's mutex, and the readers take the same mutex.
 */
#include "support/line_catcher.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/hxutils/hx_logwriter.h"

namespace zbtest {

class LineCatcher::Writer : public CLogWriterWrapperBase {
 public:
  explicit Writer(int32_t level) : CLogWriterWrapperBase(level) {}
  void LogV(int32_t level, const char* function, uint32_t, int64_t, const char*, const char* format,
            va_list args) override {
    // Longer texts are cut to 1023 characters.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    // Taken after formatting, so threads wait only for the append. Level 1 from "Open" with text
    // "x" is kept as "1 Open: x".
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::to_string(level) + " " + (function ? function : "") + ": " + text);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

LineCatcher::LineCatcher(int32_t level) : writer_(std::make_shared<Writer>(level)) {
  previous_ = g_ptrLogWriter.exchange(writer_);
}

// Nested catchers must end in reverse order, or an older writer comes back too early.
LineCatcher::~LineCatcher() { g_ptrLogWriter.store(previous_); }

std::vector<std::string> LineCatcher::Take() {
  std::lock_guard<std::mutex> lock(writer_->mu);
  return std::exchange(writer_->lines, {});
}

std::vector<std::string> LineCatcher::TakeStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  // Take() empties the writer, so lines without the prefix are lost here.
  for (std::string& line : Take())
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  return out;
}

bool LineCatcher::Saw(const std::string& part) {
  std::lock_guard<std::mutex> lock(writer_->mu);
  for (const std::string& line : writer_->lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

void LineCatcher::SetLevel(int32_t level) { writer_->SetDebugLevel(level); }

}  // namespace zbtest
