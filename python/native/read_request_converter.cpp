// A request's keywords are written here once: open_mcap_file takes them after its two positional
// arguments, ReadRequest takes them plus decode_protobuf and raw. Both parse with the interpreter's
// own parser, so unknown or doubled keywords are refused in the interpreter's words for the
// function the user called, and both convert through convert_request_fields and convert_channel.
#include "read_request_converter.hpp"

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "dravik/columnar/arrow_batch.hpp"
#include "edge.hpp"
#include "request.hpp"

namespace lorvex {

namespace {

using args::Arg;
using dravik::mcap::ReadRequest;

// The request's keywords and the RequestArgs member each fills, in one order.
#define LORVEX_REQUEST_KEYWORDS                                                                   \
  "timestamp", "projection", "channel", "time_window", "row_number_range", "timestamp_offset_ns", \
      "limits", "timestamp_column_base", "row_number_column_base"
// The addresses of the RequestArgs members, in the same order as LORVEX_REQUEST_KEYWORDS: the
// interpreter's parser pairs keyword names with output pointers by position only, so reordering
// one list without the other would fill the wrong member with no error.
#define LORVEX_REQUEST_TARGETS(a)                                                         \
  &(a).timestamp, &(a).projection, &(a).channel, &(a).time_window, &(a).row_number_range, \
      &(a).timestamp_offset_ns, &(a).limits, &(a).timestamp_column_base,                  \
      &(a).row_number_column_base
// One "O" per keyword, so every request argument arrives as a borrowed object with no conversion;
// types and ranges are checked afterwards by convert_request_fields and convert_channel.
#define LORVEX_REQUEST_FORMAT "OOOOOOOOO"

constexpr const char* kRequestKeywordList[] = {LORVEX_REQUEST_KEYWORDS};
// sizeof counts the terminating NUL, hence the + 1: nine keywords against "OOOOOOOOO" give 9 + 1
// == 10, so adding a keyword without its format unit stops the build; the target list is not
// checked by this assertion.
static_assert(std::size(kRequestKeywordList) + 1 == sizeof(LORVEX_REQUEST_FORMAT),
              "one format unit per request keyword");

// Optional request arguments treat an explicit None exactly like an omitted keyword.
bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

}  // namespace

bool parse_open_arguments(PyObject* args, PyObject* kwargs, PyObject** read_bytes,
                          PyObject** file_size, RequestArgs& out) {
  // The list must end with nullptr for the parser; in the format, "OO" are the two required
  // positionals, "|$" makes every request keyword optional and keyword-only, and ":open_mcap_file"
  // is the function name the parser puts in its messages.
  static const char* kKeywords[] = {"read_bytes", "file_size", LORVEX_REQUEST_KEYWORDS, nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$" LORVEX_REQUEST_FORMAT ":open_mcap_file",
                                     const_cast<char**>(kKeywords), read_bytes, file_size,
                                     LORVEX_REQUEST_TARGETS(out)) != 0;
}

bool convert_request_fields(ModuleState* state, const RequestArgs& a, const char* caller,
                            ReadRequest& request) {
  // The timestamp is parsed as optional so that both callers can share one keyword list, so its
  // absence is caught here, with a message shaped like the interpreter's own for the function
  // named by `caller`.
  if (a.timestamp == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: 'timestamp'",
                 caller);
    return false;
  }
  if (!args::is_instance(a.timestamp, state->timestamp_source_type, Arg{"timestamp"},
                         "TimestampSource")) {
    return false;
  }
  // The dereference relies on the type check just above, since as_timestamp_source returns null
  // only for an object of another type.
  request.timestamp = *as_timestamp_source(state, a.timestamp);
  if (given(a.projection)) {
    if (!args::is_instance(a.projection, state->projection_type, Arg{"projection"}, "Projection")) {
      return false;
    }
    request.projection = *as_projection(state, a.projection);
  }
  // Either end of the window may be None, which leaves that bound at TimeWindow's default: (None,
  // 5) sets only end to 5. PyTuple_GET_ITEM does no checking, so it depends on is_pair having
  // accepted the value.
  if (given(a.time_window)) {
    if (!args::is_pair(a.time_window, Arg{"time_window"})) return false;
    dravik::TimeWindow window;
    for (int i = 0; i < 2; ++i) {
      PyObject* item = PyTuple_GET_ITEM(a.time_window, i);
      if (item == Py_None) continue;
      std::int64_t v = 0;
      if (!args::to_i64(item, Arg{"time_window"}, v)) return false;
      (i == 0 ? window.start : window.end) = v;
    }
    request.time_window = window;
  }
  if (given(a.row_number_range)) {
    // Unlike time_window, neither end is skipped when None: both are required and each goes
    // through to_u64.
    const Arg arg{"row_number_range"};
    if (!args::is_pair(a.row_number_range, arg)) return false;
    dravik::RowNumberRange range;
    if (!args::to_u64(PyTuple_GET_ITEM(a.row_number_range, 0), arg, range.start) ||
        !args::to_u64(PyTuple_GET_ITEM(a.row_number_range, 1), arg, range.end)) {
      return false;
    }
    request.row_number_range = range;
  }
  // These three arguments are tested only for null, not for None, so an omitted one keeps the
  // request's own default while an explicit None reaches the converter.
  if (a.timestamp_offset_ns != nullptr &&
      !args::to_i64(a.timestamp_offset_ns, Arg{"timestamp_offset_ns"},
                    request.timestamp_offset_ns)) {
    return false;
  }
  if (given(a.limits)) {
    if (!args::is_instance(a.limits, state->decode_limits_type, Arg{"limits"}, "DecodeLimits")) {
      return false;
    }
    request.limits = *as_decode_limits(state, a.limits);
  }
  if (a.timestamp_column_base != nullptr &&
      !args::to_text(a.timestamp_column_base, Arg{"timestamp_column_base"},
                     request.timestamp_column_base)) {
    return false;
  }
  if (a.row_number_column_base != nullptr &&
      !args::to_text(a.row_number_column_base, Arg{"row_number_column_base"},
                     request.row_number_column_base)) {
    return false;
  }
  return true;
}

bool convert_channel(ModuleState* state, const RequestArgs& a, ReadRequest& request) {
  // None or an omitted channel leaves request.channel untouched.
  if (!given(a.channel)) return true;
  auto selector = as_channel_selector(state, a.channel);
  // as_channel_selector returns nullopt for any other type without setting an exception, so the
  // TypeError is raised here.
  if (!selector) {
    args::wrong_type_named("channel must be a ChannelId, a TopicName or None, not ", a.channel);
    return false;
  }
  request.channel = std::move(*selector);
  return true;
}

namespace {

// ---- ReadRequest: a converted request, immutable, compared by value, unhashable ---------------

struct ReadRequestObject {
  // The C++ value sits after the object header; tp_alloc only supplies zeroed memory, so the value
  // is built with placement new in read_request_new and destroyed by hand in read_request_dealloc.
  PyObject_HEAD ReadRequest value;
};

ReadRequest& request_of(PyObject* self) {
  return reinterpret_cast<ReadRequestObject*>(self)->value;
}

// Every argument is parsed and converted before the Python object is allocated, so a failed
// conversion returns null with nothing half-built to deallocate.
PyObject* read_request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {
      LORVEX_REQUEST_KEYWORDS, "decode_protobuf",  "raw",  "skip_damaged_chunks",
      "batch_per_chunk",       "inference_sample", nullptr};
  RequestArgs a;
  int decode_protobuf = 0;
  int raw = 0;
  int skip_damaged = 0;
  int batch_per_chunk = 0;
  PyObject* sample = Py_None;
  // "p" stores each flag's truth value as an int, and "O" leaves inference_sample borrowed, with
  // None standing for not given.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$" LORVEX_REQUEST_FORMAT "ppppO:ReadRequest",
                                   const_cast<char**>(kKeywords), LORVEX_REQUEST_TARGETS(a),
                                   &decode_protobuf, &raw, &skip_damaged, &batch_per_chunk,
                                   &sample)) {
    return nullptr;
  }
  ModuleState* state = state_from_type(type);
  if (state == nullptr) return nullptr;
  ReadRequest request;
  request.decode_protobuf = decode_protobuf != 0;
  request.raw = raw != 0;
  request.skip_damaged_chunks = skip_damaged != 0;
  request.batch_per_chunk = batch_per_chunk != 0;
  // PySequence_Fast accepts any iterable and holds a new list or tuple in `items`; each item must
  // pass PyBytes_Check and is copied into a std::string, so the request keeps no Python
  // references, and an empty sequence assigns an empty vector.
  if (sample != Py_None) {
    PyRef items = PyRef::steal(
        PySequence_Fast(sample, "ReadRequest: inference_sample must be a sequence of bytes"));
    if (!items) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::string> payloads;
    payloads.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), k);
      if (!PyBytes_Check(item)) {
        PyErr_SetString(PyExc_TypeError,
                        "ReadRequest: inference_sample must be a sequence of bytes");
        return nullptr;
      }
      payloads.emplace_back(PyBytes_AS_STRING(item),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
    }
    request.inference_sample = std::move(payloads);
  }
  // The channel is converted last; either failure returns with its exception already set.
  if (!convert_request_fields(state, a, "ReadRequest", request) ||
      !convert_channel(state, a, request)) {
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Moves the request into the zeroed storage; this is the counterpart of the explicit destructor
  // call in read_request_dealloc.
  new (&request_of(self)) ReadRequest(std::move(request));
  return self;
}

// The type is read before tp_free releases the object, and its reference is dropped last, because
// each instance of a type made from a spec holds a reference to that type.
void read_request_dealloc(PyObject* self) {
  request_of(self).~ReadRequest();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Only == and != are supported, and only against the same type (without Py_TPFLAGS_BASETYPE no
// subclass exists); anything else returns NotImplemented, so Python falls back to identity for ==
// and raises TypeError for ordering.
PyObject* read_request_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = request_of(self) == request_of(other);
  // True when the outcome matches the operator: for != with unequal values, (false) == false gives
  // True.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* read_request_decode_protobuf(PyObject* self, void*) {
  return PyBool_FromLong(request_of(self).decode_protobuf);
}

PyObject* read_request_raw(PyObject* self, void*) { return PyBool_FromLong(request_of(self).raw); }

PyObject* read_request_skip_damaged_chunks(PyObject* self, void*) {
  return PyBool_FromLong(request_of(self).skip_damaged_chunks);
}

PyObject* read_request_batch_per_chunk(PyObject* self, void*) {
  return PyBool_FromLong(request_of(self).batch_per_chunk);
}

PyGetSetDef kReadRequestGetSet[] = {
    {"decode_protobuf", guard<read_request_decode_protobuf>, nullptr,
     "Whether protobuf channels decode into rows instead of being refused.", nullptr},
    {"raw", guard<read_request_raw>, nullptr,
     "Whether the read hands over each message's payload as recorded instead of decoding it.",
     nullptr},
    {"skip_damaged_chunks", guard<read_request_skip_damaged_chunks>, nullptr,
     "Whether a chunk that fails its checks is skipped (and reported in the cursor's "
     "skipped_chunks) instead of failing the channels reading it.",
     nullptr},
    {"batch_per_chunk", guard<read_request_batch_per_chunk>, nullptr,
     "Whether every channel's batch is published at the end of each chunk (set on the first "
     "request of a read).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line, ending in "\n--\n\n", is the call signature the interpreter exposes as
// __text_signature__.
constexpr const char* kReadRequestDoc =
    "ReadRequest(*, timestamp, projection=None, channel=None, time_window=None, "
    "row_number_range=None, timestamp_offset_ns=0, limits=None, "
    "timestamp_column_base=\"_index\", row_number_column_base=\"_row\", "
    "decode_protobuf=False, raw=False, skip_damaged_chunks=False, batch_per_chunk=False, "
    "inference_sample=None)\n--\n\n"
    "One read of one channel, converted once: `open_mcap_file`'s keywords (their\n"
    "types are checked here, their values when a cursor opens),\n"
    "`decode_protobuf`, which decodes protobuf channels into rows instead of\n"
    "refusing them, and `raw`, which decodes nothing: the value columns are then\n"
    "log_time, publish_time, sequence and data (the payload as recorded), and any\n"
    "channel reads, with or without a schema, and `skip_damaged_chunks`, which\n"
    "skips a chunk that fails its checks instead of failing the read, `batch_per_chunk`,\n"
    "which publishes every channel's batch at the end of each chunk (no batch spans chunks),\n"
    "and `inference_sample`, payloads from which the columns of a channel without a\n"
    "schema whose encoding describes itself (json, msgpack, cbor) are inferred.\n"
    "`McapSummary.open` and `McapSummary.open_many` take it.";

PyType_Slot kReadRequestSlots[] = {
    {Py_tp_new, slot<read_request_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(read_request_dealloc)},
    {Py_tp_richcompare, slot<read_request_richcompare>()},
    {Py_tp_getset, kReadRequestGetSet},
    {Py_tp_doc, const_cast<char*>(kReadRequestDoc)},
    {0, nullptr},
};

// The basic size includes the C++ request; IMMUTABLETYPE forbids setting attributes on the class
// itself.
PyType_Spec kReadRequestSpec = {"lorvex.ReadRequest", sizeof(ReadRequestObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kReadRequestSlots};

// PyModule_AddObjectRef takes its own reference, so the PyRef drops this one on return whether the
// addition succeeded or not.
int add_key(PyObject* module, const char* name, std::string_view key) {
  PyRef bytes =
      PyRef::steal(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  if (!bytes) return -1;
  return PyModule_AddObjectRef(module, name, bytes.get());
}

}  // namespace

int register_read_request(PyObject* module, ModuleState* state) {
  // The type is stored in the module state first, since as_read_request checks objects against it;
  // if a later step fails, the stored reference stays in the state.
  state->read_request_type = PyType_FromModuleAndSpec(module, &kReadRequestSpec, nullptr);
  if (state->read_request_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "ReadRequest", state->read_request_type) < 0) return -1;
  if (add_key(module, "ROW_NUMBER_METADATA_KEY", dravik::columnar::kRowNumberMetadataKey) < 0) {
    return -1;
  }
  return add_key(module, "TIMESTAMP_METADATA_KEY", dravik::columnar::kTimestampMetadataKey);
}

const ReadRequest* as_read_request(ModuleState* state, PyObject* obj) {
  // PyObject_TypeCheck also accepts subclasses, but this type cannot be subclassed, so this is an
  // exact type check.
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->read_request_type))) {
    return nullptr;
  }
  return &request_of(obj);
}

#undef LORVEX_REQUEST_KEYWORDS
#undef LORVEX_REQUEST_TARGETS
#undef LORVEX_REQUEST_FORMAT

}  // namespace lorvex
