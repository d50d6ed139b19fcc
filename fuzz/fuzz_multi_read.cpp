// Several channels in one pass against each channel read alone: the summary read, then one
// multi-channel read of up to eight channels and a cursor per channel, with fuzzer-chosen limits,
// batch sizes and step budgets. Where both reads of a channel finish, their batches must agree
// row for row; the one-pass read must never crash, hang or ask past the file.
//
// Input layout: as fuzz_cursor's (cursor_input.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cursor_input.hpp"
#include "dravik/arrow/batch.hpp"
#include "dravik/mcap/cursor.hpp"
#include "dravik/mcap/summary_read.hpp"

using namespace dravik;
using namespace dravik::mcap;

namespace {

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
  const auto in = dravik::fuzz::cursor_input(data, size);
  if (!in) return 0;
  const std::uint8_t flags = in->flags;
  const std::span<const std::uint8_t> file = in->file;
  const DecodeLimits& limits = in->limits;
  const StepBudget per_step = in->per_step;
  const auto& summary = in->summary;
  const std::vector<ChannelSelector>& selectors = in->selectors;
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
    request.decode_protobuf = (flags & 64) != 0;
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
