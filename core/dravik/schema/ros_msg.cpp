/*
 * Parses a ROS message definition text into a MessageSchema whose struct 0 is the main definition.
 * The text is first split into sections at "====" lines, and each section takes its name from its
 * "MSG: " line. Every named section is then indexed by its full, normalized and short name. Struct
 * 0 is built from the first section by walking field lines, where built-in type keywords map to
 * primitive FieldTypes for the given ROS version. Any other type is looked up among the sections
 * and built once into a new struct, depth first through an explicit stack of frames. A field whose
 * type is found nowhere, or a lone word, is recorded in its owner's `dropped`.
 */
#include "dravik/schema/ros_msg.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dravik/base/utf8.hpp"

namespace dravik::schema {

namespace {

// One definition between "====" separators; its lines are views into the parsed text, so that text
// must stay alive while the Parser runs.
struct Section {
  std::optional<std::string> name;
  std::vector<std::string_view> lines;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns views into `s` with no empty tokens; e.g. "  int32  x " gives "int32" and "x".
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// geometry_msgs/msg/Point names the same type as geometry_msgs/Point.
std::string normalize_type_name(std::string_view name) {
  std::size_t first = name.find('/');
  if (first != std::string_view::npos) {
    std::size_t second = name.find('/', first + 1);
    // Needs exactly two slashes with "msg" between them, so "pkg/msg/sub/T" (a third slash) and
    // "pkg/srv/T" (another middle part) come back unchanged.
    if (second != std::string_view::npos && name.find('/', second + 1) == std::string_view::npos &&
        name.substr(first + 1, second - first - 1) == "msg") {
      std::string out(name.substr(0, first));
      out += '/';
      out += name.substr(second + 1);
      return out;
    }
  }
  return std::string(name);
}

// "geometry_msgs/Point" gives "Point"; a name without a slash is returned whole.
std::string_view short_name(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Exact, case-sensitive keywords only; nullopt means the base names a message type to be looked up
// among the sections.
std::optional<FieldType> builtin_type(RosVersion version, std::string_view base) {
  const bool ros1 = version == RosVersion::Ros1;
  if (base == "bool") return FieldType::of(PrimitiveKind::Bool);
  if (base == "int8") return FieldType::of(PrimitiveKind::Int8);
  if (base == "uint8") return FieldType::of(PrimitiveKind::UInt8);
  // "byte" and "char" swap signedness between versions: in ROS 1 byte is Int8 and char is UInt8,
  // in ROS 2 the reverse.
  if (base == "byte") return FieldType::of(ros1 ? PrimitiveKind::Int8 : PrimitiveKind::UInt8);
  if (base == "char") return FieldType::of(ros1 ? PrimitiveKind::UInt8 : PrimitiveKind::Int8);
  if (base == "int16") return FieldType::of(PrimitiveKind::Int16);
  if (base == "int32") return FieldType::of(PrimitiveKind::Int32);
  if (base == "int64") return FieldType::of(PrimitiveKind::Int64);
  if (base == "uint16") return FieldType::of(PrimitiveKind::UInt16);
  if (base == "uint32") return FieldType::of(PrimitiveKind::UInt32);
  if (base == "uint64") return FieldType::of(PrimitiveKind::UInt64);
  if (base == "float32") return FieldType::of(PrimitiveKind::Float32);
  if (base == "float64") return FieldType::of(PrimitiveKind::Float64);
  if (base == "string") return FieldType::of(PrimitiveKind::String);
  // Only ROS 2 has a distinct wide string kind; ROS 1 reads "wstring" as a plain String.
  if (base == "wstring")
    return FieldType::of(ros1 ? PrimitiveKind::String : PrimitiveKind::WString);
  if (base == "time") return FieldType::time();
  if (base == "duration") return FieldType::duration();
  return std::nullopt;
}

// The comment text of a line: what follows its run of '#', trimmed.
std::string_view comment_text(std::string_view line, std::size_t hash) {
  // Skips the whole run of '#' before trimming, so "  ## note " gives "note".
  std::size_t i = hash;
  while (i < line.size() && line[i] == '#') ++i;
  return trim(line.substr(i));
}

// Comments gathered per line index of a definition: for each item line, the comment lines
// directly above it, its own trailing comment, and indented comment lines right after it.
std::vector<std::string> gather_comments(const std::vector<std::string_view>& lines) {
  // One slot per line so that build can index by line number; lines that are not items keep an
  // empty string.
  std::vector<std::string> out(lines.size());
  // Comment lines waiting for the next item line; they are discarded by a blank line.
  std::vector<std::string_view> pending;
  std::optional<std::size_t> last_item;  // the item an indented comment line continues
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t hash = line.find('#');
    std::string_view code =
        trim(line.substr(0, hash == std::string_view::npos ? line.size() : hash));
    if (code.empty()) {
      if (hash == std::string_view::npos) {  // blank line: nothing above carries on
        pending.clear();
        last_item.reset();
        continue;
      }
      std::string_view text = comment_text(line, hash);
      // An indented comment extends the previous item; a comment at column 0 instead ends that
      // continuation and waits for the next item. For example, "# a", "int32 x # b", "  # c" gives
      // the x line "a b c".
      bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
      if (indented && last_item) {
        if (!text.empty()) {
          std::string& target = out[*last_item];
          if (!target.empty()) target += ' ';
          target += text;
        }
      } else {
        last_item.reset();
        if (!text.empty()) pending.push_back(text);
      }
      continue;
    }
    // Every line with code counts as an item here, constants included, even though build later
    // skips constants.
    std::string joined;
    for (auto text : pending) {
      if (!joined.empty()) joined += ' ';
      joined += text;
    }
    if (hash != std::string_view::npos) {
      std::string_view own = comment_text(line, hash);
      if (!own.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += own;
      }
    }
    out[i] = std::move(joined);
    pending.clear();
    last_item = i;
  }
  return out;
}

struct FieldSpec {
  FieldShape shape;
  std::vector<Dimension> dims;
  std::string_view base;
};

// Only the first bracket is read, giving one dimension: "float64[3]" is array(3), "int32[]" and
// "int32[<=5]" are sequences, and "[+3]" is array(3) because a leading '+' is dropped.
FieldSpec parse_type_token(std::string_view type) {
  FieldSpec spec{FieldShape::scalar(), {}, type};
  std::size_t open = type.find('[');
  if (open != std::string_view::npos) {
    spec.base = type.substr(0, open);
    std::string_view rest = type.substr(open + 1);
    std::size_t close = rest.find(']');
    std::string_view content = close == std::string_view::npos ? rest : rest.substr(0, close);
    std::string_view digits = content;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t count = 0;
    bool numeric = !digits.empty();
    for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      // A digit run too large for uint64 fails here, and the field becomes a sequence.
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
      numeric = ec == std::errc() && ptr == digits.data() + digits.size();
    }
    if (numeric) {
      spec.shape = FieldShape::array(count);
      spec.dims.push_back(Dimension::fixed(count));
    } else {
      spec.shape = FieldShape::sequence();
      spec.dims.push_back(Dimension::sequence());
    }
  }
  // Cuts a string bound after any array suffix is gone: "string<=10" and "string<=10[2]" both have
  // base "string".
  std::size_t bound = spec.base.find("<=");
  if (bound != std::string_view::npos) spec.base = spec.base.substr(0, bound);
  return spec;
}

class Parser {
 public:
  explicit Parser(RosVersion version) : version_(version) {}

  // Meant to be called once per Parser; section 0 is never indexed by name, so only sections 1
  // onward can be resolved by type.
  MessageSchema run(std::string_view text) {
    split_sections(text);
    for (std::size_t i = 1; i < sections_.size(); ++i) {
      const auto& name = sections_[i].name;
      if (!name) continue;
      // For a full name a later section with the same name overwrites an earlier one, while short
      // names keep the first.
      by_name_[*name] = i;
      std::string normalized = normalize_type_name(*name);
      if (normalized != *name) by_name_[normalized] = i;
      // The first section in file order wins a short-name match.
      by_short_name_.try_emplace(std::string(short_name(*name)), i);
    }
    // Struct 0 exists before build, so the root index is 0; it carries no name.
    schema_.structs.emplace_back().extensibility = Extensibility::Appendable;
    schema_.root = 0;
    build(0, 0);
    return std::move(schema_);
  }

 private:
  // A definition whose fields are being built. Dependencies are built depth first, as a chain
  // of frames rather than native recursion, so a long chain of types cannot exhaust the stack.
  struct Frame {
    std::size_t struct_index;
    std::size_t section;
    std::size_t next_line = 0;
    std::vector<std::string> comments;
  };

  // Section 0 always exists and holds any lines before the first separator. A "MSG: " line only
  // names the current section, with the last one winning, and is not kept as a line. A trailing
  // newline, or empty text, yields a final empty line.
  void split_sections(std::string_view text) {
    sections_.emplace_back();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line =
          text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Any line starting with four '=' begins a new section, whatever follows.
      if (line.size() >= 4 && line.substr(0, 4) == "====") {
        sections_.emplace_back();
      } else if (line.size() >= 5 && line.substr(0, 5) == "MSG: ") {
        sections_.back().name = std::string(trim(line.substr(5)));
      } else {
        sections_.back().lines.push_back(line);
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  // Tries the exact spelling, then the normalized form, then the short name; e.g. a field type
  // "Point" finds "geometry_msgs/Point" by its short name.
  std::optional<std::size_t> find_section(std::string_view type, const std::string& normalized) {
    if (auto it = by_name_.find(std::string(type)); it != by_name_.end()) return it->second;
    if (auto it = by_name_.find(normalized); it != by_name_.end()) return it->second;
    if (auto it = by_short_name_.find(std::string(short_name(type))); it != by_short_name_.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  // Resolves a message type to a struct index, starting a frame for a section seen first.
  std::optional<std::size_t> resolve(std::string_view type, std::vector<Frame>& frames) {
    std::string normalized = normalize_type_name(type);
    // Names are registered before a frame's fields are built, so a type that refers to itself,
    // directly or through others, resolves to its existing index instead of looping.
    if (auto it = built_.find(normalized); it != built_.end()) return it->second;
    auto section = find_section(type, normalized);
    if (!section) return std::nullopt;
    // A section reached under another spelling (a short name) is the same type.
    if (auto it = built_sections_.find(*section); it != built_sections_.end()) {
      built_[normalized] = it->second;
      return it->second;
    }
    // The struct is appended and registered before its fields exist; the new frame lands on top,
    // so build finishes it before resuming the owner.
    std::size_t index = schema_.structs.size();
    built_sections_[*section] = index;
    StructDef& def = schema_.structs.emplace_back();
    def.extensibility = Extensibility::Appendable;
    if (sections_[*section].name) {
      def.name = *sections_[*section].name;
      built_[*sections_[*section].name] = index;
    }
    built_[normalized] = index;
    frames.push_back(Frame{index, *section, 0, gather_comments(sections_[*section].lines)});
    return index;
  }

  void build(std::size_t struct_index, std::size_t section) {
    std::vector<Frame> frames;
    frames.push_back(Frame{struct_index, section, 0, gather_comments(sections_[section].lines)});
    while (!frames.empty()) {
      const std::size_t top = frames.size() - 1;
      // `sections_` does not change during build, so this reference stays valid even as `frames`
      // grows.
      const auto& lines = sections_[frames[top].section].lines;
      if (frames[top].next_line >= lines.size()) {
        frames.pop_back();
        continue;
      }
      const std::size_t line_index = frames[top].next_line++;
      std::string_view line = lines[line_index];
      std::size_t hash = line.find('#');
      if (hash != std::string_view::npos) line = line.substr(0, hash);
      line = trim(line);
      if (line.empty()) continue;
      auto tokens = split_whitespace(line);
      if (tokens.size() < 2) {
        // A lone word is a field that lost its name or its type; its bytes are unknown. A lone
        // "NAME=VALUE" and a "---" separator declare no bytes.
        const bool separator = line.find_first_not_of('-') == std::string_view::npos;
        if (line.find('=') == std::string_view::npos && !separator) {
          schema_.structs[frames[top].struct_index].dropped.push_back({"", std::string(line)});
        }
        continue;
      }
      // A constant is NAME=VALUE, with or without spaces around the "=". An "=" inside a
      // default value ("a=b") does not make the field a constant.
      const bool constant = tokens[1].find('=') != std::string_view::npos ||
                            (tokens.size() > 2 && tokens[2].front() == '=');
      // e.g. "int32 X=5", "int32 X = 5" and "int32 X =5" are constants, while "string s a=b" is a
      // field whose default is ignored.
      if (constant) continue;

      FieldSpec spec = parse_type_token(tokens[0]);
      FieldDef field;
      field.shape = spec.shape;
      field.dims = std::move(spec.dims);
      field.name = std::string(tokens[1]);
      // Keeps the whole token, array and bound suffixes included, e.g. "float64[3]".
      field.type_name = std::string(tokens[0]);
      if (!frames[top].comments[line_index].empty()) {
        field.description = frames[top].comments[line_index];
      }
      // Captured as an index because resolve may reallocate `frames`; the owner stays correct even
      // when a dependency frame is pushed.
      const std::size_t owner = frames[top].struct_index;
      if (auto builtin = builtin_type(version_, spec.base)) {
        field.ty = *builtin;
      } else {
        // May push a frame, so `frames[top]` is not used after this point.
        auto index = resolve(spec.base, frames);
        if (!index) {
          // The field is left out of `fields` and kept only under its name and full type token.
          schema_.structs[owner].dropped.push_back({field.name, field.type_name});
          continue;
        }
        field.ty = FieldType::of_struct(*index);
      }
      // When resolve pushed a frame, this field is still appended to its owner before the
      // dependency is built on the next iteration.
      schema_.structs[owner].fields.push_back(std::move(field));
    }
  }

  RosVersion version_;
  MessageSchema schema_;
  std::vector<Section> sections_;                                // [0] is the main definition
  std::unordered_map<std::string, std::size_t> by_name_;         // section name -> section
  std::unordered_map<std::string, std::size_t> by_short_name_;   // short name -> a section
  std::unordered_map<std::string, std::size_t> built_;           // type name -> struct index
  std::unordered_map<std::size_t, std::size_t> built_sections_;  // section -> struct index
};

}  // namespace

DecodeResult<MessageSchema> parse_ros_definition(RosVersion version,
                                                 std::span<const std::uint8_t> schema_data) {
  // A view over the bytes without copying; the schema keeps its own strings, so the data need only
  // outlive this call.
  std::string_view text(reinterpret_cast<const char*>(schema_data.data()), schema_data.size());
  // Invalid UTF-8 is the only error path; every other oddity is skipped by the Parser.
  if (auto error = base::validate_utf8(text)) {
    return std::unexpected(
        DecodeFailure::decode("ROS schema not UTF-8: " + base::render_utf8_error(*error)));
  }
  return Parser(version).run(text);
}

}  // namespace dravik::schema
