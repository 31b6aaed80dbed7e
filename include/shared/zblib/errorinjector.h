// CErrorInjector: makes chosen places of a program fail at random, as the
// settings store says, so that failure paths can be exercised on a running
// product.
//
// A program names each place that may fail (a context name), asks for the
// name's context once and then, each time it passes the place, whether to fail
// now:
//
//   CErrorInjector::CContext* ctx = CErrorInjector::Get()->GetContext("Upload");
//   if (CErrorInjector::Get()->InjectError(ctx)) return Failure();
//   ...
//   CErrorInjector::Get()->ReleaseContext(ctx);
//
// A name injects only when "EventManager"/"<name>_ErrorInjectionEnabled" is
// non-zero; "<name>_ErrorInjectionProbability" (text, default "0.001") is the
// chance per check, and anything not strictly between 0 and 1 means 0.001.
// The settings are read when a context is made: holders of a name share one
// context until the last of them releases it.
//
// Thread safety: every member may be called from any thread. GetContext and
// ReleaseContext serialise on the injector's lock; InjectError takes only the
// context's own generator lock. Nothing here logs or throws.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "platform/hxutils/hx_error.h"
#include "shared/zblib/zbsync.h"

class CErrorInjector {
 public:
  class CContext {
   public:
    CContext();
    CContext(const CContext&) = delete;
    CContext& operator=(const CContext&) = delete;

    const std::string& name() const { return name_; }
    double probability() const { return probability_; }

   private:
    friend class CErrorInjector;

    CErrorInjector* owner_ = nullptr;
    int32_t useCount_ = 0;  // under the injector's lock
    std::string name_;
    double probability_ = 0.001;
    std::mt19937 generator_ ZB_GUARDED_BY(generatorLock_);
    ZbCriticalSection generatorLock_;
  };

  // The process's injector, made at the first call (safe when threads race).
  static CErrorInjector* Get();

  // The context of `name` with one more use, or null when injection is not
  // enabled for it (the store is then read again by the next call).
  CContext* GetContext(const std::string& name);
  // True when the caller is to fail now; false for a null context.
  bool InjectError(CContext* context);
  // Gives one use back; the last use deletes the context and nulls the
  // caller's pointer. A null pointer does nothing.
  void ReleaseContext(CContext*& context);

  // The next value of the C library's rand (not seeded here).
  int GenerateRandomInt();
  // An error value with a code from rand.
  CHxError GenerateRandomHxError();

  ~CErrorInjector();
  CErrorInjector(const CErrorInjector&) = delete;
  CErrorInjector& operator=(const CErrorInjector&) = delete;

 protected:
  CErrorInjector() = default;

 private:
  std::map<std::string, CContext*> contexts_ ZB_GUARDED_BY(lock_);
  ZbCriticalSection lock_;
};
