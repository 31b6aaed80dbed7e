// Copies of the management-server, media-agent, NDMP and database objects:
// a copy made after reads, or assigned over another object, outlives its
// source and reads its own store with its own focus.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shared/zblib/zbpi_database.h"
#include "shared/zblib/zbpi_duderozido.h"
#include "shared/zblib/zbpi_rorazuzorr.h"
#include "support/test_env.h"

namespace {

// Per class: one value it reads at every call, in its own section.
template <class Role>
struct Probe;

// The general template has no definition, so a class added to RoleClasses without its own Probe
// fails to compile.
template <>
struct Probe<ZBPI_RoraZuzorr> {
  static constexpr const char* kSection = "RoraZuzor";
  static constexpr const char* kName = "nTOVICELLID";
  static uint32_t Read(ZBPI_RoraZuzorr& r) { return r.getToviCellId(); }
};
template <>
struct Probe<ZBPI_DuderOzido> {
  static constexpr const char* kSection = "DuderOzido";
  static constexpr const char* kName = "DataMoverMaxReadRetryValue";
  static uint32_t Read(ZBPI_DuderOzido& r) { return r.getDMMaxReadRetry(); }
};
template <>
struct Probe<ZBPI_NDMPAPI> {
  static constexpr const char* kSection = "NDMP_API";
  static constexpr const char* kName = "nLOGSEVERITY";
  static uint32_t Read(ZBPI_NDMPAPI& r) { return r.getNDMPLogSeverity(); }
};
template <>
struct Probe<ZBPI_DataBase> {
  static constexpr const char* kSection = "Database";
  static constexpr const char* kName = "nRECONNECTDELAY";
  static uint32_t Read(ZBPI_DataBase& r) { return r.getReconnectDelay(true); }
};

template <class Role>
class RoleCopyTest : public ::testing::Test {
 protected:
  // The two instances hold 1 and 2 under the same name, so the number read tells which store an
  // object is using.
  void SetUp() override {
    Set("Instance001", 1);
    Set("Instance002", 2);
  }
  static void Set(const char* instance, uint32_t value) {
    // The braces matter: with parentheses around instance, C++ would take this line as the
    // declaration of a function called store.
    ZBPlatformInfo store(std::string{instance});
    ASSERT_EQ(1, store.setNumber("Base", "nPLATTYPE", 7));
    ASSERT_EQ(1, store.setString("Database", "sDBTYPE", "odbc"));
    ASSERT_EQ(1, store.setNumber(Probe<Role>::kSection, Probe<Role>::kName, value));
  }

  zbtest::TestEnv env_;
};

using RoleClasses = ::testing::Types<ZBPI_RoraZuzorr, ZBPI_DuderOzido, ZBPI_NDMPAPI, ZBPI_DataBase>;
TYPED_TEST_SUITE(RoleCopyTest, RoleClasses);

// Follows one source through both ways of copying, then destroys it before the copies are read.
TYPED_TEST(RoleCopyTest, CopiesOutliveTheirSourceAndReadTheirOwnStore) {
  using P = Probe<TypeParam>;
  auto source = std::make_unique<TypeParam>();
  // Reads first, so the source is copied with its store already in use rather than freshly built.
  ASSERT_EQ(1u, P::Read(*source));
  TypeParam copy(*source);
  TypeParam assigned;
  // Gives the target another focus and a read of its own, so the assignment has live state to
  // replace.
  ASSERT_EQ(1, assigned.setFocus("Instance002"));
  ASSERT_EQ(2u, P::Read(assigned));
  assigned = *source;
  // From here on a copy that still pointed into the source would read freed memory.
  source.reset();

  EXPECT_EQ(1u, P::Read(copy));
  EXPECT_EQ(1u, P::Read(assigned));
  // Moving one copy to the other instance must not carry the second copy along.
  ASSERT_EQ(1, copy.setFocus("Instance002"));
  EXPECT_EQ(2u, P::Read(copy));
  EXPECT_STREQ("Instance001", assigned.getFocus()) << "each object its own store";
  EXPECT_EQ(1u, P::Read(assigned));
}

}  // namespace
