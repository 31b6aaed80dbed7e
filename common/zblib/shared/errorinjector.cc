// Fault injection: per-name contexts read from "EventManager", each with its
// own random sequence.

#include "shared/zblib/errorinjector.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr double kDefaultProbability = 0.001;

// One 32-bit seed from the system's random source, so that two contexts (or
// two processes) never share a sequence.
uint32_t FreshSeed() {
  std::random_device source;
  return static_cast<uint32_t>(source());
}

}  // namespace

CErrorInjector::CContext::CContext() : generator_(FreshSeed()) {}

CErrorInjector* CErrorInjector::Get() {
  // A function-local static: one construction even when threads race, and
  // destroyed at exit or when the library goes.
  static CErrorInjector injector;
  return &injector;
}

CErrorInjector::~CErrorInjector() {
  ZbCriticalSectionLock guard(&lock_);
  for (auto& entry : contexts_) delete entry.second;
  contexts_.clear();
}

CErrorInjector::CContext* CErrorInjector::GetContext(const std::string& name) {
  ZbCriticalSectionLock guard(&lock_);
  if (auto it = contexts_.find(name); it != contexts_.end()) {
    ++it->second->useCount_;
    return it->second;
  }

  ZBPlatformInfo store;
  uint32_t enabled = 0;
  if (store.getNumber("EventManager", (name + "_ErrorInjectionEnabled").c_str(), &enabled) != 1 ||
      enabled == 0) {
    return nullptr;
  }

  auto* context = new CContext;
  std::string text;
  if (store.getString("EventManager", (name + "_ErrorInjectionProbability").c_str(), &text) != 1) {
    text = "0.001";
  }
  double probability = kDefaultProbability;
  if (std::sscanf(text.c_str(), "%lf", &probability) != 1) probability = kDefaultProbability;
  // NaN fails both tests and is replaced too.
  if (!(probability > 0.0 && probability < 1.0)) probability = kDefaultProbability;
  context->probability_ = probability;
  context->useCount_ = 1;
  context->name_ = name;
  context->owner_ = this;
  contexts_[name] = context;
  return context;
}

bool CErrorInjector::InjectError(CContext* context) {
  if (context == nullptr) return false;
  uint64_t low = 0;
  uint64_t high = 0;
  {
    ZbCriticalSectionLock guard(&context->generatorLock_);
    low = context->generator_();
    high = context->generator_();
  }
  // The canonical double of two 32-bit draws: (d0 + d1 * 2^32) / 2^64.
  const double u = (static_cast<double>(low) + static_cast<double>(high) * 4294967296.0) /
                   18446744073709551616.0;
  // Rounding can reach 1.0; that never injects, as the largest u below 1 would
  // not for any probability we accept.
  return u < context->probability_;
}

void CErrorInjector::ReleaseContext(CContext*& context) {
  if (context == nullptr) return;
  ZbCriticalSectionLock guard(&lock_);
  if (--context->useCount_ < 1) {
    contexts_.erase(context->name_);
    delete context;
    context = nullptr;
  }
}

int CErrorInjector::GenerateRandomInt() { return std::rand(); }

CHxError CErrorInjector::GenerateRandomHxError() {
  return FXErrorUtil::ErrorInt(FXCodeLocation("common/zblib/shared/errorinjector",
                                              "CErrorInjector::GenerateRandomHxError", __LINE__),
                               std::rand());
}
