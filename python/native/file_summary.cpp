// read_summary and McapSummary: a file's summary read once through read_bytes, its listing as
// plain Python values, and cursors that start from it. Like the cursor, the read releases the
// interpreter lock while the core parses and holds it while read_bytes runs.
#include "file_summary.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "answers.hpp"
#include "arguments.hpp"
#include "cursors.hpp"
#include "dravik/mcap/attachment_content.hpp"
#include "dravik/mcap/recovery_scan.hpp"
#include "dravik/mcap/row_numbering.hpp"
#include "dravik/mcap/summary_read.hpp"
#include "edge.hpp"
#include "errors.hpp"
#include "multi_read.hpp"
#include "read_request_converter.hpp"
#include "request.hpp"

namespace lorvex {

namespace {

using args::Arg;
using dravik::mcap::FileSummary;
using dravik::mcap::FindingPolicy;
using dravik::mcap::ScanRequest;
using dravik::mcap::SummaryRead;

// Together these form the StepBudget handed to each `next_request` call while the lock is
// released: 4096 records and 8,388,608 bytes (8 MiB).
constexpr std::uint32_t kStepRecords = 4096;
constexpr std::uint64_t kStepBytes = 8'388'608;
// This is the longest range request passed to read_bytes, 65,536 bytes; exact requests are passed
// on at the length asked for.
constexpr std::uint64_t kSummaryPiece = 65'536;  // as the cursor asks for summary bytes

// `summary` is shared: cursors opened from this object are handed the same pointer. `state` is the
// module state recorded at creation, which the methods use for error types, ErrorCode and the
// finding type.
struct McapSummaryObject {
  PyObject_HEAD std::shared_ptr<const FileSummary> summary;
  ModuleState* state;
};

McapSummaryObject* as_summary(PyObject* self) { return reinterpret_cast<McapSummaryObject*>(self); }

// Drives the read (a SummaryRead, or the RecoveryScan of a recovery) to its end; the summary, or
// null with an exception set.
template <class Read>
std::shared_ptr<const FileSummary> drive(ModuleState* state, PyObject* read_bytes,
                                         std::uint64_t file_size,
                                         const dravik::DecodeLimits& limits) {
  // SummaryRead, RecoveryScan and InspectRead are each built from the file size and the limits the
  // caller already validated.
  Read read(file_size, limits);
  while (true) {
    // It is filled inside the lambda, so Result needs no default constructor. The lambda runs
    // without the lock and touches no Python object.
    std::optional<dravik::Result<ScanRequest>> need;
    without_lock([&] {
      dravik::mcap::StepBudget budget{kStepRecords, kStepBytes};
      need.emplace(read.next_request(budget));
    });
    // A parser failure is raised as the module's CodecError.
    if (!*need) {
      raise_from_error(state, need->error());
      return nullptr;
    }
    std::uint64_t length = (*need)->length;
    switch ((*need)->kind) {
      case ScanRequest::Kind::finished: {
        // finish() runs with the lock held, after the last request was answered.
        auto finished = read.finish();
        if (!finished) {
          raise_from_error(state, finished.error());
          return nullptr;
        }
        return std::move(*finished);
      }
      case ScanRequest::Kind::yield:
        // With the lock held, pending signals are checked, so Ctrl-C can stop a long scan. A
        // handler that raises makes this return null with its exception set.
        if (PyErr_CheckSignals() < 0) return nullptr;
        continue;
      // The length is clamped to the request, the response limit, the bytes left in the file and
      // the piece size. For example, at offset 1000 of a 1,000,000-byte file, a request for
      // 200,000 bytes with a larger response limit asks read_bytes for 65,536 bytes.
      case ScanRequest::Kind::range: {
        const std::uint64_t offset = (*need)->offset;
        // An offset at or past the end of the file leaves nothing to read, so `left` is 0 rather
        // than wrapping around.
        const std::uint64_t left = offset < file_size ? file_size - offset : 0;
        length = std::min({length, limits.max_byte_response_bytes, left, kSummaryPiece});
        // A length of 0 means no byte can be fetched, for example a range starting exactly at
        // file_size, so the read stops with corrupt_input at that offset instead of asking for
        // nothing.
        if (length == 0) {
          raise_from_error(state, dravik::make_error(dravik::ErrorCode::corrupt_input,
                                                     "the parser needs more bytes, but none "
                                                     "remain in the requested range or the file")
                                      .with_file_offset(offset));
          return nullptr;
        }
        break;
      }
      case ScanRequest::Kind::exact:
        break;
    }
    const std::uint64_t offset = (*need)->offset;
    // read_bytes is called with the lock held, with offset and length passed as Python ints.
    PyRef answer = PyRef::steal(PyObject_CallFunction(read_bytes, "KK",
                                                      static_cast<unsigned long long>(offset),
                                                      static_cast<unsigned long long>(length)));
    // The answer is passed through `answer_bytes` and then read as a bytes object; a failure of
    // either the call or the conversion returns null with its exception set.
    if (answer) answer = PyRef::steal(answer_bytes(answer.get()));
    if (!answer) return nullptr;
    const auto size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(answer.get()));
    // Answers that are shorter or longer than the request are both refused; the error carries both
    // sizes and the offset.
    if (size != length) {
      raise_from_error(state,
                       dravik::make_error(dravik::ErrorCode::input_answer_mismatch,
                                          "the answer carries " + std::to_string(size) +
                                              " bytes for a request of " + std::to_string(length))
                           .with_file_offset(offset));
      return nullptr;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(answer.get()));
    // The span points into the bytes object, which `answer` keeps alive until the end of this loop
    // turn, after feed has returned.
    dravik::Status fed = read.feed(offset, std::span(bytes, static_cast<std::size_t>(size)));
    if (!fed) {
      raise_from_error(state, fed.error());
      return nullptr;
    }
  }
}

// ---- values -----------------------------------------------------------------------------------

PyObject* optional_u64(const std::optional<std::uint64_t>& v) {
  // Both branches return a new reference.
  if (!v) return Py_NewRef(Py_None);
  return PyLong_FromUnsignedLongLong(*v);
}

PyObject* optional_text(const std::optional<std::string>& v) {
  return v ? text_object(*v) : Py_NewRef(Py_None);
}

// Sets dict[key] = value, stealing value; false with an exception set.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // `put` also takes a null `value`: the PyRef then holds nothing and this returns false, leaving
  // the exception of the call that failed to build it. In the `&&` chains below, the first failure
  // stops the chain before any later value is built.
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// ---- McapSummary methods ----------------------------------------------------------------------

PyObject* summary_info(PyObject* self, PyObject*) {
  // `summary` is dereferenced without a check; the only constructor path, `summary_of`, always
  // sets it from a read that succeeded.
  const FileSummary& s = *as_summary(self)->summary;
  const auto& info = s.info();
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  PyRef compressions = PyRef::steal(PyDict_New());
  if (!compressions) return nullptr;
  for (const auto& [name, count] : info.compressions) {
    // An empty compression name is listed as "none"; for example, counts {"": 3, "zstd": 5} give
    // {"none": 3, "zstd": 5}.
    PyRef key = PyRef::steal(text_object(name.empty() ? std::string_view("none") : name));
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(count));
    if (!key || !value || PyDict_SetItem(compressions.get(), key.get(), value.get()) < 0) {
      return nullptr;
    }
  }
  // Without a Statistics record, both statistics counts below are None.
  const auto& stats = s.scan().statistics();
  // If any put fails, the values after it are never built, and `compressions`, not yet released,
  // is freed by its PyRef.
  const bool ok =
      put(out.get(), "profile", optional_text(info.profile)) &&
      put(out.get(), "library", optional_text(info.library)) &&
      put(out.get(), "message_count", optional_u64(info.message_count)) &&
      put(out.get(), "message_start_time", optional_u64(info.message_start_time)) &&
      put(out.get(), "message_end_time", optional_u64(info.message_end_time)) &&
      put(out.get(), "chunk_count", PyLong_FromUnsignedLongLong(info.chunk_count)) &&
      put(out.get(), "compressions", compressions.release()) &&
      put(out.get(), "compressed_bytes", PyLong_FromUnsignedLongLong(info.compressed_bytes)) &&
      put(out.get(), "uncompressed_bytes", PyLong_FromUnsignedLongLong(info.uncompressed_bytes)) &&
      put(out.get(), "attachment_names", names_list(s.scan().attachment_names())) &&
      put(out.get(), "metadata_names", names_list(s.scan().metadata_names())) &&
      put(out.get(), "statistics_attachment_count",
          stats ? PyLong_FromUnsignedLong(stats->attachment_count) : Py_NewRef(Py_None)) &&
      put(out.get(), "statistics_metadata_count",
          stats ? PyLong_FromUnsignedLong(stats->metadata_count) : Py_NewRef(Py_None)) &&
      put(out.get(), "file_size", PyLong_FromUnsignedLongLong(s.scan().file_size())) &&
      put(out.get(), "recovered", PyBool_FromLong(s.recovered())) &&
      put(out.get(), "readable_bytes", PyLong_FromUnsignedLongLong(s.readable_bytes())) &&
      put(out.get(), "recovery_stop", text_object(info.recovery_stop)) &&
      put(out.get(), "index_gap", text_object(info.index_gap));
  return ok ? out.release() : nullptr;
}

PyObject* channel_dict(const FileSummary& s, const dravik::mcap::ChannelListing& listing) {
  // .at() throws std::out_of_range for an id missing from the channel map; the barrier around
  // `summary_channels` turns that into the module's InternalFault.
  const auto& channel = s.scan().channels().at(listing.id);
  const auto& schemas = s.scan().schemas();
  const auto schema = schemas.find(channel.schema_id);
  // A channel whose schema id is not in the schema map gets None for schema_name and
  // schema_encoding and empty bytes for schema_data.
  const bool has_schema = schema != schemas.end();
  PyRef metadata = PyRef::steal(PyDict_New());
  if (!metadata) return nullptr;
  for (const auto& [key, value] : channel.metadata) {
    PyRef k = PyRef::steal(text_object(key));
    PyRef v = PyRef::steal(text_object(value));
    if (!k || !v || PyDict_SetItem(metadata.get(), k.get(), v.get()) < 0) return nullptr;
  }
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  const bool ok = put(out.get(), "id", PyLong_FromUnsignedLong(listing.id)) &&
                  put(out.get(), "topic", text_object(channel.topic)) &&
                  put(out.get(), "schema_name",
                      has_schema ? text_object(schema->second.name) : Py_NewRef(Py_None)) &&
                  put(out.get(), "schema_encoding",
                      has_schema ? text_object(schema->second.encoding) : Py_NewRef(Py_None)) &&
                  put(out.get(), "message_encoding", text_object(channel.message_encoding)) &&
                  put(out.get(), "message_count", optional_u64(listing.message_count)) &&
                  put(out.get(), "chunk_count", PyLong_FromUnsignedLongLong(listing.chunk_count)) &&
                  put(out.get(), "first_log_time", optional_u64(listing.first_log_time)) &&
                  put(out.get(), "last_log_time", optional_u64(listing.last_log_time)) &&
                  put(out.get(), "exact_times", PyBool_FromLong(listing.exact_times)) &&
                  put(out.get(), "schema_id", PyLong_FromUnsignedLong(channel.schema_id)) &&
                  put(out.get(), "metadata", metadata.release()) &&
                  put(out.get(), "schema_data",
                      has_schema ? PyBytes_FromStringAndSize(
                                       reinterpret_cast<const char*>(schema->second.data.data()),
                                       static_cast<Py_ssize_t>(schema->second.data.size()))
                                 : PyBytes_FromStringAndSize(nullptr, 0));
  return ok ? out.release() : nullptr;
}

PyObject* summary_channels(PyObject* self, PyObject*) {
  const FileSummary& s = *as_summary(self)->summary;
  const auto& channels = s.channels();
  // The list is made at full size and filled by PyList_SET_ITEM, which steals each dict. On
  // failure, the partly filled list is freed, with its empty slots still null.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(channels.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    PyObject* item = channel_dict(s, channels[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* summary_chunks(PyObject* self, PyObject*) {
  McapSummaryObject* s = as_summary(self);
  const auto& chunks = s->summary->chunks();
  // This gives, for each chunk in the same order, the row number of each channel's first message
  // in it; it can fail, and then raises CodecError before any list is built.
  auto first_rows = dravik::mcap::chunk_first_rows(chunks);
  if (!first_rows) return raise_from_error(s->state, first_rows.error());
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(chunks.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    PyRef counts = PyRef::steal(PyDict_New());
    if (!counts) return nullptr;
    for (const auto& [channel, n] : c.channel_counts) {
      PyRef k = PyRef::steal(PyLong_FromUnsignedLong(channel));
      PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(n));
      if (!k || !v || PyDict_SetItem(counts.get(), k.get(), v.get()) < 0) return nullptr;
    }
    PyRef firsts = PyRef::steal(PyDict_New());
    if (!firsts) return nullptr;
    // `first_rows` is indexed in parallel with `chunks`, so entry i belongs to chunk i.
    for (const auto& [channel, row] : (*first_rows)[i]) {
      PyRef k = PyRef::steal(PyLong_FromUnsignedLong(channel));
      PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(row));
      if (!k || !v || PyDict_SetItem(firsts.get(), k.get(), v.get()) < 0) return nullptr;
    }
    // A failed PyDict_New leaves `item` empty, and the first operand of the chain below stops it
    // before any put.
    PyRef item = PyRef::steal(PyDict_New());
    const bool ok =
        item && put(item.get(), "ordinal", PyLong_FromUnsignedLongLong(c.ordinal)) &&
        put(item.get(), "offset", PyLong_FromUnsignedLongLong(c.chunk_start_offset)) &&
        put(item.get(), "length", PyLong_FromUnsignedLongLong(c.chunk_length)) &&
        put(item.get(), "compression", text_object(c.compression)) &&
        put(item.get(), "compressed_size", PyLong_FromUnsignedLongLong(c.compressed_size)) &&
        put(item.get(), "uncompressed_size", PyLong_FromUnsignedLongLong(c.uncompressed_size)) &&
        put(item.get(), "message_start_time", PyLong_FromUnsignedLongLong(c.message_start_time)) &&
        put(item.get(), "message_end_time", PyLong_FromUnsignedLongLong(c.message_end_time)) &&
        put(item.get(), "message_index_length",
            PyLong_FromUnsignedLongLong(c.message_index_length)) &&
        put(item.get(), "message_counts", counts.release()) &&
        put(item.get(), "first_rows", firsts.release());
    if (!ok) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

PyObject* summary_attachments(PyObject* self, PyObject*) {
  // The offset and length of each entry locate the whole record, which is the input
  // `parse_attachment` expects.
  const auto& entries = as_summary(self)->summary->scan().attachments();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& a = entries[i];
    PyRef item = PyRef::steal(PyDict_New());
    const bool ok = item && put(item.get(), "offset", PyLong_FromUnsignedLongLong(a.offset)) &&
                    put(item.get(), "length", PyLong_FromUnsignedLongLong(a.length)) &&
                    put(item.get(), "log_time", PyLong_FromUnsignedLongLong(a.log_time)) &&
                    put(item.get(), "create_time", PyLong_FromUnsignedLongLong(a.create_time)) &&
                    put(item.get(), "data_size", PyLong_FromUnsignedLongLong(a.data_size)) &&
                    put(item.get(), "name", text_object(a.name)) &&
                    put(item.get(), "media_type", text_object(a.media_type));
    if (!ok) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

PyObject* summary_metadata_indexes(PyObject* self, PyObject*) {
  // As with attachments, each offset and length locate a whole Metadata record, which is what
  // `parse_metadata` takes.
  const auto& entries = as_summary(self)->summary->scan().metadata_entries();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& m = entries[i];
    PyRef item = PyRef::steal(PyDict_New());
    const bool ok = item && put(item.get(), "offset", PyLong_FromUnsignedLongLong(m.offset)) &&
                    put(item.get(), "length", PyLong_FromUnsignedLongLong(m.length)) &&
                    put(item.get(), "name", text_object(m.name));
    if (!ok) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

// The request of `obj` for a read of this file (its file size set), or absent with TypeError set
// naming `func`'s argument `name`.
std::optional<dravik::mcap::ReadRequest> request_for(McapSummaryObject* s, PyObject* obj,
                                                     const char* func, const char* name) {
  // Anything that is not this module's ReadRequest comes back as null.
  const dravik::mcap::ReadRequest* request = as_read_request(s->state, obj);
  if (request == nullptr) {
    args::wrong_type(Arg{name, func}, "ReadRequest", obj);
    return std::nullopt;
  }
  // The request is copied, so the caller's ReadRequest is never changed; its file size is replaced
  // by the summary's.
  dravik::mcap::ReadRequest out = *request;
  out.file_size = s->summary->scan().file_size();
  return out;
}

bool check_read_bytes(PyObject* read_bytes, const char* func) {
  if (PyCallable_Check(read_bytes)) return true;
  // A non-callable read_bytes raises TypeError naming the function and the argument, and the
  // result tells the caller to stop.
  return args::wrong_type(Arg{"read_bytes", func}, "a read_bytes(offset, length) callable",
                          read_bytes);
}

// ---- findings ---------------------------------------------------------------------------------

PyStructSequence_Field kFindingFields[] = {
    {"kind", "the rule broken, a stable name such as 'chunk_overlap'"},
    {"code", "the ErrorCode a read raises for it"},
    {"message", "what is wrong, in words"},
    {"refuses_reads", "whether reads of the file fail with this finding"},
    {"file_offset", "the byte offset it concerns, or None"},
    {"chunk_ordinal", "the chunk it concerns (by start offset), or None"},
    {"channel_id", "the channel it concerns, or None"},
    {"schema_id", "the schema it concerns, or None"},
    {nullptr, nullptr},
};

// All 8 fields are visible in the sequence, so a finding can be indexed or unpacked as an 8-tuple
// as well as read by name.
PyStructSequence_Desc kFindingDesc = {
    "lorvex.SummaryFinding",
    "One integrity finding about a file's summary (`McapSummary.findings`): the rule\n"
    "broken, the error a read raises for it, and the context it carries.",
    kFindingFields,
    8,
};

// It returns a new reference, None for an empty optional.
PyObject* optional_u16(const std::optional<std::uint16_t>& v) {
  if (!v) return Py_NewRef(Py_None);
  return PyLong_FromUnsignedLong(*v);
}

PyObject* finding_object(ModuleState* state, const dravik::mcap::SummaryFinding& finding) {
  const dravik::Error& e = finding.error;
  const std::string_view code_name = dravik::error_code_name(e.code());
  PyRef code_text = PyRef::steal(text_object(code_name));
  if (!code_text) return nullptr;
  // All eight values are built before the struct sequence is filled, so whichever one fails, they
  // can all be released together.
  PyObject* items[] = {
      text_object(dravik::mcap::finding_kind_name(finding.kind)),
      PyObject_CallOneArg(state->error_code, code_text.get()),
      text_object(e.message()),
      PyBool_FromLong(finding.refuses_reads),
      optional_u64(e.file_offset()),
      optional_u64(e.chunk_ordinal()),
      optional_u16(e.channel_id()),
      optional_u16(e.schema_id()),
  };
  PyRef out =
      PyRef::steal(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(state->finding_type)));
  bool ok = static_cast<bool>(out);
  for (PyObject* item : items) ok = ok && item != nullptr;
  if (!ok) {
    // Py_XDECREF skips the null entries, which are the values that failed to build.
    for (PyObject* item : items) Py_XDECREF(item);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(items)); ++i) {
    // PyStructSequence_SetItem steals each value, so after this loop `items` owns nothing.
    PyStructSequence_SetItem(out.get(), i, items[i]);  // steals
  }
  return out.release();
}

PyObject* summary_findings(PyObject* self, PyObject*) {
  McapSummaryObject* s = as_summary(self);
  const auto& findings = s->summary->findings();
  // The findings keep the summary's order, with chunk findings grouped by chunk first.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(findings.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    PyObject* item = finding_object(s->state, findings[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// open(read_bytes, request, /): a cursor over this file that asks read_bytes for its chunks only.
PyObject* summary_open(PyObject* self, PyObject* args) {
  PyObject *read_bytes, *request_obj;
  // Both arguments are positional only.
  if (!PyArg_ParseTuple(args, "OO:McapSummary.open", &read_bytes, &request_obj)) return nullptr;
  McapSummaryObject* s = as_summary(self);
  // The request is checked before read_bytes, so when both are wrong the TypeError names
  // `request`.
  auto request = request_for(s, request_obj, "McapSummary.open", "request");
  if (!request || !check_read_bytes(read_bytes, "McapSummary.open")) return nullptr;
  // The summary's pointer is passed on, so the cursor reuses this parsed summary instead of
  // reading summary bytes again.
  return open_summary_cursor(s->state, read_bytes, std::move(*request), s->summary);
}

// open_many(read_bytes, requests, /): several channels in one pass.
PyObject* summary_open_many(PyObject* self, PyObject* args) {
  PyObject *read_bytes, *requests_obj;
  if (!PyArg_ParseTuple(args, "OO:McapSummary.open_many", &read_bytes, &requests_obj)) {
    return nullptr;
  }
  McapSummaryObject* s = as_summary(self);
  // Lists and tuples are used as they are, and other iterables are copied into a list; anything
  // else raises TypeError with this message.
  PyRef items = PyRef::steal(PySequence_Fast(
      requests_obj, "McapSummary.open_many() argument 'requests' must be a sequence"));
  if (!items) return nullptr;
  std::vector<dravik::mcap::ReadRequest> requests;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  requests.reserve(static_cast<std::size_t>(count));
  // Every request is converted before read_bytes is checked or any cursor is made. The first bad
  // one raises TypeError naming `requests`, and an empty sequence passes an empty vector on.
  for (Py_ssize_t i = 0; i < count; ++i) {
    auto request = request_for(s, PySequence_Fast_GET_ITEM(items.get(), i), "McapSummary.open_many",
                               "requests");
    if (!request) return nullptr;
    requests.push_back(std::move(*request));
  }
  if (!check_read_bytes(read_bytes, "McapSummary.open_many")) return nullptr;
  return open_many(s->state, read_bytes, std::move(requests), s->summary);
}

int summary_traverse(PyObject* self, visitproc visit, void* arg) {
  // Only the type is visited: each instance of a heap type holds a strong reference to it, and the
  // shared FileSummary holds no Python objects.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

void summary_dealloc(PyObject* self) {
  // The object is untracked first, so a collection cannot visit it while it is being torn down.
  PyObject_GC_UnTrack(self);
  // tp_free only frees memory, so the shared_ptr that `summary_of` placement-constructed is
  // destroyed by hand. The FileSummary stays alive while any cursor still shares it.
  as_summary(self)->summary.~shared_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // The type is dropped last because tp_free was read from it just before.
  Py_DECREF(type);
}

// Each method is wrapped by `method<>`, so a C++ exception inside it becomes MemoryError or the
// module's InternalFault.
PyMethodDef kSummaryMethods[] = {
    {"info", method<summary_info>(), METH_NOARGS,
     "info($self)\n--\n\nThe file's writer, time span, chunks and names, as a dict."},
    {"channels", method<summary_channels>(), METH_NOARGS,
     "channels($self)\n--\n\nEvery channel, ascending by id, as a list of dicts."},
    {"chunks", method<summary_chunks>(), METH_NOARGS,
     "chunks($self)\n--\n\nEvery chunk by start offset, with its messages per channel id and\n"
     "the row number of each channel's first message in it, as a list of dicts."},
    {"findings", method<summary_findings>(), METH_NOARGS,
     "findings($self)\n--\n\n"
     "What the checks of the chunk indexes and the Statistics record found, as a list\n"
     "of `SummaryFinding`, chunk findings by chunk first. A summary from `read_summary`\n"
     "holds only findings that do not refuse reads; one from `inspect_summary` may hold\n"
     "those too, and reads from it fail with the first of them."},
    {"attachments", method<summary_attachments>(), METH_NOARGS,
     "attachments($self)\n--\n\n"
     "Every attachment the summary indexes (or, for a recovered summary, the data\n"
     "section holds), as a list of dicts: offset and length of the whole record, log_time,\n"
     "create_time, data_size, name, media_type."},
    {"metadata_indexes", method<summary_metadata_indexes>(), METH_NOARGS,
     "metadata_indexes($self)\n--\n\n"
     "Every Metadata record the summary indexes (or, for a recovered summary, the data\n"
     "section holds), as a list of dicts: offset and length of the whole record, name."},
    {"open", method<summary_open>(), METH_VARARGS,
     "open($self, read_bytes, request, /)\n--\n\n"
     "A `McapCursor` over the channel a `ReadRequest` selects, starting from this\n"
     "summary: `read_bytes` is asked for the channel's chunks only (unless the\n"
     "request's limits are narrower than the summary's, when the cursor reads the\n"
     "summary again)."},
    {"open_many", method<summary_open_many>(), METH_VARARGS,
     "open_many($self, read_bytes, requests, /)\n--\n\n"
     "Several channels of this file in one pass: `requests` holds one `ReadRequest`\n"
     "per channel (the same limits for all). Each chunk holding any of them is\n"
     "fetched and checked once; the `McapMultiCursor` yields (position,\n"
     "pyarrow.RecordBatch) pairs, and a channel that fails stops alone."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSummarySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(summary_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(summary_traverse)},
    {Py_tp_methods, kSummaryMethods},
    {Py_tp_doc, const_cast<char*>("The summary of one MCAP file, made by `read_summary`.")},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves `summary_of` as the only way to make an instance, so every
// instance has a summary and a state.
PyType_Spec kSummarySpec = {
    "lorvex.McapSummary",
    sizeof(McapSummaryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    kSummarySlots,
};

// read_summary, recover_summary and inspect_summary share this body and differ only in the Read
// type driven and the function name in the format string.
template <class Read>
PyObject* summary_of(PyObject* module, PyObject* args, PyObject* kwargs, const char* format) {
  static const char* kKeywords[] = {"read_bytes", "file_size", "limits", nullptr};
  // `limits` is keyword-only (after `$` in the format) and stays Py_None when it is not given.
  PyObject *read_bytes, *size_obj, *limits_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kKeywords), &read_bytes,
                                   &size_obj, &limits_obj)) {
    return nullptr;
  }
  ModuleState* state = module_state(module);
  // read_bytes is checked before file_size, so a wrong callable is reported first.
  if (!PyCallable_Check(read_bytes)) {
    args::wrong_type_named("read_bytes must be a read_bytes(offset, length) callable, not ",
                           read_bytes);
    return nullptr;
  }
  dravik::mcap::ReadRequest request;  // for the limits' checks, the same as a read's
  if (!args::to_u64(size_obj, Arg{"file_size"}, request.file_size)) return nullptr;
  if (limits_obj != Py_None) {
    if (!args::is_instance(limits_obj, state->decode_limits_type, Arg{"limits"}, "DecodeLimits")) {
      return nullptr;
    }
    // The limits are copied out of the DecodeLimits object, so later changes to it do not reach
    // this read.
    request.limits = *as_decode_limits(state, limits_obj);
  }
  // The limits are validated before read_bytes is ever called, so invalid limits raise CodecError
  // without any I/O.
  if (auto valid = dravik::validate_limits(request.limits); !valid) {
    return raise_from_error(state, valid.error());
  }
  // The scope covers the whole drive, so log records emitted during the steps run without the lock
  // reach this module's logging.
  CallScope call(state);
  auto summary = drive<Read>(state, read_bytes, request.file_size, request.limits);
  if (!summary) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(state->summary_type);
  // tp_alloc returns zeroed memory with no C++ member constructed. Nothing between it and the
  // placement new can fail, so dealloc never meets an unconstructed shared_ptr.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_summary(self)->summary) std::shared_ptr<const FileSummary>(std::move(summary));
  as_summary(self)->state = state;
  return self;
}

PyObject* read_summary(PyObject* module, PyObject* args, PyObject* kwargs) {
  return summary_of<SummaryRead>(module, args, kwargs, "OO|$O:read_summary");
}

PyObject* recover_summary(PyObject* module, PyObject* args, PyObject* kwargs) {
  return summary_of<dravik::mcap::RecoveryScan>(module, args, kwargs, "OO|$O:recover_summary");
}

// A SummaryRead whose finish keeps a summary that reads refuse, for its findings.
class InspectRead : public SummaryRead {
 public:
  using SummaryRead::SummaryRead;
  // This hides SummaryRead::finish rather than overriding it; drive<InspectRead> calls finish()
  // through the static type, so the keep policy is used without a virtual call.
  [[nodiscard]] auto finish() { return SummaryRead::finish(FindingPolicy::keep); }
};

PyObject* inspect_summary(PyObject* module, PyObject* args, PyObject* kwargs) {
  return summary_of<InspectRead>(module, args, kwargs, "OO|$O:inspect_summary");
}

// The record bytes of parse_attachment / parse_metadata and their keyword arguments, or false
// with an exception set. `view` is released by the caller.
bool record_argument(PyObject* args, PyObject* kwargs, const char* format, Py_buffer& view,
                     std::uint64_t& file_offset, std::uint64_t* max_bytes) {
  // Metadata takes no max_bytes, and a null `max_bytes` selects its keyword list and format.
  static const char* kAttachmentKeywords[] = {"record", "file_offset", "max_bytes", nullptr};
  static const char* kMetadataKeywords[] = {"record", "file_offset", nullptr};
  PyObject* offset_obj = nullptr;
  PyObject* max_obj = nullptr;
  // "y*" fills `view` with a buffer the caller must release. When parsing fails there is nothing
  // to release.
  const bool parsed =
      max_bytes != nullptr
          ? PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                        const_cast<char**>(kAttachmentKeywords), &view, &offset_obj,
                                        &max_obj)
          : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kMetadataKeywords),
                                        &view, &offset_obj);
  if (!parsed) return false;
  const char* func = max_bytes != nullptr ? "parse_attachment" : "parse_metadata";
  // An absent file_offset keeps the caller's default of 0.
  bool ok =
      offset_obj == nullptr || args::to_u64(offset_obj, Arg{"file_offset", func}, file_offset);
  if (ok && max_bytes != nullptr && max_obj != nullptr) {
    ok = args::to_u64(max_obj, Arg{"max_bytes", func}, *max_bytes);
  }
  // On a conversion failure the buffer is released here, because callers release it only when this
  // returns true.
  if (!ok) PyBuffer_Release(&view);
  return ok;
}

// This is a view into the caller's buffer, valid only until PyBuffer_Release.
std::span<const std::uint8_t> view_bytes(const Py_buffer& view) {
  return {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
}

PyObject* parse_attachment(PyObject* module, PyObject* args, PyObject* kwargs) {
  ModuleState* state = module_state(module);
  Py_buffer view;
  std::uint64_t file_offset = 0;
  // This is the default when max_bytes is not given, and a larger record data raises
  // resource_limit.
  std::uint64_t max_bytes = dravik::mcap::kDefaultMaxAttachmentBytes;
  if (!record_argument(args, kwargs, "y*|$OO:parse_attachment", view, file_offset, &max_bytes)) {
    return nullptr;
  }
  CallScope call(state);
  std::optional<dravik::Result<dravik::mcap::AttachmentContent>> read;
  // The CRC runs over the whole data, which may be large.
  without_lock([&] {
    // The buffer stays held while the lock is released, so the span keeps pointing at the caller's
    // bytes.
    read.emplace(dravik::mcap::read_attachment(view_bytes(view), file_offset, max_bytes));
  });
  PyObject* result = nullptr;
  // On either branch `result` stays null unless the dict is complete, and the buffer is released
  // on both.
  if (!*read) {
    raise_from_error(state, read->error());
  } else {
    const auto& a = **read;
    PyRef out = PyRef::steal(PyDict_New());
    const bool ok = out && put(out.get(), "log_time", PyLong_FromUnsignedLongLong(a.log_time)) &&
                    put(out.get(), "create_time", PyLong_FromUnsignedLongLong(a.create_time)) &&
                    put(out.get(), "name", text_object(a.name)) &&
                    put(out.get(), "media_type", text_object(a.media_type)) &&
                    put(out.get(), "data",
                        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(a.data.data()),
                                                  static_cast<Py_ssize_t>(a.data.size())));
    if (ok) result = out.release();
  }
  PyBuffer_Release(&view);
  return result;
}

PyObject* parse_metadata(PyObject* module, PyObject* args, PyObject* kwargs) {
  ModuleState* state = module_state(module);
  Py_buffer view;
  std::uint64_t file_offset = 0;
  if (!record_argument(args, kwargs, "y*|$O:parse_metadata", view, file_offset, nullptr)) {
    return nullptr;
  }
  CallScope call(state);
  // Unlike the attachment, the record is parsed with the lock held.
  auto read = dravik::mcap::read_metadata(view_bytes(view), file_offset);
  PyObject* result = nullptr;
  if (!read) {
    raise_from_error(state, read.error());
  } else {
    PyRef map = PyRef::steal(PyDict_New());
    bool ok = static_cast<bool>(map);
    // A key stored twice keeps its last value, as the JSON reader does.
    for (const auto& [key, value] : read->entries) {
      // After the first failure the loop stops, and the exception it set stays.
      if (!ok) break;
      PyRef k = PyRef::steal(text_object(key));
      PyRef v = PyRef::steal(text_object(value));
      ok = k && v && PyDict_SetItem(map.get(), k.get(), v.get()) == 0;
    }
    // The outer dict is made only when the map was filled completely. Otherwise the PyRef stays
    // empty and the function returns null with the earlier exception.
    PyRef out = PyRef::steal(ok ? PyDict_New() : nullptr);
    if (out && put(out.get(), "name", text_object(read->name)) &&
        put(out.get(), "metadata", map.release())) {
      result = out.release();
    }
  }
  PyBuffer_Release(&view);
  return result;
}

// The keywords are parsed by `record_argument`; the default max_bytes in the signature is the one
// shown to Python.
PyMethodDef kParseAttachmentDef = {
    "parse_attachment", method<parse_attachment>(), METH_VARARGS | METH_KEYWORDS,
    "parse_attachment(record, *, file_offset=0, max_bytes=4294967296)\n--\n\n"
    "The fields of one whole Attachment record (its 9-byte prefix included, as an\n"
    "attachment's offset and length locate it) as a dict: log_time, create_time, name,\n"
    "media_type and data (bytes). The stored CRC is checked unless it is 0. Raises\n"
    "CodecError (with `file_offset`): corrupt_input for a damaged record or CRC mismatch,\n"
    "resource_limit when the data is longer than `max_bytes`."};

PyMethodDef kParseMetadataDef = {
    "parse_metadata", method<parse_metadata>(), METH_VARARGS | METH_KEYWORDS,
    "parse_metadata(record, *, file_offset=0)\n--\n\n"
    "The name and the string map of one whole Metadata record (its 9-byte prefix\n"
    "included) as a dict {'name': str, 'metadata': dict[str, str]}; a key stored twice\n"
    "keeps its last value. Raises CodecError (corrupt_input, with `file_offset`) for a\n"
    "damaged record."};

PyMethodDef kInspectSummaryDef = {
    "inspect_summary", method<inspect_summary>(), METH_VARARGS | METH_KEYWORDS,
    "inspect_summary(read_bytes, file_size, *, limits=None)\n--\n\n"
    "`read_summary`, except that a summary whose chunk indexes or Statistics record\n"
    "fail the checks a read makes is returned instead of raising the first failure:\n"
    "its `findings()` lists every one. Reads from it fail as reads of the file do."};

PyMethodDef kRecoverSummaryDef = {
    "recover_summary", method<recover_summary>(), METH_VARARGS | METH_KEYWORDS,
    "recover_summary(read_bytes, file_size, *, limits=None)\n--\n\n"
    "Read an MCAP file with no usable summary (none written, or the file cut off) by\n"
    "reading its data section front to back through `read_bytes(offset, length)`, up to\n"
    "the first record it cannot use, and return a `McapSummary` of what it holds. Its\n"
    "`info()` says `recovered`, `readable_bytes` and why the readable part ends there."};

PyMethodDef kReadSummaryDef = {
    "read_summary", method<read_summary>(), METH_VARARGS | METH_KEYWORDS,
    "read_summary(read_bytes, file_size, *, limits=None)\n--\n\n"
    "Read an indexed MCAP file's summary (magic, Header, Footer and summary section)\n"
    "through `read_bytes(offset, length)` and return a `McapSummary`: the listing of\n"
    "its channels, and cursors over them that read no summary bytes again."};

}  // namespace

// Each type and function is stored in the state before it is added to the module; on any failure
// this returns -1 with the exception set, and module teardown is left to release what was stored.
int register_summary(PyObject* module, ModuleState* state) {
  state->summary_type = PyType_FromModuleAndSpec(module, &kSummarySpec, nullptr);
  if (state->summary_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "McapSummary", state->summary_type) < 0) return -1;
  // This is passed as each function's module name, so the functions report "lorvex" as their
  // __module__.
  PyRef name = PyRef::steal(PyUnicode_FromString("lorvex"));
  if (!name) return -1;
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kReadSummaryDef, module, name.get()));
  if (!function) return -1;
  if (PyModule_AddObjectRef(module, "read_summary", function.get()) < 0) return -1;
  PyRef recover = PyRef::steal(PyCFunction_NewEx(&kRecoverSummaryDef, module, name.get()));
  if (!recover) return -1;
  if (PyModule_AddObjectRef(module, "recover_summary", recover.get()) < 0) return -1;
  // PyStructSequence_NewType makes a heap type that, unlike the others, is not bound to the
  // module.
  state->finding_type = reinterpret_cast<PyObject*>(PyStructSequence_NewType(&kFindingDesc));
  if (state->finding_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "SummaryFinding", state->finding_type) < 0) return -1;
  // parse_attachment and parse_metadata are registered under the names their method definitions
  // carry.
  for (PyMethodDef* def : {&kParseAttachmentDef, &kParseMetadataDef}) {
    PyRef parse = PyRef::steal(PyCFunction_NewEx(def, module, name.get()));
    if (!parse || PyModule_AddObjectRef(module, def->ml_name, parse.get()) < 0) return -1;
  }
  PyRef inspect = PyRef::steal(PyCFunction_NewEx(&kInspectSummaryDef, module, name.get()));
  if (!inspect) return -1;
  return PyModule_AddObjectRef(module, "inspect_summary", inspect.get());
}

}  // namespace lorvex
