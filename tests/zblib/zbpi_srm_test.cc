// The SRM and alert values over a real store: each SRM getter on its own
// kept value with the register error on failure, setters that leave what an
// object keeps, and the alert values kept and refreshed.
#include "shared/zblib/zbpi_srm.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/zbfocus/zbpi_focus.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

constexpr int kKeyMissing = -2;
constexpr int kValueMissing = -3;

class SrmTest : public zbtest::StoreTest {};

struct SrmRow {
  const char* name;
  std::function<int(ZBPI_Srm&, uint32_t&)> get;
  std::function<int(ZBPI_Srm&, uint32_t)> set;
};

const SrmRow kSrmRows[] = {
    {"nExchangeRemotingPort", &ZBPI_Srm::getExchangeRemotingPort,
     &ZBPI_Srm::setExchangeRemotingPort},
    {"nExchangeRemotingRetryCount", &ZBPI_Srm::getExchangeRemotingRetryCount,
     &ZBPI_Srm::setExchangeRemotingRetryCount},
    {"nNASCLIRetryCount", &ZBPI_Srm::getNASCliRetryCount, &ZBPI_Srm::setNASCliRetryCount},
    {"nNASCLITimeoutSeconds", &ZBPI_Srm::getNASCliTimeoutSeconds,
     &ZBPI_Srm::setNASCliTimeoutSeconds},
    {"nSPRemotingPort", &ZBPI_Srm::getSPRemotingPort, &ZBPI_Srm::setSPRemotingPort},
    {"nWinFSSMDCRetryCount", &ZBPI_Srm::getWinFSSMDCRetryCount, &ZBPI_Srm::setWinFSSMDCRetryCount},
    {"nWinFSSMDCRetryWaitTime", &ZBPI_Srm::getWinFSSMDCRetryWaitTime,
     &ZBPI_Srm::setWinFSSMDCRetryWaitTime},
};

TEST_F(SrmTest, EveryNumberOnItsOwnKeptValue) {
  {
    ZBPI_Srm srm;
    uint32_t out = 99;
    EXPECT_EQ(-1, srm.getNASCliRetryCount(out));
    EXPECT_EQ(99u, out);
    EXPECT_EQ(kKeyMissing, srm.getLastError());
  }
  SetNumber("SRM", "nUnrelated", 1);
  ZBPI_Srm srm;  // reads every row once all are stored
  for (const SrmRow& row : kSrmRows) {
    SCOPED_TRACE(row.name);
    ZBPI_Srm missing;
    uint32_t out = 99;
    EXPECT_EQ(-1, row.get(missing, out));
    EXPECT_EQ(99u, out) << "untouched";
    EXPECT_EQ(kValueMissing, missing.getLastError());

    // A stored 0 is no value to keep: read again.
    SetNumber("SRM", row.name, 0);
    EXPECT_EQ(0, row.get(missing, out));
    EXPECT_EQ(0u, out);
    // The setter writes but leaves what this object keeps.
    EXPECT_EQ(0, row.set(missing, 444));
    EXPECT_EQ(0, row.get(missing, out));
    EXPECT_EQ(444u, out);
    EXPECT_EQ(0, row.set(missing, 555));
    EXPECT_EQ(0, row.get(missing, out));
    EXPECT_EQ(444u, out) << "kept";
  }
  // Each getter answers from its own value: all read 555 afresh.
  for (const SrmRow& row : kSrmRows) {
    uint32_t out = 0;
    EXPECT_EQ(0, row.get(srm, out));
    EXPECT_EQ(555u, out) << row.name;
  }
}

TEST_F(SrmTest, DomainName) {
  ZBPlatformInfo store;
  ASSERT_EQ(1, store.setString("SRM", "wExchangeDomainName", ""));
  ZBPI_Srm srm;
  std::string name = "before";
  EXPECT_EQ(0, srm.getExchangeDomainName(name));
  EXPECT_EQ("", name);
  EXPECT_EQ(0, srm.setExchangeDomainName("corp.example"));
  EXPECT_EQ(0, srm.getExchangeDomainName(name)) << "an empty name is read again";
  EXPECT_EQ("corp.example", name);
  EXPECT_EQ(0, srm.setExchangeDomainName("other.example"));
  EXPECT_EQ(0, srm.getExchangeDomainName(name));
  EXPECT_EQ("corp.example", name);

  ASSERT_EQ(1, store.deleteField("SRM", "wExchangeDomainName"));
  ZBPI_Srm missing;
  EXPECT_EQ(-1, missing.getExchangeDomainName(name));
  EXPECT_EQ("corp.example", name) << "untouched";
  EXPECT_EQ(kValueMissing, missing.getLastError());
}

TEST_F(SrmTest, FailedWritesKeepTheRegisterError) {
  // The object has no focus of its own: a process focus the store cannot
  // turn into a key makes every write fail.
  ASSERT_TRUE(ZBPI_Focus::setFocus(std::string(300, 'x').c_str()));
  ZBPI_Srm srm;
  ASSERT_TRUE(ZBPI_Focus::setFocus("Instance001"));
  for (const SrmRow& row : kSrmRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(-1, row.set(srm, 5));
    EXPECT_LT(srm.getLastError(), 0);
  }
  EXPECT_EQ(-1, srm.setExchangeDomainName("x"));
  EXPECT_LT(srm.getLastError(), 0);
}

TEST_F(SrmTest, AlertValues) {
  SetNumber("Alert", "nUnrelated", 1);
  struct Row {
    const char* name;
    uint32_t (ZBPI_Alert::*get)(bool);
    uint32_t (ZBPI_Alert::*set)(uint32_t);
  } rows[] = {{"Options", &ZBPI_Alert::getAlertOptions, &ZBPI_Alert::setAlertOptions},
              {"LowWaterMark", &ZBPI_Alert::getLowWaterMark, &ZBPI_Alert::setLowWaterMark},
              {"HighWaterMark", &ZBPI_Alert::getHighWaterMark, &ZBPI_Alert::setHighWaterMark}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZBPI_Alert alert;
    EXPECT_EQ(0u, (alert.*row.get)(false));
    EXPECT_EQ(static_cast<uint32_t>(kValueMissing), alert.getLastError());
    EXPECT_EQ(75u, (alert.*row.set)(75));
    SetNumber("Alert", row.name, 80);
    EXPECT_EQ(75u, (alert.*row.get)(false)) << "kept without a read";
    EXPECT_EQ(80u, (alert.*row.get)(true));

    ASSERT_EQ(1, alert.setFocus(std::string(300, 'x').c_str()));
    EXPECT_EQ(0u, (alert.*row.set)(90));
    EXPECT_EQ(0u, (alert.*row.get)(false)) << "a failed write keeps 0, so this reads and fails";
  }
}

}  // namespace
