// The whole cursor over an in-memory file: the summary read, then one cursor per channel (up to
// eight) reading every batch, with fuzzer-chosen limits, batch sizes and step budgets.
//
// Input layout: byte 0 picks max_batch_rows (1..128, or the native value when bit 7 is set);
// byte 1 max_batch_bytes (a power of two from 256 bytes) and the records per step; byte 2 flags
// (bit 0: start the cursors from the summary read; bit 1: publish time; bit 2: a time window;
// bit 3: a row range; bit 4: one byte per step; bit 5: every limit the file's bytes control
// small); the rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dravik/batch/cursor.hpp"
#include "dravik/batch/summary.hpp"

using namespace dravik;
using namespace dravik::batch;

namespace {

// Answers a summary read's requests from the file; null when the read fails.
std::shared_ptr<const FileSummary> read_summary(std::span<const std::uint8_t> file,
                                                const DecodeLimits& limits, StepBudget per_step) {
  SummaryRead read(file.size(), limits);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    StepBudget budget = per_step;
    auto r = read.next_request(budget);
    if (!r) return nullptr;
    if (r->kind == ScanRequest::Kind::finished) {
      auto summary = read.finish();
      return summary ? *summary : nullptr;
    }
    if (r->kind == ScanRequest::Kind::yield) continue;
    if (r->offset > file.size()) return nullptr;
    const std::uint64_t length =
        r->kind == ScanRequest::Kind::range
            ? std::min({r->length, file.size() - r->offset, limits.max_byte_response_bytes})
            : r->length;
    if (length > file.size() - r->offset) return nullptr;
    if (!read.feed(r->offset, file.subspan(r->offset, length))) return nullptr;
  }
  return nullptr;
}

void read_channel(std::span<const std::uint8_t> file, ReadRequest request, StepBudget per_step,
                  std::shared_ptr<const FileSummary> summary) {
  auto cursor = Cursor::create(std::move(request), CursorId{1, 2}, std::move(summary));
  if (!cursor) return;
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto out = (*cursor)->step(per_step);
    if (!out) {
      if ((*cursor)->phase() != CursorPhase::Failed) __builtin_trap();  // an error fails it
      return;
    }
    switch (out->kind) {
      case StepOutcome::Kind::need_bytes: {
        const ByteRequest& r = out->request;
        if (r.offset > file.size() || r.length > file.size() - r.offset) {
          __builtin_trap();  // requests stay within the file size the cursor was given
        }
        std::vector<std::uint8_t> answer(file.begin() + r.offset,
                                         file.begin() + r.offset + r.length);
        if (!(*cursor)->supply(r, std::move(answer))) return;
        break;
      }
      case StepOutcome::Kind::batch_ready:
        if (out->batch == nullptr || !(*cursor)->release(out->batch_id)) __builtin_trap();
        break;
      case StepOutcome::Kind::completed:
        return;
      case StepOutcome::Kind::schema_ready:
      case StepOutcome::Kind::yield:
        break;
    }
  }
  (*cursor)->cancel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[2];
  const std::span<const std::uint8_t> file(data + 3, size - 3);
  if (file.empty()) return 0;

  DecodeLimits limits = native_limits();
  // Small enough that a hostile index cannot make one run slow or large.
  limits.max_decompressed_chunk_bytes = 8u << 20;
  limits.max_inner_record_body_bytes = 1u << 20;
  limits.max_materialized_row_bytes = 1u << 20;
  limits.max_message_value_visits = 1u << 16;
  limits.zstd_window_log = 20;
  limits.max_batch_rows = (data[0] & 0x80) != 0 ? limits.max_batch_rows : data[0] % 128 + 1;
  limits.max_batch_bytes = std::uint64_t{256} << (data[1] % 16);
  if ((flags & 32) != 0) {
    limits.max_schema_bytes = 64;
    limits.max_schema_depth = 2;
    limits.max_schema_fields = 4;
    limits.max_fixed_items = 4;
    limits.max_channels = 2;
    limits.max_chunk_indexes = 2;
    limits.max_message_index_entries = 3;
    limits.max_metadata_records = 1;
  }
  const StepBudget per_step{static_cast<std::uint32_t>(data[1] / 16 + 1),
                            (flags & 16) != 0 ? 1u : (8u << 20)};

  const auto summary = read_summary(file, limits, per_step);
  std::vector<ChannelSelector> selectors;
  if (summary) {
    for (const ChannelListing& channel : summary->channels()) {
      selectors.push_back(ChannelIdSelector{channel.id});
      if (selectors.size() == 8) break;
    }
  }
  if (selectors.empty()) selectors.push_back(std::monostate{});
  for (const ChannelSelector& selector : selectors) {
    ReadRequest request;
    request.file_size = file.size();
    request.channel = selector;
    request.limits = limits;
    if ((flags & 2) != 0) request.timestamp.kind = TimestampKind::message_publish_time;
    if ((flags & 4) != 0) request.time_window = TimeWindow{2, 5};
    if ((flags & 8) != 0) request.row_number_range = RowNumberRange{1, 4};
    read_channel(file, std::move(request), per_step, (flags & 1) != 0 ? summary : nullptr);
  }
  return 0;
}
