#include "dravik/arrow/buffer.hpp"

#include <new>
#include <utility>

namespace dravik::arrow {

namespace {

std::uint8_t* allocate(std::size_t n) {
  return static_cast<std::uint8_t*>(::operator new (n, std::align_val_t{kBufferAlignment}));
}

void deallocate(std::uint8_t* p) {
  if (p != nullptr) ::operator delete (p, std::align_val_t{kBufferAlignment});
}

}  // namespace

Buffer::~Buffer() { deallocate(data_); }

BufferBuilder::~BufferBuilder() { deallocate(data_); }

BufferBuilder::BufferBuilder(BufferBuilder&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& other) noexcept {
  if (this != &other) {
    deallocate(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void BufferBuilder::grow(std::size_t additional) {
  if (additional > SIZE_MAX / 4 || size_ > SIZE_MAX / 4) throw std::bad_alloc();
  std::size_t needed = size_ + additional;
  std::size_t target = capacity_ > needed / 2 ? capacity_ * 2 : needed;
  target = (target + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  std::uint8_t* fresh = allocate(target);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  deallocate(data_);
  data_ = fresh;
  capacity_ = target;
}

void BufferBuilder::resize(std::size_t n) {
  if (n > size_) {
    reserve(n - size_);
    std::memset(data_ + size_, 0, n - size_);
  }
  size_ = n;
}

BufferPtr BufferBuilder::finish() {
  // Zeroed once here rather than at every growth: no byte of earlier memory leaves in the
  // padding of a published buffer.
  if (data_ != nullptr) std::memset(data_ + size_, 0, capacity_ - size_);
  auto buffer = std::make_shared<Buffer>();
  buffer->data_ = std::exchange(data_, nullptr);
  buffer->size_ = std::exchange(size_, 0);
  buffer->capacity_ = std::exchange(capacity_, 0);
  return buffer;
}

}  // namespace dravik::arrow
