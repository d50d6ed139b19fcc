/*
 * Detects a repeated name with a hash set whose equality functor counts every comparison, into the
 * caller's counter or a local one when none is given.
 */
#include "dravik/base/distinct.hpp"

#include <functional>
#include <unordered_set>

namespace dravik::base {

namespace {

struct CountingEqual {
  std::uint64_t* count;
  bool operator()(std::string_view a, std::string_view b) const {
    ++*count;
    return a == b;
  }
};

}  // namespace

bool all_distinct(std::span<const std::string_view> names, std::uint64_t* comparisons) {
  if (names.size() < 2) return true;
  std::uint64_t ignored = 0;
  // The bucket hint of twice the name count keeps buckets short, so lookups rarely compare.
  std::unordered_set<std::string_view, std::hash<std::string_view>, CountingEqual> seen(
      names.size() * 2, std::hash<std::string_view>(),
      CountingEqual{comparisons != nullptr ? comparisons : &ignored});
  for (const std::string_view name : names) {
    if (!seen.insert(name).second) return false;
  }
  return true;
}

}  // namespace dravik::base
