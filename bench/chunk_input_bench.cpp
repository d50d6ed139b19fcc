// Chunk input throughput against plain streaming decompression of the same bytes, in one run.
//
// A 64 MiB chunk of Message records on one channel is compressed with zstd and with lz4. For
// each, the harness times (a) one plain streaming decompression into a 64 KiB buffer and (b)
// chunk input: open, the verifying pass (decompression, CRC, record checks) and the decoding
// pass, visiting every Message. Runs alternate between the two; it prints the best of several
// runs of each and the throughput ratio (b over a), against the goal of 0.9x. Chunk input hands
// each run's decompression buffer to the next, as a read hands it from chunk to chunk.
//
// Build and run: make bench (or cmake -DLORVEX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ...
// && ninja chunk_input_bench).
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/core/mcap_writer.hpp"
#include "dravik/mcap/channel_plan.hpp"
#include "dravik/mcap/chunk_reader.hpp"

namespace {

using dravik::testing::Bytes;
using namespace dravik::mcap;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 64u << 20;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Payloads of 64 to 1024 bytes with some redundancy, as sensor messages have.
Bytes make_records(std::uint64_t& messages) {
  Bytes records;
  records.reserve(kChunkBytes + 2048);
  std::uint32_t x = 12345;
  std::uint64_t t = 0;
  messages = 0;
  while (records.size() < kChunkBytes) {
    x = x * 1103515245 + 12345;
    Bytes data(64 + (x >> 16) % 961);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(i % 7 == 0 ? (x >> (i % 24)) : i / 16);
    }
    auto r = dravik::testing::record(opcode::kMessage,
                                     dravik::testing::message_body(1, 0, ++t, t, data));
    records.insert(records.end(), r.begin(), r.end());
    ++messages;
  }
  return records;
}

double plain_zstd(const Bytes& compressed) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> out(65536);
  std::uint64_t sink = 0;
  const auto start = Clock::now();
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(ret)) std::abort();
    sink += o.pos ? out[o.pos - 1] : 0;
    if (ret == 0) break;
  }
  const double s = seconds_since(start);
  ZSTD_freeDCtx(ctx);
  if (sink == 42) std::puts("");
  return s;
}

double plain_lz4(const Bytes& compressed) {
  LZ4F_dctx* ctx = nullptr;
  LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
  std::vector<std::uint8_t> out(65536);
  std::uint64_t sink = 0;
  const auto start = Clock::now();
  std::size_t pos = 0;
  while (pos < compressed.size()) {
    std::size_t dst = out.size();
    std::size_t src = compressed.size() - pos;
    const std::size_t ret =
        LZ4F_decompress(ctx, out.data(), &dst, compressed.data() + pos, &src, nullptr);
    if (LZ4F_isError(ret)) std::abort();
    pos += src;
    sink += dst ? out[dst - 1] : 0;
    if (ret == 0) break;
  }
  const double s = seconds_since(start);
  LZ4F_freeDecompressionContext(ctx);
  if (sink == 42) std::puts("");
  return s;
}

double chunk_input(const Bytes& chunk_record, const ChunkEntry& entry, const ChannelPlan& plan,
                   std::uint64_t messages, ChunkBuffer& recycled) {
  const dravik::DecodeLimits limits = dravik::native_limits();
  std::uint64_t seen = 0;
  std::uint64_t payload = 0;
  // The cursor hands over the answer buffer it was supplied; copying it is not chunk input's
  // work, so the copy is made before the clock starts.
  Bytes answer = chunk_record;
  const auto start = Clock::now();
  StepBudget budget{4096, 8u << 20};
  const SelectedChannel selected{plan.channel_id, &plan.channel, &plan.schema};
  auto reader = ChunkReader::open(entry, std::move(answer), {&selected, 1}, limits, budget,
                                  std::move(recycled));
  if (!reader) std::abort();
  for (int pass = 0; pass < 2; ++pass) {
    while (true) {
      budget = StepBudget{4096, 8u << 20};
      auto ev = reader->next(budget);
      if (!ev) {
        std::fprintf(stderr, "%s\n", ev.error().render().c_str());
        std::abort();
      }
      if (ev->kind == ChunkEvent::Kind::end_of_pass) break;
      if (ev->kind == ChunkEvent::Kind::message) {
        ++seen;
        payload += ev->message.data.size();
      }
    }
    if (pass == 0 && !reader->finish_verifying_pass()) std::abort();
  }
  const double s = seconds_since(start);
  if (seen != messages || payload == 0) std::abort();
  recycled = reader->take_buffer();
  return s;
}

void compare(const char* name, const Bytes& records, const Bytes& compressed,
             std::uint64_t messages, double (*plain)(const Bytes&)) {
  using dravik::testing::Out;
  Out body;
  body.u64(1).u64(messages).u64(records.size()).u32(dravik::base::crc32_update(0, records));
  body.str(name).u64(compressed.size()).raw(compressed);
  const Bytes chunk_record = dravik::testing::record(opcode::kChunk, body.b);

  ChannelPlan plan;
  plan.channel_id = 1;
  plan.channel = ChannelEntry{"/bench", "cdr", 1};
  plan.schema = SchemaEntry{"s", "ros2msg", {}};
  ChunkEntry entry;
  entry.compression = name;
  entry.chunk_length = chunk_record.size();
  entry.compressed_size = compressed.size();
  entry.uncompressed_size = records.size();
  entry.channel_counts = {{1, messages}};
  entry.row_count = messages;

  double best_plain = 1e9;
  double best_ours = 1e9;
  ChunkBuffer recycled;
  for (int i = 0; i < kRuns; ++i) {
    best_plain = std::min(best_plain, plain(compressed));
    best_ours = std::min(best_ours, chunk_input(chunk_record, entry, plan, messages, recycled));
  }
  const double mib = static_cast<double>(records.size()) / (1u << 20);
  std::printf("%-5s %6.1f MiB -> %6.1f MiB compressed, %llu messages\n", name, mib,
              static_cast<double>(compressed.size()) / (1u << 20),
              static_cast<unsigned long long>(messages));
  std::printf("      plain streaming decompression: %8.1f MiB/s\n", mib / best_plain);
  std::printf("      chunk input, both passes:      %8.1f MiB/s\n", mib / best_ours);
  const double ratio = best_plain / best_ours;
  std::printf("      ratio: %.2fx (goal 0.90x: %s)\n", ratio, ratio >= 0.9 ? "met" : "NOT MET");
}

}  // namespace

int main() {
  std::uint64_t messages = 0;
  const Bytes records = make_records(messages);
  compare("zstd", records, dravik::testing::compress_zstd(records, 3), messages, plain_zstd);
  compare("lz4", records, dravik::testing::compress_lz4(records), messages, plain_lz4);
  return 0;
}
