// Bytes together with whatever keeps them alive: a vector the bytes were moved into, or a buffer
// a driver lends (a Python bytes object) with the action that gives it back. Answers to byte
// requests travel as SharedBytes, so a driver's buffer is read in place rather than copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace dravik::base {

class SharedBytes {
 public:
  SharedBytes() = default;

  // Implicit, so that a vector can stand wherever answer bytes are taken.
  SharedBytes(std::vector<std::uint8_t> owned) {  // NOLINT(google-explicit-constructor)
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(owned));
    view_ = std::span<const std::uint8_t>(*held);
    owner_ = std::move(held);
  }

  // `view` stays valid as long as `owner` (or a copy of it) lives; dropping the last copy runs
  // the owner's deleter, on whatever thread drops it.
  SharedBytes(std::span<const std::uint8_t> view, std::shared_ptr<const void> owner)
      : view_(view), owner_(std::move(owner)) {}

  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return view_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return view_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return view_.size(); }
  [[nodiscard]] bool empty() const noexcept { return view_.empty(); }

 private:
  std::span<const std::uint8_t> view_;
  std::shared_ptr<const void> owner_;
};

}  // namespace dravik::base
