/*
 * Answers three locale questions through one function found by name in the ICU module. The public
 * functions differ only in the question and the numbers they pass; Ask does the shared work of
 * guarding, looking up, calling and turning the result into a Windows error number.
 */
#include "platform/os/locale_text.h"

#include "platform/os/cancel_guard.h"
#include "platform/os/fork.h"
#include "platform/os/icu/locale_source.h"
#include "platform/os/icu_module_internal.h"
#include "platform/os/module.h"
#include "platform/os/winerror.h"

namespace zb::os {
namespace {

using icu_locales::LocaleAsk;

icu_locales::LocaleTextFn Source() {
  // Looked up once per process; a null result is kept too, so a failed lookup is not tried again.
  static const icu_locales::LocaleTextFn source = []() -> icu_locales::LocaleTextFn {
    void* module = IcuModule();
    void* found = nullptr;
    if (module == nullptr || !FindSymbol(module, icu_locales::kLocaleTextSymbol, &found, nullptr)) {
      return nullptr;
    }
    return reinterpret_cast<icu_locales::LocaleTextFn>(found);
  }();
  return source;
}

// Each entry asks once, terminates held off: ICU holds its own locks.
uint32_t Ask(uint32_t lcid, LocaleAsk ask, int a, int b, int c, std::string* text) {
  const EntryGuard no_terminate;
  // ICU's own locks, and the first load behind Source(): a fork waits.
  const ForkStep step;
  if (!step.ok()) return ERROR_NOT_SUPPORTED;
  const icu_locales::LocaleTextFn source = Source();
  if (source == nullptr) return ERROR_NOT_SUPPORTED;
  const int32_t fields[3] = {a, b, c};
  // Gathered here and moved to the caller only on result 0, so on an error *text keeps what it
  // held.
  std::string out;
  switch (source(lcid, ask, fields, &out)) {
    case 0:
      *text = std::move(out);
      return ERROR_SUCCESS;
    case 1:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

}  // namespace

// The order depends on no date, so the three fields go as zeros.
uint32_t LocaleShortDateOrder(uint32_t lcid, std::string* order) {
  return Ask(lcid, LocaleAsk::kShortDateOrder, 0, 0, 0, order);
}

uint32_t LocaleShortDate(uint32_t lcid, int year, int month, int day, std::string* text) {
  return Ask(lcid, LocaleAsk::kShortDate, year, month, day, text);
}

uint32_t LocaleTime24(uint32_t lcid, int hour, int minute, int second, std::string* text) {
  return Ask(lcid, LocaleAsk::kTime24, hour, minute, second, text);
}

}  // namespace zb::os
