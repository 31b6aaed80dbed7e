// Line assembly for CHxLogger: the fields of a line, its text through the
// quick formatter (hx_logger_format.h) or vsnprintf, and control characters
// spelled out (hx_logger_controls.h) before the line goes to the queue.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/hxutils/hx_logger_controls.h"
#include "platform/hxutils/hx_logger_format.h"
#include "platform/hxutils/hx_logger_state.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/fork.h"
#include "platform/os/local_time.h"
#include "platform/os/process_identity.h"

using hx_logger_internal::CurrentPid;
using hx_logger_internal::NowUnix;

namespace {

// Room on the stack for a line; longer lines go to the heap.
constexpr size_t kStackLine = 2048;

std::atomic<bool> g_showLogLevel{false};
std::atomic<HxLogMessageHook> g_hook{nullptr};

// Appends text and numbers into a fixed buffer that is known to be big enough.
struct Appender {
  char* p;
  void Put(char c) { *p++ = c; }
  void Put(std::string_view s) {
    hx_logger_internal::CopyShort(p, s.data(), s.size());
    p += s.size();
  }
  template <typename T>
  void Num(T value) {
    p = std::to_chars(p, p + 24, value).ptr;
  }
  void Two(int value) {
    *p++ = static_cast<char>('0' + value / 10);
    *p++ = static_cast<char>('0' + value % 10);
  }
};

// "<pid> <tid> " of the calling thread, made once per thread and fork.
std::string_view IdText() {
  thread_local uint32_t generation = UINT32_MAX;
  thread_local char text[32];
  thread_local size_t length = 0;
  const uint32_t now = zb::os::ForkGeneration();
  if (generation != now) {
    Appender a{text};
    a.Num(CurrentPid());
    a.Put(' ');
    a.Num(zb::os::CurrentThreadId());
    a.Put(' ');
    length = static_cast<size_t>(a.p - text);
    generation = now;
  }
  return std::string_view(text, length);
}

// What local time depends on besides the second: the zone the C library
// read last (tzset fills these, and a zone's names are kept for the life of
// the process) and the fork (a child converts with the offset of its fork).
struct ZoneKey {
  const char* standard = nullptr;
  const char* summer = nullptr;
  long west = 0;
  uint32_t generation = UINT32_MAX;
  bool operator==(const ZoneKey&) const = default;
};

ZoneKey ZoneNow() { return {tzname[0], tzname[1], timezone, zb::os::ForkGeneration()}; }

// "MM/DD HH:MM:SS" of `seconds` in local time, cached per thread per second
// and zone.
const char* LocalTimeText(int64_t seconds) {
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local ZoneKey cachedZone;
  thread_local char text[16];
  if (seconds != cachedSecond || !(ZoneNow() == cachedZone)) {
    // Not localtime_r: a forked child must not wait for the C library's
    // time-zone lock, which a parent thread may have held at the fork.
    struct tm tm = {};
    zb::os::LocalTimeOf(seconds, &tm);
    Appender a{text};
    a.Two(tm.tm_mon + 1);
    a.Put('/');
    a.Two(tm.tm_mday);
    a.Put(' ');
    a.Two(tm.tm_hour);
    a.Put(':');
    a.Two(tm.tm_min);
    a.Put(':');
    a.Two(tm.tm_sec);
    a.Put('\0');
    cachedSecond = seconds;
    // Read after the conversion: the first one fills the C library's zone.
    cachedZone = ZoneNow();
  }
  return text;
}

}  // namespace

void CHxLogger::Submit(int32_t level, char* data, size_t length) {
  // Every line comes through here, whichever field carried a control
  // character: spell them out so that the line stays one line.
  std::string spelled;
  if (hx_logger_internal::FindControl(data, data + length - 1) != data + length - 1) {
    hx_logger_internal::SpellOutControls(std::string_view(data, length - 1), kMaxLineBytes - 1,
                                         spelled);
    spelled.push_back('\n');
    data = spelled.data();
    length = spelled.size();
  }
  // `data` ends in "\n"; the hook sees the line without it.
  if (HxLogMessageHook hook = g_hook.load(std::memory_order_acquire)) {
    data[length - 1] = '\0';
    const bool taken = hook(this, level, data);
    data[length - 1] = '\n';
    if (taken) return;
  }
  {
    // A terminated job must not stop in the middle of the queue: a leader
    // ended in its write would keep the lead, and a waiter's line on its
    // stack would stay queued, freezing the logger for every later caller.
    const zb::os::CancelGuard noTerminate;
    state_->Commit(data, length);
  }
  // A log call was always a place where a terminate ends a job: it stays one,
  // now that the line is written.
  zb::os::TerminationPoint();
}

void CHxLogger::LogMessageV(int32_t level, int32_t tag, const char* function, uint32_t line,
                            int64_t jobId, const char* prefix, const char* format, va_list args) {
  const int32_t debugLevel = state_->debugLevel.load(std::memory_order_relaxed);
  if (level >= 0 && level > debugLevel) return;
  if (!format) format = "";

  char stack[kStackLine];
  std::unique_ptr<char[]> heap;
  char* buf = stack;
  size_t cap = sizeof stack;  // room for the line, its line feed and a NUL

  // The fixed fields never come near kStackLine except through a long
  // function name or prefix, which are cut to a quarter of the buffer each.
  auto cut = [](const char* s) {
    std::string_view v = s ? s : "";
    return v.substr(0, std::min<size_t>(v.size(), kStackLine / 4));
  };
  const std::string_view fnText = cut(function);
  const std::string_view prefixText = cut(prefix);

  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  Appender a{buf};
  a.Put(IdText());
  a.Put(std::string_view(LocalTimeText(seconds), 14));
  a.Put('.');
  a.Put(static_cast<char>('0' + millis / 100));
  a.Two(millis % 100);
  a.Put(' ');
  a.Num(jobId);
  a.Put(' ');
  if (g_showLogLevel.load(std::memory_order_relaxed)) {
    a.Put('[');
    a.Num(level);
    a.Put("] ");
  }
  if (tag != 0) {
    a.Put('{');
    a.Num(tag);
    a.Put("} ");
  }
  if (!fnText.empty()) {
    a.Put(fnText);
    if (line != 0) {
      a.Put(':');
      a.Num(line);
    }
    a.Put(' ');
  }
  if (!prefixText.empty()) {
    a.Put(prefixText);
    a.Put(' ');
  }
  const size_t head = static_cast<size_t>(a.p - buf);

  // Plain conversions are formatted here; anything else by vsnprintf.
  va_list copy;
  va_copy(copy, args);
  size_t plain = 0;
  const bool isPlain =
      hx_logger_internal::FormatPlain(buf + head, cap - head - 2, format, copy, plain);
  va_end(copy);
  int n = static_cast<int>(plain);
  if (!isPlain) {
    va_copy(copy, args);
    n = vsnprintf(buf + head, cap - head, format, copy);
    va_end(copy);
  }
  if (n < 0) n = 0;
  size_t end = head + static_cast<size_t>(n);
  if (end + 2 > cap) {
    // Too long for the stack: format again into a buffer of the full size.
    cap = std::min(end + 2, kMaxLineBytes + 1);
    heap.reset(new char[cap]);
    memcpy(heap.get(), buf, head);
    buf = heap.get();
    va_copy(copy, args);
    vsnprintf(buf + head, cap - head, format, copy);
    va_end(copy);
    if (end > kMaxLineBytes - 1) {
      // Cut so that the line with its line feed fits, at the start of a
      // UTF-8 sequence.
      end = kMaxLineBytes - 1;
      while (end > head && (static_cast<unsigned char>(buf[end]) & 0xC0) == 0x80) --end;
    }
  }
  while (end > head && (buf[end - 1] == '\n' || buf[end - 1] == '\r')) --end;
  if (end == head && end > 0 && buf[end - 1] == ' ') --end;
  buf[end] = '\n';
  buf[end + 1] = '\0';
  Submit(level, buf, end + 1);
}

void CHxLogger::LogMessageF(int32_t level, int32_t tag, const char* function, uint32_t line,
                            int64_t jobId, const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(level, tag, function, line, jobId, prefix, format, args);
  va_end(args);
}

void CHxLogger::LogMessage(const char* text) {
  std::string_view v = text ? text : "";
  if (v.size() > kMaxLineBytes - 1) {
    size_t end = kMaxLineBytes - 1;
    while (end > 0 && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) --end;
    v = v.substr(0, end);
  }
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  std::string line;
  line.reserve(v.size() + 1);
  line.append(v);
  line.push_back('\n');
  Submit(0, line.data(), line.size());
}

void CHxLogger::SetShowLogLevel(bool show) { g_showLogLevel.store(show); }
bool CHxLogger::GetShowLogLevel() { return g_showLogLevel.load(); }
void CHxLogger::SetLogMessageHook(HxLogMessageHook hook) { g_hook.store(hook); }
