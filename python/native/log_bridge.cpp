#include "log_bridge.hpp"

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dravik/log.hpp"

namespace lorvex {

namespace {

// Python level numbers by core level (error, warn, info, debug, trace).
constexpr std::array<int, 5> kPythonLevel = {40, 30, 20, 10, 5};

struct CachedLogger {
  PyObject* logger = nullptr;                              // strong reference, kept for the process
  std::array<signed char, 5> enabled{-1, -1, -1, -1, -1};  // -1: not asked yet
};

// Touched only with the interpreter lock held. Loggers live for the process (the logging module
// never drops them either), so the cache never releases them.
std::unordered_map<std::string, CachedLogger>* g_loggers = nullptr;
PyObject* g_logging = nullptr;

std::string logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

void forward(CachedLogger& entry, const std::string& name, int level, std::string_view message,
             const char* file, std::uint32_t line, std::size_t level_index) {
  if (entry.logger == nullptr) {
    entry.logger = PyObject_CallMethod(g_logging, "getLogger", "s", name.c_str());
    if (entry.logger == nullptr) return;
  }
  if (entry.enabled[level_index] < 0) {
    PyRef on = PyRef::steal(PyObject_CallMethod(entry.logger, "isEnabledFor", "i", level));
    if (!on) return;
    const int truth = PyObject_IsTrue(on.get());
    if (truth < 0) return;
    entry.enabled[level_index] = static_cast<signed char>(truth);
  }
  if (entry.enabled[level_index] == 0) return;
  PyRef msg = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!msg) return;
  PyRef record = PyRef::steal(PyObject_CallMethod(
      entry.logger, "makeRecord", "siziOOO", name.c_str(), level, file != nullptr ? file : "",
      static_cast<int>(line), msg.get(), Py_None, Py_None));
  if (!record) return;
  PyRef handled = PyRef::steal(PyObject_CallMethod(entry.logger, "handle", "O", record.get()));
}

void bridge(void*, std::string_view target, dravik::log::Level level, std::string_view message,
            const char* file, std::uint32_t line) {
  const auto index = static_cast<std::size_t>(level);
  if (index >= kPythonLevel.size()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  // A record may be emitted while an exception is pending; logging must neither see nor clear it.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::string name = logger_name(target);
  CachedLogger& entry = (*g_loggers)[name];
  forward(entry, name, kPythonLevel[index], message, file, line, index);
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(gil);
}

}  // namespace

int install_log_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, "Failed to initialize python logging");
    return -1;
  }
  if (g_logging != nullptr) {
    Py_DECREF(logging);
    PyErr_SetString(PyExc_ImportError,
                    "a log sink for the decoder core is already installed in this process");
    return -1;
  }
  g_logging = logging;
  g_loggers = new std::unordered_map<std::string, CachedLogger>();
  if (!dravik::log::install_sink(bridge, nullptr, dravik::log::Level::debug)) {
    PyErr_SetString(PyExc_ImportError,
                    "a log sink for the decoder core is already installed in this process");
    return -1;
  }
  return 0;
}

}  // namespace lorvex
