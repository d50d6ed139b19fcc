// A tiny MCAP writer for tests: byte-exact files, every field open to corruption.
#pragma once

#include <lz4frame.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/crc32.hpp"
#include "dravik/mcap/records.hpp"

namespace dravik::testing {

using Bytes = std::vector<std::uint8_t>;

// Little-endian byte sink. Each method returns the same Out so that writes chain, and str writes a
// u32 byte count followed by the raw bytes with no terminator.
struct Out {
  Bytes b;
  Out& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Out& u16(std::uint16_t v) { return le(v, 2); }
  Out& u32(std::uint32_t v) { return le(v, 4); }
  Out& u64(std::uint64_t v) { return le(v, 8); }
  Out& raw(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Out& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes the low n bytes of v, least significant first: le(0x0102, 2) appends 0x02, then 0x01.
  Out& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// Frames a record as its one-byte opcode, a u64 body length and the body, so a 10-byte body gives
// a 19-byte record.
inline Bytes record(std::uint8_t op, const Bytes& body) {
  Out o;
  o.u8(op).u64(body.size()).raw(body);
  return o.b;
}

// Schema body: u16 id, the name and encoding strings, then the data behind its own u32 length.
inline Bytes schema_body(std::uint16_t id, std::string_view name, std::string_view encoding,
                         const Bytes& data) {
  Out o;
  o.u16(id).str(name).str(encoding).u32(static_cast<std::uint32_t>(data.size())).raw(data);
  return o.b;
}

inline Bytes channel_body(std::uint16_t id, std::uint16_t schema_id, std::string_view topic,
                          std::string_view encoding,
                          const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  // The metadata pairs go into a separate Out first, so that the map can be prefixed with its
  // total byte size rather than its pair count.
  Out map;
  for (const auto& [k, v] : metadata) map.str(k).str(v);
  Out o;
  o.u16(id).u16(schema_id).str(topic).str(encoding).u32(static_cast<std::uint32_t>(map.b.size()));
  o.raw(map.b);
  return o.b;
}

// Message body: channel, sequence, log time and publish time, then the data with no length prefix,
// its end given only by the record length.
inline Bytes message_body(std::uint16_t channel, std::uint32_t sequence, std::uint64_t log_time,
                          std::uint64_t publish_time, const Bytes& data) {
  Out o;
  o.u16(channel).u32(sequence).u64(log_time).u64(publish_time).raw(data);
  return o.b;
}

inline Bytes compress_zstd(const Bytes& in, int level = 3) {
  // The buffer is sized to the worst-case bound, then cut down to the size the compressor returns.
  Bytes out(ZSTD_compressBound(in.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
  out.resize(n);
  return out;
}

inline Bytes compress_lz4(const Bytes& in) {
  // Same pattern as compress_zstd, for one LZ4 frame with default preferences (null).
  Bytes out(LZ4F_compressFrameBound(in.size(), nullptr));
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr);
  out.resize(n);
  return out;
}

inline Bytes compress(std::string_view compression, const Bytes& in) {
  if (compression == "zstd") return compress_zstd(in);
  if (compression == "lz4") return compress_lz4(in);
  // Any other name, the empty one included, leaves the bytes uncompressed, so a test can pair an
  // unknown compression name with raw records.
  return in;
}

// The records of one chunk, before compression, with what its MessageIndex records will say.
struct ChunkSpec {
  std::string compression;
  Bytes records;
  // Per channel, the (log time, offset into the uncompressed records) pairs its MessageIndex will
  // list. The map's ordering makes build write the MessageIndex records in ascending channel id.
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> index;
  // The extreme starting values let the first message set both bounds through min and max; build
  // writes a start time of 0 whenever index is empty.
  std::uint64_t start_time = UINT64_MAX;
  std::uint64_t end_time = 0;

  // Corruption hooks.
  bool write_crc = true;
  // When set, replaces whichever CRC build would otherwise write, computed or zero.
  std::optional<std::uint32_t> crc_override;
  std::optional<Bytes> compressed_override;            // the Chunk's records field as written
  std::optional<std::uint64_t> uncompressed_override;  // Chunk and ChunkIndex
  std::string chunk_compression_override;              // when non-empty: the Chunk record's name
  Bytes message_index_padding;                         // appended to every MessageIndex body

  // Unlike FileBuilder::schema, this puts the Schema record inside the chunk's records, not into
  // the summary.
  ChunkSpec& schema(std::uint16_t id, std::string_view name, std::string_view enc,
                    const Bytes& data) {
    Out o;
    o.raw(record(mcap::opcode::kSchema, schema_body(id, name, enc, data)));
    records.insert(records.end(), o.b.begin(), o.b.end());
    return *this;
  }
  ChunkSpec& channel(std::uint16_t id, std::uint16_t schema_id, std::string_view topic,
                     std::string_view enc) {
    auto r = record(mcap::opcode::kChannel, channel_body(id, schema_id, topic, enc));
    records.insert(records.end(), r.begin(), r.end());
    return *this;
  }
  // Appends a Message and, unless `indexed` is false, its index entry.
  ChunkSpec& message(std::uint16_t ch, std::uint64_t log_time, const Bytes& data,
                     bool indexed = true, std::uint32_t sequence = 0) {
    // The offset is taken before the record is appended, so it points at the Message record's
    // opcode byte within the uncompressed records.
    if (indexed) index[ch].push_back({log_time, records.size()});
    // The publish time is always written equal to the log time.
    auto r = record(mcap::opcode::kMessage, message_body(ch, sequence, log_time, log_time, data));
    records.insert(records.end(), r.begin(), r.end());
    // The time bounds follow every message, indexed or not.
    start_time = std::min(start_time, log_time);
    end_time = std::max(end_time, log_time);
    return *this;
  }
  // Appends any framed record, so a test can place unknown opcodes or malformed bodies inside a
  // chunk.
  ChunkSpec& raw_record(std::uint8_t op, const Bytes& body) {
    auto r = record(op, body);
    records.insert(records.end(), r.begin(), r.end());
    return *this;
  }
};

// Fields in the order body() writes them. build fills one per chunk, and edit_chunk_indexes may
// change any of them before they are written.
struct ChunkIndexSpec {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t chunk_start_offset = 0;
  std::uint64_t chunk_length = 0;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;
  std::uint64_t message_index_length = 0;
  std::string compression;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;

  Bytes body() const {
    Out map;
    // The offsets map is a u16 channel and a u64 offset per entry, prefixed by its byte size; two
    // channels give an 20-byte map.
    for (const auto& [ch, off] : message_index_offsets) map.u16(ch).u64(off);
    Out o;
    o.u64(message_start_time).u64(message_end_time).u64(chunk_start_offset).u64(chunk_length);
    o.u32(static_cast<std::uint32_t>(map.b.size())).raw(map.b).u64(message_index_length);
    o.str(compression).u64(compressed_size).u64(uncompressed_size);
    return o.b;
  }
};

struct StatisticsSpec {
  std::uint64_t message_count = 0;
  std::map<std::uint16_t, std::uint64_t> channel_message_counts;
  std::uint32_t chunk_count = 0;

  Bytes body() const {
    Out map;
    for (const auto& [ch, n] : channel_message_counts) map.u16(ch).u64(n);
    Out o;
    // Apart from the message count, the chunk count and the per-channel map, every field of the
    // body is written as zero.
    o.u64(message_count).u16(0).u32(0).u32(0).u32(0).u32(chunk_count).u64(0).u64(0);
    o.u32(static_cast<std::uint32_t>(map.b.size())).raw(map.b);
    return o.b;
  }
};

struct BuiltFile {
  Bytes bytes;
  std::vector<ChunkIndexSpec> chunk_indexes;  // as written
  // Absolute offset of the summary, right after DataEnd; build also writes it into the Footer.
  std::uint64_t summary_start = 0;
};

// Builds an indexed file: magic, Header, chunks each followed by their MessageIndex records,
// DataEnd, then a summary of Schema, Channel, Statistics and ChunkIndex records, the Footer and
// the magic.
struct FileBuilder {
  // These bodies go only to the summary; chunk-level schemas and channels are added through
  // ChunkSpec.
  std::vector<std::pair<std::uint16_t, Bytes>> summary_schemas;   // (id, body)
  std::vector<std::pair<std::uint16_t, Bytes>> summary_channels;  // (id, body)
  std::vector<ChunkSpec> chunks;
  bool statistics = true;
  bool summary_crc = true;
  bool summary_offsets = false;
  // Called on a copy of the computed ChunkIndex specs before they are written, so a test can
  // corrupt them; BuiltFile then reports the edited copy.
  std::function<void(std::vector<ChunkIndexSpec>&)> edit_chunk_indexes;
  // Called after chunk_count is set, so it can override any count that build computed.
  std::function<void(StatisticsSpec&)> edit_statistics;
  std::vector<Bytes> extra_summary_records;  // framed, after the ChunkIndex records
  bool write_header = true;                  // a Header record right after the magic
  std::string profile;
  std::string library = "test";
  Bytes trailing_data;  // framed records after the last chunk's indexes

  FileBuilder& schema(std::uint16_t id, std::string_view name, std::string_view enc,
                      const Bytes& data) {
    summary_schemas.push_back({id, schema_body(id, name, enc, data)});
    return *this;
  }
  FileBuilder& channel(std::uint16_t id, std::uint16_t schema_id, std::string_view topic,
                       std::string_view enc) {
    // Summary channels always carry one metadata pair, while chunk channels carry none.
    summary_channels.push_back({id, channel_body(id, schema_id, topic, enc, {{"k", "v"}})});
    return *this;
  }
  // Returns a reference into chunks, which a later chunk() call may invalidate when the vector
  // reallocates.
  ChunkSpec& chunk(std::string compression = "") {
    chunks.emplace_back();
    chunks.back().compression = std::move(compression);
    return chunks.back();
  }

  BuiltFile build() const {
    using namespace mcap;
    BuiltFile f;
    Out o;
    o.raw(Bytes(kMcapMagic.begin(), kMcapMagic.end()));
    if (write_header) o.raw(record(opcode::kHeader, Out().str(profile).str(library).b));
    StatisticsSpec stats;
    for (const ChunkSpec& c : chunks) {
      // An override goes in unchanged and skips compression, so the written bytes need not match
      // records.
      const Bytes compressed =
          c.compressed_override ? *c.compressed_override : compress(c.compression, c.records);
      // The same uncompressed size goes into both the Chunk and its ChunkIndex.
      const std::uint64_t usize = c.uncompressed_override.value_or(c.records.size());
      // The CRC covers the uncompressed records; with write_crc false it is zero.
      std::uint32_t crc = c.write_crc ? base::crc32_update(0, c.records) : 0;
      if (c.crc_override) crc = *c.crc_override;
      const std::string& name =
          c.chunk_compression_override.empty() ? c.compression : c.chunk_compression_override;
      Out body;
      // Chunk body: start time, end time, uncompressed size, CRC, compression name, then the
      // compressed bytes behind a u64 length.
      body.u64(c.index.empty() ? 0 : c.start_time).u64(c.end_time).u64(usize).u32(crc);
      body.str(name).u64(compressed.size()).raw(compressed);
      ChunkIndexSpec ci;
      ci.message_start_time = c.index.empty() ? 0 : c.start_time;
      ci.message_end_time = c.end_time;
      // o.b holds the whole file from the magic onward, so its size is an absolute file offset.
      ci.chunk_start_offset = o.b.size();
      o.raw(record(opcode::kChunk, body.b));
      // The length covers the whole framed record, opcode and length field included.
      ci.chunk_length = o.b.size() - ci.chunk_start_offset;
      const std::uint64_t index_start = o.b.size();
      for (const auto& [ch, entries] : c.index) {
        ci.message_index_offsets.push_back({ch, o.b.size()});
        Out mi;
        // The entries length is 16 bytes per (time, offset) pair; the padding follows the entries
        // and is not counted in that length.
        mi.u16(ch).u32(static_cast<std::uint32_t>(entries.size() * 16));
        for (const auto& [t, off] : entries) mi.u64(t).u64(off);
        mi.raw(c.message_index_padding);
        o.raw(record(opcode::kMessageIndex, mi.b));
        // The statistics count only indexed messages, since they are summed from the index
        // entries.
        stats.message_count += entries.size();
        stats.channel_message_counts[ch] += entries.size();
      }
      ci.message_index_length = o.b.size() - index_start;
      ci.compression = c.compression;
      ci.compressed_size = compressed.size();
      ci.uncompressed_size = usize;
      f.chunk_indexes.push_back(ci);
    }
    // Trailing records sit between the last chunk's MessageIndex records and DataEnd.
    o.raw(trailing_data);
    // The DataEnd record carries a zero CRC.
    o.raw(record(opcode::kDataEnd, Out().u32(0).b));
    f.summary_start = o.b.size();
    for (const auto& [id, body] : summary_schemas) o.raw(record(opcode::kSchema, body));
    for (const auto& [id, body] : summary_channels) o.raw(record(opcode::kChannel, body));
    if (statistics) {
      stats.chunk_count = static_cast<std::uint32_t>(chunks.size());
      if (edit_statistics) edit_statistics(stats);
      o.raw(record(opcode::kStatistics, stats.body()));
    }
    std::vector<ChunkIndexSpec> indexes = f.chunk_indexes;
    if (edit_chunk_indexes) edit_chunk_indexes(indexes);
    // Start of the ChunkIndex group, which the optional SummaryOffset record points at.
    const std::uint64_t chunk_index_group = o.b.size();
    for (const auto& ci : indexes) o.raw(record(opcode::kChunkIndex, ci.body()));
    for (const auto& r : extra_summary_records) o.raw(r);
    std::uint64_t summary_offset_start = 0;
    if (summary_offsets) {
      summary_offset_start = o.b.size();
      // The group length runs from the first ChunkIndex up to this record, so it also spans any
      // extra summary records.
      o.raw(record(opcode::kSummaryOffset, Out()
                                               .u8(opcode::kChunkIndex)
                                               .u64(chunk_index_group)
                                               .u64(summary_offset_start - chunk_index_group)
                                               .b));
    }
    f.chunk_indexes = std::move(indexes);
    const std::uint64_t footer_start = o.b.size();
    // The Footer is framed by hand, because its CRC must cover its own leading fields: opcode,
    // fixed body length 20, summary start, and summary offset start (0 when none is written).
    o.u8(opcode::kFooter).u64(20).u64(f.summary_start).u64(summary_offset_start);
    std::uint32_t crc = 0;
    if (summary_crc) {
      // The CRC runs from summary_start through the Footer's fields written so far, stopping just
      // before the CRC itself.
      crc = base::crc32_update(
          0, std::span(o.b).subspan(f.summary_start, o.b.size() - f.summary_start));
    }
    (void)footer_start;
    o.u32(crc);
    o.raw(Bytes(kMcapMagic.begin(), kMcapMagic.end()));
    f.bytes = std::move(o.b);
    return f;
  }
};

// A typical two-channel file: schema 1, channels 1 ("/a") and 2 ("/b"), `chunks` chunks of
// `per_chunk` messages alternating between the channels.
inline FileBuilder two_channel_file(std::string compression = "", int chunks = 3,
                                    int per_chunk = 4) {
  FileBuilder b;
  // The schema is given once for the summary here and again inside each chunk below.
  b.schema(1, "pkg/msg/T", "ros2msg", Bytes{'i', 'n', 't', '3', '2', ' ', 'x'});
  b.channel(1, 1, "/a", "cdr");
  b.channel(2, 1, "/b", "cdr");
  std::uint64_t t = 100;
  for (int c = 0; c < chunks; ++c) {
    ChunkSpec& spec = b.chunk(compression);
    spec.schema(1, "pkg/msg/T", "ros2msg", Bytes{'i', 'n', 't', '3', '2', ' ', 'x'});
    spec.channel(1, 1, "/a", "cdr").channel(2, 1, "/b", "cdr");
    // Messages alternate between channels 1 and 2, and log times run on across chunks starting at
    // 100: with the defaults the chunks span 100–103, 104–107 and 108–111. Each payload's fifth
    // byte is the low byte of its log time.
    for (int m = 0; m < per_chunk; ++m, ++t) {
      spec.message(static_cast<std::uint16_t>(1 + m % 2), t,
                   Bytes{0, 1, 0, 0, static_cast<std::uint8_t>(t), 0, 0, 0});
    }
  }
  return b;
}

}  // namespace dravik::testing
