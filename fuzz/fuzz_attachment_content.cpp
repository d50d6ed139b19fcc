// One Attachment or Metadata record from arbitrary bytes: read_attachment and read_metadata must
// fail cleanly or return views inside the record, and the attachment head read from growing
// prefixes must agree with the whole record's fields.
//
// Input layout: byte 0 chooses the opcode written over the record's first byte (even:
// Attachment, odd: Metadata) and, in its high bits, the data limit; the rest is the record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dravik/mcap/attachment_content.hpp"
#include "dravik/mcap/records.hpp"

using namespace dravik;
using namespace dravik::mcap;

namespace {

bool inside(std::span<const std::uint8_t> view, std::span<const std::uint8_t> whole) {
  return view.empty() ||
         (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> record(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const std::uint64_t limit = data[0] >> 1;
    auto a = read_attachment(record, 0, limit * 16);
    if (a) {
      if (!inside(a->data, record) || a->data.size() > limit * 16) __builtin_trap();
      // The head from the body's prefixes finds the same fields.
      const auto body = record.subspan(kRecordPrefixBytes);
      std::uint64_t needed = 0;
      std::size_t held = 0;
      for (int round = 0; round < 4; ++round) {
        auto head = parse_attachment_head(body.first(held), body.size(), needed);
        if (!head) __builtin_trap();
        if (*head) {
          if ((*head)->name != a->name || (*head)->data_size != a->data.size()) __builtin_trap();
          break;
        }
        if (needed > body.size() || needed <= held) __builtin_trap();
        held = static_cast<std::size_t>(needed);
        if (round == 3) __builtin_trap();
      }
    }
  } else {
    auto m = read_metadata(record, 0);
    if (m) {
      for (const auto& [key, value] : m->entries) {
        if (!inside({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, record) ||
            !inside({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}, record)) {
          __builtin_trap();
        }
      }
    }
  }
  return 0;
}
