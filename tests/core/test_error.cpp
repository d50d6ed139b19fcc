/*
 * Tests for the error type shared across the library: how an `Error` renders its code, message and
 * optional context, how `DecodeAbort` and `DecodeFailure` values turn into errors, and how the try
 * macros pass a failure up. Context setters return the error so calls chain, each setter fills one
 * optional slot, and `render` reads the slots in one fixed order. Decode failures reach an `Error`
 * through separate batch, per-message and schema conversions, and each conversion picks its own
 * code and message text for the same failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/error.hpp"

namespace dravik {
namespace {

TEST(ErrorTest, RendersCodeAndMessageWithoutContext) {
  EXPECT_EQ(make_error(ErrorCode::corrupt_input, "bad bytes").render(), "corrupt_input: bad bytes");
  // The separator stays even for an empty message.
  EXPECT_EQ(make_error(ErrorCode::cancelled, "").render(), "cancelled: ");
}

// Context is attached in the reverse of its rendered order, so the expected string shows that
// `render` always writes row number, chunk, offset, channel, schema, then field, joins the path
// with dots, and puts the colon only after the last item.
TEST(ErrorTest, RendersContextInFixedOrderWhateverTheAttachOrder) {
  std::vector<std::string> path{"pose", "position", "x"};
  Error err = make_error(ErrorCode::invalid_timestamp, "out of range");
  err.with_field_path(std::span<const std::string>(path))
      .with_schema_id(4)
      .with_channel_id(3)
      .with_file_offset(1024)
      .with_chunk_ordinal(2)
      .with_row_number(7);
  EXPECT_EQ(err.render(),
            "invalid_timestamp row number 7 chunk 2 offset 1024 channel 3 schema 4 field "
            "pose.position.x: out of range");

  // Only three items are set, and out of order; the unset ones leave no text, and chunk 0 still
  // prints, so zero counts as present rather than absent.
  Error partial = make_error(ErrorCode::corrupt_input, "m")
                      .with_channel_id(1)
                      .with_row_number(5)
                      .with_chunk_ordinal(0);
  EXPECT_EQ(partial.render(), "corrupt_input row number 5 chunk 0 channel 1: m");
}

// Setting a slot twice keeps only the later value, here 9 over 1.
TEST(ErrorTest, LaterAttachmentReplacesEarlierValue) {
  Error err = make_error(ErrorCode::corrupt_input, "m").with_row_number(1).with_row_number(9);
  EXPECT_EQ(err.row_number(), 9u);
  EXPECT_EQ(err.render(), "corrupt_input row number 9: m");

  std::vector<std::string_view> first{"a", "b"};
  std::vector<std::string_view> second{"c"};
  // A path given as string views is stored as owned strings and replaces the earlier path instead
  // of extending it, so only "c" remains.
  err.with_field_path(std::span<const std::string_view>(first));
  err.with_field_path(std::span<const std::string_view>(second));
  ASSERT_TRUE(err.field_path().has_value());
  EXPECT_EQ(*err.field_path(), std::vector<std::string>{"c"});
}

// An empty path still counts as set: the word "field" and its space are written, followed by no
// names.
TEST(ErrorTest, EmptyFieldPathRendersNothingAfterField) {
  Error err = make_error(ErrorCode::invalid_projection, "m")
                  .with_field_path(std::span<const std::string>());
  EXPECT_EQ(err.render(), "invalid_projection field : m");
}

// Every context accessor is an optional that starts empty.
TEST(ErrorTest, FreshErrorHasNoContextAndCopiesAreDeep) {
  Error err = make_error(ErrorCode::invalid_state, std::string("x"));
  EXPECT_FALSE(err.row_number());
  EXPECT_FALSE(err.chunk_ordinal());
  EXPECT_FALSE(err.file_offset());
  EXPECT_FALSE(err.channel_id());
  EXPECT_FALSE(err.schema_id());
  EXPECT_FALSE(err.field_path());
  EXPECT_FALSE(err.decode_abort());

  // Changing the copy leaves the original without a row number, so the copy shares no context with
  // it.
  Error copy = err;
  copy.with_row_number(3);
  EXPECT_FALSE(err.row_number());
  EXPECT_EQ(copy.row_number(), 3u);
  // The failure side of every result stays one pointer wide.
  static_assert(sizeof(Error) == sizeof(void*));
}

// Index i of this table must name the enumerator with value i.
TEST(ErrorTest, CodeNamesFollowDeclarationOrder) {
  const char* names[] = {"invalid_configuration",
                         "invalid_projection",
                         "invalid_schema_dimension",
                         "unsupported_encoding",
                         "unsupported_mcap_layout",
                         "unsupported_materialization",
                         "invalid_timestamp",
                         "corrupt_input",
                         "invalid_input",
                         "input_answer_mismatch",
                         "resource_limit",
                         "invalid_state",
                         "cancelled",
                         "reserved_column_metadata",
                         "unknown_channel",
                         "ambiguous_channel"};
  // Checking the count first keeps `names[i]` in range when enumerators are added or removed.
  ASSERT_EQ(std::size(names), kErrorCodeCount);
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    EXPECT_EQ(error_code_name(static_cast<ErrorCode>(i)), names[i]) << i;
  }
}

// A known required total prints as a number, even the largest 64-bit value against a limit of 0; a
// missing total prints as "not representable".
TEST(DecodeAbortTest, Renders) {
  EXPECT_EQ(render_decode_abort({AbortResource::message_value_visits, 10, 11}),
            "message_value_visits limit 10 exceeded: 11 required");
  EXPECT_EQ(render_decode_abort({AbortResource::materialized_row_items, 5, std::nullopt}),
            "materialized_row_items limit 5 exceeded: required total is not representable");
  EXPECT_EQ(render_decode_abort({AbortResource::materialized_row_bytes, 0, 18446744073709551615u}),
            "materialized_row_bytes limit 0 exceeded: 18446744073709551615 required");
}

// The converted error uses `resource_limit`, takes the rendered abort as its message and keeps the
// abort itself for callers to inspect.
TEST(DecodeAbortTest, ErrorFromAbortCarriesTheAbortAndNoContext) {
  const DecodeAbort abort{AbortResource::materialized_row_bytes, 100, 132};
  Error err = error_from_decode_abort(abort);
  EXPECT_EQ(err.code(), ErrorCode::resource_limit);
  EXPECT_EQ(err.message(), "materialized_row_bytes limit 100 exceeded: 132 required");
  ASSERT_TRUE(err.decode_abort());
  EXPECT_EQ(*err.decode_abort(), abort);
  EXPECT_FALSE(err.row_number());
  // The abort is not rendered a second time.
  EXPECT_EQ(err.render(),
            "resource_limit: materialized_row_bytes limit 100 exceeded: 132 required");
}

// One row per failure kind: its own rendering, then the code and message on the batch path and on
// the per-message path.
struct ConversionCase {
  DecodeFailure::Kind kind;
  std::string rendered;
  ErrorCode batch_code;
  std::string batch_message;
  ErrorCode message_code;
  std::string message_message;
};

// Batch errors keep the rendered text for schema-encoding, JSON and Protobuf failures but only the
// bare text for plain decode errors; per-message errors prefix "decode failed: " to the rendered
// text except for schema-encoding and unsupported-field failures, which keep the bare text.
TEST(DecodeFailureTest, RendersAndConvertsOnBothPaths) {
  using K = DecodeFailure::Kind;
  using C = ErrorCode;
  const std::vector<ConversionCase> cases = {
      {K::UnsupportedSchemaEncoding, "Unsupported schema encoding: t", C::corrupt_input,
       "Unsupported schema encoding: t", C::unsupported_encoding, "t"},
      {K::Decode, "Decode error: t", C::corrupt_input, "t", C::corrupt_input,
       "decode failed: Decode error: t"},
      {K::UnsupportedField, "unsupported field, message not decodable: t",
       C::unsupported_materialization, "t", C::unsupported_materialization, "t"},
      {K::Json, "JSON error: t", C::corrupt_input, "JSON error: t", C::corrupt_input,
       "decode failed: JSON error: t"},
      {K::Protobuf, "Protobuf decode error: t", C::corrupt_input, "Protobuf decode error: t",
       C::corrupt_input, "decode failed: Protobuf decode error: t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendered);
    DecodeFailure failure(c.kind, "t");
    EXPECT_EQ(failure.render(), c.rendered);
    Error batch = error_from_batch_decode_failure(failure);
    EXPECT_EQ(batch.code(), c.batch_code);
    EXPECT_EQ(batch.message(), c.batch_message);
    EXPECT_FALSE(batch.decode_abort());
    Error single = error_from_message_decode_failure(failure);
    EXPECT_EQ(single.code(), c.message_code);
    EXPECT_EQ(single.message(), c.message_message);
    EXPECT_FALSE(single.row_number());
    // A decoder that cannot be built reads the same on every entry point.
    Error schema = error_from_schema_failure(failure);
    // Whatever the kind, a schema failure becomes `unsupported_encoding` with "schema parse
    // failed: " ahead of the failure's rendering.
    EXPECT_EQ(schema.code(), C::unsupported_encoding);
    EXPECT_EQ(schema.render(), "unsupported_encoding: schema parse failed: " + c.rendered);
  }
}

// An aborted decode renders with a "decode aborted: " prefix, but both conversions drop that
// prefix and keep the abort attached, matching `error_from_decode_abort`.
TEST(DecodeFailureTest, AbortedConvertsToResourceLimitOnBothPaths) {
  const DecodeAbort abort{AbortResource::message_value_visits, 10, 11};
  DecodeFailure failure(abort);
  EXPECT_EQ(failure.kind(), DecodeFailure::Kind::Aborted);
  EXPECT_EQ(failure.render(),
            "decode aborted: message_value_visits limit 10 exceeded: 11 required");
  for (const Error& err :
       {error_from_batch_decode_failure(failure), error_from_message_decode_failure(failure)}) {
    EXPECT_EQ(err.code(), ErrorCode::resource_limit);
    EXPECT_EQ(err.message(), "message_value_visits limit 10 exceeded: 11 required");
    ASSERT_TRUE(err.decode_abort());
    EXPECT_EQ(*err.decode_abort(), abort);
  }
}

// When `inner(false)` fails, `outer` returns that same failure, with no context added to its
// rendering; on success it yields 5 + 1.
TEST(ErrorTest, TryMacrosPropagateTheFailure) {
  auto inner = [](bool ok) -> Result<int> {
    if (!ok) return fail(ErrorCode::invalid_input, "no");
    return 5;
  };
  auto outer = [&](bool ok) -> Result<int> {
    DRAVIK_TRY_ASSIGN(int v, inner(ok));
    DRAVIK_TRY(inner(true));
    return v + 1;
  };
  EXPECT_EQ(outer(true).value(), 6);
  auto failed = outer(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "invalid_input: no");
}

}  // namespace
}  // namespace dravik
