#include "log_bridge.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "dravik/base/log.hpp"
#include "edge.hpp"

namespace lorvex {

namespace {

// Python level numbers by core level (error, warn, info, debug, trace).
constexpr std::array<int, 5> kPythonLevel = {40, 30, 20, 10, 5};

PyObject* logger_name(std::string_view target) {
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
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
}

// The logger for `target` as a new reference, from the state's cache or `logging.getLogger`.
PyObject* logger_for(ModuleState* state, PyObject* name) {
  PyObject* logger = PyDict_GetItemWithError(state->loggers, name);
  if (logger != nullptr) return Py_NewRef(logger);
  if (PyErr_Occurred()) return nullptr;
  PyRef made = PyRef::steal(PyObject_CallMethod(state->logging, "getLogger", "O", name));
  if (!made || PyDict_SetItem(state->loggers, name, made.get()) < 0) return nullptr;
  return made.release();
}

// 1 when `logger` handles `level`, 0 when not, -1 with an exception set.
int enabled_for(PyObject* logger, int level) {
  PyRef on = PyRef::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  return on ? PyObject_IsTrue(on.get()) : -1;
}

// The interpreter lock for the length of a record: already held, unless the running call gave it
// away (a cursor step), in which case it is taken back from that call's thread state and given
// away again afterwards.
class RecordLock {
 public:
  explicit RecordLock(CallContext* call) : call_(call) {
    if (call_->released != nullptr) PyEval_RestoreThread(call_->released);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  ~RecordLock() {
    if (call_->released != nullptr) call_->released = PyEval_SaveThread();
  }

 private:
  CallContext* call_;
};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// The state records of this thread go to now, or null.
ModuleState* route(dravik::log::Level level) {
  if (static_cast<std::size_t>(level) >= kPythonLevel.size()) return nullptr;
  CallContext* call = t_call;
  if (call == nullptr || call->state == nullptr || call->state->logging == nullptr ||
      call->state->loggers == nullptr) {
    return nullptr;
  }
  return call->state;
}

// Admits a record of a thread that gave the lock away, or refuses it at exit. A thread that takes
// the lock back while the interpreter finalizes is ended by a forced unwind, which cannot pass the
// core's noexcept log call (the process would abort). So the exit callback (stop_records) closes
// the gate before finalizing starts and waits for the records already admitted, and a record
// refused here is dropped. Records of a thread that holds the lock pass unchecked.
class RecordGate {
 public:
  RecordGate(ModuleState* state, CallContext* call) : state_(state) {
    if (call->released == nullptr) return;
    counted_ = true;
    state_->records_in_flight.fetch_add(1);
    open_ = !state_->records_stopped.load() && !interpreter_finalizing();
  }
  RecordGate(const RecordGate&) = delete;
  RecordGate& operator=(const RecordGate&) = delete;
  ~RecordGate() {
    if (counted_) state_->records_in_flight.fetch_sub(1);
  }
  [[nodiscard]] bool open() const { return open_; }

 private:
  ModuleState* state_;
  bool counted_ = false;
  bool open_ = true;
};

// At exit, before the interpreter finalizes: refuses new records of threads without the lock and
// gives the lock away until the admitted ones are done (for a bounded time: a record that takes
// longer keeps the abort it would have had anyway).
PyObject* stop_records(PyObject* module, PyObject*) {
  ModuleState* state = module_state(module);
  state->records_stopped.store(true);
  for (int waited = 0; state->records_in_flight.load() > 0 && waited < 2000; ++waited) {
    PyThreadState* saved = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(saved);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_stop_records = {"_stop_records", method<stop_records>(), METH_NOARGS, nullptr};

// Asked by the core before it formats a record.
bool filter_record(void*, std::string_view target, dravik::log::Level level) noexcept {
  ModuleState* state = route(level);
  if (state == nullptr) return false;
  RecordGate gate(state, t_call);
  if (!gate.open()) return false;
  try {
    RecordLock lock(t_call);
    PendingError pending;  // a record may come while an exception is raised; leave it alone
    PyRef name = PyRef::steal(logger_name(target));
    PyRef logger = PyRef::steal(name ? logger_for(state, name.get()) : nullptr);
    const int on = logger ? enabled_for(logger.get(), kPythonLevel[static_cast<int>(level)]) : -1;
    if (on < 0) PyErr_WriteUnraisable(nullptr);
    return on == 1;
  } catch (...) {
    return false;  // no memory to format the record with either
  }
}

void forward(ModuleState* state, std::string_view target, int level, std::string_view message,
             const char* file, std::uint32_t line) {
  PyRef name = PyRef::steal(logger_name(target));
  if (!name) return;
  PyRef logger = PyRef::steal(logger_for(state, name.get()));
  if (!logger || enabled_for(logger.get(), level) != 1) return;
  PyRef msg = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!msg) return;
  PyRef record = PyRef::steal(PyObject_CallMethod(
      logger.get(), "makeRecord", "OiziOOO", name.get(), level, file != nullptr ? file : "",
      static_cast<int>(line), msg.get(), Py_None, Py_None));
  if (!record) return;
  PyRef handled = PyRef::steal(PyObject_CallMethod(logger.get(), "handle", "O", record.get()));
}

void sink_record(void*, std::string_view target, dravik::log::Level level, std::string_view message,
                 const char* file, std::uint32_t line) noexcept {
  ModuleState* state = route(level);
  if (state == nullptr) return;
  RecordGate gate(state, t_call);
  if (!gate.open()) return;
  try {
    RecordLock lock(t_call);
    PendingError pending;
    forward(state, target, kPythonLevel[static_cast<int>(level)], message, file, line);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    // A record that cannot be built for want of memory is dropped.
  }
}

}  // namespace

int install_log_bridge(ModuleState* state) {
  state->logging = PyImport_ImportModule("logging");
  if (state->logging == nullptr) {
    raise_chained(PyExc_ImportError, "Failed to initialize python logging");
    return -1;
  }
  state->loggers = PyDict_New();
  if (state->loggers == nullptr) return -1;
  // The sink outlives every module object: it is this shared library's, installed once.
  static std::once_flag once;
  static bool ours = false;
  std::call_once(once, [] {
    ours =
        dravik::log::install_sink(sink_record, nullptr, dravik::log::Level::debug, filter_record);
  });
  if (!ours) {
    PyErr_SetString(PyExc_ImportError,
                    "a log sink for the decoder core is already installed in this process");
    return -1;
  }
  return 0;
}

int register_log_exit(PyObject* module) {
  // The callback holds the module, and so its state, until it has run.
  PyRef callback = PyRef::steal(PyCFunction_New(&g_stop_records, module));
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!callback || !atexit) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  return done ? 0 : -1;
}

}  // namespace lorvex
