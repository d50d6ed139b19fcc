// The binding of the core writer. Output collects in the core writer and goes to the sink in
// pieces of about kDrainBytes, so memory stays bounded by a chunk and one piece whatever the
// file's size. Bulk writes (`write_columns`) run without the interpreter lock, a piece at a time,
// taking the lock back only to hand each piece to the sink.
#include "writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "dravik/base/endian.hpp"
#include "dravik/mcap/chunk_copy.hpp"
#include "dravik/mcap/writer.hpp"
#include "edge.hpp"
#include "errors.hpp"
#include "py_ref.hpp"

namespace lorvex {

namespace {

using dravik::mcap::ChunkCompression;

// Drain threshold of 1 << 20 = 1048576 bytes. Pending output stays buffered until it reaches this
// size. In write_columns it also caps the payload gathered into one piece.
constexpr std::size_t kDrainBytes = std::size_t{1} << 20U;

// Python object layout. PyObject_HEAD comes first, so the object can be cast to and from
// PyObject*. tp_alloc does not construct `writer`, so writer_new placement-constructs it and
// writer_dealloc destroys it explicitly.
struct McapWriterObject {
  PyObject_HEAD ModuleState* state;
  PyObject* sink;  // owned; null once closed
  // Empty after finish or abandon. Together with a null `sink`, this is what ready treats as
  // closed.
  std::optional<dravik::mcap::McapWriter> writer;
  // Set by write_columns for the span in which it releases the interpreter lock. It makes any
  // other thread that enters a method fail fast instead of touching the core writer concurrently.
  bool busy;  // a call runs without the interpreter lock
};

McapWriterObject* as_writer(PyObject* self) { return reinterpret_cast<McapWriterObject*>(self); }

// An unsigned integer argument no larger than `max`.
bool to_bounded(PyObject* obj, const char* name, std::uint64_t max, std::uint64_t& out) {
  // Range and type checks come from args::to_u64. The bound is applied after it. For example, an
  // id of 70000 against UINT16_MAX (65535) raises OverflowError.
  if (!args::to_u64(obj, args::Arg{name}, out)) return false;
  if (out > max) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %llu is larger than %llu", name,
                 static_cast<unsigned long long>(out), static_cast<unsigned long long>(max));
    return false;
  }
  return true;
}

// A dict of str to str; the views live as long as the dict is not changed.
bool to_string_pairs(PyObject* obj, const char* name,
                     std::vector<std::pair<std::string_view, std::string_view>>& out) {
  // Each key and value must be text. On the first non-text entry it returns false, and `out` keeps
  // the pairs already added. Callers use the views within the same call, before any Python code
  // could change the dict.
  if (!PyDict_Check(obj)) return args::wrong_type(args::Arg{name}, "a dict of str to str", obj);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string_view k, v;
    if (!args::to_text(key, args::Arg{name}, k) || !args::to_text(value, args::Arg{name}, v)) {
      return false;
    }
    out.emplace_back(k, v);
  }
  return true;
}

// Fails unless the writer is open and no other thread is inside a call.
bool ready(McapWriterObject* w) {
  // Busy is tested before closed, so a call racing a bulk write reports "in use" even when the
  // writer is also closed.
  if (w->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the writer is in use by another thread");
    return false;
  }
  if (!w->writer || w->sink == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the writer is closed");
    return false;
  }
  return true;
}

// Hands the pending output to the sink once it reaches kDrainBytes (or whatever there is, with
// `all`). The bytes are dropped only once the sink took them.
bool drain(McapWriterObject* w, bool all) {
  // View of the bytes the core writer has produced but the sink has not yet taken.
  const auto pending = w->writer->pending();
  // Without `all`, 300000 pending bytes stay buffered. 1200000 bytes go to the sink as one piece:
  // the whole pending buffer, not just kDrainBytes of it.
  if (pending.empty() || (!all && pending.size() < kDrainBytes)) return true;
  // The pending bytes are copied into a new bytes object, so the sink may keep it after the buffer
  // is consumed.
  PyRef piece = PyRef::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(pending.data()), static_cast<Py_ssize_t>(pending.size())));
  if (!piece) return false;
  PyRef result = PyRef::steal(PyObject_CallOneArg(w->sink, piece.get()));
  // If the sink raises, nothing is consumed and the same bytes are offered again on the next
  // drain. The sink's return value is ignored.
  if (!result) return false;
  w->writer->consume_pending();
  return true;
}

// The end of every writing method: the core's failure raised, else a drain.
PyObject* finish_call(McapWriterObject* w, const dravik::Status& status) {
  // The drain happens only after the core accepted the record. So a failed record never pushes
  // output to the sink.
  if (!status) return raise_from_error(w->state, status.error());
  if (!drain(w, false)) return nullptr;
  Py_RETURN_NONE;
}

// Parses keyword-only options and maps the compression name and 13 flags onto WriterOptions. It
// creates the core writer before allocating the Python object, so an invalid option never leaves a
// half-built instance.
PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"sink",
                                    "profile",
                                    "library",
                                    "compression",
                                    "compression_level",
                                    "chunk_size",
                                    "use_chunks",
                                    "message_indexes",
                                    "chunk_indexes",
                                    "statistics",
                                    "repeat_schemas",
                                    "repeat_channels",
                                    "attachment_indexes",
                                    "metadata_indexes",
                                    "summary_offsets",
                                    "chunk_crcs",
                                    "attachment_crcs",
                                    "data_section_crc",
                                    "summary_crc",
                                    nullptr};
  PyObject* sink = nullptr;
  const char* profile = "";
  const char* library = "";
  const char* compression = "zstd";
  int level = 0;
  // Same default as the type docstring: 1 << 20 = 1048576.
  unsigned long long chunk_size = 1U << 20U;
  // One int per "p" converter, in the order of kKeywords from "use_chunks" to "summary_crc". All
  // default to 1, that is True.
  int flags[13] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // "O" is the positional sink. "$" makes everything after it keyword-only: three "s" strings, "i"
  // level, "K" chunk size, then thirteen "p" booleans.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$sssiKppppppppppppp:McapWriter",
                                   const_cast<char**>(kKeywords), &sink, &profile, &library,
                                   &compression, &level, &chunk_size, &flags[0], &flags[1],
                                   &flags[2], &flags[3], &flags[4], &flags[5], &flags[6], &flags[7],
                                   &flags[8], &flags[9], &flags[10], &flags[11], &flags[12])) {
    return nullptr;
  }
  if (!PyCallable_Check(sink))
    return args::wrong_type(args::Arg{"sink"}, "callable", sink), nullptr;
  PyObject* module = PyType_GetModuleByDef(type, &g_module_def);
  if (module == nullptr) return nullptr;
  ModuleState* state = module_state(module);

  dravik::mcap::WriterOptions options;
  options.profile = profile;
  options.library = library;
  // An empty string and "none" both select no compression. Any other name than zstd or lz4 raises
  // ValueError.
  const std::string_view name(compression);
  if (name == "zstd") {
    options.compression = ChunkCompression::zstd;
  } else if (name == "lz4") {
    options.compression = ChunkCompression::lz4;
  } else if (name.empty() || name == "none") {
    options.compression = ChunkCompression::none;
  } else {
    PyErr_Format(PyExc_ValueError,
                 "argument 'compression': '%s' is not one of 'zstd', 'lz4', 'none'", compression);
    return nullptr;
  }
  options.compression_level = level;
  options.chunk_size = chunk_size;
  // The targets must stay in the same order as flags and kKeywords. For example, flags[0]
  // ("use_chunks") sets options.use_chunks and flags[12] sets options.summary_crc.
  bool* const targets[13] = {
      &options.use_chunks,         &options.message_indexes,  &options.chunk_indexes,
      &options.statistics,         &options.repeat_schemas,   &options.repeat_channels,
      &options.attachment_indexes, &options.metadata_indexes, &options.summary_offsets,
      &options.chunk_crcs,         &options.attachment_crcs,  &options.data_section_crc,
      &options.summary_crc};
  for (int i = 0; i < 13; ++i) *targets[i] = flags[i] != 0;
  // The core may reject the combined options. Its error is raised before any Python object exists.
  auto made = dravik::mcap::McapWriter::create(std::move(options));
  if (!made) return raise_from_error(state, made.error());

  // If allocation fails, `made` still owns the core writer, and that writer is destroyed normally
  // on return.
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  McapWriterObject* w = as_writer(self.get());
  w->state = state;
  w->busy = false;
  // Placement new, because the memory from tp_alloc holds no constructed optional.
  new (&w->writer) std::optional<dravik::mcap::McapWriter>(std::move(*made));
  // The writer keeps its own reference to the sink. finish, abandon, writer_clear or
  // writer_dealloc release it.
  Py_INCREF(sink);
  w->sink = sink;
  return self.release();
}

PyObject* writer_add_schema(PyObject* self, PyObject* args) {
  McapWriterObject* w = as_writer(self);
  PyObject *id_obj, *data_obj;
  const char *name, *encoding;
  Py_ssize_t name_len, encoding_len;
  if (!PyArg_ParseTuple(args, "Os#s#O:add_schema", &id_obj, &name, &name_len, &encoding,
                        &encoding_len, &data_obj)) {
    return nullptr;
  }
  std::uint64_t id = 0;
  args::BytesArg data;
  // Arguments are converted before ready. So a bad argument raises its own type error even on a
  // closed writer. The id is bounded only to 16 bits here; any further validity is left to the
  // core.
  if (!to_bounded(id_obj, "id", UINT16_MAX, id) || !data.convert(data_obj, args::Arg{"data"}) ||
      !ready(w)) {
    return nullptr;
  }
  return finish_call(w, w->writer->add_schema(static_cast<std::uint16_t>(id),
                                              {name, static_cast<std::size_t>(name_len)},
                                              {encoding, static_cast<std::size_t>(encoding_len)},
                                              {data.data(), data.size()}));
}

PyObject* writer_add_channel(PyObject* self, PyObject* args) {
  McapWriterObject* w = as_writer(self);
  PyObject *id_obj, *schema_obj, *metadata_obj;
  const char *topic, *encoding;
  Py_ssize_t topic_len, encoding_len;
  if (!PyArg_ParseTuple(args, "OOs#s#O:add_channel", &id_obj, &schema_obj, &topic, &topic_len,
                        &encoding, &encoding_len, &metadata_obj)) {
    return nullptr;
  }
  std::uint64_t id = 0, schema_id = 0;
  std::vector<std::pair<std::string_view, std::string_view>> metadata;
  if (!to_bounded(id_obj, "id", UINT16_MAX, id) ||
      !to_bounded(schema_obj, "schema_id", UINT16_MAX, schema_id) ||
      !to_string_pairs(metadata_obj, "metadata", metadata) || !ready(w)) {
    return nullptr;
  }
  return finish_call(w, w->writer->add_channel(
                            static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(schema_id),
                            {topic, static_cast<std::size_t>(topic_len)},
                            {encoding, static_cast<std::size_t>(encoding_len)}, metadata));
}

// METH_FASTCALL receives a C array of arguments, so the count is checked by hand. Keywords are not
// accepted.
PyObject* writer_write_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  McapWriterObject* w = as_writer(self);
  if (nargs != 5) {
    PyErr_Format(PyExc_TypeError, "write_message() takes 5 arguments (%zd given)", nargs);
    return nullptr;
  }
  std::uint64_t channel_id = 0, sequence = 0, log_time = 0, publish_time = 0;
  args::BytesArg data;
  // Each value is bounded to the width of the record field it fills: channel id 16 bits, sequence
  // 32 bits, and both times 64 bits.
  if (!to_bounded(args[0], "channel_id", UINT16_MAX, channel_id) ||
      !to_bounded(args[1], "sequence", UINT32_MAX, sequence) ||
      !to_bounded(args[2], "log_time", UINT64_MAX, log_time) ||
      !to_bounded(args[3], "publish_time", UINT64_MAX, publish_time) ||
      !data.convert(args[4], args::Arg{"data"}) || !ready(w)) {
    return nullptr;
  }
  return finish_call(w, w->writer->write_message(static_cast<std::uint16_t>(channel_id),
                                                 static_cast<std::uint32_t>(sequence), log_time,
                                                 publish_time, {data.data(), data.size()}));
}

// write_columns(channel_id, count, log_times, publish_times, sequences, data_offsets, data,
//               channel_ids=None)
PyObject* writer_write_columns(PyObject* self, PyObject* args) {
  McapWriterObject* w = as_writer(self);
  PyObject *channel_obj, *count_obj, *bufs[6];
  // PyArg_ParseTuple leaves an omitted optional argument untouched, so None marks "no channel_ids
  // column".
  bufs[5] = Py_None;
  if (!PyArg_ParseTuple(args, "OOOOOOO|O:write_columns", &channel_obj, &count_obj, &bufs[0],
                        &bufs[1], &bufs[2], &bufs[3], &bufs[4], &bufs[5])) {
    return nullptr;
  }
  static const char* const kNames[6] = {"log_times",    "publish_times", "sequences",
                                        "data_offsets", "data",          "channel_ids"};
  std::uint64_t channel_id = 0, count = 0;
  args::BytesArg views[6];
  if (!to_bounded(channel_obj, "channel_id", UINT16_MAX, channel_id) ||
      !to_bounded(count_obj, "count", UINT64_MAX, count)) {
    return nullptr;
  }
  // Only the first five buffers are converted when channel_ids is absent. The sixth BytesArg then
  // stays empty, and all.channel_ids is not set.
  const int given = bufs[5] == Py_None ? 5 : 6;
  for (int i = 0; i < given; ++i) {
    if (!views[i].convert(bufs[i], args::Arg{kNames[i]})) return nullptr;
  }
  if (!ready(w)) return nullptr;
  // Spans over the caller's buffers. Nothing is copied. Every piece below takes subspans of these
  // spans.
  dravik::mcap::MessageColumns all;
  all.count = count;
  all.log_times = {views[0].data(), views[0].size()};
  all.publish_times = {views[1].data(), views[1].size()};
  all.sequences = {views[2].data(), views[2].size()};
  all.data_offsets = {views[3].data(), views[3].size()};
  all.data = {views[4].data(), views[4].size()};
  if (given == 6) all.channel_ids = {views[5].data(), views[5].size()};
  dravik::mcap::McapWriter& writer = *w->writer;
  const auto channel = static_cast<std::uint16_t>(channel_id);

  CallScope scope(w->state);
  // Cleared however the call ends, a C++ exception included (the barrier turns it into a
  // Python one and the writer stays usable).
  struct Busy {
    bool& flag;
    explicit Busy(bool& f) : flag(f) { flag = true; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() { flag = false; }
  } busy(w->busy);
  // All rows or none: the columns are checked whole before the first piece is written.
  dravik::Status status = without_lock([&] { return dravik::mcap::check_message_columns(all); });
  std::uint64_t row = 0;
  bool first = true;
  // `first` forces one pass even when count is 0. Then end = min(1, 0) = 0, and write_messages
  // gets a piece with zero rows.
  while (status && (first || row < count)) {
    first = false;
    // Rows up to about kDrainBytes of payload, at least one, written without the lock. The
    // offsets were checked above, so the differences below cannot wrap.
    const auto piece = without_lock([&] {
      // Reads offset entry r as a little-endian uint64. Entry r is the start of row r in `data`,
      // and entry r + 1 is its end.
      const auto offset_at = [&](std::uint64_t r) {
        return dravik::base::load_le<std::uint64_t>(all.data_offsets.data() + r * 8);
      };
      // The piece grows while the payload from the piece's first row to the end of row `end` stays
      // under kDrainBytes. For example, offsets [0, 400000, 800000, 1200000, 1300000] with count 4
      // give rows 0–1, then rows 2–3. A single row larger than kDrainBytes still forms a piece of
      // its own, because `end` starts at row + 1.
      std::uint64_t end = std::min(row + 1, count);
      const std::uint64_t start_offset = offset_at(row);
      while (end < count && offset_at(end + 1) - start_offset < kDrainBytes) ++end;
      dravik::mcap::MessageColumns part;
      // Byte widths per row: 8 for times and offsets, 4 for sequences, 2 for channel ids.
      // data_offsets takes count + 1 entries, so the last row's end is included. `data` stays
      // whole because the offsets index the full buffer.
      part.count = end - row;
      part.log_times = all.log_times.subspan(row * 8, part.count * 8);
      part.publish_times = all.publish_times.subspan(row * 8, part.count * 8);
      part.sequences = all.sequences.subspan(row * 4, part.count * 4);
      part.data_offsets = all.data_offsets.subspan(row * 8, (part.count + 1) * 8);
      part.data = all.data;
      if (!all.channel_ids.empty())
        part.channel_ids = all.channel_ids.subspan(row * 2, part.count * 2);
      // Runs without the lock, so only the core writer is touched here. The status is read after
      // the lambda returns.
      status = writer.write_messages(channel, part);
      return end;
    });
    row = piece;
    // The drain runs with the lock held again. If the sink raises here, the rows of earlier pieces
    // and of this one are already written; only the check above is all or nothing.
    if (status && !drain(w, false)) return nullptr;
  }
  // The failure comes from either the whole-column check or one of the write_messages calls.
  if (!status) return raise_from_error(w->state, status.error());
  Py_RETURN_NONE;
}

// add_attachment(log_time, create_time, name, media_type, data)
PyObject* writer_add_attachment(PyObject* self, PyObject* args) {
  McapWriterObject* w = as_writer(self);
  PyObject *log_obj, *create_obj, *data_obj;
  const char *name, *media_type;
  Py_ssize_t name_len, media_len;
  if (!PyArg_ParseTuple(args, "OOs#s#O:add_attachment", &log_obj, &create_obj, &name, &name_len,
                        &media_type, &media_len, &data_obj)) {
    return nullptr;
  }
  std::uint64_t log_time = 0, create_time = 0;
  args::BytesArg data;
  if (!to_bounded(log_obj, "log_time", UINT64_MAX, log_time) ||
      !to_bounded(create_obj, "create_time", UINT64_MAX, create_time) ||
      !data.convert(data_obj, args::Arg{"data"}) || !ready(w)) {
    return nullptr;
  }
  return finish_call(w, w->writer->add_attachment(log_time, create_time,
                                                  {name, static_cast<std::size_t>(name_len)},
                                                  {media_type, static_cast<std::size_t>(media_len)},
                                                  {data.data(), data.size()}));
}

PyObject* writer_add_metadata(PyObject* self, PyObject* args) {
  McapWriterObject* w = as_writer(self);
  const char* name;
  Py_ssize_t name_len;
  PyObject* metadata_obj;
  if (!PyArg_ParseTuple(args, "s#O:add_metadata", &name, &name_len, &metadata_obj)) {
    return nullptr;
  }
  std::vector<std::pair<std::string_view, std::string_view>> metadata;
  if (!to_string_pairs(metadata_obj, "metadata", metadata) || !ready(w)) return nullptr;
  return finish_call(w,
                     w->writer->add_metadata({name, static_cast<std::size_t>(name_len)}, metadata));
}

// add_chunk(message_start_time, message_end_time, uncompressed_size, uncompressed_crc,
//           compression, records, indexes): indexes maps channel id to [(log_time, offset)].
PyObject* writer_add_chunk(PyObject* self, PyObject* args) {
  McapWriterObject* w = as_writer(self);
  PyObject *start_obj, *end_obj, *size_obj, *crc_obj, *records_obj, *indexes_obj;
  const char* compression;
  Py_ssize_t compression_len;
  if (!PyArg_ParseTuple(args, "OOOOs#OO:add_chunk", &start_obj, &end_obj, &size_obj, &crc_obj,
                        &compression, &compression_len, &records_obj, &indexes_obj)) {
    return nullptr;
  }
  dravik::mcap::ChunkCopy chunk;
  std::uint64_t crc = 0;
  args::BytesArg records;
  if (!to_bounded(start_obj, "message_start_time", UINT64_MAX, chunk.message_start_time) ||
      !to_bounded(end_obj, "message_end_time", UINT64_MAX, chunk.message_end_time) ||
      !to_bounded(size_obj, "uncompressed_size", UINT64_MAX, chunk.uncompressed_size) ||
      !to_bounded(crc_obj, "uncompressed_crc", UINT32_MAX, crc) ||
      !records.convert(records_obj, args::Arg{"records"})) {
    return nullptr;
  }
  if (!PyDict_Check(indexes_obj)) {
    return args::wrong_type(args::Arg{"indexes"}, "a dict", indexes_obj), nullptr;
  }
  // One list of (log_time, offset) per dict key. indexes is built alongside it, with one
  // ChunkChannelIndex per channel.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> entries;
  std::vector<dravik::mcap::ChunkChannelIndex> indexes;
  // Sized to the dict, so `entries` never reallocates while the dict is walked.
  entries.reserve(static_cast<std::size_t>(PyDict_Size(indexes_obj)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(indexes_obj, &pos, &key, &value)) {
    std::uint64_t channel_id = 0;
    if (!to_bounded(key, "indexes", UINT16_MAX, channel_id)) return nullptr;
    // Accepts a list, a tuple or any iterable. is_pair then requires each item to be a two-element
    // pair.
    PyRef items = PyRef::steal(
        PySequence_Fast(value, "argument 'indexes': entries must be a list of (log_time, offset)"));
    if (!items) return nullptr;
    auto& list = entries.emplace_back();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    list.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      std::uint64_t log_time = 0, offset = 0;
      if (!args::is_pair(item, args::Arg{"indexes"}) ||
          !to_bounded(PyTuple_GET_ITEM(item, 0), "indexes", UINT64_MAX, log_time) ||
          !to_bounded(PyTuple_GET_ITEM(item, 1), "indexes", UINT64_MAX, offset)) {
        return nullptr;
      }
      list.emplace_back(log_time, offset);
    }
    indexes.push_back({static_cast<std::uint16_t>(channel_id), list});
  }
  // ready is checked only after the whole dict has been converted. The CRC was bounded to 32 bits
  // above, so the cast that follows keeps every bit.
  if (!ready(w)) return nullptr;
  chunk.uncompressed_crc = static_cast<std::uint32_t>(crc);
  chunk.compression = {compression, static_cast<std::size_t>(compression_len)};
  chunk.records = {records.data(), records.size()};
  chunk.indexes = indexes;
  return finish_call(w, w->writer->add_chunk(chunk));
}

// copy_chunk(record, message_indexes, offset, counts): a Chunk record and its MessageIndex
// records as read from another file at `offset`, copied without decompressing; `counts` maps
// channel id to the messages the source's chunk index counts in it.
PyObject* writer_copy_chunk(PyObject* self, PyObject* args) {
  McapWriterObject* w = as_writer(self);
  PyObject *record_obj, *indexes_obj, *offset_obj, *counts_obj;
  if (!PyArg_ParseTuple(args, "OOOO:copy_chunk", &record_obj, &indexes_obj, &offset_obj,
                        &counts_obj)) {
    return nullptr;
  }
  args::BytesArg record, indexes;
  std::uint64_t offset = 0;
  if (!record.convert(record_obj, args::Arg{"record"}) ||
      !indexes.convert(indexes_obj, args::Arg{"message_indexes"}) ||
      !to_bounded(offset_obj, "offset", UINT64_MAX, offset)) {
    return nullptr;
  }
  if (!PyDict_Check(counts_obj)) {
    return args::wrong_type(args::Arg{"counts"}, "a dict", counts_obj), nullptr;
  }
  std::vector<std::pair<std::uint16_t, std::uint64_t>> counts;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(counts_obj, &pos, &key, &value)) {
    std::uint64_t channel_id = 0, count = 0;
    if (!to_bounded(key, "counts", UINT16_MAX, channel_id) ||
        !to_bounded(value, "counts", UINT64_MAX, count)) {
      return nullptr;
    }
    counts.emplace_back(static_cast<std::uint16_t>(channel_id), count);
  }
  if (!ready(w)) return nullptr;
  // Parses the Chunk record and the MessageIndex bytes against `offset` and the per-channel
  // counts. On failure the error is raised and add_chunk is never reached, so nothing is written.
  auto copied = dravik::mcap::read_chunk_copy({record.data(), record.size()},
                                              {indexes.data(), indexes.size()}, offset, counts);
  if (!copied) return raise_from_error(w->state, copied.error());
  return finish_call(w, w->writer->add_chunk(copied->copy));
}

// finish(): writes the end of the file and hands every byte left to the sink, then lets the sink
// go. Closing twice is allowed; the second does nothing.
PyObject* writer_finish(PyObject* self, PyObject*) {
  McapWriterObject* w = as_writer(self);
  // ready sets the "in use" error. The comma expression then returns null.
  if (w->busy) return ready(w), nullptr;
  // A null sink means finish, abandon or writer_clear already ran. Calling again is a no-op.
  if (w->sink == nullptr) Py_RETURN_NONE;
  // If a previous finish wrote the end but the sink then raised, the writer and sink are kept. A
  // second call skips finish and only retries the drain.
  if (!w->writer->finished()) {
    const dravik::Status status = w->writer->finish();
    if (!status) return raise_from_error(w->state, status.error());
  }
  if (!drain(w, true)) return nullptr;
  // The sink and the core writer are released only after every byte was handed over.
  Py_CLEAR(w->sink);
  w->writer.reset();
  Py_RETURN_NONE;
}

// abandon(): drops the writer and its pending output without writing the end of the file.
PyObject* writer_abandon(PyObject* self, PyObject*) {
  McapWriterObject* w = as_writer(self);
  if (w->busy) return ready(w), nullptr;
  // Works on an open or closed writer alike. Pending bytes are dropped with the core writer, not
  // drained.
  Py_CLEAR(w->sink);
  w->writer.reset();
  Py_RETURN_NONE;
}

// The getter returns None once finish or abandon has reset the writer.
PyObject* writer_offset(PyObject* self, void*) {
  McapWriterObject* w = as_writer(self);
  if (!w->writer) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(w->writer->offset());
}

// Instances of a heap type visit their type. The sink may refer back to this writer, which would
// form a cycle.
int writer_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_writer(self)->sink);
  return 0;
}

// Only the sink is cleared. The writer stays, but ready then reports the object as closed.
int writer_clear(PyObject* self) {
  Py_CLEAR(as_writer(self)->sink);
  return 0;
}

// The object is untracked before anything is torn down. The optional is destroyed explicitly to
// match the placement new. The type is released after tp_free because a heap type's instances hold
// a reference to it.
void writer_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  McapWriterObject* w = as_writer(self);
  Py_CLEAR(w->sink);
  w->writer.~optional();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kWriterMethods[] = {
    {"add_schema", method<writer_add_schema>(), METH_VARARGS,
     "add_schema($self, id, name, encoding, data, /)\n--\n\n"
     "Adds a Schema record; `id` is non-zero and new."},
    {"add_channel", method<writer_add_channel>(), METH_VARARGS,
     "add_channel($self, id, schema_id, topic, message_encoding, metadata, /)\n--\n\n"
     "Adds a Channel record; `schema_id` is 0 or an added schema, `metadata` a dict of str."},
    {"write_message", method<writer_write_message>(), METH_FASTCALL,
     "write_message($self, channel_id, sequence, log_time, publish_time, data, /)\n--\n\n"
     "Writes one Message record on an added channel."},
    {"write_columns", method<writer_write_columns>(), METH_VARARGS,
     "write_columns($self, channel_id, count, log_times, publish_times, sequences,\n"
     "              data_offsets, data, channel_ids=None, /)\n--\n\n"
     "Writes `count` messages from little-endian column buffers (uint64 times, uint32\n"
     "sequences, count + 1 int64 offsets into `data`, and optionally uint16 channel ids\n"
     "naming each row's channel in place of `channel_id`), without the interpreter lock.\n"
     "The columns are checked whole first: on a failure no row is written."},
    {"add_attachment", method<writer_add_attachment>(), METH_VARARGS,
     "add_attachment($self, log_time, create_time, name, media_type, data, /)\n--\n\n"
     "Writes an Attachment record."},
    {"add_metadata", method<writer_add_metadata>(), METH_VARARGS,
     "add_metadata($self, name, metadata, /)\n--\n\nWrites a Metadata record."},
    {"add_chunk", method<writer_add_chunk>(), METH_VARARGS,
     "add_chunk($self, message_start_time, message_end_time, uncompressed_size,\n"
     "          uncompressed_crc, compression, records, indexes, /)\n--\n\n"
     "Writes a chunk as it was read elsewhere, without decompressing it: `records` are\n"
     "its compressed bytes and `indexes` maps each channel id with messages in it to its\n"
     "(log_time, offset) entries."},
    {"copy_chunk", method<writer_copy_chunk>(), METH_VARARGS,
     "copy_chunk($self, record, message_indexes, offset, counts, /)\n--\n\n"
     "Copies a Chunk record read at file `offset` of another file, with the MessageIndex\n"
     "records after it, without decompressing it. `counts` maps channel id to the messages\n"
     "its chunk index counts; message indexes that count otherwise raise CodecError\n"
     "(corrupt_input) and nothing is written."},
    {"finish", method<writer_finish>(), METH_NOARGS,
     "finish($self)\n--\n\nWrites the end of the file, hands the rest to the sink and\n"
     "closes the writer."},
    {"abandon", method<writer_abandon>(), METH_NOARGS,
     "abandon($self)\n--\n\nCloses the writer without writing the end of the file."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kWriterGetSet[] = {
    {"offset", guard<writer_offset>, nullptr, "The file size so far (None once closed).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kWriterSlots[] = {
    {Py_tp_new, slot<writer_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(writer_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(writer_clear)},
    {Py_tp_methods, kWriterMethods},
    {Py_tp_getset, kWriterGetSet},
    {Py_tp_doc,
     const_cast<char*>("NativeMcapWriter(sink, *, profile='', library='', compression='zstd',\n"
                       "           compression_level=0, chunk_size=1048576, use_chunks=True,\n"
                       "           message_indexes=True, chunk_indexes=True, statistics=True,\n"
                       "           repeat_schemas=True, repeat_channels=True,\n"
                       "           attachment_indexes=True, metadata_indexes=True,\n"
                       "           summary_offsets=True, chunk_crcs=True, attachment_crcs=True,\n"
                       "           data_section_crc=True, summary_crc=True)\n--\n\n"
                       "Writes an MCAP file, handing its bytes to `sink` (a callable taking\n"
                       "bytes) in order. `lorvex.McapWriter` is the interface for programs.")},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC is what makes the traverse and clear slots take effect.
PyType_Spec kWriterSpec = {
    "lorvex.NativeMcapWriter",
    sizeof(McapWriterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    kWriterSlots,
};

}  // namespace

int register_writer(PyObject* module, ModuleState*) {
  // Binding the type to `module` is what lets PyType_GetModuleByDef in writer_new find the module
  // state. PyModule_AddObjectRef adds its own reference, and PyRef drops this one.
  PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &kWriterSpec, nullptr));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "NativeMcapWriter", type.get());
}

}  // namespace lorvex
