/*
 * Checks how MCAP read settings are validated: decode limits through validate_limits, timestamp
 * kinds and units through the parse functions and make_timestamp_source, and a whole ReadRequest
 * through validate_request. Each table applies one edit to a baseline that passes (native_limits,
 * or a default ReadRequest with a nonzero file size), then expects either success or an exact
 * error code and message. Several cases break two fields at once, so the message that comes back
 * pins down which check runs first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "dravik/base/read_terms.hpp"
#include "dravik/mcap/read_request.hpp"

namespace dravik::mcap {
namespace {

// The edit mutates a fresh copy of native_limits; a null message means the edited limits must
// validate.
struct LimitCase {
  const char* name;
  std::function<void(DecodeLimits&)> edit;
  const char* message;  // nullptr: passes
};

// Values at a bound pass and values one past it fail. Two cases show that zero is accepted for
// max_message_index_entries but rejected for max_channels and max_outer_record_bytes.
TEST(ConfigLimits, RangesAndMessagesInOrder) {
  const LimitCase cases[] = {
      {"native", [](DecodeLimits&) {}, nullptr},
      {"rows at bound", [](DecodeLimits& l) { l.max_batch_rows = 1'048'576; }, nullptr},
      {"rows above bound", [](DecodeLimits& l) { l.max_batch_rows = 1'048'577; },
       "max_batch_rows is 1048577, above its upper bound 1048576"},
      {"channels above bound", [](DecodeLimits& l) { l.max_channels = 65'536; },
       "max_channels is 65536, above its upper bound 65535"},
      {"channels at bound", [](DecodeLimits& l) { l.max_channels = 65'535; }, nullptr},
      {"outer record 9", [](DecodeLimits& l) { l.max_outer_record_bytes = 9; }, nullptr},
      {"outer record 8", [](DecodeLimits& l) { l.max_outer_record_bytes = 8; },
       "max_outer_record_bytes must be at least 9 to admit a record prefix"},
      {"outer record 0", [](DecodeLimits& l) { l.max_outer_record_bytes = 0; },
       "max_outer_record_bytes must be positive"},
      {"message index entries 0", [](DecodeLimits& l) { l.max_message_index_entries = 0; },
       nullptr},
      {"message index entries above",
       [](DecodeLimits& l) { l.max_message_index_entries = 1'048'577; },
       "max_message_index_entries is 1048577, above its upper bound 1048576"},
      {"channels before chunk indexes",
       [](DecodeLimits& l) {
         // Both fields are zeroed, and the max_channels error is the one reported.
         l.max_chunk_indexes = 0;
         l.max_channels = 0;
       },
       "max_channels must be positive"},
      {"first field first",
       [](DecodeLimits& l) {
         // With both fields bad, the max_byte_response_bytes bound error is reported instead of
         // the max_channels positivity error.
         l.max_channels = 0;
         l.max_byte_response_bytes = 268'435'457;
       },
       "max_byte_response_bytes is 268435457, above its upper bound 268435456"},
      {"positive before window",
       [](DecodeLimits& l) {
         // An out-of-range zstd_window_log is not reported while max_schema_depth is over its
         // bound.
         l.zstd_window_log = 0;
         l.max_schema_depth = 129;
       },
       "max_schema_depth is 129, above its upper bound 128"},
      {"window 9", [](DecodeLimits& l) { l.zstd_window_log = 9; },
       "zstd_window_log must be in 10..=27, got 9"},
      {"window 10", [](DecodeLimits& l) { l.zstd_window_log = 10; }, nullptr},
      {"window 27", [](DecodeLimits& l) { l.zstd_window_log = 27; }, nullptr},
      {"window 28", [](DecodeLimits& l) { l.zstd_window_log = 28; },
       "zstd_window_log must be in 10..=27, got 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeLimits limits = native_limits();
    c.edit(limits);
    auto result = validate_limits(limits);
    if (c.message == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().render();
      // The outer body limit is the record limit minus the 9-byte opcode-and-length prefix. For
      // example, 9 leaves a body limit of 0. The inner limit passes through unchanged.
      EXPECT_EQ(result->max_outer_record_body, limits.max_outer_record_bytes - 9);
      EXPECT_EQ(result->max_inner_record_body, limits.max_inner_record_body_bytes);
    } else {
      ASSERT_FALSE(result.has_value());
      // Every rejected limit in the table shares the invalid_configuration code.
      EXPECT_EQ(result.error().code(), ErrorCode::invalid_configuration);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

TEST(ConfigLimits, NativePresetValues) {
  const DecodeLimits l = native_limits();
  EXPECT_EQ(l.max_batch_rows, 65'536u);
  EXPECT_EQ(l.zstd_window_log, 27u);
  EXPECT_EQ(l.max_channels, 65'535u);
  // The native outer record limit of 268435456 bytes leaves 268435447 for a body.
  EXPECT_EQ(validate_limits(l)->max_outer_record_body, 268'435'456u - 9);
}

TEST(ConfigTimestamp, ParsingAndConstruction) {
  EXPECT_EQ(*parse_timestamp_kind("schema_field"), TimestampKind::schema_field);
  EXPECT_EQ(*parse_timestamp_unit("us"), TimestampUnit::us);
  // Kind parsing is case-sensitive, and the error lists every accepted spelling.
  auto bad_kind = parse_timestamp_kind("Message_Log_Time");
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().message(),
            "timestamp kind \"Message_Log_Time\" is not one of message_log_time, "
            "message_publish_time, schema_field");
  // The quote and newline in the bad unit come back escaped inside the quoted value in the
  // message.
  auto bad_unit = parse_timestamp_unit("m\"s\n");
  ASSERT_FALSE(bad_unit);
  EXPECT_EQ(bad_unit.error().message(), "timestamp unit \"m\\\"s\\n\" is not one of s, ms, us, ns");

  // An absent path or unit is std::nullopt, which is distinct from an empty path. A null message
  // means construction must succeed.
  struct Case {
    const char* kind;
    std::optional<FieldPath> path;
    std::optional<std::string_view> unit;
    const char* message;
  };
  // Any supplied path, even an empty one, is refused for a message_log_time source. A schema_field
  // source gives one message for both a missing path and a path with an empty component.
  const Case cases[] = {
      {"message_log_time", std::nullopt, std::nullopt, nullptr},
      {"message_log_time", FieldPath{}, std::nullopt, "a message_log_time timestamp takes no path"},
      {"message_publish_time", std::nullopt, "ms",
       "a message_publish_time timestamp is always in nanoseconds and takes no unit"},
      {"schema_field", FieldPath{"header", "stamp"}, "ms", nullptr},
      {"schema_field", FieldPath{"header", ""}, std::nullopt,
       "a schema_field timestamp needs a path with no empty component"},
      {"schema_field", std::nullopt, std::nullopt,
       "a schema_field timestamp needs a path with no empty component"},
      // The unit is parsed before the path is looked at.
      {"message_log_time", FieldPath{"a"}, "h", "timestamp unit \"h\" is not one of s, ms, us, ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto source = make_timestamp_source(c.kind, c.path, c.unit);
    if (c.message == nullptr) {
      EXPECT_TRUE(source.has_value()) << source.error().render();
    } else {
      ASSERT_FALSE(source.has_value());
      EXPECT_EQ(source.error().code(), ErrorCode::invalid_configuration);
      EXPECT_EQ(source.error().message(), c.message);
    }
  }
  // The cursor-side check accepts an empty path for a message-time kind.
  EXPECT_TRUE(validate_timestamp_source({TimestampKind::message_log_time, {}, std::nullopt}));
}

// Checks are made in this order: column base names, projection include and exclude, timestamp
// source, time window, row range, and file size. Limits are checked before file size.
TEST(ConfigRequest, ValidationOrder) {
  // A default request with file_size 100 is the baseline that passes; each case breaks it from a
  // fresh copy.
  ReadRequest base;
  base.file_size = 100;
  ASSERT_TRUE(validate_request(base).has_value());

  struct Case {
    const char* name;
    std::function<void(ReadRequest&)> edit;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"column base before projection",
       [](ReadRequest& r) {
         // The empty base name is reported ahead of the projection's empty include path.
         r.timestamp_column_base.clear();
         r.projection = Projection{std::vector<FieldPath>{{}}, {}};
       },
       ErrorCode::invalid_configuration, "the timestamp column base name is empty"},
      {"row base", [](ReadRequest& r) { r.row_number_column_base.clear(); },
       ErrorCode::invalid_configuration, "the row number column base name is empty"},
      {"include entry",
       [](ReadRequest& r) {
         // Entry indexes count from zero. The bad include entry 1 is reported although exclude
         // entry 0 is also empty.
         r.projection = Projection{std::vector<FieldPath>{{"a"}, {"b", ""}}, {{}}};
       },
       ErrorCode::invalid_projection, "projection.include entry 1 has an empty path or component"},
      {"exclude entry",
       [](ReadRequest& r) { r.projection = Projection{std::nullopt, {{"a"}, {"b"}, {}}}; },
       ErrorCode::invalid_projection, "projection.exclude entry 2 has an empty path or component"},
      {"source before window",
       [](ReadRequest& r) {
         // A unit on the default message_log_time source fails before the reversed window is
         // looked at.
         r.timestamp.unit = TimestampUnit::ms;
         r.time_window = TimeWindow{6, 5};
       },
       ErrorCode::invalid_configuration,
       "a message_log_time timestamp is always in nanoseconds and takes no unit"},
      {"window", [](ReadRequest& r) { r.time_window = TimeWindow{6, -5}; },
       ErrorCode::invalid_input, "the time window 6..=-5 ends before it starts"},
      {"range", [](ReadRequest& r) { r.row_number_range = RowNumberRange{4, 3}; },
       ErrorCode::invalid_input, "the row number range 4..3 ends before it starts"},
      {"zero file", [](ReadRequest& r) { r.file_size = 0; }, ErrorCode::invalid_configuration,
       "a file of zero bytes carries no MCAP magic"},
      {"limits first",
       [](ReadRequest& r) {
         // A zero max_batch_bytes is reported even though the file size is also zero.
         r.file_size = 0;
         r.limits.max_batch_bytes = 0;
       },
       ErrorCode::invalid_configuration, "max_batch_bytes must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRequest request = base;
    c.edit(request);
    auto result = validate_request(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().message(), c.message);
    // The first space in the rendered error comes directly after the first ": ", so no context
    // text containing spaces precedes the message.
    EXPECT_EQ(result.error().render().find(' '), result.error().render().find(": ") + 1)
        << "no context expected: " << result.error().render();
  }

  // Equal bounds are accepted: the window 5..=5 and the range 3..3 do not end before they start.
  ReadRequest equal_bounds = base;
  equal_bounds.time_window = TimeWindow{5, 5};
  equal_bounds.row_number_range = RowNumberRange{3, 3};
  EXPECT_TRUE(validate_request(equal_bounds).has_value());
}

}  // namespace
}  // namespace dravik::mcap
