#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/distinct.hpp"

namespace dravik::base {
namespace {

TEST(AllDistinct, Verdicts) {
  struct Case {
    std::vector<std::string_view> names;
    bool distinct;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"a"}, true},
      {{"a", "b", "ab", ""}, true},
      {{"a", "b", "a"}, false},
      {{"", "x", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(all_distinct(c.names), c.distinct) << c.names.size();
}

// The wide-struct case that made opening a channel quadratic: 65,536 top-level fields, the last
// one repeating the first. The work must grow with the names, not with their pairs (which would be
// about two billion comparisons).
TEST(AllDistinct, LinearInTheNames) {
  std::vector<std::string> owned;
  for (int i = 0; i < 65'536; ++i) owned.push_back("field_" + std::to_string(i));
  std::vector<std::string_view> names(owned.begin(), owned.end());
  std::uint64_t comparisons = 0;
  EXPECT_TRUE(all_distinct(names, &comparisons));
  EXPECT_LT(comparisons, 2 * names.size());
  names.back() = names.front();
  comparisons = 0;
  EXPECT_FALSE(all_distinct(names, &comparisons));
  EXPECT_LT(comparisons, 2 * names.size());
}

}  // namespace
}  // namespace dravik::base
