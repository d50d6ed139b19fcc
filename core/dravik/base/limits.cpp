/*
 * Fills a DecodeLimits with native values and checks a caller's set against the ranges in
 * DRAVIK_DECODE_LIMITS. The same X-macro list is expanded once into member assignments and once
 * into a check table sorted by check position at compile time. validate_limits walks that table in
 * two passes around the record-prefix rule, then derives the record-body bounds.
 */
#include "dravik/base/limits.hpp"

#include <algorithm>
#include <array>

#include "dravik/base/text.hpp"

namespace dravik {

DecodeLimits native_limits() noexcept {
  DecodeLimits l{};
// The third column becomes the member's value; least, bound and position fall into the variadic
// tail and are dropped.
#define DRAVIK_NATIVE_LIMIT_(type, name, native, ...) l.name = native;
  DRAVIK_DECODE_LIMITS(DRAVIK_NATIVE_LIMIT_)
#undef DRAVIK_NATIVE_LIMIT_
  return l;
}

namespace {

// Bytes a record spends before its body, so max_outer_record_bytes must cover them and the outer
// body bound is what remains.
constexpr std::uint64_t kRecordPrefixBytes = 9;

struct LimitCheck {
  std::string_view name;
  std::uint64_t (*value)(const DecodeLimits&);
  std::uint64_t least;
  std::uint64_t bound;
  int position;
};

// The limits in the order they are checked.
constexpr std::array<LimitCheck, kDecodeLimitCount> kLimitChecks = [] {
  std::array<LimitCheck, kDecodeLimitCount> checks{{
#define DRAVIK_LIMIT_CHECK_(type, name, native, least, bound, position) \
  {#name, [](const DecodeLimits& l) -> std::uint64_t { return l.name; }, least, bound, position},
      DRAVIK_DECODE_LIMITS(DRAVIK_LIMIT_CHECK_)
#undef DRAVIK_LIMIT_CHECK_
  }};
  // Sorting by position rather than declaration order puts zstd_window_log (position 18) after
  // max_channels (15), though it is declared before it.
  std::sort(checks.begin(), checks.end(),
            [](const LimitCheck& a, const LimitCheck& b) { return a.position < b.position; });
  return checks;
}();

std::unexpected<Error> above_bound(std::string_view name, std::uint64_t value,
                                   std::uint64_t bound) {
  return fail(ErrorCode::invalid_configuration, std::string(name) + " is " + std::to_string(value) +
                                                    ", above its upper bound " +
                                                    std::to_string(bound));
}

}  // namespace

Result<RecordBodyLimits> validate_limits(const DecodeLimits& limits) {
  for (const auto& check : kLimitChecks) {
    // zstd_window_log is the only limit with a least above 1, so it alone waits for the second
    // loop.
    if (check.least > 1) continue;  // ranges come after the record-prefix rule
    const std::uint64_t value = check.value(limits);
    // A least of 0 never fails, the value being unsigned; a least of 1 fails only on zero.
    if (value < check.least) {
      return fail(ErrorCode::invalid_configuration, std::string(check.name) + " must be positive");
    }
    if (value > check.bound) return above_bound(check.name, value, check.bound);
  }
  if (limits.max_outer_record_bytes < kRecordPrefixBytes) {
    return fail(ErrorCode::invalid_configuration, "max_outer_record_bytes must be at least " +
                                                      std::to_string(kRecordPrefixBytes) +
                                                      " to admit a record prefix");
  }
  for (const auto& check : kLimitChecks) {
    if (check.least <= 1) continue;
    const std::uint64_t value = check.value(limits);
    if (value < check.least || value > check.bound) {
      return fail(ErrorCode::invalid_configuration,
                  std::string(check.name) + " must be in " + std::to_string(check.least) +
                      "..=" + std::to_string(check.bound) + ", got " + std::to_string(value));
    }
  }
  // The earlier check keeps this subtraction from wrapping; the native 268,435,456 gives an outer
  // body bound of 268,435,447.
  return RecordBodyLimits{limits.max_outer_record_bytes - kRecordPrefixBytes,
                          limits.max_inner_record_body_bytes};
}

}  // namespace dravik
