// The sink that builds one row's value tree under the per-message limits of DecodeLimits.
//
// A new sink is made for every message with one open container, the row's unnamed root struct.
// Value operations cannot fail: a value that would pass a limit records the refusal and the next
// `charge` returns it, after which every value is ignored and every charge returns the same
// refusal. `take` then hands back either the refusal or the finished root.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dravik/wire/sink.hpp"

namespace dravik::wire {

struct MaterializedValue {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    UInt,
    Float,
    String,
    Bytes,
    NumericArray,
    List,
    Struct,
  };

  // Declared here and defaulted after the struct: clang instantiates the members' special
  // functions where these are defined, and std::pair<std::string, MaterializedValue> is
  // complete only after the closing brace.
  MaterializedValue() noexcept;
  MaterializedValue(const MaterializedValue&);
  MaterializedValue(MaterializedValue&&) noexcept;
  MaterializedValue& operator=(const MaterializedValue&);
  MaterializedValue& operator=(MaterializedValue&&) noexcept;
  ~MaterializedValue();

  Kind kind = Kind::Null;
  Scalar element = Scalar::Bool;  // NumericArray
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u = 0;
    double f;
  };
  std::string data;                                                // String, Bytes, NumericArray
  std::vector<MaterializedValue> items;                            // List elements
  std::vector<std::pair<std::string, MaterializedValue>> members;  // Struct members, in order

  // Member `name` of a struct, or null when absent (the first one when repeated).
  [[nodiscard]] const MaterializedValue* member(std::string_view name) const;
};

inline MaterializedValue::MaterializedValue() noexcept = default;
inline MaterializedValue::MaterializedValue(const MaterializedValue&) = default;
inline MaterializedValue::MaterializedValue(MaterializedValue&&) noexcept = default;
inline MaterializedValue& MaterializedValue::operator=(const MaterializedValue&) = default;
inline MaterializedValue& MaterializedValue::operator=(MaterializedValue&&) noexcept = default;
inline MaterializedValue::~MaterializedValue() = default;

// The one question a materializing sink asks of a projection: is the member reached by these
// names, from the message root, kept?
class RowSelection {
 public:
  virtual ~RowSelection() = default;
  [[nodiscard]] virtual bool selects_path(std::span<const std::string_view> names) const = 0;
};

// What the sink charges against max_materialized_row_bytes: a node per value or container (plus
// the member name's and the data's bytes), three nodes and the names "sec", "nsec" per time.
inline constexpr std::uint64_t kMaterializedNodeBytes = 32;
inline constexpr std::uint64_t kMaterializedTimeBytes = 3 * kMaterializedNodeBytes + 3 + 4;

class MaterializingSink final : public DecodeSink {
 public:
  // `selection`, when given, must outlive the sink.
  MaterializingSink(std::uint64_t max_items, std::uint64_t max_bytes, std::uint64_t max_visits,
                    const RowSelection* selection = nullptr);
  MaterializingSink(MaterializingSink&& other) noexcept;
  MaterializingSink& operator=(MaterializingSink&& other) noexcept;
  MaterializingSink(const MaterializingSink&) = delete;
  MaterializingSink& operator=(const MaterializingSink&) = delete;

  bool wants_values() override { return true; }
  bool wants_containers() override { return true; }
  bool wants_paths() override { return selection_ != nullptr; }
  bool selects_member(std::string_view, std::string_view) override { return true; }
  bool selects(std::string_view path, std::string_view name) override;
  bool strict_members() override { return true; }
  std::optional<DecodeAbort> charge(const Charge& charge) override;
  void release_bytes(std::uint64_t n) override;
  void scalar(std::string_view path, std::string_view name, ScalarValue value) override;
  void time(std::string_view path, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override;
  void string(std::string_view path, std::string_view name, std::string_view text) override;
  void null(std::string_view path, std::string_view name) override;
  void bytes(std::string_view path, std::string_view name, Bytes data) override;
  void numeric_array(std::string_view path, std::string_view name, Scalar element,
                     Bytes data) override;
  void numeric_array_owned(std::string_view path, std::string_view name, Scalar element,
                           std::string&& data) override;
  void begin_struct(std::string_view name) override;
  void end_struct() override;
  void begin_list(std::string_view name, std::uint64_t count) override;
  void end_list() override;
  void finish() override {}

  // The recorded refusal, or the root struct with every still-open container attached. Moves
  // the row out; `reset` makes the sink usable again.
  [[nodiscard]] std::variant<MaterializedValue, DecodeAbort> take();

  // As `take`, but the row stays in the sink: the view is valid until the next `reset`. Lets a
  // caller that decodes many messages reuse the row's storage instead of allocating per value.
  [[nodiscard]] std::variant<const MaterializedValue*, DecodeAbort> view();

  // Starts the next message as a new sink would (counters 0, no refusal, only the root open),
  // keeping the memory of the previous row for the values of this one.
  void reset();

  [[nodiscard]] std::uint64_t items() const noexcept { return items_; }
  [[nodiscard]] std::uint64_t bytes_charged() const noexcept { return bytes_; }
  [[nodiscard]] std::uint64_t reserved() const noexcept { return reserved_; }
  [[nodiscard]] std::uint64_t visits() const noexcept { return visits_; }

 private:
  // An open container. Rows are rebuilt in place: the n-th value delivered into a container
  // overwrites its n-th child from the previous row when there is one, so a row shaped like the
  // previous one allocates nothing.
  struct Open {
    MaterializedValue* node;  // inside its parent's children (or the root); stable while open
    std::size_t used;         // children written so far in this row
    bool pushed_name;         // a selection name was pushed for it
  };

  // Charges `items` items and `bytes` bytes; false (with the refusal recorded) when a limit is
  // passed.
  bool charge_item(std::uint64_t items, std::uint64_t bytes);
  void refuse(AbortResource resource, std::uint64_t limit, std::optional<std::uint64_t> required);
  // The next child slot of the innermost container, named `name` when it is a struct member.
  MaterializedValue* next_slot(std::string_view name);
  MaterializedValue* numeric_slot(std::string_view name, Scalar element, std::size_t bytes);
  void close_innermost();
  void open(std::string_view name, MaterializedValue::Kind kind, std::uint64_t reserve);
  void close_all();

  std::uint64_t max_items_, max_bytes_, max_visits_;
  const RowSelection* selection_;        // borrowed; null without a projection
  std::optional<DecodeAbort> status_;    // the first refusal
  MaterializedValue root_;               // the row, rebuilt in place message after message
  std::vector<Open> stack_;              // open containers, root first
  std::vector<std::string> names_;       // names of open named containers (with a selection)
  std::vector<std::string_view> query_;  // scratch for selection questions
  std::uint64_t items_ = 0, bytes_ = 0, reserved_ = 0, visits_ = 0;
  bool precharged_ = false;  // a NumericArray charge paid for the next array
};

}  // namespace dravik::wire
