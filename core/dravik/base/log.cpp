#include "dravik/base/log.hpp"

#include <atomic>

namespace dravik::log {

namespace {

struct Installed {
  SinkFn fn;
  void* context;
  Level max_level;
  FilterFn filter;  // null: every record up to max_level
};

// Installed once and never replaced, so readers need only an acquire load; the record itself
// lives for the rest of the process.
std::atomic<const Installed*> g_sink{nullptr};

}  // namespace

bool install_sink(SinkFn fn, void* context, Level max_level, FilterFn filter) noexcept {
  static Installed storage;
  static std::atomic<bool> claimed{false};
  if (fn == nullptr || claimed.exchange(true)) return false;
  storage = Installed{fn, context, max_level, filter};
  g_sink.store(&storage, std::memory_order_release);
  return true;
}

bool enabled(Level level) noexcept {
  const Installed* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && level <= sink->max_level;
}

bool enabled(std::string_view target, Level level) noexcept {
  const Installed* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && level <= sink->max_level &&
         (sink->filter == nullptr || sink->filter(sink->context, target, level));
}

void emit(std::string_view target, Level level, std::string_view message, const char* file,
          std::uint32_t line) noexcept {
  const Installed* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || level > sink->max_level) return;
  sink->fn(sink->context, target, level, message, file, line);
}

}  // namespace dravik::log
