#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/utf8.hpp"

namespace dravik::base {
namespace {

// Both checks give the verdict of the standard: well-formed sequences only, no overlong forms,
// no surrogates, nothing above U+10FFFF.
TEST(Utf8Test, TheFastAndTheScalarCheckAgree) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // a stray continuation byte
      {"ab\xe2\x82", false},        // ends inside a sequence
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(is_valid_utf8_scalar(c.bytes), c.valid);
    EXPECT_EQ(!validate_utf8(c.bytes).has_value(), c.valid);
  }
}

TEST(Utf8Test, ErrorsAndLossyConversion) {
  auto error = validate_utf8("ab\xe2\x82");
  ASSERT_TRUE(error);
  EXPECT_EQ(render_utf8_error(*error), "incomplete utf-8 byte sequence from index 2");
  error = validate_utf8("a\xc3(b");
  ASSERT_TRUE(error);
  EXPECT_EQ(render_utf8_error(*error), "invalid utf-8 sequence of 1 bytes from index 1");
  std::string out;
  append_utf8_lossy(out, "a\xff\xe2\x82z");
  EXPECT_EQ(out, "a\xef\xbf\xbd\xef\xbf\xbdz");
}

}  // namespace
}  // namespace dravik::base
