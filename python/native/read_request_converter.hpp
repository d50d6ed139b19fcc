// The read request from Python to the core: the one place that knows a request's keywords, their
// defaults and their conversion, and the ReadRequest class that carries a converted request to
// McapSummary.open and McapSummary.open_many.
#pragma once

#include "dravik/mcap/read_request.hpp"
#include "module_state.hpp"

namespace lorvex {

// A request's arguments as given, borrowed from the call; null where one was not given.
struct RequestArgs {
  PyObject* timestamp = nullptr;
  PyObject* projection = nullptr;
  PyObject* channel = nullptr;
  PyObject* time_window = nullptr;
  PyObject* row_number_range = nullptr;
  PyObject* timestamp_offset_ns = nullptr;
  PyObject* limits = nullptr;
  PyObject* timestamp_column_base = nullptr;
  PyObject* row_number_column_base = nullptr;
};

// Parses open_mcap_file(read_bytes, file_size, *, <the request's keywords>): the two positional
// arguments into `read_bytes` and `file_size`, the rest into `out` (all borrowed from the call).
// False with TypeError set, worded by the interpreter for open_mcap_file().
bool parse_open_arguments(PyObject* args, PyObject* kwargs, PyObject** read_bytes,
                          PyObject** file_size, RequestArgs& out);

// Every argument of `given` but the channel into `request` (its file_size is left alone);
// `caller` names the function the user called in the message of a missing timestamp. False with
// the exception set: TypeError or OverflowError for a value of the wrong type or range (worded
// as args:: words it), nothing else; the core checks the values when the cursor opens.
bool convert_request_fields(ModuleState* state, const RequestArgs& given, const char* caller,
                            dravik::mcap::ReadRequest& request);

// The channel selector of `given` into `request`: a ChannelId, a TopicName, or None / not given
// for the file's only channel. False with TypeError set.
bool convert_channel(ModuleState* state, const RequestArgs& given,
                     dravik::mcap::ReadRequest& request);

// Adds the ReadRequest class and the reserved column metadata keys (ROW_NUMBER_METADATA_KEY,
// TIMESTAMP_METADATA_KEY, as bytes) to `module`; -1 with an exception set.
int register_read_request(PyObject* module, ModuleState* state);

// The request a ReadRequest object holds, or null (no exception) when `obj` is not one. The
// pointer lives as long as `obj`.
const dravik::mcap::ReadRequest* as_read_request(ModuleState* state, PyObject* obj);

}  // namespace lorvex
