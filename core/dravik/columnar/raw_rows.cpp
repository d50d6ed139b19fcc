/*
 * Maps a projection onto the four raw columns and appends one message's header fields and payload
 * to the columns it keeps. `select` resolves each include and exclude path to one of the fixed
 * slots, then lays out the kept slots in slot order and records each one's value-column index in
 * `slots_`. `measure`, `fits` and `append` read `slots_` and pass over absent columns, so one
 * `RawRows` serves every row of a read.
 */
#include "dravik/columnar/raw_rows.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "dravik/arrow/builder.hpp"
#include "dravik/base/checked.hpp"
#include "dravik/base/text.hpp"

namespace dravik::columnar {

namespace {

// The raw columns in order, as indexes of the tables below and of RawRows::slots_.
constexpr std::size_t kLogTime = 0;
constexpr std::size_t kPublishTime = 1;
constexpr std::size_t kSequence = 2;
constexpr std::size_t kData = 3;
constexpr std::size_t kSlots = 4;

// Indexed by slot; a projected path must equal one of these names.
constexpr std::array<std::string_view, kSlots> kNames = {"log_time", "publish_time", "sequence",
                                                         "data"};
// Arrow bytes per entry of each column beside the payload itself (the Binary offset).
constexpr std::array<std::uint64_t, kSlots> kEntryBytes = {8, 8, 4, 4};

// Every slot past kSequence, which is only kData, is Binary.
arrow::DataType type_of(std::size_t slot) {
  switch (slot) {
    case kLogTime:
    case kPublishTime:
      return arrow::DataType::uint64();
    case kSequence:
      return arrow::DataType::uint32();
    default:
      return arrow::DataType::binary();
  }
}

// The slot a projected path names.
Result<std::size_t> slot_of(const FieldPath& path) {
  if (path.empty()) return fail(ErrorCode::invalid_projection, "projected path is empty");
  // Only a one-name path can match; {"data", "x"} fails even though it begins with a column name.
  if (path.size() == 1) {
    for (std::size_t k = 0; k < kSlots; ++k) {
      if (path.front() == kNames[k]) return k;
    }
  }
  std::string joined;
  for (const std::string& part : path) {
    if (!joined.empty()) joined += '.';
    joined += part;
  }
  return std::unexpected(
      make_error(ErrorCode::invalid_projection, "projected path " + base::quote(joined) +
                                                    " is not a column of a raw read (log_time, "
                                                    "publish_time, sequence, data)")
          .with_field_path(path));
}

}  // namespace

std::vector<arrow::Field> RawRows::all_fields() {
  std::vector<arrow::Field> fields;
  fields.reserve(kSlots);
  for (std::size_t k = 0; k < kSlots; ++k) {
    fields.push_back(arrow::field(std::string(kNames[k]), type_of(k), false));
  }
  return fields;
}

Result<RawRows> RawRows::select(const std::optional<Projection>& projection) {
  std::array<bool, kSlots> kept{};
  // Without a projection or an include list every column starts kept; an include list starts from
  // none.
  kept.fill(!projection || !projection->include);
  if (projection) {
    if (projection->include) {
      for (const FieldPath& path : *projection->include) {
        // The first path that names no column fails the whole selection.
        DRAVIK_TRY_ASSIGN(const std::size_t slot, slot_of(path));
        kept[slot] = true;
      }
    }
    // Excludes apply after includes, so a column named in both is dropped.
    for (const FieldPath& path : projection->exclude) {
      DRAVIK_TRY_ASSIGN(const std::size_t slot, slot_of(path));
      kept[slot] = false;
    }
  }
  RawRows rows;
  for (std::size_t k = 0; k < kSlots; ++k) {
    if (!kept[k]) continue;
    // Indexes follow slot order whatever the include order; for example, including {data,
    // log_time} gives log_time 0 and data 1.
    rows.slots_[k] = static_cast<std::int8_t>(rows.fields_.size());
    rows.fields_.push_back(arrow::field(std::string(kNames[k]), type_of(k), false));
  }
  return rows;
}

std::uint64_t RawRows::measure(std::size_t payload_bytes) const noexcept {
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < kSlots; ++k) {
    // Example with every column kept: 8 + 8 + 4 + 4 = 24, plus a 100-byte payload gives 124.
    if (slots_[k] != kAbsent) bytes += kEntryBytes[k];
  }
  if (slots_[kData] == kAbsent) return bytes;
  return base::checked_add<std::uint64_t>(bytes, payload_bytes).value_or(UINT64_MAX);
}

bool RawRows::fits(const ValueColumns& columns, std::size_t payload_bytes) const noexcept {
  if (slots_[kData] == kAbsent) return true;
  const auto& data = static_cast<const arrow::BinaryBuilder&>(
      columns.column(static_cast<std::size_t>(slots_[kData])).builder());
  return payload_bytes <= static_cast<std::uint64_t>(data.remaining_capacity());
}

Status RawRows::append(ValueColumns& columns, const RawMessage& message) const {
  auto builder = [&](std::size_t slot) -> arrow::ArrayBuilder& {
    // Used only for slots checked to be present, so the index is never kAbsent.
    return columns.column(static_cast<std::size_t>(slots_[slot])).builder();
  };
  // The payload first: the only append that can fail, so a failure leaves every column as it was.
  if (slots_[kData] != kAbsent) {
    const std::string_view bytes(reinterpret_cast<const char*>(message.data.data()),
                                 message.data.size());
    DRAVIK_TRY(static_cast<arrow::BinaryBuilder&>(builder(kData)).append(bytes));
  }
  if (slots_[kLogTime] != kAbsent) {
    static_cast<arrow::UInt64Builder&>(builder(kLogTime)).append(message.log_time);
  }
  if (slots_[kPublishTime] != kAbsent) {
    static_cast<arrow::UInt64Builder&>(builder(kPublishTime)).append(message.publish_time);
  }
  if (slots_[kSequence] != kAbsent) {
    static_cast<arrow::UInt32Builder&>(builder(kSequence)).append(message.sequence);
  }
  // Counted once, after every kept column has its entry.
  ++columns.rows_;
  return {};
}

}  // namespace dravik::columnar
