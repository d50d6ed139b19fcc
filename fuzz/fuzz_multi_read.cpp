// Several channels in one pass against each channel read alone: the summary read, then one
// multi-channel read of up to eight channels and a cursor per channel, with fuzzer-chosen limits,
// batch sizes and step budgets. Where both reads of a channel finish, their batches must agree
// row for row; the one-pass read must never crash, hang or ask past the file.
//
// Input layout: as fuzz_cursor (byte 0 max_batch_rows, byte 1 max_batch_bytes and the records
// per step, byte 2 flags), then the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dravik/arrow/batch.hpp"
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

// Each published batch of one channel, as its row numbers and the bytes of its columns' buffers
// (enough to see a row moved, lost or decoded differently).
using Batches = std::vector<std::vector<std::uint8_t>>;

void append_array(const arrow::ArrayData& a, std::vector<std::uint8_t>& out) {
  for (const auto& buffer : a.buffers) {
    if (buffer == nullptr) continue;
    const auto* bytes = buffer->data();
    out.insert(out.end(), bytes, bytes + buffer->size());
  }
  for (const auto& child : a.children) append_array(*child, out);
}

std::vector<std::uint8_t> fingerprint(const arrow::RecordBatch& batch) {
  std::vector<std::uint8_t> out;
  for (const auto& column : batch.columns()) append_array(*column, out);
  return out;
}

// Drives a cursor to its end; false when it failed.
bool drive(std::span<const std::uint8_t> file, Cursor& cursor, StepBudget per_step,
           std::vector<Batches>& batches) {
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto out = cursor.step(per_step);
    if (!out) {
      if (cursor.phase() != CursorPhase::Failed) __builtin_trap();  // an error fails it
      return false;
    }
    switch (out->kind) {
      case StepOutcome::Kind::need_bytes: {
        const ByteRequest& r = out->request;
        if (r.offset > file.size() || r.length > file.size() - r.offset) __builtin_trap();
        std::vector<std::uint8_t> answer(file.begin() + r.offset,
                                         file.begin() + r.offset + r.length);
        if (!cursor.supply(r, std::move(answer))) return false;
        break;
      }
      case StepOutcome::Kind::batch_ready:
        if (out->batch == nullptr || out->channel >= batches.size()) __builtin_trap();
        batches[out->channel].push_back(fingerprint(*out->batch));
        if (!cursor.release(out->batch_id)) __builtin_trap();
        break;
      case StepOutcome::Kind::completed:
        return true;
      case StepOutcome::Kind::schema_ready:
      case StepOutcome::Kind::yield:
        break;
    }
  }
  __builtin_trap();  // a read of a small file that does not end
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
  std::vector<ReadRequest> requests;
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    ReadRequest request;
    request.file_size = file.size();
    request.channel = selectors[i];
    request.limits = limits;
    // Channels differ in their filters, so that one pass serves different chunk selections.
    if ((flags & 2) != 0 && i % 2 == 0) {
      request.timestamp.kind = TimestampKind::message_publish_time;
    }
    if ((flags & 4) != 0 && i % 3 != 1) request.time_window = TimeWindow{2, 5};
    if ((flags & 8) != 0 && i % 2 == 1) request.row_number_range = RowNumberRange{1, 4};
    requests.push_back(std::move(request));
  }
  const auto start_from = (flags & 1) != 0 ? summary : nullptr;

  auto multi = Cursor::create_multi(requests, CursorId{1, 3}, start_from);
  if (!multi) return 0;
  std::vector<Batches> together(requests.size());
  if (!drive(file, **multi, per_step, together)) return 0;  // a failure of the file itself
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto single = Cursor::create(requests[i], CursorId{1, 4}, start_from);
    if (!single) continue;
    std::vector<Batches> alone(1);
    const bool ok = drive(file, **single, per_step, alone);
    // A channel both reads finish reads the same in both. (A chunk failing its checks for one
    // channel fails it for every channel reading it in one pass, so only finished reads compare.)
    if (ok && (*multi)->channel_error(i) == nullptr && alone[0] != together[i]) __builtin_trap();
  }
  return 0;
}
