// Finished, immutable Arrow arrays.
//
// `ArrayData` follows the Arrow columnar layout of its type; `buffers` holds, in order:
//   Boolean, Int8..Float64:  validity, values
//   Utf8, Binary:            validity, int32 offsets (length + 1 entries), bytes
//   Struct, FixedSizeList:   validity
//   List:                    validity, int32 offsets (length + 1 entries)
// The validity buffer is null when the array has no null; a bit set means valid. Struct members
// and list items are `children`. Arrays share their buffers and children by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dravik/arrow/buffer.hpp"
#include "dravik/arrow/types.hpp"

namespace dravik::arrow {

struct ArrayData;
using ArrayPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
  DataType type;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t offset = 0;  // always 0 for arrays built here
  std::vector<BufferPtr> buffers;
  std::vector<ArrayPtr> children;
};

// Number of buffers the C data interface expects for a type (the table above).
[[nodiscard]] constexpr std::int64_t buffer_count(TypeId id) noexcept {
  switch (id) {
    case TypeId::Utf8:
    case TypeId::Binary:
      return 3;
    case TypeId::Struct:
    case TypeId::FixedSizeList:
      return 1;
    default:
      return 2;
  }
}

// Whether bit `i` of a validity bitmap is set; a null bitmap means every entry is valid.
[[nodiscard]] inline bool is_valid(const ArrayData& array, std::int64_t i) noexcept {
  const Buffer* bits = array.buffers.empty() ? nullptr : array.buffers[0].get();
  if (bits == nullptr || bits->data() == nullptr) return true;
  const std::int64_t at = array.offset + i;
  return (bits->data()[at >> 3] >> (at & 7)) & 1;
}

}  // namespace dravik::arrow
