#include "codec.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "arrays.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/sink.hpp"
#include "edge.hpp"
#include "errors.hpp"
#include "plan_values.hpp"

namespace lorvex {

namespace {

using args::Arg;
using dravik::DecodeAbort;
using dravik::wire::Bytes;
using dravik::wire::ChannelDecoder;
using dravik::wire::Charge;
using dravik::wire::DecodeSink;
using dravik::wire::ScalarValue;

constexpr const char* kCodecDoc =
    "RosCdrCodec(schema_encoding, message_encoding, schema_data, schema_name)\n--\n\n"
    "A reusable decoder for one channel's schema: construct once, decode many\n"
    "messages. Mirrors how an MCAP reader caches one decoder per schema.";

constexpr const char* kDecodeDoc =
    "decode($self, payload)\n--\n\n"
    "Decode a full message \xe2\x80\x94 `payload` is the raw message bytes including the\n"
    "4-byte CDR encapsulation header \xe2\x80\x94 into a nested `dict`/`list`/scalar value.\n"
    "Raises `UnsupportedMessage` (a `CodecError` whose `code` is\n"
    "`unsupported_materialization`) when the decoder refuses a field's type\n"
    "(for example `wstring`), and `CodecError` for any other failure: with\n"
    "`unsupported_encoding` for a protobuf codec, which decodes no message,\n"
    "and with `corrupt_input` for a payload that does not decode, such as a\n"
    "truncated one or one with an unknown CDR encapsulation.";

constexpr const char* kDecodeFieldsDoc =
    "decode_fields($self, payload, paths)\n--\n\n"
    "Decode only the dotted field `paths` (e.g. `[\"pose.position.x\"]`),\n"
    "skipping every other subtree. Returns a `dict` containing just those paths.\n"
    "Raises the same exceptions as `decode`.";

// ---- field-name strings -----------------------------------------------------------------------

// Python strings for member names, cached by the address of the name's bytes: decoders pass
// names that live in the schema model, so the same address comes back on every message. A hit is
// confirmed against a copy of the text, so a name at a reused address is never confused with
// another.
class NameCache {
 public:
  NameCache() = default;
  NameCache(const NameCache&) = delete;
  NameCache& operator=(const NameCache&) = delete;
  ~NameCache() {
    for (auto& [key, slot] : slots_) Py_XDECREF(slot.str);
  }

  // A borrowed reference valid until the next call, or null with an exception set.
  PyObject* get(std::string_view name) {
    Slot& slot = slots_[name.data()];
    if (slot.str != nullptr && slot.text == name) return slot.str;
    if (slots_.size() > kMaxSlots) {
      // Names from payloads (not the schema) could grow the cache without end; start over.
      for (auto& [key, other] : slots_) Py_CLEAR(other.str);
      slots_.clear();
      return get(name);
    }
    PyObject* str =
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
    if (str == nullptr) return nullptr;
    PyUnicode_InternInPlace(&str);
    Py_XDECREF(slot.str);
    slot.text.assign(name);
    slot.str = str;
    return str;
  }

 private:
  static constexpr std::size_t kMaxSlots = 4096;
  struct Slot {
    std::string text;         // the name's bytes when cached, to confirm a hit
    PyObject* str = nullptr;  // strong reference
  };
  std::unordered_map<const char*, Slot> slots_;
};

// ---- selection --------------------------------------------------------------------------------

// The requested dotted paths as a tree of segments.
class FieldSelection {
 public:
  void add(std::string_view path) {
    std::size_t node = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = path.find('.', start);
      std::string_view segment =
          path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      node = child_or_add(node, segment);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    nodes_[node].selected = true;
  }

  // True when `path` is selected, lies beneath a selected path, or leads to one.
  [[nodiscard]] bool selects(std::string_view path) const {
    if (nodes_[0].children.empty()) return false;
    std::size_t node = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = path.find('.', start);
      std::string_view segment =
          path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      auto next = child(node, segment);
      if (!next) return false;
      node = *next;
      if (nodes_[node].selected) return true;
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }

 private:
  struct Node {
    std::string segment;
    bool selected = false;
    std::vector<std::size_t> children;
  };

  std::optional<std::size_t> child(std::size_t node, std::string_view segment) const {
    for (std::size_t c : nodes_[node].children) {
      if (nodes_[c].segment == segment) return c;
    }
    return std::nullopt;
  }

  std::size_t child_or_add(std::size_t node, std::string_view segment) {
    if (auto c = child(node, segment)) return *c;
    nodes_.push_back(Node{std::string(segment), false, {}});
    nodes_[node].children.push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  std::vector<Node> nodes_{Node{}};  // [0] is the root
};

// ---- the value sink ---------------------------------------------------------------------------

// Builds Python objects as the decoder walks the payload. Containers are held by their parents
// (the root by the sink), so the stack keeps borrowed references.
class PythonValueSink final : public DecodeSink {
 public:
  PythonValueSink(ModuleState* state, NameCache* names, const FieldSelection* selection)
      : state_(state), names_(names), selection_(selection) {
    root_ = PyRef::steal(PyDict_New());
    if (!root_) {
      capture_error();
      return;
    }
    push(Open{root_.get(), false});
  }

  bool wants_values() override { return true; }
  bool wants_containers() override { return true; }
  bool wants_paths() override { return selection_ != nullptr; }
  bool selects_member(std::string_view path, std::string_view name) override {
    return selects(path, name);
  }
  bool selects(std::string_view path, std::string_view) override {
    return selection_ == nullptr || selection_->selects(path);
  }
  bool strict_members() override { return false; }
  std::optional<DecodeAbort> charge(const Charge&) override { return std::nullopt; }
  void release_bytes(std::uint64_t) override {}
  void finish() override {}

  void scalar(std::string_view, std::string_view name, ScalarValue value) override {
    if (failed()) return;
    PyObject* obj = nullptr;
    switch (value.kind) {
      case ScalarValue::Kind::Float:
        obj = PyFloat_FromDouble(value.f);
        break;
      case ScalarValue::Kind::Int:
        obj = PyLong_FromLongLong(value.i);
        break;
      case ScalarValue::Kind::UInt:
        obj = PyLong_FromUnsignedLongLong(value.u);
        break;
      case ScalarValue::Kind::Bool:
        obj = PyBool_FromLong(value.b ? 1 : 0);
        break;
    }
    attach(name, obj);
  }

  void time(std::string_view, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override {
    if (failed()) return;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "sec", PyLong_FromUnsignedLong(sec)) ||
        !set_item(dict.get(), "nsec", PyLong_FromUnsignedLong(nsec))) {
      capture_error();
      return;
    }
    attach(name, dict.release());
  }

  void string(std::string_view, std::string_view name, std::string_view text) override {
    if (failed()) return;
    // Decoders hand over valid UTF-8 (invalid sequences already replaced).
    attach(name,
           PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  }

  void null(std::string_view, std::string_view) override {
    if (failed() || !top().is_list) return;
    attach({}, Py_NewRef(Py_None));
  }

  void bytes(std::string_view, std::string_view name, Bytes data) override {
    if (failed()) return;
    attach(name, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                           static_cast<Py_ssize_t>(data.size())));
  }

  void numeric_array(std::string_view, std::string_view name, dravik::Scalar code,
                     Bytes data) override {
    if (failed()) return;
    attach(name, new_numeric_array(state_, code, data.data(), data.size(), false));
  }

  void numeric_array_owned(std::string_view, std::string_view name, dravik::Scalar code,
                           std::string&& data) override {
    if (failed()) return;
    attach(name, new_numeric_array(state_, code, data.data(), data.size(), false));
  }

  void begin_struct(std::string_view name) override { open(name, PyDict_New(), false); }
  void begin_list(std::string_view name, std::uint64_t) override {
    open(name, PyList_New(0), true);
  }
  void end_struct() override { close(); }
  void end_list() override { close(); }

  // The finished root dict, or null with the first Python failure raised.
  PyObject* take() {
    if (error_ != nullptr) {
      set_raised_exception(std::exchange(error_, nullptr));
      return nullptr;
    }
    return root_.release();
  }

  ~PythonValueSink() override { Py_XDECREF(error_); }

 private:
  struct Open {
    PyObject* container;  // borrowed: owned by its parent, or by root_
    bool is_list;
  };

  [[nodiscard]] bool failed() const { return error_ != nullptr || depth_ == 0; }

  // The open containers live in a small inline array; only unusually deep values spill over.
  Open& top() { return depth_ <= kInline ? inline_[depth_ - 1] : overflow_[depth_ - kInline - 1]; }
  void push(const Open& open) {
    if (depth_ < kInline) {
      inline_[depth_] = open;
    } else {
      overflow_.resize(depth_ - kInline);
      overflow_.push_back(open);
    }
    ++depth_;
  }

  void capture_error() {
    if (error_ == nullptr && PyErr_Occurred()) {
      error_ = take_raised_exception();
    } else {
      PyErr_Clear();
    }
  }

  static bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
  }

  // Attaches a new reference to the innermost container; returns it borrowed (or null).
  PyObject* attach(std::string_view name, PyObject* value) {
    if (value == nullptr) {
      capture_error();
      return nullptr;
    }
    const Open current = top();
    int rc;
    if (current.is_list) {
      rc = PyList_Append(current.container, value);
    } else {
      PyObject* key =
          names_ != nullptr
              ? names_->get(name)
              : PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
      if (key == nullptr) {
        Py_DECREF(value);
        capture_error();
        return nullptr;
      }
      rc = PyDict_SetItem(current.container, key, value);
      if (names_ == nullptr) Py_DECREF(key);
    }
    Py_DECREF(value);  // the container holds it now (or nothing does, on failure)
    if (rc < 0) {
      capture_error();
      return nullptr;
    }
    return value;
  }

  void open(std::string_view name, PyObject* container, bool is_list) {
    if (failed()) {
      Py_XDECREF(container);
      return;
    }
    PyObject* attached = attach(name, container);
    if (attached != nullptr) push(Open{attached, is_list});
  }

  void close() {
    if (failed() || depth_ <= 1) return;  // the root is never popped
    --depth_;
  }

  ModuleState* state_;
  NameCache* names_;                 // null when another call on the codec holds the cache
  const FieldSelection* selection_;  // null for decode()
  PyRef root_;
  static constexpr std::size_t kInline = 32;
  Open inline_[kInline];        // containers 1 to kInline, innermost last (root first)
  std::vector<Open> overflow_;  // containers beyond kInline
  std::size_t depth_ = 0;
  PyObject* error_ = nullptr;  // the first Python failure while building values
};

// ---- RosCdrCodec ------------------------------------------------------------------------------

struct CodecObject {
  PyObject_HEAD std::shared_ptr<const ChannelDecoder> decoder;
  // The decoder's flattened plan (its direct binding), or null; lives as long as `decoder`.
  const dravik::wire::plan::Plan* direct_plan;
  NameCache* names;    // owned
  PyObject* plan;      // what prepare_plan made for `direct_plan`, or null
  ModuleState* state;  // of the module that defined the type; lives as long as the type
  bool names_busy;     // a decode on this codec is using `names` (re-entry from a finalizer)
};

CodecObject* as_codec(PyObject* self) { return reinterpret_cast<CodecObject*>(self); }

PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"schema_encoding", "message_encoding", "schema_data",
                                    "schema_name", nullptr};
  PyObject *schema_encoding_obj, *message_encoding_obj, *schema_data_obj, *schema_name_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:RosCdrCodec", const_cast<char**>(kKeywords),
                                   &schema_encoding_obj, &message_encoding_obj, &schema_data_obj,
                                   &schema_name_obj)) {
    return nullptr;
  }
  std::string_view schema_encoding, message_encoding, schema_name;
  args::BytesArg data;
  if (!args::to_text(schema_encoding_obj, Arg{"schema_encoding", "RosCdrCodec"}, schema_encoding) ||
      !args::to_text(message_encoding_obj, Arg{"message_encoding", "RosCdrCodec"},
                     message_encoding) ||
      !data.convert(schema_data_obj, Arg{"schema_data", "RosCdrCodec"}) ||
      !args::to_text(schema_name_obj, Arg{"schema_name", "RosCdrCodec"}, schema_name)) {
    return nullptr;
  }
  ModuleState* state = state_from_type(type);
  if (state == nullptr) return nullptr;
  CallScope call(state);  // schema parsing may log
  auto built = dravik::wire::build_channel_decoder(
      schema_encoding, message_encoding, std::span<const std::uint8_t>(data.data(), data.size()),
      schema_name);
  if (!built) return raise_from_error(state, dravik::error_from_schema_failure(built.error()));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  CodecObject* codec = as_codec(self);
  new (&codec->decoder) std::shared_ptr<const ChannelDecoder>(std::move(built->decoder));
  const auto* const* direct_plan = std::get_if<const dravik::wire::plan::Plan*>(&built->direct);
  codec->direct_plan = direct_plan != nullptr ? *direct_plan : nullptr;
  codec->names = new (std::nothrow) NameCache();
  codec->names_busy = false;
  codec->state = state;
  codec->plan = nullptr;
  if (codec->names == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  if (codec->direct_plan != nullptr) {
    codec->plan = prepare_plan(*codec->direct_plan, state->dict_templates);
    if (codec->plan == nullptr) {
      Py_DECREF(self);
      return nullptr;
    }
  }
  return self;
}

void codec_dealloc(PyObject* self) {
  CodecObject* codec = as_codec(self);
  codec->decoder.~shared_ptr();
  delete codec->names;
  Py_XDECREF(codec->plan);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs the decoder into a fresh value sink and converts the outcome.
PyObject* run_decode(PyObject* self, PyObject* payload_obj, const char* func,
                     const FieldSelection* selection) {
  CodecObject* codec = as_codec(self);
  ModuleState* state = codec->state;
  args::BytesArg payload;
  if (!payload.convert(payload_obj, Arg{"payload", func})) return nullptr;
  const Bytes bytes(payload.data(), payload.size());
  CallScope call(state);  // decoders may log
  if (selection == nullptr && codec->plan != nullptr) {
    // Whole messages of a plain schema skip the walker; what the plan does not take (another
    // encapsulation, a damaged payload) is decoded by the walker below, which says why.
    bool handled = false;
    PyObject* result = decode_planned(state, *codec->direct_plan, codec->plan, bytes, handled);
    if (handled) return result;
  }
  // Re-entry (a finalizer decoding on the same codec while values are built) gets no cache.
  NameCache* names = codec->names_busy ? nullptr : codec->names;
  codec->names_busy = true;
  // Keeps the decoder alive even if the codec's last reference goes away mid-decode.
  std::shared_ptr<const ChannelDecoder> decoder = codec->decoder;
  PyObject* result;
  dravik::DecodeStatus status;
  {
    PythonValueSink sink(state, names, selection);
    status = decoder->decode(bytes, sink);
    result = status ? sink.take() : nullptr;
  }
  if (names != nullptr) codec->names_busy = false;
  if (status) return result;
  return raise_from_message_failure(state, status.error());
}

PyObject* codec_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* payload = nullptr;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs > 1 || nargs + nkw != 1) {
    return PyErr_Format(PyExc_TypeError, "decode() takes exactly one argument (%zd given)",
                        nargs + nkw);
  }
  if (nargs == 1) {
    payload = args[0];
  } else {
    PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
    if (PyUnicode_CompareWithASCIIString(key, "payload") != 0) {
      return PyErr_Format(PyExc_TypeError, "decode() got an unexpected keyword argument '%U'", key);
    }
    payload = args[0];
  }
  return run_decode(self, payload, "decode", nullptr);
}

PyObject* codec_decode_fields(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"payload", "paths", nullptr};
  PyObject *payload, *paths;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:decode_fields", const_cast<char**>(kKeywords),
                                   &payload, &paths)) {
    return nullptr;
  }
  const Arg arg{"paths", "decode_fields"};
  if (!PyList_Check(paths) && !PyTuple_Check(paths)) {
    args::wrong_type(arg, "a list or tuple of str", paths);
    return nullptr;
  }
  FieldSelection selection;
  PyRef items = PyRef::steal(PySequence_Fast(paths, "paths must be a list or tuple"));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    std::string_view path;
    if (!PyUnicode_Check(item)) {
      args::wrong_type(arg, "str", item, "hold");
      return nullptr;
    }
    if (!args::to_text(item, arg, path)) return nullptr;
    selection.add(path);
  }
  return run_decode(self, payload, "decode_fields", &selection);
}

PyMethodDef kCodecMethods[] = {
    {"decode", method<codec_decode>(), METH_FASTCALL | METH_KEYWORDS, kDecodeDoc},
    {"decode_fields", method<codec_decode_fields>(), METH_VARARGS | METH_KEYWORDS,
     kDecodeFieldsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kCodecSlots[] = {
    {Py_tp_new, slot<codec_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(codec_dealloc)},
    {Py_tp_methods, kCodecMethods},
    {Py_tp_doc, const_cast<char*>(kCodecDoc)},
    {0, nullptr},
};

PyType_Spec kCodecSpec = {
    "lorvex.RosCdrCodec", sizeof(CodecObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kCodecSlots,
};

}  // namespace

int register_codec(PyObject* module, ModuleState* state) {
  state->codec_type = PyType_FromModuleAndSpec(module, &kCodecSpec, nullptr);
  if (state->codec_type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "RosCdrCodec", state->codec_type);
}

}  // namespace lorvex
