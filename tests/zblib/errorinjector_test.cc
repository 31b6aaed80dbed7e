// Fault injection against a real store: which names inject, with what
// probability, and how holders share a context.

#include "shared/zblib/errorinjector.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

// Enable writes the settings through a ZBPlatformInfo store, and the tests then ask the one
// CErrorInjector for a context by name. Settings have to be stored before GetContext, because a
// live context keeps the probability it was created with.
class ErrorInjector : public testing::Test {
 protected:
  // A null probability leaves that value unset, which is how a test reaches the default. A failed
  // ASSERT_EQ leaves only this helper; the calling test goes on.
  void Enable(const std::string& name, const char* probability) {
    ZBPlatformInfo store(0, 0);
    ASSERT_EQ(1, store.setNumber("EventManager", (name + "_ErrorInjectionEnabled").c_str(), 1));
    if (probability != nullptr) {
      ASSERT_EQ(1, store.setString("EventManager", (name + "_ErrorInjectionProbability").c_str(),
                                   probability));
    }
  }
  // How many of `draws` checks inject.
  static int Count(CErrorInjector::CContext* context, int draws) {
    int hits = 0;
    for (int i = 0; i < draws; ++i) hits += CErrorInjector::Get()->InjectError(context) ? 1 : 0;
    return hits;
  }

  zbtest::TestEnv env_;
};

TEST_F(ErrorInjector, NamesNotEnabledGetNoContextAndNeverInject) {
  CErrorInjector* injector = CErrorInjector::Get();
  // "Unset" has no setting at all, while "Off" below has one that is 0. Both must give a null
  // context.
  EXPECT_EQ(nullptr, injector->GetContext("Unset"));
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setNumber("EventManager", "Off_ErrorInjectionEnabled", 0));
  EXPECT_EQ(nullptr, injector->GetContext("Off"));
  // A null context is valid input and means "do not inject", so a caller can pass on what
  // GetContext returned without testing it.
  EXPECT_FALSE(injector->InjectError(nullptr));
  CErrorInjector::CContext* none = nullptr;
  injector->ReleaseContext(none);  // a null pointer is fine
  // Nothing was recorded: enabling the name now takes effect at once.
  Enable("Off", "0.5");
  CErrorInjector::CContext* context = injector->GetContext("Off");
  ASSERT_NE(nullptr, context);
  injector->ReleaseContext(context);
}

TEST_F(ErrorInjector, ProbabilityOutsideTheOpenIntervalIsTheDefault) {
  struct Row {
    const char* text;  // null: no value
    double expected;
  };
  // Only values strictly between 0 and 1 are taken. Parsing stops at the first character that does
  // not fit, so "0.5xyz" gives 0.5, while "abc" has no number to give and ends at 0.001.
  const Row rows[] = {{nullptr, 0.001}, {"0", 0.001},    {"1", 0.001},   {"-0.5", 0.001},
                      {"abc", 0.001},   {"1.5", 0.001},  {"0.25", 0.25}, {"0.5xyz", 0.5},
                      {"nan", 0.001},   {"1e-4", 0.0001}};
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets a name of its own, P0 to P9, so no row sees the settings or the context of
    // another.
    const std::string name = "P" + std::to_string(n++);
    Enable(name, row.text);
    CErrorInjector::CContext* context = CErrorInjector::Get()->GetContext(name);
    ASSERT_NE(nullptr, context) << name;
    EXPECT_DOUBLE_EQ(row.expected, context->probability()) << (row.text ? row.text : "(none)");
    CErrorInjector::Get()->ReleaseContext(context);
  }
}

// 0 and 1 are refused and become 0.001; 0.5 injects about half of the time.
// Bounds are six standard deviations wide.
TEST_F(ErrorInjector, InjectsAtTheConfiguredRate) {
  constexpr int kDraws = 20000;
  struct Row {
    const char* text;
    int low;
    int high;
  };
  // For 0.5 the mean is 10000 and the deviation sqrt(20000 * 0.25) = 70.7, so six of them give
  // 10000 +/- 424. For 0.001 the mean is 20 and the deviation about 4.47, which gives 47 at the
  // top and 0 at the bottom. A literal probability of 1 would hit 20000 times.
  const Row rows[] = {{"0", 0, 47}, {"1", 0, 47}, {"0.5", 9576, 10424}};
  for (const Row& row : rows) {
    const std::string name = std::string("Rate") + row.text;
    Enable(name, row.text);
    CErrorInjector::CContext* context = CErrorInjector::Get()->GetContext(name);
    ASSERT_NE(nullptr, context);
    const int hits = Count(context, kDraws);
    EXPECT_GE(hits, row.low) << row.text;
    EXPECT_LE(hits, row.high) << row.text;
    CErrorInjector::Get()->ReleaseContext(context);
  }
}

TEST_F(ErrorInjector, HoldersShareOneContextUntilTheLastRelease) {
  CErrorInjector* injector = CErrorInjector::Get();
  Enable("Shared", "0.5");
  CErrorInjector::CContext* first = injector->GetContext("Shared");
  CErrorInjector::CContext* second = injector->GetContext("Shared");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, second);

  // A changed setting waits for the context to go.
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "Shared_ErrorInjectionProbability",
                                              "0.25"));
  injector->ReleaseContext(first);
  EXPECT_EQ(second, first) << "the first release keeps the caller's pointer";
  // One holder is left after the release above, so this call joins the old context and still sees
  // 0.5. The two releases that follow bring the holders to none, and only the last one sets its
  // caller's pointer to null.
  CErrorInjector::CContext* third = injector->GetContext("Shared");
  EXPECT_DOUBLE_EQ(0.5, third->probability());
  injector->ReleaseContext(third);
  injector->ReleaseContext(second);
  EXPECT_EQ(nullptr, second);

  // With no holder left the context is built anew, and the 0.25 stored earlier is read now.
  CErrorInjector::CContext* fresh = injector->GetContext("Shared");
  ASSERT_NE(nullptr, fresh);
  EXPECT_DOUBLE_EQ(0.25, fresh->probability());
  injector->ReleaseContext(fresh);
  EXPECT_EQ(nullptr, fresh);
}

TEST_F(ErrorInjector, RandomErrorIsAnErrorOfThisPlace) {
  const CHxError error = CErrorInjector::Get()->GenerateRandomHxError();
  EXPECT_TRUE(error.IsError());
  // The error text carries the qualified name of the function that made it, so renaming that
  // function changes this expectation.
  EXPECT_NE(std::string::npos, error.AsString().find("CErrorInjector::GenerateRandomHxError"));
}

}  // namespace
