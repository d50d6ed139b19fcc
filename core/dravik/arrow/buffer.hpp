// Reference-counted, 64-byte aligned memory for Arrow arrays, and the growable builder that
// fills it.
//
// A finished `Buffer` is immutable and shared through `BufferPtr`: arrays, record batches and
// every exported C structure hold a reference, so the memory lives until the last of them lets
// go, whichever order that happens in. Allocation failure throws `std::bad_alloc`, as standard
// containers do; sizes are bounded by the caller's limits before they get here.
//
// Memory of kMapThreshold bytes and more is a private anonymous mapping (on Linux): it grows by
// remapping its pages, never by copying them, and its pages are faulted in only where bytes are
// written, so capacity reserved ahead costs address space, not memory. Smaller memory comes from
// the heap and is copied when it grows, and so does large memory where the system refuses a
// mapping.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace dravik::arrow {

static_assert(std::endian::native == std::endian::little,
              "array buffers are filled from little-endian message bytes without swapping");

inline constexpr std::size_t kBufferAlignment = 64;
// Allocations from this size on are mappings of their own (where the system has them).
inline constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Null when the buffer is empty and nothing was ever reserved.
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // `size` rounded up to kBufferAlignment: the bytes readable through `data`, zero past `size`.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  friend class BufferBuilder;

  std::uint8_t* data_ = nullptr;  // owned; see `mapped_`
  std::size_t size_ = 0;          // bytes in use
  std::size_t capacity_ = 0;      // padded size
  std::size_t allocated_ = 0;     // bytes allocated
  bool mapped_ = false;           // a mapping of its own rather than heap memory
};

using BufferPtr = std::shared_ptr<const Buffer>;

// Appends bytes into memory that grows geometrically (at least doubling), so n appends cost
// O(log n) reallocations, none of which copies once the memory is a mapping. `reserve_exact`
// sizes the memory for a known total instead. Bytes past `size()` are unspecified until `finish`,
// which zeroes the padding of the published buffer; `resize` zeroes the bytes it adds, so a
// bitmap sized with it can set bits without clearing them first.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  ~BufferBuilder();
  BufferBuilder(BufferBuilder&& other) noexcept;
  BufferBuilder& operator=(BufferBuilder&& other) noexcept;
  BufferBuilder(const BufferBuilder&) = delete;
  BufferBuilder& operator=(const BufferBuilder&) = delete;

  // Makes room for `additional` more bytes past `size()`.
  void reserve(std::size_t additional) {
    if (capacity_ - size_ < additional) grow(additional, false);
  }
  // Makes room for a size of `total` bytes.
  void reserve_total(std::size_t total) {
    if (total > size_) reserve(total - size_);
  }
  // Makes room for exactly `additional` more bytes (rounded up to the alignment) when there is
  // less: for a caller that knows what is coming, so no growth step overshoots it.
  void reserve_exact(std::size_t additional) {
    if (capacity_ - size_ < additional) grow(additional, true);
  }
  // Appends `n` bytes left for the caller to write through the returned pointer, which stays
  // valid until the next call that may grow the memory. Nothing fills them first.
  [[nodiscard]] std::uint8_t* append_uninitialized(std::size_t n) {
    reserve(n);
    std::uint8_t* out = data_ + size_;
    size_ += n;
    return out;
  }
  void append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    reserve(n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  template <class T>
  void append_value(T value) {
    reserve(sizeof(T));
    std::memcpy(data_ + size_, &value, sizeof(T));
    size_ += sizeof(T);
  }
  // Grows or shrinks the size; new bytes are zero.
  void resize(std::size_t n);

  [[nodiscard]] std::uint8_t* mutable_data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Hands the bytes over as a shared buffer and leaves the builder empty with no memory. Only the
  // padding up to the next kBufferAlignment is written; mapped memory past it is given back.
  [[nodiscard]] BufferPtr finish();

 private:
  void grow(std::size_t additional, bool exact);

  std::uint8_t* data_ = nullptr;  // owned; heap memory with kBufferAlignment, or a mapping
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // `data_` is a mapping of its own
};

}  // namespace dravik::arrow
