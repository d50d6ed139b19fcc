// Whether a list of names holds no name twice, in time linear in the names' bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace dravik::base {

// True when no two of `names` are equal. Each name is hashed once and compared only with names of
// the same hash bucket. When given, `comparisons` is increased by the number of name comparisons
// made (a test measures the work with it: about one per name, never one per pair).
[[nodiscard]] bool all_distinct(std::span<const std::string_view> names,
                                std::uint64_t* comparisons = nullptr);

}  // namespace dravik::base
