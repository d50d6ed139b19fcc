// Arbitrary bytes as the answer to one chunk request. The chunk index is made to agree with
// the Chunk record where one parses (otherwise every input would stop at that comparison), and
// the first bytes choose the selected channels, the expected per-channel counts and the step
// budget.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dravik/mcap/chunk_reader.hpp"

using namespace dravik;
using namespace dravik::mcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const ChannelEntry channel{"/t", "cdr", 1};
  const SchemaEntry schema{"s", "ros2msg", {}};
  // Low bits of the first byte: which of channels 0..3 are selected (none selects channel 0).
  std::vector<SelectedChannel> selection;
  for (std::uint16_t ch = 0; ch < 4; ++ch) {
    if ((data[0] >> ch) & 1u) selection.push_back({ch, &channel, &schema});
  }
  if (selection.empty()) selection.push_back({0, &channel, &schema});
  ChunkEntry entry;
  for (std::uint16_t ch = 0; ch < 4; ++ch) {
    entry.channel_counts.push_back({ch, (data[1] >> (2 * ch)) & 3u});
  }
  const StepBudget per_step{static_cast<std::uint32_t>(data[2] % 5 + 1),
                            data[2] & 0x80 ? 1u : (1u << 20)};
  const bool honest_index = (data[3] & 1) != 0;
  const std::span<const std::uint8_t> answer(data + 4, size - 4);

  DecodeLimits limits = native_limits();
  limits.max_decompressed_chunk_bytes = 8u << 20;
  limits.max_inner_record_body_bytes = 1u << 20;
  limits.zstd_window_log = 20;

  if (honest_index && answer.size() >= 9) {
    const std::uint64_t length = load_u64(answer.data() + 1);
    if (length <= answer.size() - 9) {
      if (auto chunk = parse_chunk(answer.subspan(9, static_cast<std::size_t>(length)))) {
        entry.compression = std::string(chunk->compression);
        entry.compressed_size = chunk->records.size();
        entry.uncompressed_size = chunk->uncompressed_size;
      }
    }
  }
  entry.chunk_length = answer.size();

  StepBudget budget = per_step;
  auto reader = ChunkReader::open(entry, std::vector<std::uint8_t>(answer.begin(), answer.end()),
                                  selection, limits, budget);
  if (!reader) return 0;
  for (int pass = 0; pass < 2; ++pass) {
    while (true) {
      budget = per_step;
      auto ev = reader->next(budget);
      if (!ev) return 0;
      if (ev->kind == ChunkEvent::Kind::end_of_pass) break;
      if (ev->kind == ChunkEvent::Kind::message &&
          std::ranges::none_of(selection, [&](const SelectedChannel& c) {
            return c.channel_id == ev->message.channel_id;
          })) {
        __builtin_trap();  // only selected channels' messages are handed out
      }
    }
    if (pass == 0 && !reader->finish_verifying_pass()) return 0;
  }
  return 0;
}
