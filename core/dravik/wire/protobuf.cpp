#include "dravik/wire/protobuf.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravik/base/log.hpp"
#include "dravik/wire/protobuf_model.hpp"
#include "dravik/wire/protobuf_wire.hpp"

namespace dravik::wire {

namespace {

namespace pb = google::protobuf;

// The published logger name users configure (dravik.decode.protobuf); it outlived the folder.
constexpr std::string_view kLogTarget = "dravik::decode::protobuf";

// Nested messages deeper than this are not walked by `statistics`.
constexpr int kMaxStatisticsDepth = 8;

// The descriptor library writes a line to stderr when a parsed string is not UTF-8, whether or
// not the parse then fails. Schema data and payloads come from the file, and what is wrong with
// them reaches the caller as a failure; a hostile file must not also write to the terminal.
// Newer releases log through Abseil and have no scoped silencer; there the line stays.
#if defined(GOOGLE_PROTOBUF_VERSION) && GOOGLE_PROTOBUF_VERSION < 4022000
using QuietParse = pb::LogSilencer;
#else
struct QuietParse {};
#endif

std::unexpected<DecodeFailure> decode_error(std::string text) {
  return std::unexpected(DecodeFailure::decode(std::move(text)));
}

class Collector final : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*,
                ErrorLocation, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += filename;
    if (!element_name.empty()) text += ": " + element_name;
    text += ": " + message;
  }
  std::string text;
};

// Every message of `file`, each before the messages nested in it.
void append_messages(const pb::Descriptor* message, std::vector<std::string>& out) {
  out.push_back(message->full_name());
  for (int k = 0; k < message->nested_type_count(); ++k) {
    append_messages(message->nested_type(k), out);
  }
}

struct Pool {
  std::unique_ptr<pb::DescriptorPool> pool = std::make_unique<pb::DescriptorPool>();
  std::vector<const pb::FileDescriptor*> files;  // in the order they were built
};

// Builds every file of the set, each after the files of the set it imports. An import the set
// does not hold is left for the pool to refuse. The walk keeps its own stack: a long chain of
// imports is input.
DecodeResult<Pool> build_pool(const pb::FileDescriptorSet& set) {
  Pool out;
  std::unordered_map<std::string, int> by_name;
  for (int k = 0; k < set.file_size(); ++k) {
    const auto& file = set.file(k);
    auto [it, added] = by_name.emplace(file.name(), k);
    if (!added && file.SerializeAsString() != set.file(it->second).SerializeAsString()) {
      return decode_error("Failed to build descriptor pool: file \"" + file.name() +
                          "\" appears twice with different contents");
    }
  }
  enum class State : std::uint8_t { New, Visiting, Built };
  std::vector<State> state(set.file_size(), State::New);
  Collector collector;
  for (int start = 0; start < set.file_size(); ++start) {
    // (file index, next dependency to look at)
    std::vector<std::pair<int, int>> stack;
    if (state[start] == State::New && by_name[set.file(start).name()] == start) {
      stack.emplace_back(start, 0);
      state[start] = State::Visiting;
    }
    while (!stack.empty()) {
      auto& [index, next] = stack.back();
      const auto& file = set.file(index);
      if (next < file.dependency_size()) {
        auto dep = by_name.find(file.dependency(next++));
        if (dep == by_name.end()) continue;
        if (state[dep->second] == State::Visiting) {
          return decode_error("Failed to build descriptor pool: file \"" + file.name() +
                              "\" imports \"" + file.dependency(next - 1) +
                              "\", which imports it in turn");
        }
        if (state[dep->second] == State::New) {
          state[dep->second] = State::Visiting;
          stack.emplace_back(dep->second, 0);
        }
        continue;
      }
      const pb::FileDescriptor* built = out.pool->BuildFileCollectingErrors(file, &collector);
      if (built == nullptr) {
        return decode_error("Failed to build descriptor pool: " +
                            (collector.text.empty() ? "file \"" + file.name() + "\" does not build"
                                                    : collector.text));
      }
      out.files.push_back(built);
      state[index] = State::Built;
      stack.pop_back();
    }
  }
  return out;
}

// Records what `statistics` looks at, as counts.
void walk(const pb::Message& message, int depth, wire::DecodeStatistics& stats) {
  const pb::Reflection* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->is_repeated()) continue;  // lists and maps are not recorded
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_BOOL:
      case pb::FieldDescriptor::CPPTYPE_INT32:
      case pb::FieldDescriptor::CPPTYPE_INT64:
      case pb::FieldDescriptor::CPPTYPE_UINT32:
      case pb::FieldDescriptor::CPPTYPE_UINT64:
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        ++stats.scalars;
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < kMaxStatisticsDepth) {
          ++stats.structs;
          walk(reflection->GetMessage(message, field), depth + 1, stats);
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        break;
    }
  }
}

class ProtobufDecoder final : public wire::ChannelDecoder {
 public:
  ProtobufDecoder(Pool pool, const pb::Descriptor* message)
      : pool_(std::move(pool)), message_(message) {}

  DecodeStatus decode(wire::Bytes, wire::DecodeSink&) const override {
    return std::unexpected(
        DecodeFailure::unsupported_schema_encoding(std::string(kProtobufNotDecoded)));
  }

  DecodeResult<wire::DecodeStatistics> statistics(wire::Bytes payload) const override {
    pb::DynamicMessageFactory factory(pool_.pool.get());
    const pb::Message* prototype = factory.GetPrototype(message_);
    if (prototype == nullptr) return std::unexpected(DecodeFailure::protobuf("no prototype"));
    std::unique_ptr<pb::Message> message(prototype->New());
    const QuietParse quiet;
    // Partial: a missing required field is not a malformed payload, and the full parse would
    // write a log line of its own.
    if (payload.size() > static_cast<std::size_t>(INT32_MAX) ||
        !message->ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return std::unexpected(DecodeFailure::protobuf("the payload is not a valid " +
                                                     message_->full_name() + " message"));
    }
    wire::DecodeStatistics stats;
    walk(*message, 0, stats);
    return stats;
  }

 private:
  Pool pool_;  // owns the descriptor `message_` points into
  const pb::Descriptor* message_;
};

// The pool built from the set, and the message type the schema name resolves to in it.
struct Resolved {
  Pool pool;
  const pb::Descriptor* message;  // points into `pool`, whose pool object never moves
};

DecodeResult<Resolved> resolve(std::span<const std::uint8_t> schema_data,
                               std::string_view schema_name) {
  std::optional<Pool> pool;
  try {
    pb::FileDescriptorSet set;
    const QuietParse quiet;
    // Partial: required fields of descriptor options are not needed to link the files, and the
    // full parse would write a log line of its own.
    if (schema_data.size() > static_cast<std::size_t>(INT32_MAX) ||
        !set.ParsePartialFromArray(schema_data.data(), static_cast<int>(schema_data.size()))) {
      return decode_error(
          "Failed to build descriptor pool: the schema data is not a valid FileDescriptorSet");
    }
    DRAVIK_TRY_ASSIGN(pool, build_pool(set));
  } catch (const std::exception& e) {
    return decode_error("the descriptor library failed while building the pool for schema '" +
                        std::string(schema_name) + "': " + e.what());
  } catch (...) {
    return decode_error("the descriptor library failed while building the pool for schema '" +
                        std::string(schema_name) + "': unknown panic");
  }

  std::string normalised(schema_name);
  std::replace(normalised.begin(), normalised.end(), '/', '.');
  const pb::Descriptor* message = pool->pool->FindMessageTypeByName(normalised);
  if (message == nullptr) {
    std::vector<std::string> names;
    for (const pb::FileDescriptor* file : pool->files) {
      for (int k = 0; k < file->message_type_count(); ++k) {
        append_messages(file->message_type(k), names);
      }
    }
    std::string listed = "[";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k != 0) listed += ", ";
      listed += "\"" + names[k] + "\"";
    }
    listed += "]";
    return decode_error("Message type '" + std::string(schema_name) + "' (normalised: '" +
                        normalised + "') not found in FileDescriptorSet. Available: " + listed);
  }
  DRAVIK_LOG(kLogTarget, log::Level::debug,
             "Protobuf decoder: schema '" + std::string(schema_name) + "' resolved to '" +
                 message->full_name() + "' (" + std::to_string(message->field_count()) +
                 " fields)");
  return Resolved{std::move(*pool), message};
}

}  // namespace

DecodeResult<std::shared_ptr<const wire::ChannelDecoder>> build_protobuf_decoder(
    std::span<const std::uint8_t> schema_data, std::string_view schema_name) {
  DRAVIK_TRY_ASSIGN(Resolved resolved, resolve(schema_data, schema_name));
  return std::make_shared<const ProtobufDecoder>(std::move(resolved.pool), resolved.message);
}

DecodeResult<BuiltDecoder> build_protobuf_value_decoder(std::span<const std::uint8_t> schema_data,
                                                        std::string_view schema_name) {
  DRAVIK_TRY_ASSIGN(Resolved resolved, resolve(schema_data, schema_name));
  DRAVIK_TRY_ASSIGN(ProtoModel model, protobuf_model(*resolved.message));
  // The model copies what it needs of the descriptors, so the pool goes here.
  auto decoder = std::make_shared<const ProtobufWireDecoder>(std::move(model));
  const ProtoModel* direct = &decoder->proto_model();
  return BuiltDecoder{std::move(decoder), direct, {}};
}

}  // namespace dravik::wire
