// Reference-counted, 64-byte aligned memory for Arrow arrays, and the growable builder that
// fills it.
//
// A finished `Buffer` is immutable and shared through `BufferPtr`: arrays, record batches and
// every exported C structure hold a reference, so the memory lives until the last of them lets
// go, whichever order that happens in. Allocation failure throws `std::bad_alloc`, as standard
// containers do; sizes are bounded by the caller's limits before they get here.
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

class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Null when the buffer is empty and nothing was ever reserved.
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Always a multiple of kBufferAlignment; the bytes past `size` are zero.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  friend class BufferBuilder;

  std::uint8_t* data_ = nullptr;  // owned; allocated with kBufferAlignment
  std::size_t size_ = 0;          // bytes in use
  std::size_t capacity_ = 0;      // bytes allocated
};

using BufferPtr = std::shared_ptr<const Buffer>;

// Appends bytes into memory that grows geometrically (at least doubling), so n appends cost
// O(log n) reallocations. Bytes past `size()` are unspecified until `finish`, which zeroes them
// up to the capacity; `resize` zeroes the bytes it adds, so a bitmap sized with it can set bits
// without clearing them first.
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
    if (capacity_ - size_ < additional) grow(additional);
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

  // Hands the bytes over as a shared buffer and leaves the builder empty with no memory.
  [[nodiscard]] BufferPtr finish();

 private:
  void grow(std::size_t additional);

  std::uint8_t* data_ = nullptr;  // owned; allocated with kBufferAlignment
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace dravik::arrow
