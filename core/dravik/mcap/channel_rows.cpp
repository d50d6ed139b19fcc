#include "dravik/mcap/channel_rows.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/base/checked.hpp"
#include "dravik/base/text.hpp"
#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/columnar/direct_rows.hpp"
#include "dravik/columnar/plan_rows.hpp"
#include "dravik/columnar/projection.hpp"
#include "dravik/columnar/raw_rows.hpp"
#include "dravik/columnar/timestamp.hpp"
#include "dravik/schema/arrow_schema.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/schema_inference.hpp"

namespace dravik::mcap {

namespace {

using schema::Extensibility;
using schema::FieldType;
using schema::MessageSchema;
using schema::PrimitiveKind;

std::string n(std::uint64_t v) { return std::to_string(v); }

// Finds the first wide string a decode of this model would have to read or step over by
// position. Members of non-mutable structs are all reached (an unselected one is still stepped
// over); members of mutable structs only when selected (the others are passed by their member
// headers). The schema limits already bound the walk's depth and the fields it visits.
struct WstringWalk {
  const MessageSchema& model;
  const columnar::ProjectionTree* tree;
  std::vector<std::string> names;

  bool selected() const { return tree == nullptr || tree->selects_path(names); }

  Status walk(std::size_t index) {
    if (index >= model.structs.size()) return {};
    const auto& s = model.structs[index];
    const bool mutable_struct = s.extensibility == Extensibility::Mutable;
    for (const auto& field : s.fields) {
      names.push_back(field.name);
      const bool reached = !mutable_struct || selected();
      if (reached) {
        if (!mutable_struct && field.ty.tag == FieldType::Tag::Primitive &&
            field.ty.primitive == PrimitiveKind::WString) {
          std::string joined;
          for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) joined += '.';
            joined += names[i];
          }
          Error err = make_error(ErrorCode::unsupported_materialization,
                                 "the positional wstring " + base::quote(joined) +
                                     " cannot be read or stepped over, since its size depends "
                                     "on the serializer that wrote it");
          err.with_field_path(std::span<const std::string>(names));
          return std::unexpected(std::move(err));
        }
        if (field.ty.tag == FieldType::Tag::Struct) DRAVIK_TRY(walk(field.ty.struct_index));
      }
      names.pop_back();
    }
    return {};
  }
};

}  // namespace

struct ChannelRows::State {
  ReadRequest request;  // the channel choice and byte source are not read here
  ChannelPlan plan;
  std::shared_ptr<const wire::ChannelDecoder> decoder;
  std::optional<columnar::ProjectionTree> decode_tree;
  std::optional<wire::MaterializingSink> sink;  // the row sink, reused row after row
  // Rows straight from the decoder's plan into the columns, when they line up; rows it does not
  // take go through the sink.
  std::unique_ptr<columnar::DirectRows> plan_rows;  // the fast path, when the decoder has one
  // Set for a raw read (no decoder, no sink): the payload columns the rows go to.
  std::optional<columnar::RawRows> raw;
  std::shared_ptr<const arrow::Schema> channel_schema;
  std::shared_ptr<const arrow::Schema> batch_schema;
  // The header timestamps can be read, and the window applied, before the payload is decoded.
  bool filter_before_decode = false;

  std::optional<std::uint64_t> chunk_ordinal;  // the chunk being read: error context
  std::uint64_t chunk_end_row = 0;             // past the chunk's last row of the channel
  std::uint64_t row_counter = 0;
  std::uint64_t decoded_rows = 0;

  // The batch under construction.
  columnar::ValueColumns columns;
  std::vector<std::uint64_t> row_numbers;
  std::vector<std::optional<std::int64_t>> timestamps;
  std::uint64_t batch_bytes = 0;

  // A decoded row that did not fit the previous batch: its value, or for a row the plan took or
  // a raw row, its payload (and a raw row's header fields).
  struct PendingRow {
    wire::MaterializedValue row;
    std::vector<std::uint8_t> payload;
    bool planned;
    std::uint64_t row_number;
    std::optional<std::int64_t> timestamp;
    std::uint64_t bytes;
    bool raw = false;
    std::uint64_t log_time = 0;
    std::uint64_t publish_time = 0;
    std::uint32_t sequence = 0;
  };
  std::optional<PendingRow> pending;

  Error row_context(Error error, std::uint64_t row) const {
    error.with_row_number(row);
    if (chunk_ordinal) error.with_chunk_ordinal(*chunk_ordinal);
    error.with_channel_id(plan.channel_id);
    return error;
  }

  Status build() {
    if (request.raw) return build_raw();
    const SchemaEntry& schema = plan.schema;
    const ChannelEntry& channel = plan.channel;

    // A channel without a schema that the request samples: its columns are inferred.
    if (channel.schema_id == 0 && request.inference_sample) return build_inferred();

    // Checked before the schema is parsed, so a channel that declares the wrong encoding is
    // named as such even when its schema would not parse either.
    const auto allowed = wire::accepted_message_encodings(schema.encoding);
    if (!allowed.empty() &&
        std::find(allowed.begin(), allowed.end(), channel.message_encoding) == allowed.end()) {
      std::string list;
      for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i > 0) list += " or ";
        list += allowed[i];
      }
      return std::unexpected(
          make_error(ErrorCode::unsupported_encoding,
                     "the channel declares message encoding " +
                         base::quote(channel.message_encoding) + ", but schema encoding " +
                         base::quote(schema.encoding) + " is decoded only from " + list));
    }

    // Columns are laid out from the model, so a decoder without one (protobuf, unless the
    // request decodes its values) is refused by the dispatch like any encoding it cannot read.
    auto built = wire::build_channel_decoder(
        schema.encoding, channel.message_encoding, schema.data, schema.name,
        wire::DecoderOptions{.protobuf_values = request.decode_protobuf, .require_model = true});
    if (!built) return std::unexpected(error_from_schema_failure(built.error()));
    return build_columns(std::move(*built));
  }

  Status build_inferred() {
    auto inference = wire::SchemaInference::create(plan.channel.message_encoding);
    if (!inference) return std::unexpected(error_from_schema_failure(inference.error()));
    for (const std::string& payload : *request.inference_sample) {
      // A payload that does not decode is left out here; it fails the read at its own row, if
      // the read reaches it.
      const wire::Bytes bytes{reinterpret_cast<const std::uint8_t*>(payload.data()),
                              payload.size()};
      if (DecodeStatus added = inference->add(bytes); !added) continue;
    }
    return build_columns(inference->decoder());
  }

  // Lays out the columns from a built decoder's model.
  Status build_columns(wire::BuiltDecoder built_decoder) {
    decoder = std::move(built_decoder.decoder);
    const wire::DirectBinding direct = built_decoder.direct;
    const MessageSchema& model = *decoder->model();
    DRAVIK_TRY(schema::validate_schema_limits(model, request.limits));

    auto channel_fields = schema::channel_schema_of(model);
    if (!channel_fields) {
      return std::unexpected(
          columnar::error_from_unsupported_materialization(channel_fields.error()));
    }
    channel_schema = std::make_shared<const arrow::Schema>(std::move(*channel_fields));

    std::optional<columnar::ProjectionTree> output_tree;
    if (columnar::projection_needs_tree(request.projection)) {
      const Projection& p = *request.projection;
      auto output = columnar::build_projection_tree(model, p.include, p.exclude);
      if (!output) return std::unexpected(columnar::error_from_projection(output.error()));
      output_tree.emplace(std::move(*output));
      const FieldPath* forced =
          request.timestamp.kind == TimestampKind::schema_field ? &request.timestamp.path : nullptr;
      auto decoding = columnar::build_projection_tree(model, p.include, p.exclude, forced);
      if (!decoding) return std::unexpected(columnar::error_from_projection(decoding.error()));
      decode_tree.emplace(std::move(*decoding));
    }

    // After the projection, which names a path it cannot select as a projection error.
    DRAVIK_TRY(columnar::check_timestamp_path(request.timestamp, model));

    WstringWalk walk{model, decode_tree ? &*decode_tree : nullptr, {}};
    DRAVIK_TRY(walk.walk(model.root));

    auto value_fields =
        schema::value_fields_of(model, output_tree ? &output_tree->selected_paths() : nullptr);
    if (!value_fields) {
      return std::unexpected(
          columnar::error_from_unsupported_materialization(value_fields.error()));
    }
    DRAVIK_TRY_ASSIGN(batch_schema,
                      columnar::make_batch_schema(*value_fields, request.timestamp_column_base,
                                                  request.row_number_column_base));
    columns = columnar::make_builders(*value_fields);
    filter_before_decode = request.timestamp.kind != TimestampKind::schema_field;
    // A timestamp field is read from the row value (and may be decoded for it alone).
    if (request.timestamp.kind != TimestampKind::schema_field) {
      plan_rows = columnar::bind_direct_rows(direct, columns, request.limits);
    }
    DRAVIK_TRY(check_row_number_range(plan, request.row_number_range));
    return {};
  }

  // No schema is looked at: a raw read works for any channel the plan selected.
  Status build_raw() {
    arrow::Schema every;
    every.fields = columnar::RawRows::all_fields();
    channel_schema = std::make_shared<const arrow::Schema>(std::move(every));
    DRAVIK_TRY_ASSIGN(raw, columnar::RawRows::select(request.projection));
    DRAVIK_TRY_ASSIGN(batch_schema, columnar::make_batch_schema(raw->value_fields(),
                                                                request.timestamp_column_base,
                                                                request.row_number_column_base));
    columns = columnar::make_builders(raw->value_fields());
    DRAVIK_TRY(check_row_number_range(plan, request.row_number_range));
    return {};
  }

  // Sizes the columns for the rows of the current chunk still to come (as far as the batch may
  // take them), so that they are not regrown row by row.
  void reserve_for_chunk() {
    const DecodeLimits& limits = request.limits;
    const std::uint64_t left = chunk_end_row > row_counter ? chunk_end_row - row_counter : 0;
    const std::uint64_t room =
        limits.max_batch_rows - std::min<std::uint64_t>(row_numbers.size(), limits.max_batch_rows);
    const std::uint64_t rows = std::min(left, room);
    if (rows == 0) return;
    columnar::reserve_rows(columns, static_cast<std::int64_t>(rows),
                           limits.max_batch_bytes - std::min(batch_bytes, limits.max_batch_bytes));
    row_numbers.reserve(row_numbers.size() + rows);
    timestamps.reserve(timestamps.size() + rows);
  }

  [[nodiscard]] bool batch_full() const {
    return row_numbers.size() >= request.limits.max_batch_rows ||
           batch_bytes >= request.limits.max_batch_bytes;
  }

  // Appends a decoded row value to the columns.
  Status append_value(const wire::MaterializedValue& value, std::uint64_t row_number) {
    Status appended = columnar::append_row(columns, value);
    if (!appended) return std::unexpected(row_context(std::move(appended).error(), row_number));
    return {};
  }

  // Counts a row whose values are in the columns.
  void record(std::uint64_t row_number, std::optional<std::int64_t> timestamp,
              std::uint64_t bytes) {
    row_numbers.push_back(row_number);
    timestamps.push_back(timestamp);
    batch_bytes = base::checked_add(batch_bytes, bytes).value_or(UINT64_MAX);
  }

  Status take_pending() {
    if (!pending || !row_numbers.empty()) return {};
    PendingRow row = std::move(*pending);
    pending.reset();
    if (row.raw) {
      if (!raw->fits(columns, row.payload.size())) {
        return std::unexpected(payload_too_large(row.payload.size(), row.row_number));
      }
      Status appended = raw->append(
          columns, {row.log_time, row.publish_time, row.sequence, std::span(row.payload)});
      if (!appended) {
        return std::unexpected(row_context(std::move(appended).error(), row.row_number));
      }
    } else if (row.planned) {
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

  // `resource_limit` for a payload that even an empty batch's Binary column cannot hold.
  Error payload_too_large(std::size_t bytes, std::uint64_t row_number) const {
    return row_context(make_error(ErrorCode::resource_limit,
                                  "the payload of " + n(bytes) +
                                      " bytes is larger than one Arrow binary column holds (" +
                                      n(static_cast<std::uint64_t>(arrow::kMaxOffset)) + " bytes)"),
                       row_number);
  }

  // A raw read's row: filtered on its header times, then its payload copied once into the
  // columns.
  Status raw_row(const MessageRecord& message, bool& stop) {
    static const wire::MaterializedValue kNoValue;  // a raw read's timestamp is a header time
    const std::uint64_t row_number = row_counter++;
    if (!columnar::in_row_range(row_number, request.row_number_range)) return {};
    auto timestamp =
        columnar::row_timestamp(request.timestamp, message.log_time, message.publish_time, kNoValue,
                                request.timestamp_offset_ns);
    if (!timestamp) return std::unexpected(row_context(std::move(timestamp).error(), row_number));
    if (!columnar::in_time_window(*timestamp, request.time_window)) return {};
    ++decoded_rows;
    const std::uint64_t amount =
        base::checked_add(raw->measure(message.data.size()), columnar::kIndexColumnsRowBytes)
            .value_or(UINT64_MAX);
    const bool fits = raw->fits(columns, message.data.size());
    if (!row_numbers.empty()) {
      auto total = base::checked_add(batch_bytes, amount);
      if (!fits || !total || *total > request.limits.max_batch_bytes) {
        // A copy, as for a decoded row that waits: rare.
        pending = PendingRow{{},
                             {message.data.begin(), message.data.end()},
                             false,
                             row_number,
                             *timestamp,
                             amount,
                             true,
                             message.log_time,
                             message.publish_time,
                             message.sequence};
        stop = true;
        return {};
      }
    }
    if (!fits) return std::unexpected(payload_too_large(message.data.size(), row_number));
    Status appended = raw->append(
        columns, {message.log_time, message.publish_time, message.sequence, message.data});
    if (!appended) return std::unexpected(row_context(std::move(appended).error(), row_number));
    record(row_number, *timestamp, amount);
    if (batch_full()) stop = true;
    return {};
  }

  Status row(const MessageRecord& message, bool& stop) {
    static const wire::MaterializedValue kNoValue;  // read for schema fields only
    const std::uint64_t row_number = row_counter++;
    if (!columnar::in_row_range(row_number, request.row_number_range)) return {};
    // Header times are known before the payload: read once, the window applied before decoding.
    // A timestamp that fails is reported after the decode, as for every other row.
    std::optional<Result<std::optional<std::int64_t>>> header_time;
    if (filter_before_decode) {
      header_time.emplace(columnar::row_timestamp(request.timestamp, message.log_time,
                                                  message.publish_time, kNoValue,
                                                  request.timestamp_offset_ns));
      if (*header_time && !columnar::in_time_window(**header_time, request.time_window)) return {};
    }
    ++decoded_rows;
    if (plan_rows) {
      if (auto measured = plan_rows->append(columns, message.data)) {
        // Appended already; the steps below, with the row taken back where it is not kept. The
        // plan runs only for header times (see build), so header_time is set.
        auto timestamp = std::move(*header_time);
        if (!timestamp) {
          plan_rows->take_back(columns);
          return std::unexpected(row_context(std::move(timestamp).error(), row_number));
        }
        return place(nullptr, message.data, row_number, *timestamp, *measured, stop);
      }
    }
    if (!sink)
      sink.emplace(columnar::row_sink(decode_tree ? &*decode_tree : nullptr, request.limits));
    // One sink for every row: each row is rebuilt in the storage of the one before.
    sink->reset();
    if (auto decoded = decoder->decode(message.data, *sink); !decoded) {
      return std::unexpected(
          row_context(error_from_batch_decode_failure(decoded.error()), row_number));
    }
    auto viewed = sink->view();
    if (auto* abort = std::get_if<DecodeAbort>(&viewed)) {
      return std::unexpected(row_context(error_from_decode_abort(*abort), row_number));
    }
    const wire::MaterializedValue& value = *std::get<const wire::MaterializedValue*>(viewed);
    auto timestamp = header_time ? std::move(*header_time)
                                 : columnar::row_timestamp(request.timestamp, message.log_time,
                                                           message.publish_time, value,
                                                           request.timestamp_offset_ns);
    if (!timestamp) return std::unexpected(row_context(std::move(timestamp).error(), row_number));
    if (!columnar::in_time_window(*timestamp, request.time_window)) return {};
    auto measured = columnar::measure_row(columns, value);
    if (!measured) return std::unexpected(row_context(std::move(measured).error(), row_number));
    return place(&value, {}, row_number, *timestamp, *measured, stop);
  }

  // Adds a measured row to the batch (a value to append, or with the value null a row the plan
  // appended already, from `payload`), or keeps it for the next batch when it would not fit.
  Status place(const wire::MaterializedValue* value, wire::Bytes payload, std::uint64_t row_number,
               std::optional<std::int64_t> timestamp, std::uint64_t measured, bool& stop) {
    auto amount = base::checked_add<std::uint64_t>(measured, columnar::kIndexColumnsRowBytes);
    if (!amount) {
      if (value == nullptr) plan_rows->take_back(columns);
      return std::unexpected(row_context(
          make_error(ErrorCode::resource_limit,
                     "the row's Arrow bytes overflow a 64-bit count; the batch byte limit is " +
                         n(request.limits.max_batch_bytes)),
          row_number));
    }
    if (!row_numbers.empty()) {
      auto total = base::checked_add(batch_bytes, *amount);
      if (!total || *total > request.limits.max_batch_bytes) {
        // A copy: rare.
        if (value != nullptr) {
          pending = PendingRow{*value, {}, false, row_number, timestamp, *amount};
        } else {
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
    if (batch_full()) stop = true;
    return {};
  }
};

ChannelRows::ChannelRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChannelRows::~ChannelRows() = default;

Result<std::unique_ptr<ChannelRows>> ChannelRows::build(const ReadRequest& request,
                                                        ChannelPlan plan) {
  auto state = std::make_unique<State>();
  state->request = request;
  state->plan = std::move(plan);
  DRAVIK_TRY(state->build());
  return std::unique_ptr<ChannelRows>(new ChannelRows(std::move(state)));
}

const ChannelPlan& ChannelRows::plan() const noexcept { return state_->plan; }

const std::shared_ptr<const arrow::Schema>& ChannelRows::batch_schema() const noexcept {
  return state_->batch_schema;
}

const std::shared_ptr<const arrow::Schema>& ChannelRows::channel_schema() const noexcept {
  return state_->channel_schema;
}

std::vector<std::size_t> ChannelRows::chunks_to_read() const {
  const ReadRequest& r = state_->request;
  return select_chunk_positions(state_->plan, r.time_window, r.timestamp.kind,
                                r.timestamp_offset_ns, r.row_number_range);
}

void ChannelRows::start_chunk(const ChunkEntry& entry) {
  state_->chunk_ordinal = entry.ordinal;
  state_->row_counter = entry.first_row;
  state_->chunk_end_row = entry.first_row + entry.row_count;
  state_->reserve_for_chunk();
}

void ChannelRows::end_chunk() noexcept {
  state_->chunk_ordinal.reset();
  state_->chunk_end_row = 0;
}

Status ChannelRows::take_pending() { return state_->take_pending(); }

Status ChannelRows::row(const MessageRecord& message, bool& stop) {
  // One predictable branch per row; a raw read shares nothing with the decoding steps.
  return state_->raw ? state_->raw_row(message, stop) : state_->row(message, stop);
}

bool ChannelRows::has_rows() const noexcept { return !state_->row_numbers.empty(); }
bool ChannelRows::has_pending() const noexcept { return state_->pending.has_value(); }
bool ChannelRows::batch_full() const noexcept { return state_->batch_full(); }
std::uint64_t ChannelRows::batch_bytes() const noexcept { return state_->batch_bytes; }

Result<std::shared_ptr<const arrow::RecordBatch>> ChannelRows::finish_batch() {
  State& s = *state_;
  auto batch = columnar::finish_batch(s.columns, s.row_numbers, s.timestamps, s.batch_schema);
  s.row_numbers.clear();
  s.timestamps.clear();
  s.batch_bytes = 0;
  if (batch) s.reserve_for_chunk();  // the rest of a chunk cut by this batch
  return batch;
}

std::uint64_t ChannelRows::decoded_rows() const noexcept { return state_->decoded_rows; }

}  // namespace dravik::mcap
