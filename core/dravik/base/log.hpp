// Log records of the core: a target (the emitting module's path, "dravik::wire::cdr"),
// a level and a formatted message. The process holds at most one sink (the Python bridge
// installs one at import); with none installed, records are dropped. This is the core's only
// global state.
#pragma once

#include <cstdint>
#include <string_view>

namespace dravik::log {

enum class Level : std::uint8_t { error, warn, info, debug, trace };

// Called for every admitted record, on the thread that emitted it. `file` may be null.
using SinkFn = void (*)(void* context, std::string_view target, Level level,
                        std::string_view message, const char* file, std::uint32_t line);

// Asked, on the emitting thread, whether the sink wants a record of `target` at `level` before
// the record is formatted; a sink whose consumers filter per target (loggers with their own
// levels) answers here so that no text is built for a record that would be dropped.
using FilterFn = bool (*)(void* context, std::string_view target, Level level);

// Installs the process-wide sink admitting records up to `max_level` (debug admits error to
// debug), and of those only the ones `filter` accepts when one is given. Returns false, leaving
// the installed sink alone, when one is already installed.
[[nodiscard]] bool install_sink(SinkFn fn, void* context, Level max_level,
                                FilterFn filter = nullptr) noexcept;

// True when a sink is installed and admits `level`; lets callers skip formatting.
[[nodiscard]] bool enabled(Level level) noexcept;

// As above, and the sink's filter (if any) accepts `target` at `level`.
[[nodiscard]] bool enabled(std::string_view target, Level level) noexcept;

void emit(std::string_view target, Level level, std::string_view message, const char* file,
          std::uint32_t line) noexcept;

}  // namespace dravik::log

// Formats the message only when a sink admits the level.
#define DRAVIK_LOG(target, level, message_expr)                                   \
  do {                                                                            \
    if (::dravik::log::enabled((target), (level)))                                \
      ::dravik::log::emit((target), (level), (message_expr), __FILE__, __LINE__); \
  } while (0)
