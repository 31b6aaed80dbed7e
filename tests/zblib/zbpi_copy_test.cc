// Copies of the role classes: a copy (or an assigned object) outlives its
// source and reads its own store, under the focus the source had.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shared/zblib/zbpi_client.h"
#include "shared/zblib/zbpi_library.h"
#include "shared/zblib/zbpi_session.h"
#include "support/test_env.h"

namespace {

constexpr const char* kOtherFocus = "Instance002";

// Per class: a value written under the other focus, and the member that
// reads it. Classes without a focus read under the default one.
struct SessionTraits {
  using Role = ZBPI_Session;
  static constexpr bool kFocus = true;
  static void Write(ZBPlatformInfo& store) {
    ASSERT_EQ(1, store.setString("Session", "dFILEXFERDIR", std::string("/xfer")));
  }
  static std::string Read(Role& role) {
    const char* text = role.getFileXferDirectory();
    return text != nullptr ? text : "(null)";
  }
  static std::string Expected() { return "/xfer"; }
};

struct ClientTraits {
  using Role = ZBPI_ToviClient;
  static constexpr bool kFocus = true;
  static void Write(ZBPlatformInfo& store) {
    ASSERT_EQ(1, store.setString("VeloAgent", "sSQLVANAMECHECK", std::string("check")));
  }
  static std::string Read(Role& role) {
    const char* text = role.getSQLVANameCheck();
    return text != nullptr ? text : "(null)";
  }
  static std::string Expected() { return "check"; }
};

struct LibraryTraits {
  using Role = ZBPI_Library;
  static constexpr bool kFocus = true;
  static void Write(ZBPlatformInfo& store) {
    ASSERT_EQ(1, store.setString("Library", "sLNZBVOLCOPY", std::string("volcopy.dll")));
  }
  static std::string Read(Role& role) {
    const char* text = role.getLNVolCopy();
    return text != nullptr ? text : "(null)";
  }
  static std::string Expected() { return "volcopy.dll"; }
};

struct RuntimeTraits {
  using Role = ZBPI_Runtime;
  static constexpr bool kFocus = false;
  static void Write(ZBPlatformInfo& store) { ASSERT_EQ(1, store.setNumber("Runtime", "nP", 77)); }
  static std::string Read(Role& role) { return std::to_string(role.getPortNumber("nP")); }
  static std::string Expected() { return "77"; }
};

template <typename Traits>
class RoleCopyTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

using RoleClasses = ::testing::Types<SessionTraits, ClientTraits, LibraryTraits, RuntimeTraits>;
TYPED_TEST_SUITE(RoleCopyTest, RoleClasses);

TYPED_TEST(RoleCopyTest, ACopyOutlivesItsSourceAndReadsItsOwnStore) {
  using Role = typename TypeParam::Role;
  ZBPlatformInfo store;
  if constexpr (TypeParam::kFocus) {
    ASSERT_EQ(1, store.setFocus(kOtherFocus));
  }
  TypeParam::Write(store);

  auto source = std::make_unique<Role>();
  if constexpr (TypeParam::kFocus) {
    ASSERT_EQ(1, source->setFocus(kOtherFocus));
  }
  Role copy(*source);
  Role assigned;
  assigned = *source;
  source.reset();
  EXPECT_EQ(TypeParam::Expected(), TypeParam::Read(copy));
  EXPECT_EQ(TypeParam::Expected(), TypeParam::Read(assigned));
  if constexpr (TypeParam::kFocus) {
    EXPECT_STREQ(kOtherFocus, copy.getFocus());
    // Each object has its own store: refocusing one leaves the other.
    copy.setToDefaultFocus();
    EXPECT_STREQ(kOtherFocus, assigned.getFocus());
  }
}

}  // namespace
