// The whole cursor over an in-memory file: the summary read, then one cursor per channel (up to
// eight) reading every batch, with fuzzer-chosen limits, batch sizes and step budgets.
//
// Input layout: three control bytes (limits, batch sizes, step budget, filters), then the file;
// see cursor_input.hpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cursor_input.hpp"
#include "dravik/mcap/cursor.hpp"
#include "dravik/mcap/summary_read.hpp"

using namespace dravik;
using namespace dravik::mcap;

namespace {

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
  const auto in = dravik::fuzz::cursor_input(data, size);
  if (!in) return 0;
  const std::uint8_t flags = in->flags;
  const std::span<const std::uint8_t> file = in->file;
  const DecodeLimits& limits = in->limits;
  const StepBudget per_step = in->per_step;
  const auto& summary = in->summary;
  const std::vector<ChannelSelector>& selectors = in->selectors;
  for (const ChannelSelector& selector : selectors) {
    ReadRequest request;
    request.file_size = file.size();
    request.channel = selector;
    request.limits = limits;
    if ((flags & 2) != 0) request.timestamp.kind = TimestampKind::message_publish_time;
    if ((flags & 4) != 0) request.time_window = TimeWindow{2, 5};
    if ((flags & 8) != 0) request.row_number_range = RowNumberRange{1, 4};
    request.decode_protobuf = (flags & 64) != 0;
    read_channel(file, std::move(request), per_step, (flags & 1) != 0 ? summary : nullptr);
  }
  return 0;
}
