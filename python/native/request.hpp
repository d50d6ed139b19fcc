// The argument classes of open_mcap_file and the conversions the binding needs from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/read_terms.hpp"
#include "dravik/mcap/read_request.hpp"
#include "module_state.hpp"

namespace lorvex {

// A str from UTF-8 text, bad bytes replaced (texts from files are not trusted to be UTF-8).
PyObject* text_object(std::string_view text);

// A new list of str.
PyObject* names_list(const std::vector<std::string>& names);

// Adds TimestampSource, Projection, ChannelId, TopicName and DecodeLimits to `module`, in this
// order; -1 with an exception set on failure.
int register_argument_classes(PyObject* module, ModuleState* state);

// The wrapped core record, or null (absent) when `obj` is not an instance of the class. The
// pointers live as long as `obj`.
const dravik::TimestampSource* as_timestamp_source(ModuleState* state, PyObject* obj);
const dravik::Projection* as_projection(ModuleState* state, PyObject* obj);
std::optional<dravik::mcap::ChannelSelector> as_channel_selector(ModuleState* state, PyObject* obj);
const dravik::DecodeLimits* as_decode_limits(ModuleState* state, PyObject* obj);

}  // namespace lorvex
