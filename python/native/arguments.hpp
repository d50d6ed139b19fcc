// Argument conversion for every entry point of the module: one set of converters, one wording.
//
// A wrong type reads "{argument} must be {expected}, not {type}", where {argument} is
// "argument '{name}': " for the argument classes and open_mcap_file, and
// "{func}() argument '{name}'" for RosCdrCodec's calls. A TypeError raised by the interpreter
// while converting (an object that is no integer, a sequence that cannot be iterated) gets the
// same name in front. Integers that do not fit raise OverflowError as the interpreter words it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "py_ref.hpp"

namespace lorvex::args {

// An argument as failures name it. With no name, failures are raised as they come.
struct Arg {
  const char* name = nullptr;
  const char* func = nullptr;  // set: "{func}() argument '{name}'"; unset: "argument '{name}': "
};

// Raises TypeError "{argument} must {verb} {expected}, not {type name of obj}"; returns false.
bool wrong_type(const Arg& arg, const char* expected, PyObject* obj, const char* verb = "be");

// Puts the argument's name in front of a raised TypeError; any other exception is left alone.
void name_type_error(const Arg& arg);

// A str as UTF-8. The view lives as long as `obj` (it is the str's own UTF-8 form).
bool to_text(PyObject* obj, const Arg& arg, std::string_view& out);
bool to_text(PyObject* obj, const Arg& arg, std::string& out);

// A sequence of str (a str itself is refused), and a sequence of such sequences.
bool to_names(PyObject* obj, const Arg& arg, std::vector<std::string>& out);
bool to_paths(PyObject* obj, const Arg& arg, std::vector<std::vector<std::string>>& out);

// An int (an instance of int, bool included) fitting the target.
bool to_u64(PyObject* obj, const Arg& arg, std::uint64_t& out);
bool to_i64(PyObject* obj, const Arg& arg, std::int64_t& out);

// Anything with __index__ fitting an unsigned 64-bit integer.
bool to_index(PyObject* obj, const Arg& arg, std::uint64_t& out);

// `obj` is an instance of `type` (named `class_name` in the refusal).
bool is_instance(PyObject* obj, PyObject* type, const Arg& arg, const char* class_name);

// `obj` is a tuple of exactly two items.
bool is_pair(PyObject* obj, const Arg& arg);

// Raises TypeError "{prefix}{__name__ of obj's type}"; for the texts that name a type by its
// bare name (`tp_name` carries "lorvex." for the module's own classes). Returns false.
bool wrong_type_named(const char* prefix, PyObject* obj);

// A bytes-like argument's bytes, borrowed for the call: a bytes object in place, other contiguous
// buffers (bytearray, memoryview) held through the buffer protocol until destruction.
class BytesArg {
 public:
  BytesArg() = default;
  BytesArg(const BytesArg&) = delete;
  BytesArg& operator=(const BytesArg&) = delete;
  ~BytesArg();

  bool convert(PyObject* obj, const Arg& arg);
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace lorvex::args
