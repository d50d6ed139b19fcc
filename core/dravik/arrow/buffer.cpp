#include "dravik/arrow/buffer.hpp"

#include <algorithm>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#define DRAVIK_ARROW_MAPPED_BUFFERS 1
#endif

namespace dravik::arrow {

namespace {

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::uint8_t* heap_allocate(std::size_t n) {
  return static_cast<std::uint8_t*>(::operator new(n, std::align_val_t{kBufferAlignment}));
}

#if DRAVIK_ARROW_MAPPED_BUFFERS
// Mappings this large ask for transparent huge pages: a table's bulk columns are written once
// from front to back, and one fault per 2 MiB instead of per 4 KiB is most of the cost of fresh
// memory on machines that fault slowly. They start on a huge page boundary, so that moving one to
// a larger place carries its huge pages over whole rather than splitting them.
constexpr std::size_t kHugePageAdvice = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
  static const std::size_t size = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

// The bytes allocated for `n`: whole pages for a mapping.
std::size_t allocation_size(std::size_t n) {
  n = round_up(n, kBufferAlignment);
  return n >= kMapThreshold ? round_up(n, page_size()) : n;
}

// `n` fresh bytes (whole pages), on a huge page boundary when `n` is worth huge pages; null when
// the system refuses.
void* map(std::size_t n) {
  const bool huge = n >= kHugePageAdvice;
  const std::size_t span = huge ? n + kHugePage : n;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (!huge) return p;
  // The slack around the boundary goes back untouched.
  auto* start = static_cast<std::uint8_t*>(p);
  // Stepping from the mapping's own pointer keeps its provenance (an integer made into a pointer
  // would not, and defeats alias analysis).
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  auto* aligned = start + (round_up(address, kHugePage) - address);
  if (aligned != start) (void)::munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t tail = static_cast<std::size_t>(start + span - (aligned + n));
  if (tail != 0) (void)::munmap(aligned + n, tail);
  (void)::madvise(aligned, n, MADV_HUGEPAGE);  // advice only
  return aligned;
}

// A mapping from kMapThreshold on; the heap below it, and wherever the system refuses a mapping
// (a process at its limit of mappings, say): `mapped` tells which.
std::uint8_t* allocate(std::size_t n, bool& mapped) {
  if (n >= kMapThreshold) {
    if (void* p = map(n)) {
      mapped = true;
      return static_cast<std::uint8_t*>(p);
    }
  }
  mapped = false;
  return heap_allocate(n);
}

void deallocate(std::uint8_t* p, std::size_t n, bool mapped) {
  if (p == nullptr) return;
  if (mapped) {
    (void)::munmap(p, n);
  } else {
    ::operator delete(p, std::align_val_t{kBufferAlignment});
  }
}

// Moves a mapping's pages to a larger one: no byte is copied. Grows in place where the addresses
// after it are free, else moves to a fresh place (on a huge page boundary when large). Null when
// the system refuses.
std::uint8_t* remap(std::uint8_t* p, std::size_t from, std::size_t to) {
  // A mapping too small for huge pages so far, and not on their boundary, moves once it is
  // large enough: huge pages placed inside it now would split when it moves later.
  const bool boundary = reinterpret_cast<std::uintptr_t>(p) % kHugePage == 0;
  if ((to < kHugePageAdvice || boundary) && ::mremap(p, from, to, 0) != MAP_FAILED) {
    if (to >= kHugePageAdvice) (void)::madvise(p, to, MADV_HUGEPAGE);
    return p;
  }
  void* place = map(to);
  if (place == nullptr) return nullptr;
  // Replaces the fresh mapping at `place` with the old pages.
  void* moved = ::mremap(p, from, to, MREMAP_MAYMOVE | MREMAP_FIXED, place);
  if (moved == MAP_FAILED) {
    (void)::munmap(place, to);
    return nullptr;
  }
  if (to >= kHugePageAdvice) (void)::madvise(moved, to, MADV_HUGEPAGE);
  return static_cast<std::uint8_t*>(moved);
}

// The size a finished mapping keeps: the padded bytes in whole pages, the rest given back.
std::size_t trim(std::uint8_t* p, std::size_t allocated, std::size_t padded) {
  const std::size_t keep = std::max(round_up(padded, page_size()), page_size());
  if (keep >= allocated) return allocated;
  if (::mremap(p, allocated, keep, 0) == MAP_FAILED) return allocated;
  return keep;
}
#else
std::size_t allocation_size(std::size_t n) { return round_up(n, kBufferAlignment); }

std::uint8_t* allocate(std::size_t n, bool& mapped) {
  mapped = false;
  return heap_allocate(n);
}

void deallocate(std::uint8_t* p, std::size_t, bool) {
  if (p != nullptr) ::operator delete(p, std::align_val_t{kBufferAlignment});
}

std::uint8_t* remap(std::uint8_t*, std::size_t, std::size_t) { return nullptr; }

std::size_t trim(std::uint8_t*, std::size_t allocated, std::size_t) { return allocated; }
#endif

}  // namespace

Buffer::~Buffer() { deallocate(data_, allocated_, mapped_); }

BufferBuilder::~BufferBuilder() { deallocate(data_, capacity_, mapped_); }

BufferBuilder::BufferBuilder(BufferBuilder&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& other) noexcept {
  if (this != &other) {
    deallocate(data_, capacity_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void BufferBuilder::grow(std::size_t additional, bool exact) {
  if (additional > SIZE_MAX / 4 || size_ > SIZE_MAX / 4) throw std::bad_alloc();
  const std::size_t needed = size_ + additional;
  const std::size_t target =
      allocation_size(!exact && capacity_ > needed / 2 ? capacity_ * 2 : needed);
  if (mapped_) {
    if (std::uint8_t* moved = remap(data_, capacity_, target)) {
      data_ = moved;
      capacity_ = target;
      return;
    }
  }
  bool mapped = false;
  std::uint8_t* fresh = allocate(target, mapped);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  deallocate(data_, capacity_, mapped_);
  data_ = fresh;
  capacity_ = target;
  mapped_ = mapped;
}

void BufferBuilder::resize(std::size_t n) {
  if (n > size_) {
    reserve(n - size_);
    std::memset(data_ + size_, 0, n - size_);
  }
  size_ = n;
}

BufferPtr BufferBuilder::finish() {
  // Only the padding of the published buffer is zeroed, so no byte of earlier memory leaves in
  // it; the memory past it is never read, and for a mapping never touched.
  const std::size_t padded = round_up(size_, kBufferAlignment);
  if (data_ != nullptr) std::memset(data_ + size_, 0, padded - size_);
  auto buffer = std::make_shared<Buffer>();
  buffer->allocated_ = mapped_ ? trim(data_, capacity_, padded) : capacity_;
  buffer->mapped_ = std::exchange(mapped_, false);
  buffer->data_ = std::exchange(data_, nullptr);
  buffer->size_ = std::exchange(size_, 0);
  buffer->capacity_ = buffer->data_ != nullptr ? padded : 0;
  capacity_ = 0;
  return buffer;
}

}  // namespace dravik::arrow
