// Keeps the lines written through the utility library's writer while it
// lives ("<level> <function>: <text>"), then puts the earlier writer back.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hxutils/hx_logwriter.h"

namespace zbtest {

class LineCatcher {
 public:
  explicit LineCatcher(int32_t level) : writer_(std::make_shared<Writer>(level)) {
    previous_ = g_ptrLogWriter.exchange(writer_);
  }
  ~LineCatcher() { g_ptrLogWriter.store(previous_); }
  LineCatcher(const LineCatcher&) = delete;
  LineCatcher& operator=(const LineCatcher&) = delete;

  std::vector<std::string> Take() { return writer_->Take(); }

 private:
  class Writer : public CLogWriterWrapperBase {
   public:
    explicit Writer(int32_t level) : CLogWriterWrapperBase(level) {}
    void LogV(int32_t level, const char* function, uint32_t, int64_t, const char*,
              const char* format, va_list args) override {
      char text[1024];
      std::vsnprintf(text, sizeof text, format, args);
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::to_string(level) + " " + (function ? function : "") + ": " + text);
    }
    std::vector<std::string> Take() {
      std::lock_guard<std::mutex> lock(mu_);
      return std::exchange(lines_, {});
    }

   private:
    std::mutex mu_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<CLogWriterInterface> previous_;
};

}  // namespace zbtest
