// The MessageIndex records after a chunk, read for each channel's count and exact times.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dravik/mcap/message_index.hpp"
#include "dravik/mcap/records.hpp"
#include "mcap_writer.hpp"

namespace dravik::mcap {
namespace {

using testing::Bytes;
using testing::Out;
using testing::record;

Bytes message_index(std::uint16_t channel, const std::vector<std::uint64_t>& times,
                    const Bytes& padding = {}) {
  Out entries;
  for (std::size_t i = 0; i < times.size(); ++i) entries.u64(times[i]).u64(i * 40);
  Out body;
  body.u16(channel).u32(static_cast<std::uint32_t>(entries.b.size())).raw(entries.b).raw(padding);
  return record(opcode::kMessageIndex, body.b);
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MessageIndexTimes, CountsAndBoundsPerChannel) {
  // Out-of-order entries, fields a later version appends, another record in between, a channel
  // indexed twice and one with no entry.
  const Bytes region = concat({
      message_index(3, {50, 20, 90}, Bytes{1, 0xff, 0xff}),
      record(0x80, Bytes{1, 2, 3}),
      message_index(1, {7}),
      message_index(3, {5}),
      message_index(2, {}),
  });
  auto times = read_message_index_times(region, 1000);
  ASSERT_TRUE(times) << times.error().render();
  const std::vector<MessageIndexTimes> want = {{1, 1, 7, 7}, {3, 4, 5, 90}};
  EXPECT_EQ(*times, want);
}

TEST(MessageIndexTimes, RecordsThatDoNotFitTheRegionFail) {
  const Bytes whole = concat({message_index(1, {7}), message_index(2, {8, 9})});
  // Cut inside the second record's prefix, inside its body, and an entry array longer than it.
  for (std::size_t cut : {whole.size() - 1, whole.size() - 30 + 4}) {
    SCOPED_TRACE(cut);
    auto times = read_message_index_times({whole.data(), cut}, 1000);
    ASSERT_FALSE(times);
    EXPECT_EQ(times.error().code(), ErrorCode::corrupt_input);
    EXPECT_EQ(times.error().file_offset(), 1000u + 31u);
  }
  Out lying;
  lying.u16(1).u32(32).u64(1).u64(0);  // 32 bytes of entries declared, 16 present
  auto times = read_message_index_times(record(opcode::kMessageIndex, lying.b), 0);
  ASSERT_FALSE(times);
  EXPECT_EQ(times.error().code(), ErrorCode::corrupt_input);
}

}  // namespace
}  // namespace dravik::mcap
