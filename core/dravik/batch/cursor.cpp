/*
 * Drives one read of a single channel as a resumable state machine that the caller pumps.
 * Cursor::step returns a byte request, the schema, a batch, an empty outcome when the budget runs
 * out, or completion. The caller answers byte requests through supply and hands each batch back
 * through release before stepping again. The phases run in order: Scanning (a summary scan, or a
 * ready FileSummary), PlanReady (the schema, published once), ReadingChunk (one chunk requested at
 * a time), VerifyingChunk (a full integrity pass) and DecodingChunk (messages become Arrow rows).
 * At most one byte request and one batch are outstanding at a time, and any error drops the
 * working state and leaves the cursor Failed.
 */
#include "dravik/batch/cursor.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "dravik/batch/file_scan.hpp"
#include "dravik/batch/summary.hpp"
#include "dravik/batch/mcap_input.hpp"
#include "dravik/decode/arrow_batch.hpp"
#include "dravik/decode/plan_rows.hpp"
#include "dravik/decode/projection.hpp"
#include "dravik/decode/schema/arrow_schema.hpp"
#include "dravik/decode/dispatch.hpp"
#include "dravik/decode/timestamp.hpp"
#include "dravik/util/checked.hpp"
#include "dravik/util/text.hpp"

namespace dravik::batch {

namespace {

using decode::schema::Extensibility;
using decode::schema::FieldType;
using decode::schema::MessageSchema;
using decode::schema::PrimitiveKind;

// Summary pieces are asked for in ranges of at most this many bytes.
constexpr std::uint64_t kSummaryPiece = 65'536;

// Decimal text of a count, used only to build error messages.
std::string n(std::uint64_t v) { return std::to_string(v); }

// The message encodings each schema encoding is decoded from; null for encodings left to the
// decoder builder.
const std::vector<std::string_view>* allowed_message_encodings(std::string_view schema_encoding) {
  // The lists are built once, so the returned pointers stay valid for the whole program; a JSON
  // schema accepts either of two message encodings.
  static const std::vector<std::string_view> kRos1{"ros1"}, kCdr{"cdr"}, kProtobuf{"protobuf"},
      kJson{"json", "msgpack"};
  if (schema_encoding == "ros1msg") return &kRos1;
  if (schema_encoding == "ros2msg" || schema_encoding == "ros2idl" || schema_encoding == "omgidl") {
    return &kCdr;
  }
  if (schema_encoding == "protobuf") return &kProtobuf;
  if (schema_encoding == "jsonschema" || schema_encoding == "json") return &kJson;
  // Any other schema encoding gets no pairing check here, so build_channel_decoder alone decides
  // whether it goes with the channel's message encoding.
  return nullptr;
}

// Finds the first wide string a decode of this model would have to read or step over by
// position. Members of non-mutable structs are all reached (an unselected one is still stepped
// over); members of mutable structs only when selected (the others are passed by their member
// headers). The schema limits already bound the walk's depth and the fields it visits.
struct WstringWalk {
  const MessageSchema& model;
  // Null means there is no projection, so every path counts as selected.
  const decode::ProjectionTree* tree;
  // The field path from the root down to the field being visited; it is pushed before each field
  // and popped after it.
  std::vector<std::string> names;

  bool selected() const { return tree == nullptr || tree->selects_path(names); }

  Status walk(std::size_t index) {
    // A struct index outside the model is treated as having nothing to walk, not as an error.
    if (index >= model.structs.size()) return {};
    const auto& s = model.structs[index];
    const bool mutable_struct = s.extensibility == Extensibility::Mutable;
    for (const auto& field : s.fields) {
      names.push_back(field.name);
      // In a non-mutable struct every field counts as reached, selected or not, because a
      // positional decode must step over it to reach the fields after it.
      const bool reached = !mutable_struct || selected();
      if (reached) {
        // The error applies only to a wstring in a non-mutable struct; a wstring member of a
        // mutable struct passes this check even when it is selected.
        if (!mutable_struct && field.ty.tag == FieldType::Tag::Primitive &&
            field.ty.primitive == PrimitiveKind::WString) {
          // Joins the path with dots, so the names {"pose", "label"} render as "pose.label".
          std::string joined;
          for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) joined += '.';
            joined += names[i];
          }
          Error err = make_error(ErrorCode::unsupported_materialization,
                                 "the positional wstring " + util::quote(joined) +
                                     " cannot be read or stepped over, since its size depends "
                                     "on the serializer that wrote it");
          err.with_field_path(std::span<const std::string>(names));
          return std::unexpected(std::move(err));
        }
        // The walk descends only into fields tagged Struct; fields with other tags are not
        // entered.
        if (field.ty.tag == FieldType::Tag::Struct) DRAVIK_TRY(walk(field.ty.struct_index));
      }
      // Popping here keeps `names` equal to the current path, so the error above still reports the
      // full path of the failing field.
      names.pop_back();
    }
    return {};
  }
};

}  // namespace

// All of a cursor's data and logic; the public Cursor methods check the caller's protocol and then
// forward here.
struct Cursor::State {
  ReadRequest request;
  RecordBodyLimits body_limits{};
  CursorId id;
  CursorPhase phase = CursorPhase::Scanning;

  // Set by every request this cursor issues, and cleared only by a matching supply; step hands the
  // same request out again until it is answered.
  std::optional<ByteRequest> outstanding_request;
  // Bumped for each request, so a stale answer with the same offset and length still fails to
  // match.
  std::uint64_t next_sequence = 0;
  // While set, step and supply fail the cursor; release clears it.
  std::optional<BatchId> outstanding_batch;
  std::uint64_t next_batch_number = 0;

  // create sets exactly one of `scan` and `summary`.
  std::unique_ptr<SummaryScan> scan;  // while Scanning, unless the cursor starts from a summary
  std::shared_ptr<const FileSummary> summary;  // until the plan is built

  // The plan, from the end of the scan on. `plan` has a stable address for the chunk reader.
  std::optional<ChannelPlan> plan;
  std::shared_ptr<const decode::wire::ChannelDecoder> decoder;
  std::optional<decode::ProjectionTree> decode_tree;
  std::optional<decode::wire::MaterializingSink> sink;  // the row sink, reused row after row
  // Rows straight from the decoder's plan into the columns, when they line up; rows it does not
  // take go through the sink.
  std::unique_ptr<decode::PlanRows> plan_rows;
  // The whole model's columns; unlike batch_schema, it ignores the projection and has no index
  // columns.
  std::shared_ptr<const arrow::Schema> channel_schema;
  std::shared_ptr<const arrow::Schema> batch_schema;
  // The byte ranges of the chosen chunks, in the order they will be requested.
  std::shared_ptr<const ChunkRanges> chunk_ranges;
  std::deque<ChunkEntry> chunk_queue;

  std::optional<ChunkEntry> current_entry;  // the chunk requested or being read
  // Set by supply during ReadingChunk, and consumed by the next step, which opens the chunk
  // reader.
  std::optional<std::vector<std::uint8_t>> chunk_answer;
  std::optional<ChunkReader> chunk;
  // Points into *plan, which is why `plan` must not move once the chunk reader holds this
  // selection.
  SelectedChannel selected;  // the plan's channel, as the chunk reader's one-channel selection
  ChunkBuffer spare_buffer;  // the last chunk's decompression buffer, for the next chunk
  // Reset to each chunk's first_row after verification, then raised once per message, so row
  // numbers count the channel's messages across the file.
  std::uint64_t row_counter = 0;

  // The batch under construction.
  decode::ValueColumns columns;
  // row_numbers and timestamps hold one entry per row already in `columns`, and the batch's row
  // count is row_numbers.size().
  std::vector<std::uint64_t> row_numbers;
  std::vector<std::optional<std::int64_t>> timestamps;
  // The sum of each row's measured bytes plus its index-column bytes; it saturates rather than
  // wraps.
  std::uint64_t batch_bytes = 0;

  // A decoded row that did not fit the previous batch: its value, or for a row the plan took,
  // its payload.
  struct PendingRow {
    // Used when `planned` is false: a copy of the value, since the sink rebuilds its storage on
    // the next row.
    decode::wire::MaterializedValue row;
    // Used when `planned` is true: a copy of the message bytes, run through the plan again when
    // the row is taken.
    std::vector<std::uint8_t> payload;
    bool planned;
    std::uint64_t row_number;
    std::optional<std::int64_t> timestamp;
    // Already includes the index-column bytes, so take_pending records it as it is.
    std::uint64_t bytes;
  };
  // Set only when the batch already holds rows, and taken only into an empty batch, so a held-back
  // row always opens the next batch.
  std::optional<PendingRow> pending;
  // Also gates channel_schema() and chunk_ranges(), which return null until the schema has been
  // handed out.
  bool schema_published = false;

  // ---- helpers --------------------------------------------------------------------------------

  void drop_working_state() {
    // Releases buffers and decoding objects, but keeps the plan, both schemas, chunk_ranges and
    // schema_published, so the accessors still answer after the cursor ends.
    scan.reset();
    summary.reset();
    chunk.reset();
    spare_buffer = {};
    chunk_answer.reset();
    current_entry.reset();
    chunk_queue.clear();
    // plan_rows is reset before columns are replaced, because plan_rows was bound to these
    // columns.
    plan_rows.reset();
    sink.reset();
    decode_tree.reset();
    decoder.reset();
    columns = decode::ValueColumns();
    row_numbers.clear();
    timestamps.clear();
    pending.reset();
    outstanding_request.reset();
  }

  // Step, supply and release route every error through here, so one failure leaves the cursor in
  // the terminal Failed phase.
  std::unexpected<Error> fail(Error error) {
    drop_working_state();
    phase = CursorPhase::Failed;
    return std::unexpected(std::move(error));
  }

  // The error a terminal cursor gives for every call. It is returned without calling fail, so a
  // cancelled cursor stays Cancelled.
  std::optional<Error> terminal_error() const {
    switch (phase) {
      case CursorPhase::Cancelled:
        return make_error(ErrorCode::cancelled, "the cursor was cancelled");
      case CursorPhase::Failed:
        return make_error(ErrorCode::invalid_state,
                          "the cursor failed; start a new cursor to read again");
      case CursorPhase::Completed:
        return make_error(ErrorCode::invalid_state,
                          "the cursor completed; start a new cursor to read again");
      default:
        return std::nullopt;
    }
  }

  // Does no bounds checks; the summary scan's range requests call it directly, because they clamp
  // their own length first.
  StepOutcome record_request(std::uint64_t offset, std::uint64_t length) {
    ByteRequest r{id, offset, length, next_sequence++};
    outstanding_request = r;
    StepOutcome out;
    out.kind = StepOutcome::Kind::need_bytes;
    out.request = r;
    return out;
  }

  // Checks the response limit first, then overflow, then the file end. For example, with file_size
  // 120, offset 100 and length 50, the end is 150, which is past 120, so the request fails as
  // corrupt_input.
  Result<StepOutcome> issue_request(std::uint64_t offset, std::uint64_t length) {
    const DecodeLimits& limits = request.limits;
    if (length > limits.max_byte_response_bytes) {
      return std::unexpected(
          make_error(ErrorCode::resource_limit,
                     "a " + n(length) + "-byte request exceeds the limit max_byte_response_bytes " +
                         n(limits.max_byte_response_bytes))
              .with_file_offset(offset));
    }
    auto end = util::checked_add(offset, length);
    if (!end) {
      return std::unexpected(make_error(ErrorCode::corrupt_input, "a byte range end overflows")
                                 .with_file_offset(offset));
    }
    if (*end > request.file_size) {
      return std::unexpected(
          make_error(ErrorCode::corrupt_input, "a byte range ends at " + n(*end) +
                                                   ", past the file size " + n(request.file_size))
              .with_file_offset(offset));
    }
    return record_request(offset, length);
  }

  // Attaches the chunk ordinal and channel id only when they are known, so errors raised before a
  // chunk or plan exists still carry the row number.
  Error row_context(Error error, std::uint64_t row) const {
    error.with_row_number(row);
    if (current_entry) error.with_chunk_ordinal(current_entry->ordinal);
    if (plan) error.with_channel_id(plan->channel_id);
    return error;
  }

  // ---- the plan -------------------------------------------------------------------------------

  Status build_plan() {
    // Selects the channel from the ready summary's scan results when there is one, and from the
    // finished live scan otherwise.
    DRAVIK_TRY_ASSIGN(ChannelPlan selected,
                      select_channel(summary ? summary->scan() : *scan, request.channel));
    plan.emplace(std::move(selected));
    const SchemaEntry& schema = plan->schema;
    const ChannelEntry& channel = plan->channel;

    // A declared message encoding that does not pair with the schema encoding fails here, before
    // any schema parse. For example, schema encoding "ros2msg" with message encoding "ros1" fails
    // with "decoded only from cdr".
    if (const auto* allowed = allowed_message_encodings(schema.encoding)) {
      if (std::find(allowed->begin(), allowed->end(), channel.message_encoding) == allowed->end()) {
        std::string list;
        for (std::size_t i = 0; i < allowed->size(); ++i) {
          if (i > 0) list += " or ";
          list += (*allowed)[i];
        }
        return std::unexpected(
            make_error(ErrorCode::unsupported_encoding,
                       "the channel declares message encoding " +
                           util::quote(channel.message_encoding) + ", but schema encoding " +
                           util::quote(schema.encoding) + " is decoded only from " + list));
      }
    }

    auto built = decode::build_channel_decoder(
        schema.encoding, channel.message_encoding, schema.data, schema.name,
        decode::DecoderOptions{.protobuf_values = request.decode_protobuf});
    if (!built) {
      return std::unexpected(make_error(ErrorCode::unsupported_encoding,
                                        "schema parse failed: " + built.error().render()));
    }
    if ((*built)->model() == nullptr) {
      // Protobuf builds (its descriptor resolves) but has no model to lay columns out from.
      const auto failure = DecodeFailure::unsupported_schema_encoding(std::string(schema.encoding));
      return std::unexpected(
          make_error(ErrorCode::unsupported_encoding, "schema parse failed: " + failure.render()));
    }
    decoder = std::move(*built);
    const MessageSchema& model = *decoder->model();
    // Limits are checked on the parsed model before any column layout is derived from it.
    DRAVIK_TRY(decode::schema::validate_schema_limits(model, request.limits));

    auto channel_fields = decode::schema::channel_schema_of(model);
    if (!channel_fields) {
      return std::unexpected(
          decode::error_from_unsupported_materialization(channel_fields.error()));
    }
    channel_schema = std::make_shared<const arrow::Schema>(std::move(*channel_fields));

    std::optional<decode::ProjectionTree> output_tree;
    // Builds two trees from the same include and exclude lists. output_tree decides the columns,
    // and decode_tree also forces in the timestamp field's path, so that field is decoded even
    // when the projection leaves it out.
    if (decode::projection_needs_tree(request.projection)) {
      const Projection& p = *request.projection;
      auto output = decode::build_projection_tree(model, p.include, p.exclude);
      if (!output) return std::unexpected(decode::error_from_projection(output.error()));
      output_tree.emplace(std::move(*output));
      const FieldPath* forced =
          request.timestamp.kind == TimestampKind::schema_field ? &request.timestamp.path : nullptr;
      auto decoding = decode::build_projection_tree(model, p.include, p.exclude, forced);
      if (!decoding) return std::unexpected(decode::error_from_projection(decoding.error()));
      decode_tree.emplace(std::move(*decoding));
    }

    // After the projection, which names a path it cannot select as a projection error.
    DRAVIK_TRY(decode::check_timestamp_path(request.timestamp, model));

    // The walk uses the decoding tree, because the forced timestamp field is read too.
    WstringWalk walk{model, decode_tree ? &*decode_tree : nullptr, {}};
    DRAVIK_TRY(walk.walk(model.root));

    // A null path set yields a value field for every field of the model.
    auto value_fields = decode::schema::value_fields_of(
        model, output_tree ? &output_tree->selected_paths() : nullptr);
    if (!value_fields) {
      return std::unexpected(decode::error_from_unsupported_materialization(value_fields.error()));
    }
    // The batch schema is the value fields plus the timestamp and row-number columns, named from
    // the given bases.
    DRAVIK_TRY_ASSIGN(batch_schema,
                      decode::make_batch_schema(*value_fields, request.timestamp_column_base,
                                                request.row_number_column_base));
    columns = decode::make_builders(*value_fields);
    // A timestamp field is read from the row value (and may be decoded for it alone).
    if (decoder->plan() != nullptr && request.timestamp.kind != TimestampKind::schema_field) {
      // Binds the plan to `columns` for the rest of the read, so `columns` must stay in place
      // while plan_rows lives.
      plan_rows = decode::PlanRows::bind(*decoder->plan(), columns, request.limits);
    }

    // The requested row range is checked against the plan before it is used to prune chunks.
    DRAVIK_TRY(check_row_number_range(*plan, request.row_number_range));
    // Drops chunks that cannot hold rows in the time window or row range, so they are never
    // requested.
    auto chunks = select_chunks(*plan, request.time_window, request.timestamp.kind,
                                request.timestamp_offset_ns, request.row_number_range);
    // Keeps only offset and length per chunk, for the chunk_ranges() accessor.
    auto ranges = std::make_shared<ChunkRanges>();
    ranges->reserve(chunks.size());
    for (const ChunkEntry& entry : chunks) {
      ranges->emplace_back(entry.chunk_start_offset, entry.chunk_length);
    }
    chunk_ranges = std::move(ranges);
    chunk_queue.assign(std::make_move_iterator(chunks.begin()),
                       std::make_move_iterator(chunks.end()));
    // The plan now holds everything needed from the scan or summary, so both are released.
    scan.reset();
    summary.reset();
    return {};
  }

  // ---- rows and batches -----------------------------------------------------------------------

  [[nodiscard]] bool batch_full() const {
    // Either bound ends the batch. batch_bytes saturates at UINT64_MAX when its sum overflows, so
    // an overflowing count also counts as full.
    return row_numbers.size() >= request.limits.max_batch_rows ||
           batch_bytes >= request.limits.max_batch_bytes;
  }

  // Appends a decoded row value to the columns.
  Status append_value(const decode::wire::MaterializedValue& value, std::uint64_t row_number) {
    Status appended = decode::append_row(columns, value);
    if (!appended) return std::unexpected(row_context(std::move(appended).error(), row_number));
    return {};
  }

  // Counts a row whose values are in the columns.
  void record(std::uint64_t row_number, std::optional<std::int64_t> timestamp,
              std::uint64_t bytes) {
    row_numbers.push_back(row_number);
    timestamps.push_back(timestamp);
    // Saturates instead of wrapping on overflow, so batch_full reports the batch as full.
    batch_bytes = util::checked_add(batch_bytes, bytes).value_or(UINT64_MAX);
  }

  Status take_pending() {
    // Runs only into an empty batch, and place accepts the first row of a batch whatever its size,
    // so a held-back row is not held back again.
    if (!pending || !row_numbers.empty()) return {};
    PendingRow row = std::move(*pending);
    pending.reset();
    if (row.planned) {
      // Runs the plan again on the saved payload; a failure here means the same bytes decoded once
      // and not the second time, which is reported as invalid_state.
      if (!plan_rows->append(columns, row.payload)) {
        return std::unexpected(
            row_context(make_error(ErrorCode::invalid_state,
                                   "a row that decoded through the plan did not decode again"),
                        row.row_number));
      }
    } else {
      DRAVIK_TRY(append_value(row.row, row.row_number));
    }
    record(row.row_number, row.timestamp, row.bytes);
    return {};
  }

  // One message of the selected channel; sets `stop` when the batch must be published before
  // the next row.
  Status pipeline_row(const MessageRecord& message, bool& stop) {
    // Counts every message of the channel, including those outside the range or window. For
    // example, if a chunk's first_row is 10 and the range starts at 12, the first two messages get
    // 10 and 11 and are skipped.
    const std::uint64_t row_number = row_counter++;
    if (!decode::in_row_range(row_number, request.row_number_range)) return {};
    if (plan_rows) {
      // When the plan does not take the row, the code falls through to the sink path below.
      if (auto measured = plan_rows->append(columns, message.data)) {
        // Appended already; the steps below, with the row taken back where it is not kept.
        static const decode::wire::MaterializedValue kNoValue;  // read for schema fields only
        // The value is empty because plan_rows is bound only when the timestamp does not come from
        // a schema field, so only log or publish time is read.
        auto timestamp =
            decode::row_timestamp(request.timestamp, message.log_time, message.publish_time,
                                  kNoValue, request.timestamp_offset_ns);
        if (!timestamp) {
          // Taking the row back keeps `columns` aligned with row_numbers after an error or a
          // filtered-out row.
          plan_rows->take_back(columns);
          return std::unexpected(row_context(std::move(timestamp).error(), row_number));
        }
        if (!decode::in_time_window(*timestamp, request.time_window)) {
          plan_rows->take_back(columns);
          return {};
        }
        // A null value tells place that the plan has already appended this row.
        return place(nullptr, message.data, row_number, *timestamp, *measured, stop);
      }
    }
    // The sink is created on the first row that needs it, so reads where the plan takes every row
    // never build one.
    if (!sink)
      sink.emplace(decode::row_sink(decode_tree ? &*decode_tree : nullptr, request.limits));
    // One sink for every row: each row is rebuilt in the storage of the one before.
    sink->reset();
    if (auto decoded = decoder->decode(message.data, *sink); !decoded) {
      return std::unexpected(
          row_context(error_from_batch_decode_failure(decoded.error()), row_number));
    }
    // The view is either the abort that stopped the decode or a pointer to the finished value.
    auto viewed = sink->view();
    if (auto* abort = std::get_if<DecodeAbort>(&viewed)) {
      return std::unexpected(row_context(error_from_decode_abort(*abort), row_number));
    }
    const decode::wire::MaterializedValue& value =
        *std::get<const decode::wire::MaterializedValue*>(viewed);
    auto timestamp =
        decode::row_timestamp(request.timestamp, message.log_time, message.publish_time, value,
                              request.timestamp_offset_ns);
    if (!timestamp) return std::unexpected(row_context(std::move(timestamp).error(), row_number));
    if (!decode::in_time_window(*timestamp, request.time_window)) return {};
    // Measured before appending, so the fit decision in place can hold the row back without
    // undoing anything.
    auto measured = decode::measure_row(columns, value);
    if (!measured) return std::unexpected(row_context(std::move(measured).error(), row_number));
    return place(&value, {}, row_number, *timestamp, *measured, stop);
  }

  // Adds a measured row to the batch (a value to append, or with the value null a row the plan
  // appended already, from `payload`), or keeps it for the next batch when it would not fit.
  Status place(const decode::wire::MaterializedValue* value, decode::wire::Bytes payload,
               std::uint64_t row_number, std::optional<std::int64_t> timestamp,
               std::uint64_t measured, bool& stop) {
    // Each row also costs its share of the index columns.
    auto amount = util::checked_add<std::uint64_t>(measured, decode::kIndexColumnsRowBytes);
    if (!amount) {
      // A plan row is already in the columns, so it is taken back before the error.
      if (value == nullptr) plan_rows->take_back(columns);
      return std::unexpected(row_context(
          make_error(ErrorCode::resource_limit,
                     "the row's Arrow bytes overflow a 64-bit count; the batch byte limit is " +
                         n(request.limits.max_batch_bytes)),
          row_number));
    }
    // The first row of a batch is not held back for size. For example, with max_batch_bytes 1000,
    // a batch at 900 and a row of 200, the total is 1100, which is over the limit, so the row
    // becomes pending and the batch is published.
    if (!row_numbers.empty()) {
      auto total = util::checked_add(batch_bytes, *amount);
      if (!total || *total > request.limits.max_batch_bytes) {
        // A copy: rare.
        if (value != nullptr) {
          // Copies the value, because the sink reuses its storage for the next row.
          pending = PendingRow{*value, {}, false, row_number, timestamp, *amount};
        } else {
          // The plan row is taken out of the columns, and its payload is copied so take_pending
          // can decode it again.
          plan_rows->take_back(columns);
          pending = PendingRow{
              {}, {payload.begin(), payload.end()}, true, row_number, timestamp, *amount};
        }
        stop = true;
        return {};
      }
    }
    if (value != nullptr) DRAVIK_TRY(append_value(*value, row_number));
    record(row_number, timestamp, *amount);
    // The batch is also stopped when this row fills it exactly.
    if (batch_full()) stop = true;
    return {};
  }

  Result<StepOutcome> publish() {
    // The row lists and byte count are cleared whether or not finish_batch succeeds; on failure,
    // step then fails the cursor.
    auto batch = decode::finish_batch(columns, row_numbers, timestamps, batch_schema);
    row_numbers.clear();
    timestamps.clear();
    batch_bytes = 0;
    if (!batch) return std::unexpected(std::move(batch).error());
    StepOutcome out;
    out.kind = StepOutcome::Kind::batch_ready;
    out.batch = std::move(*batch);
    // Batches are numbered per cursor from zero, and step refuses to run again until this one is
    // released.
    out.batch_id = BatchId{id, next_batch_number++};
    outstanding_batch = out.batch_id;
    return out;
  }

  // ---- the phase machine ----------------------------------------------------------------------

  Result<StepOutcome> run(StepBudget& budget) {
    // Each return ends one step; continue moves on to the next phase within the same step.
    while (true) {
      switch (phase) {
        case CursorPhase::Scanning: {
          // With a usable summary, no bytes are read before the plan is built.
          if (summary) {
            DRAVIK_TRY(build_plan());
            phase = CursorPhase::PlanReady;
            continue;
          }
          if (!scan)
            return std::unexpected(
                make_error(ErrorCode::invalid_state, "the summary scan is not active"));
          DRAVIK_TRY_ASSIGN(ScanRequest need, scan->next_request(budget));
          switch (need.kind) {
            case ScanRequest::Kind::exact:
              return issue_request(need.offset, need.length);
            // Clamps the scan's wish to the response limit, the bytes left in the file and one
            // summary piece. For example, with file size 100,000, offset 90,000 and a need of
            // 1,000,000, the length is 10,000.
            case ScanRequest::Kind::range: {
              const std::uint64_t left =
                  need.offset < request.file_size ? request.file_size - need.offset : 0;
              const std::uint64_t length = std::min(
                  {need.length, request.limits.max_byte_response_bytes, left, kSummaryPiece});
              // Zero arises when the offset is at or past the file end, or when the scan asked for
              // no bytes.
              if (length == 0) {
                return std::unexpected(
                    make_error(ErrorCode::corrupt_input,
                               "the parser needs more bytes, but none remain in the requested "
                               "range or the file")
                        .with_file_offset(need.offset));
              }
              return record_request(need.offset, length);
            }
            // The scan spent its budget; the caller steps again to resume it.
            case ScanRequest::Kind::yield:
              return StepOutcome{};
            case ScanRequest::Kind::finished:
              DRAVIK_TRY(build_plan());
              phase = CursorPhase::PlanReady;
              continue;
          }
          continue;
        }
        case CursorPhase::PlanReady: {
          // The schema outcome is returned exactly once, before any chunk is requested.
          if (!schema_published) {
            schema_published = true;
            StepOutcome out;
            out.kind = StepOutcome::Kind::schema_ready;
            out.schema = batch_schema;
            return out;
          }
          phase = CursorPhase::ReadingChunk;
          continue;
        }
        case CursorPhase::ReadingChunk: {
          // Brings in a row held back at the end of the last chunk, so it is not lost when no
          // chunks remain.
          DRAVIK_TRY(take_pending());
          if (chunk_answer) {
            if (!current_entry || !plan) {
              return std::unexpected(make_error(ErrorCode::invalid_state,
                                                "chunk bytes arrived with no chunk requested"));
            }
            std::vector<std::uint8_t> bytes = std::move(*chunk_answer);
            chunk_answer.reset();
            // Refreshed for each chunk so it points into the plan's channel and schema.
            selected = {plan->channel_id, &plan->channel, &plan->schema};
            DRAVIK_TRY_ASSIGN(ChunkReader reader,
                              ChunkReader::open(*current_entry, std::move(bytes), {&selected, 1},
                                                request.limits, budget, std::move(spare_buffer)));
            chunk.emplace(std::move(reader));
            // Each chunk gets a full integrity pass before any of its rows are decoded, so a bad
            // chunk fails before it yields rows.
            phase = CursorPhase::VerifyingChunk;
            continue;
          }
          if (!chunk_queue.empty()) {
            current_entry = std::move(chunk_queue.front());
            chunk_queue.pop_front();
            // Each chunk's size is checked against the limits just before its bytes are requested.
            DRAVIK_TRY(check_chunk_request(*current_entry, request.limits));
            return issue_request(current_entry->chunk_start_offset, current_entry->chunk_length);
          }
          // Publishes the last partial batch; the step after its release comes back here with no
          // rows and completes.
          if (!row_numbers.empty()) return publish();
          drop_working_state();
          phase = CursorPhase::Completed;
          StepOutcome out;
          out.kind = StepOutcome::Kind::completed;
          return out;
        }
        case CursorPhase::VerifyingChunk: {
          if (!chunk) {
            return std::unexpected(
                make_error(ErrorCode::invalid_state, "no chunk integrity check is active"));
          }
          // The verifying pass uses only yield and end-of-pass events; any other event is skipped.
          DRAVIK_TRY_ASSIGN(ChunkEvent event, chunk->next(budget));
          if (event.kind == ChunkEvent::Kind::yield) return StepOutcome{};
          if (event.kind == ChunkEvent::Kind::end_of_pass) {
            DRAVIK_TRY(chunk->finish_verifying_pass());
            // Row numbering restarts at the chunk's first row for the decoding pass.
            row_counter = current_entry->first_row;
            phase = CursorPhase::DecodingChunk;
          }
          continue;
        }
        case CursorPhase::DecodingChunk: {
          if (!chunk) {
            return std::unexpected(
                make_error(ErrorCode::invalid_state, "no chunk is being decoded"));
          }
          // After a released batch, the held-back row goes in first so it keeps its order.
          DRAVIK_TRY(take_pending());
          bool stop = false;
          bool ended = false;
          while (!stop) {
            DRAVIK_TRY_ASSIGN(ChunkEvent event, chunk->next(budget));
            // The budget ran out partway through the chunk; the reader resumes there on the next
            // step.
            if (event.kind == ChunkEvent::Kind::yield) break;
            if (event.kind == ChunkEvent::Kind::end_of_pass) {
              ended = true;
              break;
            }
            DRAVIK_TRY(pipeline_row(event.message, stop));
          }
          if (ended) {
            // The decompression buffer is kept for the next chunk's reader.
            spare_buffer = chunk->take_buffer();
            chunk.reset();
            current_entry.reset();
            phase = CursorPhase::ReadingChunk;
          }
          // When the chunk ended, the phase is already ReadingChunk, so the step after this
          // batch's release requests the next chunk.
          if (pending || batch_full()) return publish();
          // A finished chunk that did not fill the batch moves straight on to the next chunk in
          // the same step.
          if (ended) continue;
          return StepOutcome{};  // the budget ran out
        }
        case CursorPhase::Completed:
        case CursorPhase::Failed:
        case CursorPhase::Cancelled:
          // Step, supply and release answer terminal phases earlier, so reaching this case means
          // the phase changed during run.
          return std::unexpected(
              make_error(ErrorCode::invalid_state, "the cursor reached a terminal state"));
      }
    }
  }
};

Cursor::Cursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Cursor::~Cursor() = default;

Result<std::unique_ptr<Cursor>> Cursor::create(ReadRequest request, CursorId id,
                                               std::shared_ptr<const FileSummary> summary) {
  // Request validation also yields the record body limits used for the rest of the read.
  DRAVIK_TRY_ASSIGN(RecordBodyLimits body_limits, validate_request(request));
  auto state = std::make_unique<State>();
  // A summary is used only if it serves this file size and these limits; otherwise the cursor
  // scans the file itself.
  if (summary && summary->serves(request.file_size, request.limits)) {
    state->summary = std::move(summary);
  } else {
    state->scan = std::make_unique<SummaryScan>(request.file_size, request.limits);
  }
  state->request = std::move(request);
  state->body_limits = body_limits;
  state->id = id;
  return std::unique_ptr<Cursor>(new Cursor(std::move(state)));
}

Result<StepOutcome> Cursor::step(StepBudget budget) {
  State& s = *state_;
  // A zero budget is rejected before the cursor's phase is looked at.
  if (budget.records == 0 || budget.bytes == 0) {
    return fail(ErrorCode::invalid_configuration,
                "a step budget must allow at least one record and one byte");
  }
  // A terminal cursor reports how it ended and keeps its phase.
  if (auto terminal = s.terminal_error()) return std::unexpected(std::move(*terminal));
  if (s.outstanding_batch) {
    return s.fail(make_error(ErrorCode::invalid_state,
                             "batch " + n(s.outstanding_batch->number) +
                                 " is still outstanding; release it before stepping"));
  }
  // Hands the same request out again, with the same sequence, without running the state machine.
  if (s.outstanding_request) {
    StepOutcome out;
    out.kind = StepOutcome::Kind::need_bytes;
    out.request = *s.outstanding_request;
    return out;
  }
  auto outcome = s.run(budget);
  // Any error from the phase machine fails the cursor, so a later step reports Failed.
  if (!outcome) return s.fail(std::move(outcome).error());
  return outcome;
}

Status Cursor::supply(const ByteRequest& answer, Result<std::vector<std::uint8_t>> contents) {
  State& s = *state_;
  if (auto terminal = s.terminal_error()) return std::unexpected(std::move(*terminal));
  // The order of the checks matters: batch, then request, then exact match, then buffer capacity,
  // then size.
  if (s.outstanding_batch) {
    return s.fail(
        make_error(ErrorCode::invalid_state, "bytes were supplied while a batch is outstanding"));
  }
  if (!s.outstanding_request) {
    return s.fail(make_error(ErrorCode::invalid_input,
                             "bytes were supplied while no request was outstanding"));
  }
  const ByteRequest expected = *s.outstanding_request;
  // The answer must equal the outstanding request in every field, including cursor id and
  // sequence.
  if (!(answer == expected)) {
    auto words = [](const ByteRequest& r) {
      return "sequence " + n(r.sequence) + " of cursor " + n(r.cursor_id.high) + "/" +
             n(r.cursor_id.low) + " at " + n(r.offset) + "+" + n(r.length);
    };
    return s.fail(make_error(ErrorCode::invalid_input, "the answer names " + words(answer) +
                                                           ", but the outstanding request is " +
                                                           words(expected)));
  }
  if (contents) {
    // Capacity is checked, not just size, so an oversized buffer is refused even when its contents
    // fit the request.
    const std::uint64_t capacity = contents->capacity();
    if (capacity > s.request.limits.max_byte_response_bytes) {
      return s.fail(make_error(ErrorCode::input_answer_mismatch,
                               "the answer's buffer has a capacity of " + n(capacity) +
                                   " bytes, above max_byte_response_bytes " +
                                   n(s.request.limits.max_byte_response_bytes))
                        .with_file_offset(expected.offset));
    }
    if (contents->size() != expected.length) {
      return s.fail(make_error(ErrorCode::input_answer_mismatch,
                               "the answer carries " + n(contents->size()) +
                                   " bytes for a request of " + n(expected.length))
                        .with_file_offset(expected.offset));
    }
  }
  // The request is cleared before a failed read is handled, so the failure reported is the
  // caller's own error.
  s.outstanding_request.reset();
  if (!contents) return s.fail(std::move(contents).error());
  switch (s.phase) {
    case CursorPhase::Scanning: {
      if (!s.scan) {
        return s.fail(make_error(ErrorCode::invalid_state, "the summary scan is not active"));
      }
      // Scan bytes go straight to the parser at the requested offset.
      Status fed = s.scan->feed(expected.offset, *contents);
      if (!fed) return s.fail(std::move(fed).error());
      return {};
    }
    case CursorPhase::ReadingChunk:
      // Chunk bytes are only stored here; the chunk is opened and verified on the next step.
      s.chunk_answer = std::move(*contents);
      return {};
    default:
      return s.fail(
          make_error(ErrorCode::invalid_state, "no byte range is outstanding in this phase"));
  }
}

Status Cursor::release(const BatchId& id) {
  State& s = *state_;
  if (auto terminal = s.terminal_error()) return std::unexpected(std::move(*terminal));
  if (!s.outstanding_batch) {
    return s.fail(
        make_error(ErrorCode::invalid_input, "release names a batch that is not outstanding"));
  }
  // A release must name the outstanding batch exactly; any other id fails the cursor.
  if (!(*s.outstanding_batch == id)) {
    return s.fail(make_error(ErrorCode::invalid_input,
                             "release names batch " + n(id.number) + " but batch " +
                                 n(s.outstanding_batch->number) + " is outstanding"));
  }
  s.outstanding_batch.reset();
  return {};
}

void Cursor::cancel() noexcept {
  State& s = *state_;
  // A cursor that already ended keeps saying how it ended.
  if (s.phase == CursorPhase::Completed || s.phase == CursorPhase::Failed ||
      s.phase == CursorPhase::Cancelled) {
    return;
  }
  // The outstanding batch is also forgotten, so later calls see only the cancelled error.
  s.drop_working_state();
  s.outstanding_batch.reset();
  s.phase = CursorPhase::Cancelled;
}

CursorPhase Cursor::phase() const noexcept { return state_->phase; }

std::shared_ptr<const arrow::Schema> Cursor::channel_schema() const {
  // Null until the schema has been handed out; it stays available after the cursor completes or
  // fails.
  return state_->schema_published ? state_->channel_schema : nullptr;
}

std::shared_ptr<const ChunkRanges> Cursor::chunk_ranges() const {
  return state_->schema_published ? state_->chunk_ranges : nullptr;
}

}  // namespace dravik::batch
