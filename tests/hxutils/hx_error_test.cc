/*
 * Checks how error values are built, matched, printed and copied. An error holds a code and a list
 * of items with code locations; FXErrorUtil builds one from a Windows or an integer number and
 * reads that number back. Push then appends a caller's location or another item, while the code
 * stays that of the first failure.
 */
#include "platform/hxutils/hx_error.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/os/winerror.h"

namespace {

FXCodeLocation Here(const char* function) { return FXCodeLocation(__FILE__, function, 7); }

TEST(HxErrorTest, SuccessIsNoError) {
  CHxError ok;
  EXPECT_FALSE(ok.IsError());
  EXPECT_FALSE(CHxError::Success().IsError());
  EXPECT_EQ(ok.GetErrorCode(), 0u);
  EXPECT_EQ(FXErrorUtil::GetWin32(ok), ERROR_SUCCESS);
  EXPECT_FALSE(FXErrorUtil::IsWin32(ok, ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FXErrorUtil::GetInt(ok), 0);
}

// The error is built from number; other is a different number that it must not match.
struct Win32Case {
  uint32_t number;
  uint32_t other;
};

class Win32FamilyTest : public testing::TestWithParam<Win32Case> {};

TEST_P(Win32FamilyTest, CodeMatchesAndReadsBack) {
  const Win32Case c = GetParam();
  const CHxError e = FXErrorUtil::ErrorWin32(Here("T::F"), c.number, "failed %d", 1);
  ASSERT_TRUE(e.IsError());
  // The number fills the low 16 bits below 0x8007: 774 is 0x306, which gives 0x80070306.
  EXPECT_EQ(e.GetErrorCode(), 0x80070000u | c.number);
  EXPECT_EQ(FXErrorUtil::GetWin32(e), c.number);
  EXPECT_TRUE(FXErrorUtil::IsWin32(e, c.number));
  EXPECT_FALSE(FXErrorUtil::IsWin32(e, c.other));
  // Both forms of the number match; another number does not.
  EXPECT_TRUE(e.Is(c.number));
  EXPECT_TRUE(e.Is(0x80070000u | c.number));
  EXPECT_TRUE(e.IsNot(c.other));
  // A Windows error has no integer-family number and reads as -1, whereas success reads as 0.
  EXPECT_EQ(FXErrorUtil::GetInt(e), -1);

  // A bare Windows number given as the code counts the same.
  const CHxError plain(c.number, nullptr);
  EXPECT_TRUE(FXErrorUtil::IsWin32(plain, c.number));
  EXPECT_EQ(FXErrorUtil::GetWin32(plain), c.number);
  EXPECT_TRUE(plain.Is(0x80070000u | c.number));
}

INSTANTIATE_TEST_SUITE_P(Numbers, Win32FamilyTest,
                         testing::Values(Win32Case{ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND},
                                         Win32Case{ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND},
                                         Win32Case{774, 773}, Win32Case{ERROR_EMPTY, 1},
                                         Win32Case{0xFFFF, 0xFFFE}));

TEST(HxErrorTest, IntFamilyKeepsTheNumber) {
  struct Row {
    int32_t number;
    uint32_t code;
  };
  // In these rows the code is 0xE0000000 plus the low 17 bits of the number: -5 is 0xFFFFFFFB and
  // gives 0xE001FFFB. The code alone therefore cannot give back -5 or 0x7FFFFFFF, so the error has
  // to keep the full number beside it. Zero is still an error here.
  const Row rows[] = {
      {0, 0xE0000000u},       {1, 0xE0000001u},          {0xFFFF, 0xE000FFFFu},
      {0x12345, 0xE0012345u}, {0x7FFFFFFF, 0xE001FFFFu}, {-5, 0xE001FFFBu},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    const CHxError e = FXErrorUtil::ErrorInt(Here("T::F"), row.number, "text %s", "x");
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(e.GetErrorCode(), row.code);
    EXPECT_EQ(FXErrorUtil::GetInt(e), row.number);
    EXPECT_TRUE(FXErrorUtil::IsInt(e, row.number));
    // Flipping the lowest bit gives a neighbour that differs for any number: 0 becomes 1, -5
    // becomes -6.
    EXPECT_FALSE(FXErrorUtil::IsInt(e, row.number ^ 1));
    // An integer code is not a Windows number, even a small one.
    EXPECT_FALSE(FXErrorUtil::IsWin32(e, static_cast<uint32_t>(row.number)));
    // The fallback for an error without a Windows number is itself not ERROR_SUCCESS, so a caller
    // that looks only at this value still sees a failure.
    EXPECT_EQ(FXErrorUtil::GetWin32(e), ERROR_INVALID_FUNCTION);
  }
  EXPECT_EQ(FXErrorUtil::GetInt(FXErrorUtil::ErrorInt(Here("T::F"), 1)), 1);
}

// The set holds the codes that count as the same error. A small Windows number and its 0x8007 form
// find each other; 0 and the codes of the other families here match only themselves.
TEST(HxErrorTest, GetMatchesTable) {
  using Set = std::set<int32_t>;
  EXPECT_EQ(FXErrorUtil::GetMatches(0), Set{0});
  EXPECT_EQ(FXErrorUtil::GetMatches(5), (Set{5, static_cast<int32_t>(0x80070005u)}));
  EXPECT_EQ(FXErrorUtil::GetMatches(0x80070005u), (Set{5, static_cast<int32_t>(0x80070005u)}));
  EXPECT_EQ(FXErrorUtil::GetMatches(0xEC020005u), Set{static_cast<int32_t>(0xEC020005u)});
  EXPECT_EQ(FXErrorUtil::GetMatches(0xE0000001u), Set{static_cast<int32_t>(0xE0000001u)});
}

TEST(HxErrorTest, TextsCarryItemsAndLocations) {
  CHxError e =
      FXErrorUtil::ErrorWin32(FXCodeLocation("/src/deep/evdebug.cc", "EvDebug::GetLogName", 12),
                              774, "Couldn't find the log name for id:[%u]", 9u);
  // Later items print after the first, joined by " <- ", so the full text reads from the point of
  // failure outwards to its callers.
  e.Push(FXCodeLocation("/src/other/caller.cc", "Caller::Run", 40));

  const std::string full = e.AsString();
  EXPECT_NE(full.find("0x80070306"), std::string::npos) << full;
  EXPECT_NE(full.find("EvDebug::GetLogName (evdebug.cc:12)/WIN32.774-Couldn't find the log name "
                      "for id:[9]"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(" <- Caller::Run (caller.cc:40)"), std::string::npos) << full;
  EXPECT_EQ(full.find("/src/"), std::string::npos) << "only base names: " << full;

  // Short and user forms: the item texts, without locations.
  EXPECT_EQ(e.AsString(eErrorOutputShort), "Couldn't find the log name for id:[9] (WIN32.774)");
  EXPECT_EQ(e.AsString(eErrorOutputUser), "Couldn't find the log name for id:[9] (WIN32.774)");
  // Pushing keeps the code.
  EXPECT_EQ(e.GetErrorCode(), 0x80070306u);
  // There are two items although the short form shows one text: a pushed bare location has nothing
  // to add there.
  EXPECT_EQ(e.Items().size(), 2u);
}

TEST(HxErrorTest, SystemTextIsOneLine) {
  // No format is passed, so the caller supplies no text; the number must still show, and no line
  // break may split the message.
  const CHxError e = FXErrorUtil::ErrorWin32(Here("T::F"), ERROR_FILE_NOT_FOUND);
  const std::string text = e.AsString(eErrorOutputShort);
  EXPECT_NE(text.find("(WIN32.2)"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

TEST(HxErrorTest, ErrorWin32OfZeroStaysAnError) {
  // A zero number must not turn a reported failure into success, or a caller that tests IsError
  // would carry on.
  const CHxError e = FXErrorUtil::ErrorWin32(Here("T::F"), 0, "odd");
  EXPECT_TRUE(e.IsError());
  EXPECT_NE(FXErrorUtil::GetWin32(e), ERROR_SUCCESS);
}

TEST(HxErrorTest, CopiesAreIndependent) {
  const CHxError original = FXErrorUtil::ErrorInt(Here("T::F"), 3);
  // The copy needs an item list of its own: if it were shared, Push or Clear on the copy would
  // alter the error that the original's holder still reads.
  CHxError copy = original;
  copy.Push(Here("T::G"));
  EXPECT_EQ(original.Items().size(), 1u);
  EXPECT_EQ(copy.Items().size(), 2u);
  copy.Clear();
  EXPECT_FALSE(copy.IsError());
  EXPECT_TRUE(original.IsError());
}

// An item family of a later library: the error value must use its virtual
// texts and clone it whole.
class FamilyItem : public FXErrorItem {
 public:
  FamilyItem(const FXCodeLocation& location, int32_t n) : FXErrorItem(location), n_(n) {}
  // The short and user forms give only this item's text; other formats go through the virtual
  // AsString, which includes the location.
  std::string Format(EErrorOutputFormat format) const override {
    if (format == eErrorOutputShort || format == eErrorOutputUser)
      return "Error (MM." + std::to_string(n_) + ")";
    return AsString();
  }
  std::string AsString() const override {
    // The base text supplies the location, so 5 at Host::Run gives "Host::Run
    // (hx_error_test.cc:7)/MM.5".
    return FXErrorItem::AsString() + "/MM." + std::to_string(n_);
  }
  // Copies as FamilyItem: a clone built as the base class would lose n_ and both text overrides.
  FXErrorItemPtr CloneItem() const override { return std::make_shared<FamilyItem>(*this); }

 private:
  int32_t n_;
};

TEST(HxErrorTest, DerivedItemsDispatchVirtually) {
  CHxError e(0xEC020005u, std::make_shared<FamilyItem>(Here("Host::Run"), 5));
  EXPECT_EQ(e.AsString(eErrorOutputShort), "Error (MM.5)");
  EXPECT_NE(e.AsString().find("Host::Run (hx_error_test.cc:7)/MM.5"), std::string::npos)
      << e.AsString();
  const FXErrorItemPtr clone = e.Items().front()->CloneItem();
  EXPECT_NE(clone.get(), e.Items().front().get());
  EXPECT_EQ(clone->AsString(), e.Items().front()->AsString());
  EXPECT_EQ(clone->Location().line, 7);

  // Pushing a family item onto a Windows error keeps the Windows code.
  CHxError w = FXErrorUtil::ErrorWin32(Here("T::F"), ERROR_ACCESS_DENIED, "denied");
  w.Push(std::make_shared<FamilyItem>(Here("T::G"), 9));
  EXPECT_TRUE(FXErrorUtil::IsWin32(w, ERROR_ACCESS_DENIED));
  // Short texts are joined by "; " in the order the items were added.
  EXPECT_EQ(w.AsString(eErrorOutputShort), "denied (WIN32.5); Error (MM.9)");
}

TEST(HxErrorTest, LongTextsAreKeptWhole) {
  // The "|end" after 5000 characters shows up a cut at any point, including one that loses only
  // the tail.
  const std::string big(5000, 'x');
  const CHxError e = FXErrorUtil::ErrorInt(Here("T::F"), 1, "%s|end", big.c_str());
  EXPECT_NE(e.AsString(eErrorOutputShort).find(big + "|end"), std::string::npos);
}

}  // namespace
