/*
 * Tests for the IDL schema front end, covering four stages. The first is text normalisation, which
 * blanks comments, strings, headers and preprocessor lines, rewrites unions, and builds enum
 * @value tables. The second is conversion into a MessageSchema: member types, typedef resolution,
 * annotations, union case tables and root lookup. The third is parser failures and size and
 * nesting bounds. The last builds a CDR decoder through the channel dispatch and decodes a
 * payload. The helpers below are shared: parse feeds bytes to parse_idl_schema, parse_ok reports
 * failures without stopping, and LogCapture plus unresolved_warnings collect the skipped-member
 * warnings.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "dravik/schema/idl.hpp"
#include "dravik/schema/idl_parser.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/materialize.hpp"
#include "test_support.hpp"

namespace dravik::schema {
namespace {

using namespace dravik::wire;

using dravik::testing::as_bytes;
using dravik::testing::ByteWriter;
using dravik::testing::LogCapture;
using dravik::testing::render_value;

// Converts the text to bytes and runs the full schema parser, which resolves the root named by the
// second argument.
DecodeResult<MessageSchema> parse(std::string_view text, std::string_view root) {
  return parse_idl_schema(as_bytes(text), root);
}

// Reports a failed parse as a non-fatal expectation carrying the rendered error, so the calling
// test keeps running.
MessageSchema parse_ok(std::string_view text, std::string_view root) {
  auto parsed = parse(text, root);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().render());
  // On failure an empty default schema is returned, so later checks in the same case still run and
  // report against it.
  return parsed ? std::move(*parsed) : MessageSchema{};
}

// Uses the bounds-checked at() on structs, indexed by the schema's root index.
const StructDef& root_of(const MessageSchema& s) { return s.structs.at(s.root); }

std::vector<std::string> field_names(const StructDef& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields) out.push_back(f.name);
  return out;
}

// Keeps only warn-level records from the IDL schema target, so other log output from the same
// capture never changes the compared lists.
std::vector<std::string> unresolved_warnings(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records) {
    if (r.target == "dravik::decode::schema::idl" && r.level == log::Level::warn) {
      out.push_back(r.message);
    }
  }
  return out;
}

// ---- normalisation ------------------------------------------------------------------------

TEST(IdlNormalizeTest, TextRewrites) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Every rewrite keeps the newlines in place, so line numbers in later parse errors still match
  // the original text. Blanking applies to a line of four '=' but not to "==", and to "IDL:" but
  // not to a bare "IDL". In the union case, the switch header becomes a discriminator member and
  // the case labels become spaces.
  const std::vector<Case> cases = {
      {"preprocessor, headers and separators become empty lines; short '=' lines stay",
       "#include \"a.idl\"\n  #pragma once\nIDL: pkg/A\n====\nstruct A {};\n==\nIDL:\nIDL\n",
       "\n\n\n\nstruct A {};\n==\n\nIDL\n"},
      // A block comment stands for one space, so tokens either side stay apart.
      {"comments keep the line structure", "a // b { union\nc /* d\n@value(1) */ e", "a \nc  \n e"},
      {"a block comment separates tokens", "double/**/x", "double x"},
      {"string contents become spaces, escapes two", "x \"un\\\"ion {\" y", "x \"         \" y"},
      {"unterminated block comment runs to the end", "a /* b\nc", "a  \n"},
      {"value annotations go, with their argument", "enum E { @value (3) A, @value B };",
       "enum E {  A,  B };"},
      {"longer annotation names that begin with @value stay", "@value_range(1) long x;",
       "@value_range(1) long x;"},
      {"unsigned short across whitespace; unsigned long stays",
       "unsigned\n short a; unsigned long b; unsignedshort c;",
       "uint16\n a; unsigned long b; unsignedshort c;"},
      {"wide strings lose their bound", "wstring <7> a; wstring b; mywstring c;",
       "__orvane_wstring a; __orvane_wstring b; mywstring c;"},
      {"union becomes a struct with a discriminator",
       "union U switch (long) { case 1: case 2: long a; default: string s; };\nstruct T {};",
       "struct U { long __orvane_union_discriminator;    long a;  string s;  };\nstruct T {};"},
      {"union without a switch type gets no discriminator",
       "union U switch () { case 1: long a; };", "struct U {   long a;  };"},
      {"a union not of the form is left to the parser", "union U { case 1: long a; };",
       "union U { case 1: long a; };"},
      {"a multi-line union header keeps its lines",
       "union U\nswitch\n(long)\n{ case 1: long a; };\nx",
       "struct U { long __orvane_union_discriminator;   long a;  };\n\n\n\nx"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the gtest output, because the loop body is shared by all cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_idl_text(c.input).text, c.expected);
  }
}

TEST(IdlNormalizeTest, HostileRepetitionStaysLinear) {
  // Unclosed unions and enums, and enum words before one shared body: each would rescan the rest
  // of the text if closers were searched afresh.
  std::string unions, enums;
  for (int k = 0; k < 20000; ++k) unions += "union U switch (long) { ";
  for (int k = 0; k < 20000; ++k) enums += "enum E" + std::to_string(k) + " ";
  enums += "{ @value(65536) A };";
  // None of these unions has a closing brace, so none matches the rewritable form and the text
  // comes back unchanged.
  EXPECT_EQ(normalize_idl_text(unions).text, unions);
  auto n = normalize_idl_text(enums);
  // The 20000 enum words share the single body at the end, so only one @value table is built, and
  // the size cap is not reached.
  EXPECT_FALSE(n.too_large);
  EXPECT_EQ(n.enum_value_tables.size(), 1u);

  std::string many;
  // Each enum here makes a 65537-entry table, and 40 × 65537 = 2,621,480 entries exceeds the
  // 1,048,576 cap. Sixteen such enums (1,048,592) would already be over it.
  for (int k = 0; k < 40; ++k) many += "enum E" + std::to_string(k) + " { @value(65536) A };";
  auto parsed = parse(many, "S");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(),
            "IDL schema too large: its enum @value tables exceed 1048576 entries");
}

TEST(IdlNormalizeTest, UnionArmsAreRecorded) {
  // The case labels are kept as written, including the odd "1::". Array brackets, @id annotations
  // and initialisers do not change the arm's member name. The union inside the line comment is not
  // recorded.
  auto n = normalize_idl_text(
      "module m { union U switch (m::Kind) {\n"
      "  case m::Kind::A: case B : long a[3];\n"
      "  case 1::: long odd;\n"
      "  default: @id(5) string s = 3;\n"
      "  case 7: ;\n"
      "  case 8: long after_empty;\n"
      "}; };\n"
      "// union Ignored switch (long) { case 1: long x; };\n");
  ASSERT_EQ(n.union_arms.size(), 1u);
  const IdlUnionArms& u = n.union_arms.at("U");
  EXPECT_EQ(u.switch_type, "m::Kind");
  // "case 7: ;" has no member, so it yields no arm, and its label does not carry over to the next
  // arm: after_empty gets only "8". The default arm has no labels and its flag set.
  const std::vector<IdlUnionArm> expected = {
      {"a", {"m::Kind::A", "B"}, false},
      {"odd", {"1::"}, false},
      {"s", {}, true},
      {"after_empty", {"8"}, false},
  };
  EXPECT_EQ(u.arms, expected);
}

TEST(IdlNormalizeTest, EnumValueNumbering) {
  struct Case {
    const char* name;
    const char* input;
    // The table is indexed by enumerator value, and an empty string marks a value with no name.
    // std::nullopt means an entry for E exists but holds no table. has_entry false means E has no
    // entry at all.
    std::optional<std::vector<std::string>> table;  // under "E"
    bool has_entry = true;
  };
  using Names = std::vector<std::string>;
  // Worked example: in "@value(2) A, B", A takes 2 and B takes the running value 3, giving four
  // slots {"", "", "A", "B"}. In the hex case A=3, B=1 and C=2, so the table is {"", "B", "C",
  // "A"}.
  const std::vector<Case> cases = {
      {"explicit then running", "enum E { @value(2) A, B };", Names{"", "", "A", "B"}},
      {"hex, octal, binary and plus", "enum E { @value(0x3) A, @value(0o1) B, @value( +0b10 ) C };",
       Names{"", "B", "C", "A"}},
      {"later name at the same value wins", "enum E { @value(1) A, @value(1) B };", Names{"", "B"}},
      {"65536 is the largest value kept", "enum E { @value(65536) A };", std::nullopt},
      {"above 65536 has no table", "enum E { @value(65537) A };", std::nullopt},
      {"not a number", "enum E { @value(X) A };", std::nullopt},
      {"running value past 64 bits", "enum E { @value(18446744073709551615) A };", std::nullopt},
      {"value beyond 64 bits", "enum E { @value(18446744073709551616) A };", std::nullopt},
      {"no @value, no entry", "enum E { A, B };", std::nullopt, false},
      {"@value only in a string changes nothing", "enum E { A, B }; const string s = \"@value\";",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = normalize_idl_text(c.input);
    auto it = n.enum_value_tables.find("E");
    // Only enums that use @value outside a string literal get an entry, so the plain-enum cases
    // stop here.
    ASSERT_EQ(it != n.enum_value_tables.end(), c.has_entry);
    if (!c.has_entry) continue;
    // The 65536 case would need 65537 listed names, so it checks the size and the last slot
    // instead.
    if (std::string_view(c.name).starts_with("65536")) {
      ASSERT_TRUE(it->second);
      EXPECT_EQ(it->second->size(), 65537u);
      EXPECT_EQ(it->second->back(), "A");
      continue;
    }
    EXPECT_EQ(it->second, c.table);
  }
}

// ---- conversion ---------------------------------------------------------------------------

TEST(IdlConvertTest, MemberTypes) {
  struct Case {
    const char* member;  // one member declaration inside struct S, after the common prelude
    FieldType ty;
    FieldShape shape;
    std::vector<Dimension> dims;
    const char* type_name;
  };
  // F builds fixed dimensions, V is a sequence dimension and P is a primitive field type. These
  // shorthands keep each case on one line.
  const auto F = [](std::uint64_t n) { return Dimension::fixed(n); };
  const Dimension V = Dimension::sequence();
  const auto P = [](PrimitiveKind k) { return FieldType::of(k); };
  using K = PrimitiveKind;
  const FieldShape scalar = FieldShape::scalar();
  // Fixed dimensions multiply into the array shape: Mat is 4 × 3 = 12 elements, and "Vec3 m[2]"
  // puts the declarator's [2] before the typedef's [3], giving 2 × 3 = 6. If a sequence level
  // appears, only the fixed dimensions before it count, so Seq m[2] is array(2). When a bound
  // cannot be evaluated (N, -1, or a value past 64 bits), the member is kept as a scalar. String
  // bounds are dropped.
  const std::vector<Case> cases = {
      {"boolean m;", P(K::Bool), scalar, {}, "bool"},
      {"char m;", P(K::UInt8), scalar, {}, "uint8"},
      {"octet m;", P(K::UInt8), scalar, {}, "uint8"},
      {"int8 m;", P(K::Int8), scalar, {}, "int8"},
      {"short m;", P(K::Int16), scalar, {}, "int16"},
      {"unsigned short m;", P(K::UInt16), scalar, {}, "uint16"},
      {"wchar m;", P(K::UInt16), scalar, {}, "uint16"},
      {"long m;", P(K::Int32), scalar, {}, "int32"},
      {"unsigned long m;", P(K::UInt32), scalar, {}, "uint32"},
      {"long long m;", P(K::Int64), scalar, {}, "int64"},
      {"unsigned long long m;", P(K::UInt64), scalar, {}, "uint64"},
      {"uint64 m;", P(K::UInt64), scalar, {}, "uint64"},
      {"float m;", P(K::Float32), scalar, {}, "float32"},
      {"double m;", P(K::Float64), scalar, {}, "float64"},
      {"string<5> m;", P(K::String), scalar, {}, "string"},
      {"wstring<5> m;", P(K::WString), scalar, {}, "wstring"},
      {"long m[2][3];", P(K::Int32), FieldShape::array(6), {F(2), F(3)}, "int32[2][3]"},
      {"long m[N];", P(K::Int32), scalar, {}, "int32"},
      {"long m[2][-1];", P(K::Int32), scalar, {}, "int32"},
      {"long m[18446744073709551616];", P(K::Int32), scalar, {}, "int32"},
      {"long m[0x10];", P(K::Int32), FieldShape::array(16), {F(16)}, "int32[16]"},
      {"sequence<long, 10> m;", P(K::Int32), FieldShape::sequence(), {V}, "int32[]"},
      {"sequence<sequence<string<3>>> m;",
       P(K::String),
       FieldShape::sequence(),
       {V, V},
       "string[][]"},
      {"Vec3 m;", P(K::Float64), FieldShape::array(3), {F(3)}, "float64[3]"},
      {"Vec3 m[2];", P(K::Float64), FieldShape::array(6), {F(2), F(3)}, "float64[2][3]"},
      {"Mat m;", P(K::Float64), FieldShape::array(12), {F(4), F(3)}, "float64[4][3]"},
      {"Seq m[2];", P(K::Float64), FieldShape::array(2), {F(2), V, F(3)}, "float64[2][][3]"},
      {"sequence<Vec3> m;", P(K::Float64), FieldShape::sequence(), {V, F(3)}, "float64[][3]"},
      {"Alias m;", P(K::Int16), scalar, {}, "int16"},
      {"::Alias m;", P(K::Int16), scalar, {}, "int16"},
      {"Color m;", P(K::UInt32), scalar, {}, "uint32"},
      {"sequence<Color> m;", P(K::UInt32), FieldShape::sequence(), {V}, "uint32[]"},
      {"m1::Inner m;", FieldType::of_struct(1), scalar, {}, "m1/Inner"},
      {"Inner m[2];", FieldType::of_struct(1), FieldShape::array(2), {F(2)}, "Inner[2]"},
  };
  // Shared definitions for every case: the array typedefs, a sequence typedef, an alias, an enum,
  // and a struct in a module. Inner therefore appears as struct index 1 once referenced.
  const std::string prelude =
      "typedef double Vec3[3], Mat[4][3];\n"
      "typedef sequence<Vec3> Seq;\n"
      "typedef short Alias;\n"
      "enum Color { RED, GREEN };\n"
      "module m1 { struct Inner { long x; }; };\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Each case declares exactly one member named m inside a fresh struct S.
    auto s = parse_ok(prelude + "struct S { " + c.member + " };", "S");
    ASSERT_EQ(root_of(s).fields.size(), 1u);
    const FieldDef& f = root_of(s).fields[0];
    EXPECT_EQ(f.name, "m");
    EXPECT_EQ(f.ty, c.ty);
    EXPECT_EQ(f.shape, c.shape);
    EXPECT_EQ(f.dims, c.dims);
    EXPECT_EQ(f.type_name, c.type_name);
  }
}

TEST(IdlConvertTest, UnresolvedMembersAreSkippedWithAWarning) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> fields;  // of struct S
    std::vector<std::string> warnings;
  };
  // Every unresolvable declarator is dropped from the struct, with one warning each, while
  // resolvable siblings stay. A bare name defined in two modules counts as unresolved, but a
  // qualified name resolves. Typedef cycles, including self-reference, end in a warning rather
  // than a loop.
  const std::vector<Case> cases = {
      {"unknown, long double, any, fixed and map",
       "struct S { Nope a; long double b; any c; fixed<5,2> d; map<long, long> e; long ok; };",
       {"ok"},
       {"IDL: skipping unresolved member 'a' in 'S'", "IDL: skipping unresolved member 'b' in 'S'",
        "IDL: skipping unresolved member 'c' in 'S'", "IDL: skipping unresolved member 'd' in 'S'",
        "IDL: skipping unresolved member 'e' in 'S'"}},
      {"one warning per declarator",
       "struct S { Nope a, b; long c; };",
       {"c"},
       {"IDL: skipping unresolved member 'a' in 'S'",
        "IDL: skipping unresolved member 'b' in 'S'"}},
      {"a bare name two modules define",
       "module a { struct P { long x; }; }; module b { struct P { long y; }; };\n"
       "struct S { P p; a::P q; };",
       {"q"},
       {"IDL: skipping unresolved member 'p' in 'S'"}},
      {"typedef chains that come back to themselves",
       "typedef B A; typedef A B; typedef sequence<T> T; typedef C C;\n"
       "struct S { A a; T t; C c; long x; };",
       {"x"},
       {"IDL: skipping unresolved member 'a' in 'S'", "IDL: skipping unresolved member 't' in 'S'",
        "IDL: skipping unresolved member 'c' in 'S'"}},
      {"a struct defined inline in a typedef",
       "typedef struct In { long x; } T; struct S { T t; };",
       {},
       {"IDL: skipping unresolved member 't' in 'S'"}},
      {"the struct is named as looked up",
       "module m { struct S { Nope a; }; };",
       {},
       {"IDL: skipping unresolved member 'a' in 'm::S'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // The last case defines S only inside module m, so its root is looked up as "m/S". Its warning
    // names the struct as "m::S".
    std::string_view root = std::string_view(c.name).starts_with("the struct") ? "m/S" : "S";
    auto s = parse_ok(c.text, root);
    EXPECT_EQ(field_names(root_of(s)), c.fields);
    EXPECT_EQ(unresolved_warnings(capture), c.warnings);
  }
}

TEST(IdlConvertTest, TooManyDimensionsThroughTypedefsAreUnresolved) {
  // Each typedef adds a sequence level; 300 levels outnest any payload. A chain of 300 plain
  // aliases is cut as well, so no member walks an unbounded chain.
  std::string text = "typedef long T0;\ntypedef long A0;\n";
  // T(k) wraps T(k-1) in one more sequence, so T300 carries 300 sequence levels. A(k) is a plain
  // alias of A(k-1).
  for (int k = 1; k <= 300; ++k) {
    text += "typedef sequence<T" + std::to_string(k - 1) + "> T" + std::to_string(k) + ";\n";
    text += "typedef A" + std::to_string(k - 1) + " A" + std::to_string(k) + ";\n";
  }
  text += "struct S { T300 deep; T100 fine; A300 far; A200 near; };";
  LogCapture capture;
  auto s = parse_ok(text, "S");
  // T300 and A300 exceed the limits while T100 and A200 do not. The two survivors keep declaration
  // order, and the two dropped members each produce one warning.
  ASSERT_EQ(field_names(root_of(s)), (std::vector<std::string>{"fine", "near"}));
  EXPECT_EQ(root_of(s).fields[0].dims.size(), 100u);
  // A200 resolves through 200 aliases down to long, which is Int32.
  EXPECT_EQ(root_of(s).fields[1].ty, FieldType::of(PrimitiveKind::Int32));
  EXPECT_EQ(unresolved_warnings(capture).size(), 2u);
}

TEST(IdlConvertTest, RootLookup) {
  const std::string text =
      "module pkg { module msg { struct Point { long x; }; }; };\n"
      "module a { struct Dup { long x; }; }; module b { struct Dup { long y; }; };\n";
  struct Case {
    const char* name;
    const char* error;  // empty when found
  };
  // Both "/" and "::" separators are accepted, and surrounding whitespace is trimmed. A trailing
  // suffix such as "Point" or "msg/Point" finds a unique struct, but "sg/Point" fails because
  // suffixes match whole segments only. "Dup" is ambiguous across two modules, while "b/Dup" picks
  // one. An empty segment is reported as "::::".
  const std::vector<Case> cases = {
      {"pkg/msg/Point", ""},
      {" pkg::msg::Point\n", ""},
      {"Point", ""},
      {"msg/Point", ""},
      {"sg/Point", "Decode error: IDL root type 'sg::Point' not found"},
      {"Dup", "Decode error: IDL root type 'Dup' not found"},
      {"b/Dup", ""},
      {"pkg//Point", "Decode error: IDL root type 'pkg::::Point' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(text, c.name);
    // Success is mapped to an empty string so that found and not-found cases compare alike.
    EXPECT_EQ(parsed ? "" : parsed.error().render(), c.error);
  }
}

TEST(IdlConvertTest, StructsAreConvertedOnceAndMayReferToThemselves) {
  auto s = parse_ok(
      "struct Node; struct Node { long v; sequence<Node> kids; Leaf a; Leaf b; };\n"
      "struct Leaf { double w; };\n"
      "struct Base { long hidden; }; struct Derived : Base { long own; };\n",
      "Node");
  // Only structs reachable from the root are converted. The forward declaration does not add a
  // second Node, and Leaf is used twice but converted once, so Base and Derived are absent and the
  // count is 2.
  ASSERT_EQ(s.structs.size(), 2u);
  const StructDef& node = root_of(s);
  // The self-referencing sequence points back at the root's own index instead of converting Node
  // again.
  EXPECT_EQ(node.fields[1].ty, FieldType::of_struct(s.root));
  EXPECT_EQ(node.fields[2].ty, node.fields[3].ty);
  // Without any annotation a struct defaults to Appendable.
  EXPECT_EQ(node.extensibility, Extensibility::Appendable);

  auto derived =
      parse_ok("struct Base { long hidden; }; struct Derived : Base { long own; };", "Derived");
  // Members inherited from Base are not copied into Derived; only its own member appears.
  EXPECT_EQ(field_names(root_of(derived)), std::vector<std::string>{"own"});
}

TEST(IdlConvertTest, StructAnnotations) {
  struct Case {
    const char* annotations;
    const char* members;
    Extensibility ext;
    bool hash_autoid;
  };
  // @extensibility(MUTABLE) does not change the default here, and with both @mutable and @final
  // the result is Mutable. With @autoid, hash_autoid is set only while some member lacks an
  // explicit @id. An explicit HASH value, bare or scoped, sets it, and SEQUENTIAL does not.
  const std::vector<Case> cases = {
      {"", "long a;", Extensibility::Appendable, false},
      {"@final", "long a;", Extensibility::Final, false},
      {"@appendable", "long a;", Extensibility::Appendable, false},
      {"@mutable", "long a;", Extensibility::Mutable, false},
      {"@::dds::mutable", "long a;", Extensibility::Mutable, false},
      {"@extensibility(MUTABLE)", "long a;", Extensibility::Appendable, false},
      {"@mutable @final", "long a;", Extensibility::Mutable, false},
      {"@autoid", "@id(1) long a; long b;", Extensibility::Appendable, true},
      {"@autoid", "@id(1) long a; @id(2) long b;", Extensibility::Appendable, false},
      {"@autoid(HASH)", "long a;", Extensibility::Appendable, true},
      {"@autoid(value = ::AutoidKind::HASH)", "long a;", Extensibility::Appendable, true},
      {"@autoid(SEQUENTIAL)", "long a;", Extensibility::Appendable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.annotations) + " " + c.members);
    auto s = parse_ok(std::string(c.annotations) + " struct S { " + c.members + " };", "S");
    EXPECT_EQ(root_of(s).extensibility, c.ext);
    EXPECT_EQ(root_of(s).hash_autoid, c.hash_autoid);
  }
}

TEST(IdlConvertTest, MemberAnnotations) {
  auto s = parse_ok(
      "struct S {\n"
      "  @id(7) long a;\n"
      "  @key @optional long b;\n"
      "  @optional(FALSE) long c;\n"
      "  @id(4294967295) long d;\n"
      "  @id(4294967296) long e;\n"
      "  @id(340282366920938463463374607431768211456) long f;\n"
      "  @id(N) @id(3) long g;\n"
      "  @id(value=3) @id(9) long h;\n"
      "  @range(min = -1, max = 2) @unit(\"m\") @verbatim(language=\"c\", text=\"}\") long i;\n"
      "};",
      "S");
  const auto& f = root_of(s).fields;
  // All nine members are kept, whatever their annotations; only member_id and optional vary
  // between them.
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(f[0].member_id, 7u);
  EXPECT_FALSE(f[0].optional);
  EXPECT_EQ(f[1].member_id, std::nullopt);
  EXPECT_TRUE(f[1].optional);
  EXPECT_TRUE(f[2].optional);
  // 4294967295 fits in 32 bits and is kept as the id, while 4294967296 and the 128-bit value leave
  // no id.
  EXPECT_EQ(f[3].member_id, 4294967295u);
  EXPECT_EQ(f[4].member_id, std::nullopt);
  EXPECT_EQ(f[5].member_id, std::nullopt);
  EXPECT_EQ(f[6].member_id, std::nullopt);
  EXPECT_EQ(f[7].member_id, 9u);
  // Annotations with named parameters, strings and nested brackets (@range, @unit, @verbatim) are
  // parsed past without setting an id.
  EXPECT_EQ(f[8].member_id, std::nullopt);
}

TEST(IdlConvertTest, EnumMembersCarryTheirNames) {
  LogCapture capture;
  auto s = parse_ok(
      "enum Plain { A, B };\n"
      "enum Numbered { @value(10) X, Y };\n"
      "enum Huge { @value(70000) Z };\n"
      "struct S { Plain p; Numbered n; Huge h; };",
      "S");
  const auto& f = root_of(s).fields;
  ASSERT_EQ(f.size(), 3u);
  // A plain enum's names are listed in declaration order, so each position equals its value.
  EXPECT_EQ(f[0].annotations, (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(f[1].annotations);
  // X takes 10 and Y takes 11, so the table has 12 slots, with 0 through 9 empty.
  ASSERT_EQ(f[1].annotations->size(), 12u);
  EXPECT_EQ((*f[1].annotations)[0], "");
  EXPECT_EQ((*f[1].annotations)[10], "X");
  EXPECT_EQ((*f[1].annotations)[11], "Y");
  // 70000 is above the 65536 table limit, so no names are attached, but the member is still typed
  // as UInt32.
  EXPECT_EQ(f[2].annotations, std::nullopt);
  EXPECT_EQ(f[2].ty, FieldType::of(PrimitiveKind::UInt32));
}

TEST(IdlConvertTest, Unions) {
  const std::string prelude =
      "module m { enum Kind { A, B, C }; };\n"
      "enum Num { @value(5) P, Q };\n"
      "enum Huge { @value(70000) H0, H1 };\n";
  struct Case {
    const char* name;
    const char* union_text;
    PrimitiveKind discriminator;
    std::vector<std::pair<std::int64_t, std::size_t>> cases;
    std::optional<std::size_t> default_arm;
    bool has_info = true;
  };
  // Each pair is a label value and the index of the arm's field. Index 0 is the discriminator, so
  // arms count from 1. The literals decode as -0x10 = -16, 0b11 = 3 and 0o17 = 15.
  // 9223372036854775808 does not fit int64, so b gets no case. TRUE maps to 1. m::Kind::C has
  // position 2, the unknown label Nope is dropped, and Num's Q follows P=5 as 6. Huge's table
  // failed, so H1 falls back to its position 1.
  const std::vector<Case> cases = {
      {"numbers",
       "union U switch (long) { case 1: case 2: long a; case -0x10: case 0b11: "
       "case 0o17: double b; default: string s; };",
       PrimitiveKind::Int32,
       {{1, 1}, {2, 1}, {-16, 2}, {3, 2}, {15, 2}},
       3},
      {"int64 extremes",
       "union U switch (int64) { case -9223372036854775808: long a; "
       "case 9223372036854775808: long b; case 9223372036854775807: long c; };",
       PrimitiveKind::Int64,
       {{INT64_MIN, 1}, {INT64_MAX, 3}},
       std::nullopt},
      {"booleans",
       "union U switch (boolean) { case TRUE: long t; case false: long f; };",
       PrimitiveKind::Bool,
       {{1, 1}, {0, 2}},
       std::nullopt},
      {"scoped enumerators",
       "union U switch (m::Kind) { case m::Kind::C: long c; "
       "case ::m::A: long a; case Nope: long n; };",
       PrimitiveKind::UInt32,
       {{2, 1}, {0, 2}},
       std::nullopt},
      {"enum with @value",
       "union U switch (Num) { case Num::Q: long q; case P: long p; };",
       PrimitiveKind::UInt32,
       {{6, 1}, {5, 2}},
       std::nullopt},
      {"enum whose numbering failed uses positions",
       "union U switch (Huge) { case H1: long one; };",
       PrimitiveKind::UInt32,
       {{1, 1}},
       std::nullopt},
      {"only unresolved labels",
       "union U switch (long) { case X: long x; };",
       PrimitiveKind::Int32,
       {},
       std::nullopt,
       false},
      {"the last default wins",
       "union U switch (short) { default: long a; default: long b; };",
       PrimitiveKind::Int16,
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The union is only converted because S references it, and it lands at the member's struct
    // index.
    auto s = parse_ok(prelude + c.union_text + " struct S { U u; };", "S");
    const FieldDef& member = root_of(s).fields.at(0);
    ASSERT_EQ(member.ty.tag, FieldType::Tag::Struct);
    const StructDef& u = s.structs.at(member.ty.struct_index);
    EXPECT_TRUE(u.is_union);
    ASSERT_FALSE(u.fields.empty());
    EXPECT_EQ(u.fields[0].name, "$discriminator");
    EXPECT_EQ(u.fields[0].ty, FieldType::of(c.discriminator));
    // A union whose labels all fail to resolve gets no union_info at all, not an empty table.
    ASSERT_EQ(u.union_info.has_value(), c.has_info);
    if (!c.has_info) continue;
    EXPECT_EQ(u.union_info->cases, c.cases);
    EXPECT_EQ(u.union_info->default_arm, c.default_arm);
  }
}

TEST(IdlConvertTest, UnionWithUnresolvedSwitchHasNoCaseTable) {
  LogCapture capture;
  // The discriminator is the member that the normaliser inserted, so its unresolved type is
  // reported under that inserted name.
  auto s = parse_ok("union U switch (Nope) { case 1: long a; }; struct S { U u; };", "S");
  const StructDef& u = s.structs.at(root_of(s).fields.at(0).ty.struct_index);
  EXPECT_TRUE(u.is_union);
  // Only the arm survives, and without a discriminator field no case table is built.
  EXPECT_EQ(field_names(u), std::vector<std::string>{"a"});
  EXPECT_FALSE(u.union_info);
  EXPECT_EQ(unresolved_warnings(capture),
            std::vector<std::string>{
                "IDL: skipping unresolved member '__orvane_union_discriminator' in 'U'"});
}

TEST(IdlConvertTest, Ros2IdlFilesJoinLikeTheirConcatenation) {
  const std::string a =
      "module pkg { module msg {\n"
      "#include \"pkg/msg/Inner.idl\"\n"
      "  struct Outer { pkg::msg::Inner inner; sequence<string> names; };\n"
      "}; };\n";
  const std::string b = "module pkg { module msg { struct Inner { @key long id; }; }; };\n";
  // The ROS 2 bundle format: an "IDL: <name>" header before each file and a line of 80 '=' between
  // them. Normalisation blanks these lines and the #include line.
  const std::string joined =
      "IDL: pkg/msg/Outer\n" + a + std::string(80, '=') + "\nIDL: pkg/msg/Inner\n" + b;
  auto split = parse_ok(joined, "pkg/msg/Outer");
  auto whole = parse_ok(a + b, "pkg/msg/Outer");
  ASSERT_EQ(split.structs.size(), 2u);
  ASSERT_EQ(whole.structs.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    // Struct order and members match the plain concatenation, so the headers and separator add no
    // definitions.
    EXPECT_EQ(field_names(split.structs[k]), field_names(whole.structs[k]));
  }
  EXPECT_EQ(root_of(split).fields[0].type_name, "pkg/msg/Inner");
}

// ---- failures -----------------------------------------------------------------------------

TEST(IdlParseTest, MalformedTextFailsWithPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"struct S { long a; ",
       "IDL parse error: line 1, column 20: expected '}' closing struct "
       "S, found the end of the text"},
      {"struct S { long a; }",
       "IDL parse error: line 1, column 21: expected ';' after the "
       "struct, found the end of the text"},
      {"struct S { long a };",
       "IDL parse error: line 1, column 19: expected ';' after a member, "
       "found \"}\""},
      {"module m { struct S {}; ",
       "IDL parse error: line 1, column 25: expected '}' closing "
       "module m, found the end of the text"},
      {"}",
       "IDL parse error: line 1, column 1: expected a definition (module, struct, union, "
       "enum, typedef or const), found \"}\""},
      {"union U { case 1: long a; };",
       "IDL parse error: line 1, column 9: expected 'switch' "
       "after the union name, found \"{\""},
      {"union U switch (long) { case 1: long a; ",
       "IDL parse error: line 1, column 9: expected "
       "a union of the form 'switch (type) { cases }' "
       "with balanced brackets, found \"switch\""},
      {"// comment\n\n  struct S { long $x; };",
       "IDL parse error: line 3, column 19: unexpected "
       "character \"$\""},
      {"#include <x>\nIDL: a\n====\nstruct S { long a[; };",
       "IDL parse error: line 4, column 19: expected a constant expression, found \";\""},
      {"struct S { sequence<long a; };",
       "IDL parse error: line 1, column 26: expected '>' "
       "closing the sequence type, found \"a\""},
      {"struct S { unsigned char a; };",
       "IDL parse error: line 1, column 21: expected 'short' "
       "or 'long' after 'unsigned', found \"char\""},
      {"const char c = 'x;",
       "IDL parse error: line 1, column 16: expected the closing \"'\" of "
       "a character literal"},
      {"interface I { void f(); }",
       "IDL parse error: line 1, column 26: expected ';' ending the "
       "definition, found the end of the text"},
      {"\xff", "IDL schema not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse(c.text, "S");
    ASSERT_FALSE(parsed);
    // Every parse failure, including the UTF-8 one, is reported with the Decode kind.
    EXPECT_EQ(parsed.error().kind(), DecodeFailure::Kind::Decode);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(IdlParseTest, IgnoredDefinitionsAndLiterals) {
  // Annotation declarations, constants with arithmetic, character and string literals, interfaces,
  // exceptions, native, bitmask, bitset and forward declarations all parse without adding members.
  // The constant BIG overflows 64 bits and is still accepted.
  auto s = parse_ok(
      "@annotation MyAnn { long value default 0; };\n"
      "const long N = (1 << 4) + 0x10 * -2 % 3 | ~0 ^ 5 & 6 >> 1;\n"
      "const double PI = 3.14e-2; const char C = 'x'; const string W = \"a\" \"b\";\n"
      "const fixed F = 1.5d; const long BIG = 340282366920938463463374607431768211456;\n"
      "interface I { void f(in long x); }; interface J; exception E { long code; };\n"
      "native N2; bitmask Bits { @position(3) B0, B1 }; bitset BS { bitfield<3> a; };\n"
      "union Fwd; struct Fwd2;\n"
      "module m { typedef sequence<sequence<long, 3>> LL; };\n"
      "@MyAnn(value = 1) struct S { m::LL a; };",
      "S");
  ASSERT_EQ(root_of(s).fields.size(), 1u);
  // The nested sequence typedef gives two sequence dimensions, and its bound of 3 is dropped.
  EXPECT_EQ(root_of(s).fields[0].dims,
            (std::vector<Dimension>{Dimension::sequence(), Dimension::sequence()}));
}

TEST(IdlParseTest, IntegerLiteralsAreKeptExactly) {
  // Calls the lower-level parser directly to inspect the syntax tree rather than the converted
  // schema.
  auto parsed = idl::parse_idl(
      "struct S { long a[18446744073709551615]; long b[18446744073709551616]; long c[0777]; "
      "long d[0xFFFFFFFFFFFFFFFFF]; };");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& members = parsed->at(0).members;
  ASSERT_EQ(members.size(), 4u);
  const auto& a = members[0].declarators[0].dims[0];
  // UINT64_MAX still fits and keeps its numeric value.
  EXPECT_EQ(a.value, UINT64_MAX);
  const auto& b = members[1].declarators[0].dims[0];
  EXPECT_EQ(b.kind, idl::ConstExpr::Kind::Integer);
  // One past UINT64_MAX keeps its literal text and kind but has no value. The 17-digit hex literal
  // is 68 bits wide and gets none either.
  EXPECT_EQ(b.text, "18446744073709551616");
  EXPECT_EQ(b.value, std::nullopt);
  // A leading 0 is octal, so 0777 is 511.
  EXPECT_EQ(members[2].declarators[0].dims[0].value, 0777u);
  EXPECT_EQ(members[3].declarators[0].dims[0].value, std::nullopt);
}

TEST(IdlParseTest, NestingIsBounded) {
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases;
  std::string modules;
  // Each construct below nests 300 or 1000 levels deep, past the 256-level limit. Every one is
  // left unclosed, yet the depth error is the reported failure.
  for (int k = 0; k < 300; ++k) modules += "module m { ";
  cases.push_back({"modules", modules});
  std::string seq = "struct S { ";
  for (int k = 0; k < 300; ++k) seq += "sequence<";
  cases.push_back({"sequences", seq});
  cases.push_back({"parentheses", "const long N = " + std::string(1000, '(') + "1;"});
  cases.push_back({"unary", "const long N = " + std::string(1000, '-') + "1;"});
  cases.push_back({"annotation parameters", "@a(" + std::string(1000, '(') + "1) struct S {};"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.text, "S");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text().find("expected at most 256 levels of nesting"),
              std::string::npos)
        << parsed.error().text();
  }
  // 200 levels still parse.
  std::string ok;
  // Each module gets a distinct name, and 200 levels stay within the limit.
  for (int k = 0; k < 200; ++k) ok += "module m" + std::to_string(k) + " { ";
  ok += "struct S { long x; };";
  for (int k = 0; k < 200; ++k) ok += " };";
  EXPECT_TRUE(parse(ok, "S"));
}

TEST(IdlParseTest, EveryPrefixOfASchemaFailsCleanly) {
  const std::string text =
      "#pragma once\n"
      "module pkg { module msg {\n"
      "  enum Kind { @value(1) ONE, TWO };\n"
      "  typedef double Vec[3];\n"
      "  @mutable union U switch (Kind) { case Kind::ONE: long a; default: string s; };\n"
      "  /* a comment */ @final struct S : Base {\n"
      "    @key @id(3) sequence<Vec, 4> v; // trailing\n"
      "    wstring<8> w; unsigned short h; U u[2]; const_t c = \"x\";\n"
      "  };\n"
      "}; };\n";
  // Runs every length from 0 to the full text inclusive. Each failure must be a positioned parse
  // error or a root-not-found error, with no other kind of message.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto parsed = parse(text.substr(0, n), "pkg/msg/S");
    if (!parsed) {
      const std::string& t = parsed.error().text();
      EXPECT_TRUE(t.starts_with("IDL parse error: line ") || t.starts_with("IDL root type"))
          << n << ": " << t;
    }
  }
}

TEST(IdlParseTest, ExpansionBudget) {
  // Each member copies a 65537-entry enumerator table: a few hundred bytes of text would
  // otherwise expand into gigabytes.
  std::string text = "enum E { @value(65536) A }; struct S {";
  // 2000 members × 65537 enumerator names makes 131,074,000 copied entries, so the size check has
  // to fire during conversion.
  for (int k = 0; k < 2000; ++k) text += " E m" + std::to_string(k) + ";";
  text += " };";
  auto parsed = parse(text, "S");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().text().starts_with("IDL schema too large: ")) << parsed.error().text();
}

// ---- decoding through the dispatch --------------------------------------------------------

TEST(IdlDecodeTest, OmgIdlBuildsACdrDecoder) {
  const std::string idl =
      "module demo {\n"
      "  enum Mode { OFF, ON };\n"
      "  union Value switch (Mode) { case ON: long d; default: string note; };\n"
      "  @mutable struct Sample { @id(2) long count; @id(1) Value v; };\n"
      "};\n";
  // Both encoding names go through the same IDL path and must yield the same decoder.
  for (std::string_view encoding : {"omgidl", "ros2idl"}) {
    auto decoder = build_channel_decoder(encoding, "cdr", as_bytes(idl), "demo/Sample");
    ASSERT_TRUE(decoder) << decoder.error().render();
    const MessageSchema* model = decoder->decoder->model();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(root_of(*model).extensibility, Extensibility::Mutable);

    // XCDR2 parameter list: member 1 (the union in its DHEADER) then member 2.
    ByteWriter v;
    // ON is position 1 of Mode, and its arm d holds 25, so the union body is 8 bytes.
    v.u32(1).i32(25);  // discriminator ON, the arm
    ByteWriter body;
    ByteWriter members;
    // In the XCDR2 member header the top bits hold the length code, and 4 means an explicit length
    // follows. That length, 8 + 4 = 12, covers the union bytes plus the 4-byte DHEADER in front of
    // them. The member id is 1, for v.
    members.u32((4u << 28) | 1).u32(static_cast<std::uint32_t>(v.size() + 4)).delimited(v);
    // Length code 2 is a fixed 4-byte member with id 2, so count follows directly as -7.
    members.u32((2u << 28) | 2).i32(-7);
    body.delimited(members);
    wire::MaterializingSink sink(1 << 20, 1 << 20, 1 << 20);
    auto status = decoder->decoder->decode(body.payload(0x000b), sink);
    ASSERT_TRUE(status) << status.error().render();
    // Members come back in wire order, with v before count, even though count is declared first.
    // The discriminator shows as 1u because Mode maps to UInt32.
    EXPECT_EQ(render_value(std::get<wire::MaterializedValue>(sink.take())),
              "{v:{$discriminator:1u,d:25},count:-7}");

    // A strict sink fails on a member whose window is too short for it.
    ByteWriter short_members;
    // Member 2 declares only 2 bytes while a long needs 4, so decoding fails inside that member's
    // window at its offset 0.
    short_members.u32((4u << 28) | 2).u32(2).u8(1).u8(2);
    ByteWriter short_body;
    short_body.delimited(short_members);
    wire::MaterializingSink strict(1 << 20, 1 << 20, 1 << 20);
    auto failed = decoder->decoder->decode(short_body.payload(0x000b), strict);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(),
              "Decode error: mutable member 'count' (id 2): unexpected EOF: needed 4 more bytes "
              "at offset 0");

    // The same root lookup applies through the dispatch, and a missing root is reported in "::"
    // form.
    auto missing = build_channel_decoder(encoding, "cdr", as_bytes(idl), "demo/Nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "Decode error: IDL root type 'demo::Nope' not found");
  }
}

}  // namespace
}  // namespace dravik::schema
