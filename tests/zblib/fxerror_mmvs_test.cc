// The MM and VS error families: codes, round trips of the numbers, matches
// through other families, item texts and the description forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/hxutils/hx_error.h"
#include "shared/zblib/fxerror_mmvs.h"

namespace {

using namespace FXErrorUtil;

// Each number is encoded in both families, then read back through its own family and through the
// other one. An MM code is 0xEC020000 plus the low 16 bits of the number, with bit 16 set as well
// when the number lies outside 0 to 0xFFFF. A VS code has no such bit, so larger numbers lose
// their upper part.
TEST(FXErrorMMVSTest, CodesAndNumbersRoundTrip) {
  struct Row {
    int32_t n;
    uint32_t mmCode;
    int32_t mmBack;
    uint32_t vsCode;
    int32_t vsBack;
  };
  // For 0x23456 the low 16 bits are 0x3456, and bit 16 is set in the MM code although it is clear
  // in the number itself: it records "out of range" and is not copied. Reading back therefore
  // gives 0x13456, not 0x23456. INT32_MAX must stay out of this table, because the loop computes n
  // + 1.
  const Row rows[] = {
      {0, 0xEC020000u, 0, 0xEC010000u, 0},
      {5, 0xEC020005u, 5, 0xEC010005u, 5},
      {0xFFFF, 0xEC02FFFFu, 0xFFFF, 0xEC01FFFFu, 0xFFFF},
      {0x10000, 0xEC030000u, 0x10000, 0xEC010000u, 0},
      {0x12345, 0xEC032345u, 0x12345, 0xEC012345u, 0x2345},
      {0x1FFFF, 0xEC03FFFFu, 0x1FFFF, 0xEC01FFFFu, 0xFFFF},
      {0x23456, 0xEC033456u, 0x13456, 0xEC013456u, 0x3456},
      // A negative number keeps its low 16 bits and the range bit.
      {-1, 0xEC03FFFFu, 0x1FFFF, 0xEC01FFFFu, 0xFFFF},
      {INT32_MIN, 0xEC030000u, 0x10000, 0xEC010000u, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    const CHxError mm = ErrorMM(FX_CODE_LOCATION("Test::mm"), row.n);
    EXPECT_EQ(mm.GetErrorCode(), row.mmCode);
    EXPECT_EQ(GetMM(mm), row.mmBack);
    // This holds even where GetMM gives back a different number, as for -1, which reads back as
    // 0x1FFFF. The match has to compare encoded forms, not the raw number with GetMM's result.
    EXPECT_TRUE(IsMM(mm, row.n));
    EXPECT_FALSE(IsNotMM(mm, row.n));
    EXPECT_FALSE(IsMM(mm, row.n + 1));
    // 0xFFFF is the answer for an error of another family, yet it is also a genuine number, as the
    // third row shows. Only the family test on the code tells the two apart.
    EXPECT_EQ(GetVS(mm), 0xFFFF);
    // VS numbers are masked to their 16 bits: the code stays in its family.
    const CHxError vs = ErrorVS(FX_CODE_LOCATION("Test::vs"), row.n);
    EXPECT_EQ(vs.GetErrorCode(), row.vsCode);
    EXPECT_TRUE(IsVSCode(vs.GetErrorCode()));
    EXPECT_EQ(GetVS(vs), row.vsBack);
    EXPECT_TRUE(IsVS(vs, row.n));
    EXPECT_FALSE(IsNotVS(vs, row.n));
    EXPECT_EQ(GetMM(vs), 0xFFFF);
  }
}

TEST(FXErrorMMVSTest, FamilyMembershipAndOtherErrors) {
  struct Row {
    uint32_t code;
    bool mm;
    bool vs;
  };
  // With bit 29 set, bits 16-27 equal to 0xC02 or 0xC03 mean MM and 0xC01 means VS. 0xCC020001 has
  // the right middle bits but bit 29 clear, and 0xEC040001 has 0xC04 there, so both belong to
  // neither.
  const Row rows[] = {
      {0xEC020001u, true, false},  {0xEC030001u, true, false},  {0xEC010001u, false, true},
      {0x2C020001u, true, false},  // only bit 29 and bits 16-27 decide
      {0xCC020001u, false, false}, {0xEC040001u, false, false}, {0x80070005u, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsMMCode(row.code), row.mm) << std::hex << row.code;
    EXPECT_EQ(IsVSCode(row.code), row.vs) << std::hex << row.code;
  }
  // An error object without an error reads as number 0, while a real error of another family reads
  // as 0xFFFF.
  EXPECT_EQ(GetMM(CHxError()), 0);
  EXPECT_EQ(GetVS(CHxError()), 0);
  const CHxError win32 = ErrorWin32(FX_CODE_LOCATION("Test::w"), 5);
  EXPECT_EQ(GetMM(win32), 0xFFFF);
  EXPECT_EQ(GetVS(win32), 0xFFFF);
  // GetMM gives 0 here, but that is no match for MM number 0, whose code is 0xEC020000.
  EXPECT_FALSE(IsMM(CHxError(), 0));
  EXPECT_TRUE(IsNotMM(CHxError(), 0));
}

TEST(FXErrorMMVSTest, DescriptionFormsAndTexts) {
  const char* empty = "";
  const CHxError plain = ErrorMM(FX_CODE_LOCATION("Test::run"), 3, empty, 0);
  ASSERT_EQ(plain.Items().size(), 1u);
  EXPECT_EQ(dynamic_cast<const FXErrorItemMMDescription*>(plain.Items()[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const FXErrorItemMM*>(plain.Items()[0].get()), nullptr);
  // A null format gives the item without a description.
  const CHxError noFormat = ErrorVS(FX_CODE_LOCATION("Test::run"), 3, nullptr);
  EXPECT_EQ(dynamic_cast<const FXErrorItemVSDescription*>(noFormat.Items()[0].get()), nullptr);

  const CHxError described = ErrorMM(FX_CODE_LOCATION("Test::run"), 3, "disk %s", "full");
  const FXErrorItem& item = *described.Items()[0];
  // Slicing the item down to its base class renders the location alone, so the expected texts
  // don't depend on how a location is written.
  const std::string base = FXErrorItem(item.Location()).AsString();
  EXPECT_EQ(item.Format(eErrorOutputUser), "disk full (MM.3)");
  EXPECT_EQ(item.Format(eErrorOutputShort), "Error (MM.3)");
  EXPECT_EQ(item.Format(eErrorOutputDefault), base + "/MM.3-disk full");
  EXPECT_EQ(item.AsString(), base + "/MM.3-disk full");
  EXPECT_EQ(plain.Items()[0]->Format(eErrorOutputUser), "Error (MM.3)");
  EXPECT_EQ(plain.Items()[0]->AsString(),
            FXErrorItem(plain.Items()[0]->Location()).AsString() + "/MM.3");

  // The item keeps the signed number for its text, whereas the code holds only the low 16 bits,
  // 0xFFFC for -4.
  const CHxError vs = ErrorVS(FX_CODE_LOCATION("Test::run"), -4, "bad %d", 9);
  EXPECT_EQ(vs.Items()[0]->Format(eErrorOutputUser), "bad 9 (VS.-4)");
  EXPECT_EQ(vs.Items()[0]->Format(eErrorOutputShort), "Error (VS.-4)");
  EXPECT_NE(vs.Items()[0]->AsString().find("/VS.-4-bad 9"), std::string::npos);

  // A clone is an equal item of the same class.
  const FXErrorItemPtr clone = item.CloneItem();
  ASSERT_NE(dynamic_cast<const FXErrorItemMMDescription*>(clone.get()), nullptr);
  EXPECT_EQ(clone->AsString(), item.AsString());
  EXPECT_NE(clone.get(), &item);
}

// The marker comes on top of the limit: the text is cut to kMaxMMVSDescription characters and the
// 17 characters of the marker are put in front, so the result is longer than the limit itself.
TEST(FXErrorMMVSTest, OverlongDescriptionIsMarkedNotLost) {
  const std::string big(kMaxMMVSDescription + 10, 'd');
  const CHxError error = ErrorMM(FX_CODE_LOCATION("Test::big"), 1, "%s", big.c_str());
  const auto* item = dynamic_cast<const FXErrorItemMMDescription*>(error.Items()[0].get());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Description(), "[BUFFEROVERFLOW] " + big.substr(0, kMaxMMVSDescription));
  const CHxError fits = ErrorVS(FX_CODE_LOCATION("Test::big"), 1, "%s", big.substr(0, 100).c_str());
  EXPECT_EQ(dynamic_cast<const FXErrorItemVSDescription*>(fits.Items()[0].get())->Description(),
            big.substr(0, 100));
}

TEST(FXErrorMMVSTest, PushAddsAnItemAndKeepsTheCode) {
  // Pushing appends items in call order behind the original one, and returns the same object so
  // that calls can be chained. The code stays that of the first error, here Win32 error 5 as
  // 0x80070005.
  CHxError error = ErrorWin32(FX_CODE_LOCATION("Test::w"), 5);
  CHxError& same = PushMM(error, FX_CODE_LOCATION("Test::mm"), 7, "step %d", 2);
  EXPECT_EQ(&same, &error);
  PushVS(error, FX_CODE_LOCATION("Test::vs"), 8);
  EXPECT_EQ(error.GetErrorCode(), 0x80070005u);
  ASSERT_EQ(error.Items().size(), 3u);
  EXPECT_EQ(error.Items()[1]->Format(eErrorOutputUser), "step 2 (MM.7)");
  EXPECT_EQ(error.Items()[2]->Format(eErrorOutputUser), "Error (VS.8)");
  // The number follows the code, not the pushed items.
  EXPECT_EQ(GetMM(error), 0xFFFF);
  CHxError mm = ErrorMM(FX_CODE_LOCATION("Test::mm"), 4);
  PushVS(mm, FX_CODE_LOCATION("Test::vs"), 9, nullptr);
  EXPECT_EQ(GetMM(mm), 4);
  EXPECT_EQ(GetVS(mm), 0xFFFF);
  EXPECT_NE(mm.AsString(eErrorOutputUser).find("Error (VS.9)"), std::string::npos);
}

}  // namespace
